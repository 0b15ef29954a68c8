#include "shared/TaskExecutor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsProcess.h"
#include "shared/UtilsTime.h"

thread_local TaskExecutor* TaskExecutor::current = nullptr;
std::atomic<TaskExecutor::ThreadLauncher> TaskExecutor::threadLauncher{
    &TaskExecutor::defaultThreadLauncher};

bool TaskExecutor::defaultThreadLauncher(ReusableThread& thread, std::function<void()> body) {
  return ThreadPark::global().launch(thread, std::move(body));
}

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Holds queueMutex on the hot paths (submission, the worker's pick). The mutex is only ever held
// for a few hundred nanoseconds, so a short spin on try_lock before blocking saves the futex
// sleep and wake-up that a producer and the worker would otherwise trade on every collision.
class QueueLock {
 public:
  explicit QueueLock(std::mutex& mutex) : mutex(mutex) {
    // Backing off between attempts: every failed attempt takes the mutex's cache line away from
    // the holder and makes its critical section longer.
    for (int k = 0; k < kSpins; ++k) {
      if (mutex.try_lock()) return;
      for (int pause = 0; pause < (1 << (k < kMaxBackoffShift ? k : kMaxBackoffShift)); ++pause) {
        cpuRelax();
      }
    }
    mutex.lock();
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  ~QueueLock() { mutex.unlock(); }

 private:
  static constexpr int kSpins = 10;
  static constexpr int kMaxBackoffShift = 6;
  std::mutex& mutex;
};

// Destroys the callables first and only then posts the completions: a submitAndWait caller that
// wakes up may end what its task's closure referred to.
void releaseCallablesAndPost(const std::vector<TaskRecord*>& records) {
  for (TaskRecord* rec : records) rec->fn = nullptr;
  for (TaskRecord* rec : records) {
    if (rec->completion != nullptr) {
      PlovikSemaphore* completion = rec->completion;
      rec->completion = nullptr;
      completion->post();
    }
  }
}

void resetRecord(TaskRecord* rec) {
  rec->ownedName.clear();
  rec->arg = 0;
  rec->completion = nullptr;
  rec->waitsFor = nullptr;
  rec->name = "?";
  rec->id = -1;
  rec->lazy = false;
}

}  // namespace

TaskExecutor::TaskExecutor() : clockNs(&Utils::nowNs) {}

TaskExecutor::~TaskExecutor() {
  if (current == this) {
    // The worker would go on using this object after it is freed: there is no safe way on. The
    // logger writes on a thread of its own, so the reason also goes straight to standard error.
    std::fprintf(stderr, "executor '%s' destroyed by its own worker thread\n", name.c_str());
    VTL_LOGF("TE", "executor '%s' destroyed by its own worker thread", name.c_str());
    std::abort();
  }
  stop();
}

bool TaskExecutor::onOwnWorker(const char* operation) {
  if (current != this) return false;
  if (!quiet.load()) {
    VTL_LOGE("TE", "%s() called on the worker of executor '%s' itself; refused", operation,
             name.c_str());
  }
  return true;
}

bool TaskExecutor::start(int startMode) {
  // The worker's own executor runs by definition; taking controlMutex here could deadlock with a
  // stop() that waits for this very task.
  if (current == this) return true;
  std::lock_guard<std::mutex> control(controlMutex);
  return startLocked(startMode);
}

bool TaskExecutor::startLocked(int startMode) {
  if (running.load()) return true;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    mode = static_cast<uint32_t>(startMode);
  }
  // Clear stale signals before `running` is published: from then on a submission may post the
  // work signal, and clearing it afterwards would lose that wake-up.
  workSignal.reset();
  startedSignal.reset();
  stoppedSignal.reset();
  // The worker first, `running` after: an executor without a worker must refuse work, or its
  // submissions would be accepted and never run. Until `running` is published the new worker
  // sleeps on the work signal, which nothing posts before then (start and stop are serialised).
  if (!launchThread(worker, [this] { run(); })) {
    if (!quiet.load()) {
      VTL_LOGE("TE", "executor '%s': unable to create its worker thread; not started",
               name.c_str());
    }
    return false;
  }
  {
    // A start that made no worker leaves the figures of the last run (and its refusals) alone.
    std::lock_guard<std::mutex> lock(queueMutex);
    stats = Statistics();
    activeRecord = nullptr;
    napping = false;
    functionCounts.clear();
    running.store(true);
  }
  startedSignal.wait();
  return true;
}

