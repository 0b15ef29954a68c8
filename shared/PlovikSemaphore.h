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

// WakeSignal: the same one-signal semaphore for one long-lived waiter (an executor's worker),
// with a post that takes no lock while the waiter is awake: posting a set signal costs one load,
// setting it one store and one load; only a waiter that sleeps costs a pass through the mutex
// and a notification.
//
// Unlike PlovikSemaphore a waiter must not destroy it as soon as its wait returns: a poster may
// still be inside post(). Its owner outlives every poster and the waiter.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void post() {
    // Already set: the waiter has not taken it yet and will see what was queued or stored before
    // this post (it takes the signal before it looks). All accesses are sequentially consistent:
    // a set signal read here precedes the waiter's taking it in that one order, and so does
    // whatever the poster stored before (a stop flag as much as a queued task).
    if (signalled.load(std::memory_order_seq_cst)) return;
    // Store, then load the sleepers; the waiter announces itself, then loads the signal. With
    // both in one total order at least one side sees the other: no wake-up is lost.
    signalled.store(true, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    // Passing through the mutex orders this post after a sleeper's look at the signal: it is
    // either before that look (and sees the signal) or waiting in the variable (and is notified).
    // The notification comes after the unlock: a sleeper woken while the mutex is still held
    // would block on it at once and have to be woken a second time.
    { std::lock_guard<std::mutex> lock(mutex); }
    cv.notify_one();
  }

  void wait() {
    if (signalled.exchange(false, std::memory_order_seq_cst)) return;
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (!signalled.exchange(false, std::memory_order_seq_cst)) cv.wait(lock);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
  }

  // wait(), but for at most `timeout`; true when it took the signal.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    if (signalled.exchange(false, std::memory_order_seq_cst)) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool taken;
    while (!(taken = signalled.exchange(false, std::memory_order_seq_cst)) &&
           cv.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (!taken) taken = signalled.exchange(false, std::memory_order_seq_cst);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return taken;
  }

  void reset() { signalled.store(false, std::memory_order_seq_cst); }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> signalled{false};
  std::atomic<int> sleepers{0};  // written under mutex
};
