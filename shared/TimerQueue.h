#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// pointer. It holds a min-heap of entries ordered by due time and one timer thread that fires
// them; a firing entry submits its task to the executor like any other submission.
//
// This is the data layout only: the executor keeps the pointer null, as nothing schedules delayed
// tasks yet, and destroys a queue that exists when it stops.
class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue() {
    if (timerThread.joinable()) timerThread.join();
  }

 private:
  // Counting semaphore on wakeMutex/wakeCv: every change of the heap adds one.
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  uint32_t wakeCount = 0;  // guarded by wakeMutex
  std::thread timerThread;
  bool stopFlag = false;
  // The executor's name at creation; the timer thread bears it.
  std::string name;
  std::mutex entriesMutex;
  uint64_t lastId = 0;              // guarded by entriesMutex
  std::vector<TimerEntry> entries;  // guarded by entriesMutex; a min-heap on dueNs
};