bool TaskExecutor::stop() {
  if (onOwnWorker("stop")) return false;
  std::lock_guard<std::mutex> control(controlMutex);
  stopLocked();
  return true;
}

void TaskExecutor::stopLocked() {
  stopWatchdog();
  if (worker.joinable()) {
    {
      // Under the lock: a submission that has passed its own check of `running` under this lock
      // is queued before we proceed, and every later one is refused.
      std::lock_guard<std::mutex> lock(queueMutex);
      running.store(false);
    }
    workSignal.post();
    stoppedSignal.wait();
    worker.join();
  } else {
    std::lock_guard<std::mutex> lock(queueMutex);
    running.store(false);
  }

  std::vector<TaskRecord*> discarded;
  std::vector<PlovikSemaphore*> deferred;
  std::unique_ptr<TimerQueue> timers;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    discarded.insert(discarded.end(), normalQueue.begin(), normalQueue.end());
    discarded.insert(discarded.end(), lowPriorityQueue.begin(), lowPriorityQueue.end());
    discarded.insert(discarded.end(), pool.begin(), pool.end());
    discarded.insert(discarded.end(), spare.begin(), spare.end());
    normalQueue.clear();
    lowPriorityQueue.clear();
    pool.clear();
    spare.clear();
    // Normally empty: the worker posts these when it finishes the task in hand.
    deferred.swap(deferredCompletions);
    activeRecord = nullptr;
    timers = std::move(timerQueue);
  }
  releaseCallablesAndPost(discarded);
  for (PlovikSemaphore* waiting : deferred) waiting->post();
  for (TaskRecord* rec : discarded) delete rec;
  // Its timer thread submits to this executor: destroyed with no lock held.
  timers.reset();
}

bool TaskExecutor::restart() {
  if (onOwnWorker("restart")) return false;
  // One critical section: no other start() or stop() slips between the two halves, and `mode`
  // is read under the lock that start() writes it under.
  std::lock_guard<std::mutex> control(controlMutex);
  stopLocked();
  return startLocked(static_cast<int>(mode));
}

TaskRecord* TaskExecutor::takeRecord() {
  TaskRecord* rec;
  if (!pool.empty()) {
    rec = pool.front();
    pool.pop_front();
  } else if (!spare.empty()) {
    rec = spare.back();
    spare.pop_back();
  } else {
    rec = new TaskRecord();
  }
  return rec;
}

bool TaskExecutor::keepRecordLocked(TaskRecord* rec) {
  resetRecord(rec);
  if (pool.size() < kMaxPooledRecords) {
    pool.push_front(rec);
    return true;
  }
  if (spare.size() < kMaxSpareRecords) {
    try {
      spare.push_back(rec);
      return true;
    } catch (...) {
      // No memory to keep it: the caller frees it.
    }
  }
  return false;
}

void TaskExecutor::recycle(std::vector<TaskRecord*>& records) {
  if (records.empty()) return;
  releaseCallablesAndPost(records);
  std::vector<TaskRecord*> surplus;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    for (TaskRecord* rec : records) {
      if (!keepRecordLocked(rec)) surplus.push_back(rec);
    }
  }
  for (TaskRecord* rec : surplus) delete rec;
  records.clear();
}

std::deque<TaskRecord*>* TaskExecutor::admitLocked(int flags, size_t records, bool& result) {
  const bool lowPriority = (flags & FLAG_LOW_PRIORITY) != 0;
  std::deque<TaskRecord*>& queue = lowPriority ? lowPriorityQueue : normalQueue;
  const uint64_t bound = maxQueueDepth.load(std::memory_order_relaxed);
  const bool full = (flags & FLAG_BOUNDED) != 0 && bound != 0 && queue.size() + records > bound;
  if (!running.load(std::memory_order_relaxed) || (accepting && full)) {
    ++(lowPriority ? stats.refusedLowPriority : stats.refusedNormal);
    result = false;
    return nullptr;
  }
  result = true;
  return accepting ? &queue : nullptr;
}

TaskRecord* TaskExecutor::newRecordLocked(const char* taskName, std::function<void()>&& fn,
                                          uint64_t arg, int id, std::string* ownedName) {
  TaskRecord* rec = takeRecord();
  rec->fn = std::move(fn);
  rec->arg = arg;
  if (ownedName != nullptr) {
    // Swapped, not copied: nothing is allocated under the lock.
    rec->ownedName.swap(*ownedName);
    rec->name = rec->ownedName.c_str();
  } else {
    rec->name = taskName != nullptr ? taskName : "?";
  }
  rec->id = id;
  return rec;
}

