#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// ReusableThread: the handle of one work launched through a ThreadPark, used where a std::thread
// would be. Movable, not copyable. joinable() until join() or detach(); join() returns once the
// work has returned and its callable (with everything it captured) has been destroyed, so the
// owner may free what the work used. The thread itself is not joined: it goes back to its park.
//
// Threads: one owner at a time calls join()/detach()/the destructor; the work runs on another
// thread. Never: join() from the work's own thread (the process aborts with a line on standard
// error rather than hang), destroy or assign over a joinable handle (every owner joins or detaches
// first, as with std::thread; the process aborts with a line on standard error).
class ReusableThread {
 public:
  // What the work's thread and the handle share; defined in ReusableThreads.cpp.
  struct Completion;

  ReusableThread() = default;
  ReusableThread(const ReusableThread&) = delete;
  ReusableThread& operator=(const ReusableThread&) = delete;
  ReusableThread(ReusableThread&& other) noexcept;
  ReusableThread& operator=(ReusableThread&& other) noexcept;
  ~ReusableThread();

  bool joinable() const { return completion != nullptr; }
  // Waits for the work and the destruction of its callable; then not joinable.
  void join();
  // Nobody waits for the work any more; then not joinable.
  void detach();

 private:
  friend class ThreadPark;
  std::shared_ptr<Completion> completion;
};

// ThreadPark: threads whose work has returned wait here, idle, for the next work instead of
// ending, because making a thread and ending one cost far more CPU on our machines than the work
// of starting a pipeline or a connection (the kernel maps each new stack page by page and unmaps
// it at the end). launch() hands a work to the most recently parked thread (its stack and caches
// are the warmest) or makes a new thread when none waits. A thread is named "vtlParked" from the
// moment its work has returned (before join() returns); it ends after `parkTime` without work, or
// at once when `maxParked` threads already wait.
//
// A reused thread starts its work as a new one would: it bears the name of the thread that
// launched the work (each work names its thread itself anyway), its stack has the size the
// process's default thread attributes gave at launch (a thread made with another default is
// never reused), and the thread-locals of this code base hold nothing from the previous work:
//  - TaskExecutor::current is set by the executor's loop at its start and cleared at its end;
//  - SmartBuffer's and MessageAdmission's release batches are set and restored by their RAII
//    holders, which never outlive the work that made them;
//  - Platform's thread-name cache follows every setThreadName, and the park names the thread
//    through it;
//  - UtilsText's hex buffer and AudioDsp's padded block are scratch space written before every
//    read; the identifier generator in speechsdk/Ids.cpp is a per-thread random stream, whose
//    state carried over is as random as a fresh seed.
//
// Ownership: global() is the process's park, made on first use and never destroyed, so threads
// parked in it may still wait there while static destructors run at exit (reachable, not a
// leak). Other instances (tests) must outlive their works: the destructor ends the parked
// threads and waits until every thread of the park has ended, running works included.
//
// Threads: every method may be called from any thread; no callback runs under the park's lock.
class ThreadPark {
 public:
  // A parked thread holds its stack (the process's default, 256 KiB) and a kernel task; the
  // daemon starts about three threads per call, and calls start in bursts well below a few
  // hundred at a time, so this many kept threads serve a burst without making any while bounding
  // what idle threads hold to 64 MiB of address space (mostly untouched).
  static constexpr size_t kMaxParked = 256;
  // Calls come and go all day; a thread idle for this long is not needed for the next burst, and
  // an idle daemon then holds no more threads than it uses.
  static constexpr std::chrono::seconds kParkSeconds{30};

  struct Counters {
    uint64_t made = 0;      // threads made
    uint64_t reused = 0;    // works handed to a parked thread
    uint64_t ended = 0;     // threads that have ended
    size_t parked = 0;      // threads waiting now
    size_t parkedMost = 0;  // the most that ever waited at once
  };

  ThreadPark(size_t maxParked, std::chrono::milliseconds parkTime);
  ThreadPark(const ThreadPark&) = delete;
  ThreadPark& operator=(const ThreadPark&) = delete;
  ~ThreadPark();

  // The process's park (kMaxParked, kParkSeconds).
  static ThreadPark& global();

  // Runs `work` on a parked thread or a new one. False, with `thread` untouched and `work`
  // destroyed unrun, when no thread could be made (nothing is thrown). `thread` must not be
  // joinable. An exception that leaves the work is caught and logged (tag "TP").
  bool launch(ReusableThread& thread, std::function<void()> work);
  // As launch(), with nobody waiting for the work.
  bool launchDetached(std::function<void()> work);

  Counters counters();

 private:
  struct Worker;
  bool start(std::shared_ptr<ReusableThread::Completion> completion, std::function<void()> work);
  // The body of every thread of the park: runs works, parks between them, ends.
  static void threadMain(ThreadPark* park, Worker* worker);
  // Parks the calling thread; true with the next work handed to it, false when it is to end.
  bool parkAndWait(Worker* worker);
  // Under mutex: takes the most recently parked thread whose stack fits, ending those that do not.
  Worker* takeParkedLocked(size_t stackBytes);

  const size_t maxParked;
  const std::chrono::milliseconds parkTime;
  std::mutex mutex;
  std::condition_variable allEnded;  // notified when `live` reaches 0 while closing
  std::vector<Worker*> parked;       // guarded by mutex; most recently parked last
  size_t live = 0;                   // guarded by mutex; threads that have not ended
  bool closing = false;              // guarded by mutex
  Counters figures;                  // guarded by mutex (parked is read from `parked`)
};
