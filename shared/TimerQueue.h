#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ReusableThreads.h"

// One scheduled callable of a TimerQueue, kept by value in its heap.
struct TimerEntry {
  // Steady-clock nanoseconds at which the entry falls due.
  int64_t dueNs = 0;
  // Sequence number within its queue, 1 for the first entry; 0 marks a cancelled entry.
  uint64_t id = 0;
  // Called with true when the entry is cancelled, false when it fires.
  std::function<void(bool)> fn;
};

// TimerQueue: the delayed-task queue of one TaskExecutor, owned by it through its timer-queue
// pointer. It holds a min-heap of entries ordered by due time and one timer thread, named like
// the executor, that sleeps until the earliest due time (no polling) and fires what is due.
//
// Each callable is called exactly once, on the timer thread, with no lock of the queue held:
// false when it fires, true when the destructor cancels it. It is destroyed right after that
// call, still without a lock, so a callable (or its destructor) may add to this queue.
//
// Threads: add() from any thread. The destructor cancels every pending entry, joins the timer
// thread and must not run on it (a callable must not destroy its own queue).
class TimerQueue {
 public:
  // Copies the name and starts the timer thread; hasThread() tells whether it could be made.
  explicit TimerQueue(const char* name);
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue();

  bool hasThread() const { return timerThread.joinable(); }

  // Schedules `fn` to fire `delayMs` milliseconds from now. A due time beyond the clock's range
  // is clamped: such an entry never fires, it is cancelled by the destructor.
  void add(uint64_t delayMs, std::function<void(bool)> fn);

  // Entries waiting in the heap (cancelled ones included until the thread removes them).
  size_t pending();

 private:
  void run();
  // Adds one to the wake count and wakes the timer thread.
  void wake();

  // Counting semaphore on wakeMutex/wakeCv: every change of the earliest due time adds one.
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  uint32_t wakeCount = 0;  // guarded by wakeMutex
  ReusableThread timerThread;
  // Set by the shutdown entry, on the timer thread itself.
  bool stopFlag = false;
  // The executor's name at creation; the timer thread bears it.
  std::string name;
  std::mutex entriesMutex;
  uint64_t lastId = 0;              // guarded by entriesMutex
  std::vector<TimerEntry> entries;  // guarded by entriesMutex; a min-heap on dueNs
};
