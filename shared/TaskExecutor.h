#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/PlovikSemaphore.h"
#include "shared/ReusableThreads.h"
#include "shared/TimerQueue.h"
#include "shared/WatchdogSettings.h"

// One queued task. Owned by its executor from submission until it is recycled into the record
// pool or destroyed. Pooled records never hold a callable.
struct TaskRecord {
  std::function<void()> fn;
  // The value given at submission; cancel() matches it.
  uint64_t arg = 0;
  // Set only on the marker record that submitAndWait queues behind its task; the worker posts it
  // once the marker has been accounted for, and every path that discards the marker posts it too.
  PlovikSemaphore* completion = nullptr;
  // Marker only: the record of the task it waits for, compared (never dereferenced) with the
  // record in hand when the marker is removed by cancel() or clear().
  const TaskRecord* waitsFor = nullptr;
  // The submitter's pointer (never copied), "?" for null. It must stay readable until the task
  // has run or has been discarded; callers pass string literals. A fired delayed task's name
  // points into `ownedName` instead, which lives exactly as long as the record holds the task.
  const char* name = "?";
  std::string ownedName;  // emptied when the record is pooled
  // -1 for none.
  int32_t id = -1;
  bool lazy = false;  // submitted with FLAG_LAZY
};

// TaskExecutor: a named executor that runs std::function<void()> tasks one after another on a
// worker thread of its own. It keeps a normal and a low-priority queue; while both hold tasks one
// low-priority task runs after every `lowPriorityEvery` normal ones. Bounded submissions are
// refused beyond `maxQueueDepth` tasks per queue.
//
// Ownership: the owner constructs it, sets `name` (and any of `maxQueueDepth`,
// `lowPriorityEvery`, `slowThresholdMs`, `countFunctions`) before start(), and destroys it, which
// stops it. Queued tasks belong to the executor: tasks that never run (dropped because the
// executor no longer accepts work, discarded by stop(), cancel() or clear()) are destroyed at once
// outside queueMutex, so what their closures hold is released exactly once.
//
// Threads: any thread may submit. start(), stop() and restart() may be called from any thread;
// concurrent calls are serialised, and restart() is one step that no other call splits. On the
// executor's own worker, start() does nothing, and submitAndWait(), stop() and restart() log an
// error and return false instead of deadlocking. An idle worker sleeps; it never spins.
// No lock is held while a task runs, so a task may submit to its own executor. An exception that
// leaves a task is caught, logged with tag "TE" and the worker goes on.
//
// Delayed tasks: submitDelayed() hands a task to the executor after a delay through a TimerQueue
// (one timer thread named like the executor, made by the first delayed task, destroyed by
// stop()). stop() cancels every pending delayed task: none runs after it, also after a restart.
//
// Lazy tasks: a task submitted with FLAG_LAZY may wait up to `lazyDelayMs` before the worker
// wakes for it. A worker that has run a lazy task within the last `lazyDelayMs` naps for at most
// that long instead of sleeping until signalled, and lazy tasks queued during the nap do not wake
// it: a producer that queues one small task every few milliseconds costs one wake-up per nap
// rather than one per task. When no lazy task has come for that long the naps end, so a lazy task
// never waits on a sleeping worker. Any other submission, wake() and stop() end a nap at once;
// order is never changed (a lazy task is queued like any other). With `lazyDelayMs` 0 FLAG_LAZY
// changes nothing.
//
// Watchdog (in TaskExecutorWatchdog.cpp): startWatchdog() starts a thread named after the
// executor with "-WD" that puts a heartbeat task at the front of the normal queue every interval
// and reports a worker that does not run it within the detection time (at fatal level, tag "TE"),
// aborting the process by default. A heartbeat that cannot run (not queued, or removed unrun)
// gives no verdict; a process that was frozen (debugger, SIGSTOP) restarts the count; while a
// tracer is attached the report is written but the process is not aborted.
//
// Never: call submitAndWait/stop/restart from a task of the same executor (refused), destroy the
// executor from its own worker, let a task's name pointer die before the task has run, or call
// stopWatchdog()/stop() from the watchdog thread.
class TaskExecutor {
 public:
  static constexpr int FLAG_LOW_PRIORITY = 1;
  static constexpr int FLAG_BOUNDED = 2;
  static constexpr int FLAG_FRONT = 4;
  static constexpr int FLAG_LAZY = 8;