bool TaskExecutor::submit(const char* taskName, std::function<void()> fn, int flags, uint64_t arg,
                          int id) {
  return submitRecord(taskName, nullptr, std::move(fn), flags, arg, id);
}

bool TaskExecutor::submitRecord(const char* taskName, std::string* ownedName,
                                std::function<void()>&& fn, int flags, uint64_t arg, int id) {
  bool wake = true;
  {
    QueueLock lock(queueMutex);
    bool result;
    std::deque<TaskRecord*>* queue = admitLocked(flags, 1, result);
    // Dropped or refused: `fn` is destroyed by the caller, after the lock is released.
    if (queue == nullptr) return result;
    TaskRecord* rec = newRecordLocked(taskName, std::move(fn), arg, id, ownedName);
    rec->lazy = (flags & FLAG_LAZY) != 0;
    // A napping worker comes for a lazy task by itself.
    wake = !(rec->lazy && napping);
    try {
      if (countFunctions.load(std::memory_order_relaxed)) ++functionCounts[rec->name];
      if ((flags & FLAG_FRONT) != 0) {
        queue->push_front(rec);
      } else {
        queue->push_back(rec);
      }
    } catch (...) {
      // No memory for the queue: nothing was queued, the caller sees the exception.
      delete rec;
      throw;
    }
  }
  if (wake) workSignal.post();
  return true;
}

bool TaskExecutor::submitAndWait(const char* taskName, std::function<void()> fn, int flags,
                                 uint64_t arg, int id) {
  if (onOwnWorker("submitAndWait")) return false;
  PlovikSemaphore done;
  const std::string markerName =
      std::string(taskName != nullptr ? taskName : "unknown") + ".submitAndWait";
  {
    QueueLock lock(queueMutex);
    bool result;
    std::deque<TaskRecord*>* queue = admitLocked(flags, 2, result);
    if (queue == nullptr) return result;
    TaskRecord* rec = newRecordLocked(taskName, std::move(fn), arg, id);
    queue->push_back(rec);

    // The marker runs right behind the task; the worker posts `done` once it has accounted for
    // the marker, so `markerName` is no longer read when this call returns.
    TaskRecord* marker = newRecordLocked(
        markerName.c_str(), [] {}, arg, id);
    marker->completion = &done;
    marker->waitsFor = rec;
    queue->push_back(marker);
    if (countFunctions.load(std::memory_order_relaxed)) {
      ++functionCounts[rec->name];
      ++functionCounts[markerName];
    }
  }
  workSignal.post();
  done.wait();
  return true;
}

TaskRecord* TaskExecutor::pickLocked(uint32_t& budget) {
  const bool haveNormal = !normalQueue.empty();
  const bool haveLow = !lowPriorityQueue.empty();
  if (!haveNormal && !haveLow) return nullptr;
  TaskRecord* rec;
  if (haveNormal && (!haveLow || budget > 0)) {
    rec = normalQueue.front();
    normalQueue.pop_front();
    if (budget > 0) --budget;
  } else {
    rec = lowPriorityQueue.front();
    lowPriorityQueue.pop_front();
    budget = lowPriorityEvery.load(std::memory_order_relaxed);
  }
  return rec;
}

// What the worker carries from one task to the next, within one run() of the worker thread.
struct TaskExecutor::WorkerState {
  // Running total and count of the durations behind stats.avgDurationNs and the first minimum.
  uint64_t totalNs = 0;
  uint64_t finishedCount = 0;
  // Normal tasks that may still run before a waiting low-priority one.
  uint32_t budget = 0;
  // A lazy task ran since the queues were last found empty, and when they last were after one
  // (0: not since the naps ended); the worker naps while that is within the lazy delay.
  bool ranLazy = false;
  uint64_t lastLazyNs = 0;
  bool napping = false;  // the worker's copy of the executor's flag, for its next sleep
  // The task just run, not yet accounted for, and how long it ran.
  TaskRecord* done = nullptr;
  uint64_t doneNs = 0;
  // Taken from the finished task under the lock and dealt with after it: a record that neither the
  // pool nor the spares had room for, the name of a slow task (copied before its record goes
  // back: an owned name is emptied), the completion of a submitAndWait marker, and removed markers
  // whose completion waited for this task (see cancel()).
  TaskRecord* surplus = nullptr;
  std::string slowName;
  PlovikSemaphore* completion = nullptr;
  std::vector<PlovikSemaphore*> deferred;
  // One clock reading per task: the end of one task starts the next when the worker goes
  // straight on (a reading costs about as much as a small task). After anything slow between
  // two tasks (a completion post, a log line, a free) the next task reads the clock afresh.
  bool haveNowNs = false;
  uint64_t nowNs = 0;
};

