#include "service/MainExecutor.h"

#include <mutex>

#include "shared/TaskExecutor.h"

TaskExecutor* g_mainExecutor = nullptr;  // guarded by mainExecutorMutex

namespace {

// Held by every submission and by the withdrawal, so an executor is never used while it is being
// stopped or deleted. Lock order: this mutex, then the executor's queue mutex.
std::mutex mainExecutorMutex;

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