  static constexpr uint64_t kDefaultMaxQueueDepth = 512;
  static constexpr uint32_t kDefaultLowPriorityEvery = 50;
  static constexpr size_t kMaxPooledRecords = 100;
  // Records beyond the pool kept for reuse (not counted as pooled), so that a queue deeper than
  // the pool allocates nothing once it has been that deep; freed by stop().
  static constexpr size_t kMaxSpareRecords = 32768;

  // Running figures, reset by start(). Depths are sampled by the worker at each pick.
  struct Statistics {
    uint64_t lowPriorityDepth = 0;
    uint64_t lowPriorityDepthMax = 0;
    uint64_t normalDepth = 0;
    uint64_t normalDepthMax = 0;
    uint64_t wakeUps = 0;
    uint64_t emptyWakeUps = 0;
    uint64_t naps = 0;     // sleeps of at most lazyDelayMs begun after lazy tasks
    bool napping = false;  // the worker's sleep now is one of them
    uint64_t refusedLowPriority = 0;
    uint64_t refusedNormal = 0;
    uint64_t tasksExecuted = 0;
    uint64_t minDurationNs = 0;
    uint64_t maxDurationNs = 0;
    uint64_t avgDurationNs = 0;
  };

  // The steady clock that times tasks; tests replace it with a fake one before start().
  using ClockFn = uint64_t (*)();

  TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;
  virtual ~TaskExecutor();

  // Starts the worker unless it runs already; returns once the worker runs. Mode 3 makes the
  // worker call Utils::onWorkerThreadStart first. The executor is running only once its worker
  // exists: when no thread can be made it stays stopped (submissions are refused), an error line
  // is written and start() returns false; a later start() tries again.
  bool start(int mode = 0);
  // Stops the watchdog, lets the task in hand finish, destroys every queued task unrun (posting
  // the completion of any submitAndWait marker among them) and destroys the timer queue. Safe
  // when not running. False (and nothing done) when called from the worker itself.
  bool stop();
  // stop(), then start() with the mode last given. False when called from the worker itself.
  bool restart();

  // Queues a task. False when the executor is not running or a bounded queue is full (both
  // counted); true, with nothing queued, once `accepting` has been cleared.
  bool submit(const char* name, std::function<void()> fn, int flags = 0, uint64_t arg = 0,
              int id = -1);
  // Schedules `fn` to be submitted (with `flags`, `arg`, `id`, the flags taking effect then)
  // `delayMs` milliseconds from now. False when not running or when no timer thread can be made;
  // true, with nothing scheduled, once `accepting` has been cleared. A fired task that the
  // executor refuses (stopped, bounded queue full) is destroyed at once and counted as refused.
  bool submitDelayed(const char* name, uint64_t delayMs, std::function<void()> fn, int flags = 0,
                     uint64_t arg = 0, int id = -1);
  // Delayed tasks waiting in the timer queue (0 without one).
  size_t pendingDelayed();
  // Ends the worker's nap (see lazy tasks): what is queued runs now.
  void wake() { workSignal.post(); }

  // Watchdog. startWatchdog takes over `settings` (the executor's own when null), corrects a
  // detection time below 2000 ms and an interval not above twice the detection time (with a
  // warning), enables it and starts its thread; it does nothing while a watchdog runs. Call it
  // after start(). stopWatchdog disables it, wakes and joins its thread. setWatchdogEnabled
  // switches heartbeats on or off; a disabled watchdog logs a warning every interval instead.
  void startWatchdog(const ConfigurationObjects::WatchdogSettings* settings = nullptr);
  void stopWatchdog();
  void setWatchdogEnabled(bool enabled);
  // The settings as corrected by the last startWatchdog().
  ConfigurationObjects::WatchdogSettings getWatchdogSettings();
  // The watchdog thread's body; `opsSource` is the executor whose operation stack the hang report
  // prints (this executor's own).
  void watchdogThread(TaskExecutor* opsSource);
  // Whether a tracer (debugger) is attached to the process: TracerPid in /proc/self/status. Tests
  // swap in their own.
  using TracerProbe = bool (*)();
  static std::atomic<TracerProbe> tracerAttached;
  static bool readTracerPid();

  // Queues a task and blocks until it has run (or has been discarded by stop/cancel/clear).
  // Same results as submit; a bounded queue needs room for two records (task and marker).
  // Refused with false and an error line when called from this executor's own worker.
  bool submitAndWait(const char* name, std::function<void()> fn, int flags = 0, uint64_t arg = 0,
                     int id = -1);

