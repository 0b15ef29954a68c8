#include "service/MainExecutor.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

TaskExecutor* g_mainExecutor = nullptr;  // guarded by mainExecutorMutex

namespace {

// Held by every submission and by the withdrawal, so an executor is never used while it is being
// stopped or deleted. Lock order: this mutex, then the executor's queue mutex.
std::mutex mainExecutorMutex;

constexpr const char* kTag = "T1";
constexpr const char* kInboxTaskName = "clientThread";

}  // namespace

// The inbox: a list of items pushed at its head (newest first) with compare-and-swap, and taken
// whole with one exchange. Taking the whole list and never popping single items leaves no room for
// the ABA problem of lock-free stacks.
class MainExecutorInbox {
 public:
  // Pushes; true when the inbox was empty, so that the caller must queue a task to drain it.
  static bool push(MainExecutorItem* item) {
    MainExecutorItem* head = _head.load(std::memory_order_relaxed);
    do {
      item->_next = head;
    } while (!_head.compare_exchange_weak(head, item, std::memory_order_release,
                                          std::memory_order_relaxed));
    return head == nullptr;
  }

  // Takes everything pushed so far, oldest first.
  static MainExecutorItem* takeAll() {
    MainExecutorItem* newestFirst = _head.exchange(nullptr, std::memory_order_acquire);
    MainExecutorItem* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
      MainExecutorItem* next = newestFirst->_next;
      newestFirst->_next = oldestFirst;
      oldestFirst = newestFirst;
      newestFirst = next;
    }
    return oldestFirst;
  }

  // Main executor: runs every item taken, in order, and destroys it.
  static void runAll() {
    for (MainExecutorItem* item = takeAll(); item != nullptr;) {
      MainExecutorItem* next = item->_next;
      try {
        item->run();
      } catch (const std::exception& e) {
        if (g_logger && g_logger->shouldLog(ILogger::kError)) {
          g_logger->e(kTag, "task %s failed: %s", kInboxTaskName, e.what());
        }
      }
      delete item;
      item = next;
    }
  }

  // Destroys every item waiting, unrun.
  static void dropAll() {
    for (MainExecutorItem* item = takeAll(); item != nullptr;) {
      MainExecutorItem* next = item->_next;
      delete item;
      item = next;
    }
  }

 private:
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

void startMainExecutor() {
  auto* executor = new TaskExecutor();
  executor->name = "vtlMainQ";
  executor->start(0);
  std::lock_guard<std::mutex> lock(mainExecutorMutex);
  g_mainExecutor = executor;
}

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

bool submitToMainExecutorInBatch(MainExecutorItem* item) {
  if (!MainExecutorInbox::push(item)) return true;  // a drain is already queued for the inbox
  auto drain = std::make_shared<InboxDrain>();
  if (submitToMainExecutor(kInboxTaskName, [drain = std::move(drain)] { drain->run(); })) {
    return true;
  }
  // Dropped with everything else waiting: a refused task has already emptied the inbox through
  // its destructor; what was appended since, with nobody left to drain it, goes here.
  MainExecutorInbox::dropAll();
  return false;
}
