#include "speechsdk/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/Platform.h"
#include "shared/PlovikSemaphore.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SharedWhileHeld.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {

namespace Speech = Microsoft::CognitiveServices::Speech;

namespace {

// Tasks one strand runs before it lets the others of the ready queue have a turn.
constexpr int kTasksPerTurn = 16;

std::atomic<int> g_poolThreads{0};

// What the pool's threads share with its handle; it outlives a handle destroyed on one of them.
//
// Each thread sleeps on a signal of its own, and a thread that schedules a strand wakes one
// sleeper by name: with one condition variable for all, a thousand strands posting while eight
// threads slept made the variable's internal bookkeeping the pool's busiest lock.
struct PoolQueue {
  explicit PoolQueue(unsigned threads) : wake(threads) {}
  std::mutex mutex;
  std::deque<std::shared_ptr<Strand>> strands;  // guarded by mutex: strands with tasks to run
  std::vector<unsigned> sleeping;               // guarded by mutex: threads waiting on their signal
  bool stopping = false;                        // guarded by mutex
  std::vector<WakeSignal> wake;                 // one per thread, by index
};

}  // namespace

// The shared threads. One exists while any strand does: each strand holds it.
class WorkerPool {
 public:
  static std::shared_ptr<WorkerPool> acquire() {
    static SharedWhileHeld<WorkerPool> shared;
    return shared.acquire([] { return std::shared_ptr<WorkerPool>(new WorkerPool()); });
  }

  ~WorkerPool() {
    std::vector<unsigned> sleeping;
    {
      std::lock_guard<std::mutex> lock(_queue->mutex);
      _queue->stopping = true;
      sleeping.swap(_queue->sleeping);
    }
    for (unsigned index : sleeping) _queue->wake[index].post();
    for (std::thread& thread : _threads) {
      // Released by the last strand's task on a pool thread: that thread ends by itself once the
      // task returns, and touches only the shared queue, which it holds.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  // The caller holds a reference to the strand (and so to the pool) for the whole call.
  void schedule(std::shared_ptr<Strand> strand) {
    int wake = -1;
    {
      std::lock_guard<std::mutex> lock(_queue->mutex);
      _queue->strands.push_back(std::move(strand));
      // A thread that is not sleeping comes back to the queue by itself once its strand is done.
      // The one that slept last is woken: its stack and caches are the warmest.
      if (!_queue->sleeping.empty()) {
        wake = static_cast<int>(_queue->sleeping.back());
        _queue->sleeping.pop_back();
      }
    }
    // After the unlock, so that the woken thread does not at once block on the lock. Its signal
    // stays set until it waits, so the post cannot be missed.
    if (wake >= 0) _queue->wake[static_cast<size_t>(wake)].post();
  }

 private:
  WorkerPool()
      : _queue(
            std::make_shared<PoolQueue>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))) {
    const unsigned wanted = static_cast<unsigned>(_queue->wake.size());  // one signal per thread
    _queue->sleeping.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
      try {
        std::shared_ptr<PoolQueue> queue = _queue;
        _threads.emplace_back([queue, i] { work(*queue, i); });
      } catch (const std::system_error& e) {
        VTL_LOGW(kSpeechSdkTag, "speech worker thread could not start: %s", e.what());
        break;
      }
    }
    if (_threads.empty()) {
      throw Speech::SpeechException(Speech::SpeechErrorCode::OutOfResources,
                                    "no speech worker thread could start");
    }
  }

  static void work(PoolQueue& queue, unsigned index) {
    setThreadName("sdkWork");
    g_poolThreads.fetch_add(1);
    std::unique_lock<std::mutex> lock(queue.mutex);
    while (true) {
      while (!queue.stopping && queue.strands.empty()) {
        // Whoever takes this thread off the list posts its signal (a scheduler, or the pool's
        // end), and only then: a woken thread is never on the list.
        queue.sleeping.push_back(index);  // never grows: one place per thread, reserved
        lock.unlock();
        queue.wake[index].wait();
        lock.lock();
      }
      if (queue.strands.empty()) break;  // stopping, nothing left
      std::shared_ptr<Strand> strand = std::move(queue.strands.front());
      queue.strands.pop_front();
      lock.unlock();
      strand->drain();
      strand.reset();  // may end the pool (see ~WorkerPool)
      lock.lock();
    }
    g_poolThreads.fetch_sub(1);
  }

  const std::shared_ptr<PoolQueue> _queue;
  std::vector<std::thread> _threads;
};

struct Strand::State {
  std::mutex mutex;
  std::condition_variable idle;             // a task ended
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool scheduled = false;                   // guarded by mutex: on the ready queue or draining
  bool running = false;                     // guarded by mutex: a task runs now
  bool closed = false;                      // guarded by mutex
  std::atomic<std::thread::id> runner{};    // the thread running a task now
};

std::shared_ptr<Strand> Strand::create() {
  return std::shared_ptr<Strand>(new Strand(WorkerPool::acquire()));
}

Strand::Strand(std::shared_ptr<WorkerPool> pool)
    : _pool(std::move(pool)), _state(std::make_unique<State>()) {}

Strand::~Strand() = default;

int Strand::poolThreads() { return g_poolThreads.load(); }

bool Strand::post(std::function<void()> task) {
  // Held for the call: once scheduled, the task may run and drop every other reference.
  std::shared_ptr<Strand> self = shared_from_this();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->closed) return false;  // `task` is destroyed by the caller's frame
    _state->tasks.push_back(std::move(task));
    schedule = !std::exchange(_state->scheduled, true);
  }
  if (schedule) _pool->schedule(self);
  return true;
}

void Strand::drain() {
  for (int ran = 0;; ++ran) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      if (_state->closed || _state->tasks.empty()) {
        _state->scheduled = false;
        return;
      }
      if (ran == kTasksPerTurn) break;  // still scheduled: back to the end of the ready queue
      task = std::move(_state->tasks.front());
      _state->tasks.pop_front();
      _state->running = true;
      _state->runner.store(std::this_thread::get_id());
    }
    runTask(task);
    task = nullptr;  // what it captured goes before close() may return
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      _state->running = false;
      _state->runner.store(std::thread::id());
    }
    _state->idle.notify_all();
  }
  _pool->schedule(shared_from_this());
}

void Strand::runTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    VTL_LOGE(kSpeechSdkTag, "speech worker task threw: %s", e.what());
  } catch (...) {
    VTL_LOGE(kSpeechSdkTag, "speech worker task threw");
  }
}

bool Strand::runHereIfIdle(const std::function<void()>& task) {
  // Held for the call, as for post(): the task may drop every other reference.
  std::shared_ptr<Strand> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    // `scheduled` covers a strand on the ready queue and one being drained.
    if (_state->closed || _state->scheduled) return false;
    _state->scheduled = true;  // posts made meanwhile queue behind this task and wait for it
    _state->running = true;
    _state->runner.store(std::this_thread::get_id());
  }
  runTask(task);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->running = false;
    _state->runner.store(std::thread::id());
    more = !_state->closed && !_state->tasks.empty();
    _state->scheduled = more;
  }
  _state->idle.notify_all();
  if (more) _pool->schedule(self);
  return true;
}

void Strand::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock<std::mutex> lock(_state->mutex);
    _state->closed = true;
    dropped.swap(_state->tasks);
    if (!runningHere()) _state->idle.wait(lock, [this] { return !_state->running; });
  }
  // `dropped` is destroyed here, outside the lock: the tasks may hold what releases the strand.
}

bool Strand::runningHere() const { return _state->runner.load() == std::this_thread::get_id(); }

}  // namespace SpeechEngine