  // Queue control and diagnostics.
  // Removes every queued task submitted with `arg`, unrun; the task in hand is not touched.
  // A submitAndWait caller whose marker is removed returns at once, or, when its task is the one
  // in hand, once that task has finished.
  void cancel(uint64_t arg);
  // Removes every queued task, unrun; waiters are released as by cancel().
  void clear();
  // Name of the task being run, or the empty text.
  std::string getActiveTaskName();
  // Replaces the per-id execution counters by `count` zeroed ones (none for 0). Ids outside the
  // table are not counted.
  void setIdCounters(uint64_t count);
  // Executions counted for `id`, 0 outside the table.
  uint64_t getIdCount(int id);
  // Write the queues or the function counts to the log at info level, tag "TE". Never called on
  // the executor that carries the logger's output.
  void dumpQueues();
  void dumpFunctionCounts();
  // Submissions per task name, counted while `countFunctions` is set.
  std::map<std::string, uint64_t> getFunctionCounts();
  // The operation stack (own mutex): push puts the pointer at the front, it is never copied.
  void pushOperation(const char* op);
  void popOperation();
  void clearOperations();
  std::deque<const char*> getOperations();

  Statistics getStatistics();
  // Records waiting in the pool for reuse.
  size_t pooledRecords();

  // The executor whose worker runs the calling thread's loop, null on any other thread.
  static thread_local TaskExecutor* current;

  // How executors get their threads (worker, timer and watchdog threads): false when no thread
  // could be had, `thread` then left as it was. The default takes them from the process's
  // ThreadPark, so an executor started after another has stopped reuses its thread. Tests swap
  // in one that fails; the default never throws.
  using ThreadLauncher = bool (*)(ReusableThread& thread, std::function<void()> body);
  static std::atomic<ThreadLauncher> threadLauncher;
  static bool defaultThreadLauncher(ReusableThread& thread, std::function<void()> body);
  static bool launchThread(ReusableThread& thread, std::function<void()> body) {
    return threadLauncher.load()(thread, std::move(body));
  }

  // Set by the owner before start().
  std::string name;
  std::atomic<uint64_t> maxQueueDepth{kDefaultMaxQueueDepth};  // 0: no bound
  std::atomic<uint32_t> lowPriorityEvery{kDefaultLowPriorityEvery};
  std::atomic<uint64_t> slowThresholdMs{0};  // 0: off
  std::atomic<bool> countFunctions{false};
  std::atomic<uint32_t> lazyDelayMs{0};  // the longest a FLAG_LAZY task waits for a wake-up
  ClockFn clockNs;
  // Set by the logger on its own executor: this executor then writes no log line of its own (it
  // would log through the logger that is calling it).
  std::atomic<bool> quiet{false};

  // Read without a lock on the fast path and again under queueMutex before anything is queued.
  std::atomic<bool> running{false};
  // Guards the statistics, the queues, the pool, the active record, `accepting`, the function
  // counts and the timer queue. Never held while a task runs.
  std::mutex queueMutex;
  // Cleared (under queueMutex) by owners that shut down; nothing sets it again.
  bool accepting = true;                     // guarded by queueMutex
  std::deque<TaskRecord*> normalQueue;       // guarded by queueMutex
  std::deque<TaskRecord*> lowPriorityQueue;  // guarded by queueMutex

 private:
  static constexpr uint64_t kNsPerMs = 1000000;
  // Frames the dumps and the hang report.
  static constexpr const char* kReportRule =
      "---------------------------------------------------------------";