void TaskExecutor::run() {
  setThreadName(name.c_str());
  if (mode == 3) Utils::onWorkerThreadStart();
  current = this;
  startedSignal.post();

  WorkerState state;
  state.budget = lowPriorityEvery.load(std::memory_order_relaxed);
  for (;;) {
    // An idle worker sleeps here and costs nothing: the service keeps hundreds of executors.
    if (state.napping) {
      workSignal.waitFor(std::chrono::milliseconds(lazyDelayMs.load(std::memory_order_relaxed)));
    } else {
      workSignal.wait();
    }
    if (!running.load()) {
      std::lock_guard<std::mutex> lock(queueMutex);
      ++stats.wakeUps;
      break;
    }
    if (!runQueuedTasks(state)) break;
  }
  current = nullptr;
  stoppedSignal.post();
}

bool TaskExecutor::runQueuedTasks(WorkerState& state) {
  bool firstPick = true;
  state.haveNowNs = false;
  for (;;) {
    const uint64_t thresholdMs = slowThresholdMs.load(std::memory_order_relaxed);
    const bool slow =
        state.done != nullptr && thresholdMs != 0 && state.doneNs / kNsPerMs >= thresholdMs;
    TaskRecord* rec = nullptr;
    bool stopping = false;
    {
      // One lock per task: the accounting of the task just run and the pick of the next.
      QueueLock lock(queueMutex);
      if (state.done != nullptr) {
        accountForTaskLocked(state, slow);
        stopping = !running.load();
      }
      if (!stopping) {
        rec = takeTaskLocked(state, firstPick);
        firstPick = false;
      }
    }
    if (state.done != nullptr) cleanUpAfterTask(state, slow, thresholdMs);
    // Stopping: tasks still queued stay for stop() to destroy.
    if (stopping) return false;
    if (rec == nullptr) return true;
    runTask(state, rec);
  }
}

inline TaskRecord* TaskExecutor::takeTaskLocked(WorkerState& state, bool firstPick) {
  if (firstPick) ++stats.wakeUps;
  stats.lowPriorityDepth = lowPriorityQueue.size();
  stats.normalDepth = normalQueue.size();
  if (stats.lowPriorityDepthMax < stats.lowPriorityDepth) {
    stats.lowPriorityDepthMax = stats.lowPriorityDepth;
  }
  if (stats.normalDepthMax < stats.normalDepth) stats.normalDepthMax = stats.normalDepth;
  TaskRecord* rec = pickLocked(state.budget);
  if (rec == nullptr) {
    if (firstPick) ++stats.emptyWakeUps;
    // Decided with the queues seen empty under the lock: a lazy task queued after this sees the
    // new value and wakes the worker unless it naps. The worker naps while lazy tasks came within
    // the last delay, whatever else woke it meanwhile.
    const uint64_t delayNs = lazyDelayMs.load(std::memory_order_relaxed) * kNsPerMs;
    napping = false;
    if (delayNs != 0 && (state.ranLazy || state.lastLazyNs != 0)) {
      const uint64_t now = clockNs();
      if (state.ranLazy) state.lastLazyNs = now;
      napping = now - state.lastLazyNs < delayNs;
    }
    if (napping) {
      ++stats.naps;
    } else {
      state.lastLazyNs = 0;
    }
    state.napping = napping;
    state.ranLazy = false;
    return nullptr;
  }
  if (rec->lazy) state.ranLazy = true;
  ++stats.tasksExecuted;
  if (rec->id >= 0 && static_cast<uint64_t>(rec->id) < idCountsSize) ++idCounts[rec->id];
  activeRecord = rec;
  return rec;
}

inline void TaskExecutor::runTask(WorkerState& state, TaskRecord* rec) {
  const uint64_t startNs = state.haveNowNs ? state.nowNs : clockNs();
  try {
    rec->fn();
  } catch (const std::exception& ex) {
    VTL_LOGE("TE", "executor '%s': task '%s' threw an exception: %s", name.c_str(), rec->name,
             ex.what());
  } catch (...) {
    VTL_LOGE("TE", "executor '%s': task '%s' threw an exception: %s", name.c_str(), rec->name,
             "unknown exception");
  }
  // The closure and what it holds go now, with no lock held and on the task's own time;
  // pooled records stay empty.
  rec->fn = nullptr;
  state.nowNs = clockNs();
  state.haveNowNs = true;
  state.done = rec;
  state.doneNs = state.nowNs > startNs ? state.nowNs - startNs : 0;
}

