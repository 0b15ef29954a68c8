#include "service/MainExecutor.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "service/MessageAdmission.h"
#include "shared/ILogger.h"
#include "shared/SmartBuffer.h"
#include "shared/TaskExecutor.h"

TaskExecutor* g_mainExecutor = nullptr;  // guarded by mainExecutorMutex

namespace {

// Held by every submission and by the withdrawal, so an executor is never used while it is being
// stopped or deleted. Lock order: this mutex, then the executor's queue mutex.
std::mutex mainExecutorMutex;

constexpr const char* kTag = "T1";
constexpr const char* kInboxTaskName = "clientThread";

std::atomic<MainExecutorStartHook> startHook{nullptr};

}  // namespace

// The inbox: a list of items pushed at its head (newest first) with compare-and-swap, and taken
// whole with one exchange; no single item is ever popped, which leaves no room for the ABA problem
// of lock-free stacks. While a drain runs, the head holds a mark instead of null: pushers then see
// a non-empty inbox and queue no task, and the drain takes what arrives until it finds nothing new.
class MainExecutorInbox {
 public:
  // Pushes; true when the inbox was empty and no drain runs, so that the caller must queue one.
  static bool push(MainExecutorItem* item) {
    MainExecutorItem* head = _head.load(std::memory_order_relaxed);
    do {
      item->_next = head;
    } while (!_head.compare_exchange_weak(head, item, std::memory_order_release,
                                          std::memory_order_relaxed));
    return head == nullptr;
  }

  // Main executor, as the drain task: runs every item in the order pushed, and what arrives
  // meanwhile, and destroys each. After about a bound's worth of items it queues a new drain and
  // returns, so that a steady stream cannot keep the executor from its other tasks (or a stop
  // waiting for the task in hand).
  static void runAll() {
    // The items give their buffers and admissions back in runs, not one lock at a time.
    BufferReleaseBatch buffers;
    AdmissionReleaseBatch admissions;
    size_t handled = 0;
    MainExecutorItem* batch = _head.exchange(mark(), std::memory_order_acq_rel);
    for (;;) {
      for (MainExecutorItem* item = oldestFirst(batch); item != nullptr;) {
        MainExecutorItem* next = item->_next;
        try {
          item->run();
        } catch (const std::exception& e) {
          VTL_LOGE(kTag, "task %s failed: %s", kInboxTaskName, e.what());
        }
        delete item;
        ++handled;
        item = next;
      }
      MainExecutorItem* expected = mark();
      if (_head.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
      if (handled >= kItemsPerTask) break;
      batch = _head.exchange(mark(), std::memory_order_acq_rel);
    }
    // More has arrived: the mark stays, so pushers still queue nothing; a new task goes on.
    if (!queueDrain()) dropAll();
  }

  // Destroys every item waiting, unrun, and clears the mark.
  static void dropAll() {
    for (MainExecutorItem* item = oldestFirst(_head.exchange(nullptr, std::memory_order_acq_rel));
         item != nullptr;) {
      MainExecutorItem* next = item->_next;
      delete item;
      item = next;
    }
  }

  // Queues a drain task; false (after dropping the inbox) when the executor takes no task.
  static bool queueDrain();

 private:
  // Stands in the head while a drain runs; never run, never deleted.
  class Mark final : public MainExecutorItem {
    void run() override {}
  };
  static MainExecutorItem* mark() {
    static Mark instance;
    return &instance;
  }

  // Reverses a pushed list (newest first, ending at null or the mark) into handling order.
  static MainExecutorItem* oldestFirst(MainExecutorItem* newestFirst) {
    MainExecutorItem* reversed = nullptr;
    while (newestFirst != nullptr && newestFirst != mark()) {
      MainExecutorItem* next = newestFirst->_next;
      newestFirst->_next = reversed;
      reversed = newestFirst;
      newestFirst = next;
    }
    return reversed;
  }

  // One task handles at most this many before it makes way (the messages in flight are bounded
  // by the same figure, so a task normally ends long before).
  static constexpr size_t kItemsPerTask = 4096;
  static inline std::atomic<MainExecutorItem*> _head{nullptr};
};

namespace {

// The drain task's state: when the task is destroyed without having run (an executor that stops
// or refuses it), the items it was queued for are dropped, so none is left waiting for a drain
// that will never come.
class InboxDrain {
 public:
  InboxDrain() = default;
  InboxDrain(const InboxDrain&) = delete;
  InboxDrain& operator=(const InboxDrain&) = delete;
  ~InboxDrain() {
    if (!_ran) MainExecutorInbox::dropAll();
  }
  void run() {
    _ran = true;
    MainExecutorInbox::runAll();
  }

 private:
  bool _ran = false;
};

}  // namespace

bool startMainExecutor() {
  if (const MainExecutorStartHook hook = startHook.load(); hook != nullptr && !hook()) return false;
  auto* executor = new TaskExecutor();
  executor->name = "vtlMainQ";
  if (!executor->start(0)) {
    delete executor;
    return false;
  }
  std::lock_guard<std::mutex> lock(mainExecutorMutex);
  g_mainExecutor = executor;
  return true;
}

void setMainExecutorStartHook(MainExecutorStartHook hook) { startHook.store(hook); }

void stopMainExecutor() {
  TaskExecutor* executor = nullptr;
  {
    std::lock_guard<std::mutex> lock(mainExecutorMutex);
    executor = g_mainExecutor;
    g_mainExecutor = nullptr;
  }
  if (executor == nullptr) return;
  // Stopping destroys the tasks still queued; their closures give back buffers and references.
  executor->stop();
  delete executor;
}

bool submitToMainExecutor(const char* name, std::function<void()> fn) {
  // A refused task is destroyed inside submit(), which releases what its closure holds.
  std::lock_guard<std::mutex> lock(mainExecutorMutex);
  return g_mainExecutor != nullptr && g_mainExecutor->submit(name, std::move(fn), 0, 0, -1);
}

bool submitToMainExecutorAndWait(const char* name, std::function<void()> fn) {
  // Only the main thread withdraws the executor, and only the main thread waits on it: the pointer
  // read here stays valid through the wait, which therefore needs no lock (a task that submits to
  // the main executor while we wait must not find the lock taken).
  TaskExecutor* executor = nullptr;
  {
    std::lock_guard<std::mutex> lock(mainExecutorMutex);
    executor = g_mainExecutor;
  }
  return executor != nullptr && executor->submitAndWait(name, std::move(fn), 0, 0, -1);
}

bool MainExecutorInbox::queueDrain() {
  auto drain = std::make_shared<InboxDrain>();
  return submitToMainExecutor(kInboxTaskName, [drain = std::move(drain)] { drain->run(); });
}

bool submitToMainExecutorInBatch(MainExecutorItem* item) {
  if (!MainExecutorInbox::push(item)) return true;  // a drain is queued or running
  if (MainExecutorInbox::queueDrain()) return true;
  // Dropped with everything else waiting: a refused task has already emptied the inbox through
  // its destructor; what was appended since, with nobody left to drain it, goes here.
  MainExecutorInbox::dropAll();
  return false;
}
