#include "shared/ReusableThreads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "shared/ILogger.h"
#include "shared/Platform.h"

namespace {

constexpr size_t kNameSize = 16;  // a thread name and its NUL on Linux

[[noreturn]] void misuse(const char* what) {
  // A handle misused this way leaves a work running on memory its owner frees next: no safe way
  // on. The logger may be the very thing being torn down, so the reason goes to standard error.
  std::fprintf(stderr, "reusable thread: %s\n", what);
  std::abort();
}

}  // namespace

struct ReusableThread::Completion {
  std::mutex mutex;
  std::condition_variable doneSignal;
  bool done = false;         // guarded by mutex; the work returned and its callable is destroyed
  std::thread::id runner{};  // guarded by mutex; the thread running the work
};

// One thread of the park. Owned by its thread, which deletes it when it ends.
struct ThreadPark::Worker {
  // Fields below are guarded by the park's mutex while the thread is parked; the thread reads
  // them as its own once it has been handed work.
  std::condition_variable wake;
  std::function<void()> work;
  std::shared_ptr<ReusableThread::Completion> completion;  // null for detached work
  char launcherName[kNameSize] = {};                       // the name a reused thread takes
  bool handed = false;                                     // a work waits in `work`
  bool quit = false;                                       // removed from the park: end
  bool reused = false;
  size_t stackBytes = 0;  // the default stack size when the thread was made
};

ReusableThread::ReusableThread(ReusableThread&& other) noexcept
    : completion(std::move(other.completion)) {}

ReusableThread& ReusableThread::operator=(ReusableThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) misuse("a handle of a work not joined nor detached was assigned over");
    completion = std::move(other.completion);
  }
  return *this;
}

ReusableThread::~ReusableThread() {
  if (joinable()) misuse("a handle of a work not joined nor detached was destroyed");
}

void ReusableThread::join() {
  if (completion == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(completion->mutex);
    if (!completion->done && completion->runner == std::this_thread::get_id()) {
      misuse("a work joined itself");
    }
    completion->doneSignal.wait(lock, [this] { return completion->done; });
  }
  completion.reset();
}

void ReusableThread::detach() { completion.reset(); }

ThreadPark::ThreadPark(size_t maxParked, std::chrono::milliseconds parkTime)
    : maxParked(maxParked), parkTime(parkTime) {}

ThreadPark::~ThreadPark() {
  std::unique_lock<std::mutex> lock(mutex);
  closing = true;
  for (Worker* worker : parked) {
    worker->quit = true;
    worker->wake.notify_one();
  }
  parked.clear();
  allEnded.wait(lock, [this] { return live == 0; });
}

ThreadPark& ThreadPark::global() {
  // Never destroyed: threads parked here may still wait while static destructors run at exit.
  static ThreadPark* const park = new ThreadPark(kMaxParked, kParkSeconds);
  return *park;
}

bool ThreadPark::launch(ReusableThread& thread, std::function<void()> work) {
  if (thread.joinable()) misuse("a work was launched into a handle still joinable");
  std::shared_ptr<ReusableThread::Completion> completion;
  try {
    completion = std::make_shared<ReusableThread::Completion>();
  } catch (...) {
    return false;
  }
  if (!start(completion, std::move(work))) return false;
  thread.completion = std::move(completion);
  return true;
}

bool ThreadPark::launchDetached(std::function<void()> work) {
  return start(nullptr, std::move(work));
}

ThreadPark::Counters ThreadPark::counters() {
  std::lock_guard<std::mutex> lock(mutex);
  Counters result = figures;
  result.parked = parked.size();
  return result;
}

ThreadPark::Worker* ThreadPark::takeParkedLocked(size_t stackBytes) {
  while (!parked.empty()) {
    Worker* worker = parked.back();
    parked.pop_back();
    if (worker->stackBytes == stackBytes) return worker;
    // Made before the process changed its threads' stack size: not the thread asked for.
    worker->quit = true;
    worker->wake.notify_one();
  }
  return nullptr;
}

bool ThreadPark::start(std::shared_ptr<ReusableThread::Completion> completion,
                       std::function<void()> work) {
  const size_t stackBytes = defaultThreadStackBytes();
  char launcherName[kNameSize];
  getThreadName(launcherName, sizeof launcherName);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing) return false;
    if (Worker* worker = takeParkedLocked(stackBytes)) {
      worker->work = std::move(work);
      worker->completion = std::move(completion);
      std::memcpy(worker->launcherName, launcherName, sizeof launcherName);
      worker->handed = true;
      worker->reused = true;
      ++figures.reused;
      // Under the lock: once it is released the thread may run the work, park again, time out
      // and free `worker`.
      worker->wake.notify_one();
      return true;
    }
    ++live;
    ++figures.made;
  }
  Worker* worker = nullptr;
  try {
    worker = new Worker();
    worker->work = std::move(work);
    worker->completion = std::move(completion);
    worker->stackBytes = stackBytes;
    // A new thread bears its maker's name from the start (the kernel copies it).
    std::thread(&ThreadPark::threadMain, this, worker).detach();
  } catch (...) {
    // std::system_error when the system has no thread to give, std::bad_alloc for the state.
    delete worker;  // destroys the work unrun
    std::lock_guard<std::mutex> lock(mutex);
    --live;
    --figures.made;
    if (closing && live == 0) allEnded.notify_all();
    return false;
  }
  return true;
}

void ThreadPark::threadMain(ThreadPark* park, Worker* worker) {
  for (;;) {
    if (worker->reused) setThreadName(worker->launcherName);
    std::shared_ptr<ReusableThread::Completion> completion = std::move(worker->completion);
    if (completion != nullptr) {
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->runner = std::this_thread::get_id();
    }
    try {
      worker->work();
    } catch (const std::exception& e) {
      VTL_LOGE("TP", "thread work ended with an exception: %s", e.what());
    } catch (...) {
      VTL_LOGE("TP", "thread work ended with an unknown exception");
    }
    try {
      // What the work captured goes before anyone is told that the work is over.
      worker->work = nullptr;
    } catch (...) {
      VTL_LOGE("TP", "thread work's destruction ended with an exception");
    }
    // Renamed before anyone is told: a joined work's name is never seen on an idle thread.
    setThreadName("vtlParked");
    if (completion != nullptr) {
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->done = true;
      completion->doneSignal.notify_all();
    }
    completion.reset();
    if (!park->parkAndWait(worker)) break;
  }
  {
    std::lock_guard<std::mutex> lock(park->mutex);
    --park->live;
    ++park->figures.ended;
    // Under the lock: a test's park may be destroyed as soon as it is released.
    if (park->closing && park->live == 0) park->allEnded.notify_all();
  }
  delete worker;
}

bool ThreadPark::parkAndWait(Worker* worker) {
  const auto deadline = std::chrono::steady_clock::now() + parkTime;
  std::unique_lock<std::mutex> lock(mutex);
  if (closing || parked.size() >= maxParked) return false;
  worker->handed = false;
  worker->quit = false;
  parked.push_back(worker);
  figures.parkedMost = std::max(figures.parkedMost, parked.size());
  while (!worker->handed && !worker->quit) {
    if (worker->wake.wait_until(lock, deadline) == std::cv_status::timeout && !worker->handed &&
        !worker->quit) {
      parked.erase(std::find(parked.begin(), parked.end(), worker));
      return false;
    }
  }
  return worker->handed;
}
