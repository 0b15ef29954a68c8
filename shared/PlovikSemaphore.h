#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// PlovikSemaphore: a binary semaphore. post() sets the one signal and wakes one waiter; wait()
// blocks until the signal is set and clears it. Posts made while nobody waits collapse into one.
//
// Thread safety: any thread may post or wait. post() notifies while it holds the mutex, so a
// waiter that owns the semaphore (for example on its stack) may destroy it as soon as its wait
// returns.
class PlovikSemaphore {
 public:
  PlovikSemaphore() = default;
  PlovikSemaphore(const PlovikSemaphore&) = delete;
  PlovikSemaphore& operator=(const PlovikSemaphore&) = delete;
  virtual ~PlovikSemaphore() = default;

  void post() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
    cv.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return signalled.load(std::memory_order_relaxed); });
    signalled = false;
  }

  // True while a signal is pending; a hint read without the mutex (for spinning before wait()).
  bool isSignalled() const { return signalled.load(std::memory_order_acquire); }

  // Waits at most `timeoutMs` on the steady clock; true when the signal came. The signal is
  // cleared either way.
  bool waitFor(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool got = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return signalled.load(std::memory_order_relaxed); });
    signalled = false;
    return got;
  }

  // Drops a pending signal.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = false;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  // Written under mutex; atomic only so that isSignalled() may peek at it.
  std::atomic<bool> signalled{false};
};