  // The worker thread's body: sleeps until work is signalled, then runs the queued tasks; it ends
  // once the executor stops.
  void run();
  // What the worker carries from one task to the next (defined in TaskExecutor.cpp).
  struct WorkerState;
  // The worker's steps. runQueuedTasks runs tasks until both queues are empty (true) or the
  // executor stops (false); for each it accounts for the task just run and takes the next under
  // one lock, cleans up after the finished task outside it, then runs the next.
  bool runQueuedTasks(WorkerState& state);
  // Under queueMutex: counts the wake-up (the first pick after one), samples the depths and takes
  // the next task, which becomes the active record; null when both queues are empty, and then
  // whether the worker naps is decided.
  TaskRecord* takeTaskLocked(WorkerState& state, bool firstPick);
  // Runs and times the task; what it throws is caught and logged. Its closure is destroyed here.
  void runTask(WorkerState& state, TaskRecord* rec);
  // Under queueMutex: adds the finished task to the statistics, collects what must be done after
  // the lock (completions, a slow task's name) and takes its record back into the pool.
  void accountForTaskLocked(WorkerState& state, bool slow);
  // Outside queueMutex: frees a record the pool had no room for, logs a slow task, then posts the
  // completions, so that no waiter returns before its task is over.
  void cleanUpAfterTask(WorkerState& state, bool slow, uint64_t thresholdMs);
  bool onOwnWorker(const char* operation);
  // Under queueMutex: a pooled record (callable empty) or a new one.
  TaskRecord* takeRecord();
  // Under queueMutex: empties the record and keeps it in the pool, else among the spares; false
  // when both are full (the caller frees it outside the lock).
  bool keepRecordLocked(TaskRecord* rec);
  // Under queueMutex: the queue where a submission with `flags` adds `records` records, or null
  // when nothing is queued; `result` is what the submission then returns: false when refused
  // (stopped, or a bounded queue without room; counted), true when no longer accepting.
  std::deque<TaskRecord*>* admitLocked(int flags, size_t records, bool& result);
  // Under queueMutex: a record holding the task, ready to be queued. With `ownedName` the record
  // takes that text over and names the task with it.
  TaskRecord* newRecordLocked(const char* taskName, std::function<void()>&& fn, uint64_t arg,
                              int id, std::string* ownedName = nullptr);
  // submit() for a task whose name the record keeps a copy of (fired delayed tasks).
  bool submitRecord(const char* taskName, std::string* ownedName, std::function<void()>&& fn,
                    int flags, uint64_t arg, int id);
  // The watchdog's round: queues a heartbeat at the front of the normal queue and returns its
  // round; then waits, polling, until it has run, was dropped or the watchdog stops, reporting a
  // hang (and aborting, when the settings say so) once it is overdue.
  uint64_t sendHeartbeat();
  void awaitHeartbeat(uint64_t round, const ConfigurationObjects::WatchdogSettings& settings,
                      TaskExecutor* opsSource);
  // The hang report: depths, tasks executed, the active task and the operation stack, then the
  // pause that follows it (ended early by stopWatchdog).
  void reportHang(TaskExecutor* opsSource);
  // Outside queueMutex: empties the callables, posts completions, then pools or frees the records.
  void recycle(std::vector<TaskRecord*>& records);
  TaskRecord* pickLocked(uint32_t& budget);
  // Under queueMutex: hands the completions of removed markers whose task is in hand to the
  // worker, so that no waiter returns while its own task still runs.
  void deferCompletionsLocked(std::vector<TaskRecord*>& removed);
  // Under controlMutex.
  bool startLocked(int startMode);
  void stopLocked();

  uint32_t mode = 0;
  // Serialises startWatchdog/stopWatchdog/setWatchdogEnabled; taken after controlMutex.
  std::mutex watchdogMutex;
  ConfigurationObjects::WatchdogSettings watchdogSettings;  // guarded by watchdogMutex
  // The copy the watchdog thread reads, written before the thread is made.
  ConfigurationObjects::WatchdogSettings watchdogActive;
  std::atomic<bool> watchdogRunning{false};
  std::atomic<bool> watchdogEnabled{false};
  std::atomic<bool> heartbeat{false};
  // The round whose heartbeat was destroyed without running (not queued, or removed unrun).
  std::atomic<uint64_t> heartbeatDroppedRound{0};
  uint64_t heartbeatRounds = 0;  // the watchdog thread's (one at a time)
  ReusableThread watchdogWorker;
  PlovikSemaphore watchdogWake;

  Statistics stats;                      // guarded by queueMutex
  std::unique_ptr<uint64_t[]> idCounts;  // entries guarded by queueMutex
  uint64_t idCountsSize = 0;
  std::deque<TaskRecord*> pool;    // guarded by queueMutex; most recent first
  std::vector<TaskRecord*> spare;  // guarded by queueMutex; empty records beyond the pool
  ReusableThread worker;
  WakeSignal workSignal;
  PlovikSemaphore startedSignal;
  PlovikSemaphore stoppedSignal;
  TaskRecord* activeRecord = nullptr;  // guarded by queueMutex
  // The worker looks at the queues again within lazyDelayMs without being signalled: set when it
  // finds them empty after running a lazy task. Guarded by queueMutex.
  bool napping = false;
  // Completions of markers removed while their task was in hand; the worker posts them when that
  // task has finished. Guarded by queueMutex.
  std::vector<PlovikSemaphore*> deferredCompletions;
  std::map<std::string, uint64_t> functionCounts;  // guarded by queueMutex
  std::unique_ptr<TimerQueue> timerQueue;  // guarded by queueMutex; null until delayed tasks exist

  std::mutex operationsMutex;
  std::deque<const char*> operations;  // guarded by operationsMutex; front is most recent

  // Serialises start/stop/restart.
  std::mutex controlMutex;
};