inline void TaskExecutor::accountForTaskLocked(WorkerState& state, bool slow) {
  TaskRecord* done = state.done;
  const uint64_t doneNs = state.doneNs;
  ++state.finishedCount;
  state.totalNs += doneNs;
  if (state.finishedCount == 1 || doneNs < stats.minDurationNs) stats.minDurationNs = doneNs;
  if (doneNs > stats.maxDurationNs) stats.maxDurationNs = doneNs;
  stats.avgDurationNs = stats.tasksExecuted != 0 ? state.totalNs / stats.tasksExecuted : 0;
  activeRecord = nullptr;
  state.deferred.swap(deferredCompletions);
  if (slow) state.slowName = done->name;
  state.completion = done->completion;
  if (!keepRecordLocked(done)) state.surplus = done;
}

inline void TaskExecutor::cleanUpAfterTask(WorkerState& state, bool slow, uint64_t thresholdMs) {
  if (state.surplus != nullptr) {
    delete state.surplus;
    state.surplus = nullptr;
    state.haveNowNs = false;
  }
  // Logged after the lock is released, so that no executor lock is held in the logger. Only a
  // line that is written costs the time that makes the cached clock reading stale.
  const uint64_t doneMs = state.doneNs / kNsPerMs;
  ILogger* const logger = slow && !quiet.load() ? vtlLogger(ILogger::kWarning) : nullptr;
  if (logger != nullptr) {
    logger->w(
        "TE", "execution of '%s' for %lums exceeded slow execution threshold of %lums by %lums",
        state.slowName.c_str(), static_cast<unsigned long>(doneMs),
        static_cast<unsigned long>(thresholdMs), static_cast<unsigned long>(doneMs - thresholdMs));
    state.haveNowNs = false;
  }
  // Last: a waiting submitAndWait caller ends the marker's name when it returns.
  if (state.completion != nullptr || !state.deferred.empty()) state.haveNowNs = false;
  if (state.completion != nullptr) state.completion->post();
  for (PlovikSemaphore* waiting : state.deferred) waiting->post();
  state.deferred.clear();
  state.completion = nullptr;
  state.done = nullptr;
}

void TaskExecutor::deferCompletionsLocked(std::vector<TaskRecord*>& removed) {
  // A removed marker may belong to the task in hand: its waiter must not return while that task
  // still runs (it may end what the task uses), so the worker posts it once the task is over.
  // A record reused since its task ran at worst delays a waiter until the task in hand ends.
  if (activeRecord == nullptr) return;
  for (TaskRecord* rec : removed) {
    if (rec->completion == nullptr || rec->waitsFor != activeRecord) continue;
    deferredCompletions.push_back(rec->completion);
    rec->completion = nullptr;
  }
}

void TaskExecutor::cancel(uint64_t arg) {
  std::vector<TaskRecord*> removed;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    for (std::deque<TaskRecord*>* queue : {&normalQueue, &lowPriorityQueue}) {
      std::deque<TaskRecord*> kept;
      for (TaskRecord* rec : *queue) {
        if (rec->arg == arg) {
          removed.push_back(rec);
        } else {
          kept.push_back(rec);
        }
      }
      queue->swap(kept);
    }
    deferCompletionsLocked(removed);
  }
  recycle(removed);
}

void TaskExecutor::clear() {
  std::vector<TaskRecord*> removed;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    removed.insert(removed.end(), lowPriorityQueue.begin(), lowPriorityQueue.end());
    removed.insert(removed.end(), normalQueue.begin(), normalQueue.end());
    lowPriorityQueue.clear();
    normalQueue.clear();
    deferCompletionsLocked(removed);
  }
  recycle(removed);
}

std::string TaskExecutor::getActiveTaskName() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return activeRecord != nullptr ? std::string(activeRecord->name) : std::string();
}

void TaskExecutor::setIdCounters(uint64_t count) {
  std::lock_guard<std::mutex> lock(queueMutex);
  idCounts.reset(count != 0 ? new uint64_t[count]() : nullptr);
  idCountsSize = count;
}

uint64_t TaskExecutor::getIdCount(int id) {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (id < 0 || static_cast<uint64_t>(id) >= idCountsSize) return 0;
  return idCounts[id];
}

void TaskExecutor::dumpQueues() {
  // The names are copied under the lock and logged after it: a queued name may end as soon as
  // its task has run, and no executor lock is held inside the logger.
  std::string active;
  std::vector<std::string> normalNames;
  std::vector<std::string> lowNames;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    active = activeRecord != nullptr ? activeRecord->name : "(none)";
    for (TaskRecord* rec : normalQueue) normalNames.emplace_back(rec->name);
    for (TaskRecord* rec : lowPriorityQueue) lowNames.emplace_back(rec->name);
  }
  ILogger* const logger = vtlLogger(ILogger::kInfo);
  if (logger == nullptr) return;
  logger->i("TE", "%s", kReportRule);
  logger->i("TE", "Dumping Queue: %s", name.c_str());
  logger->i("TE", "%s", kReportRule);
  logger->i("TE", "Active Lambda: %s", active.c_str());
  logger->i("TE", "%s", "Normal Priority Queue");
  for (const std::string& n : normalNames) logger->i("TE", "    %s", n.c_str());
  logger->i("TE", "%s", "Low Priority Queue");
  for (const std::string& n : lowNames) logger->i("TE", "    %s", n.c_str());
  logger->i("TE", "%s", kReportRule);
}

void TaskExecutor::dumpFunctionCounts() {
  std::map<std::string, uint64_t> counts = getFunctionCounts();
  ILogger* const logger = vtlLogger(ILogger::kInfo);
  if (logger == nullptr) return;
  logger->i("TE", "%s", kReportRule);
  logger->i("TE", "Dumping Function Counts: %s", name.c_str());
  logger->i("TE", "%s", kReportRule);
  for (const auto& [fn, count] : counts) {
    logger->i("TE", "    %32s: %lu", fn.c_str(), static_cast<unsigned long>(count));
  }
  logger->i("TE", "%s", kReportRule);
}

std::map<std::string, uint64_t> TaskExecutor::getFunctionCounts() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return functionCounts;
}

void TaskExecutor::pushOperation(const char* op) {
  std::lock_guard<std::mutex> lock(operationsMutex);
  operations.push_front(op);
}

void TaskExecutor::popOperation() {
  std::lock_guard<std::mutex> lock(operationsMutex);
  if (!operations.empty()) operations.pop_front();
}

void TaskExecutor::clearOperations() {
  std::lock_guard<std::mutex> lock(operationsMutex);
  operations.clear();
}

std::deque<const char*> TaskExecutor::getOperations() {
  std::lock_guard<std::mutex> lock(operationsMutex);
  return operations;
}

TaskExecutor::Statistics TaskExecutor::getStatistics() {
  std::lock_guard<std::mutex> lock(queueMutex);
  Statistics figures = stats;
  figures.napping = napping;
  return figures;
}

size_t TaskExecutor::pooledRecords() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return pool.size();
}

bool TaskExecutor::submitDelayed(const char* taskName, uint64_t delayMs, std::function<void()> fn,
                                 int flags, uint64_t arg, int id) {
  if (!running.load()) return false;
  // Built before the lock and, when nothing is scheduled, destroyed after it.
  std::function<void(bool)> delayed =
      [this, text = std::string(taskName != nullptr ? taskName : ""), flags, arg, id,
       task = std::move(fn)](bool cancelled) mutable {
        if (cancelled) return;
        // Moved in: a refused task is destroyed when this call returns, not when the closure is.
        std::function<void()> fired = std::move(task);
        submitRecord(nullptr, &text, std::move(fired), flags, arg, id);
      };
  bool noThread = false;
  std::unique_ptr<TimerQueue> unusable;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Checked again under the lock that stop() clears `running` under: no timer queue is made
    // for, or added to on, an executor that is stopping.
    if (!running.load()) return false;
    if (!accepting) return true;
    if (timerQueue == nullptr) {
      timerQueue = std::make_unique<TimerQueue>(name.c_str());
      if (!timerQueue->hasThread()) {
        unusable = std::move(timerQueue);
        noThread = true;
      }
    }
    if (!noThread) timerQueue->add(delayMs, std::move(delayed));
  }
  if (noThread) {
    if (!quiet.load()) {
      VTL_LOGE("TE", "executor '%s': unable to create its timer thread; delayed task refused",
               name.c_str());
    }
    return false;
  }
  return true;
}

size_t TaskExecutor::pendingDelayed() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return timerQueue != nullptr ? timerQueue->pending() : 0;
}
