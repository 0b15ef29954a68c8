#include "shared/TimerQueue.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "shared/Platform.h"
#include "shared/TaskExecutor.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Orders the heap by due time alone: the earliest entry at the front.
bool laterDue(const TimerEntry& a, const TimerEntry& b) { return a.dueNs > b.dueNs; }

}  // namespace

TimerQueue::TimerQueue(const char* queueName) : name(queueName != nullptr ? queueName : "") {
  TaskExecutor::launchThread(timerThread, [this] { run(); });
}

TimerQueue::~TimerQueue() {
  {
    // Every pending entry is cancelled and due at once: the thread calls each with true ahead
    // of the shutdown entry added below, which is due later (now).
    std::lock_guard<std::mutex> lock(entriesMutex);
    for (TimerEntry& entry : entries) {
      entry.dueNs = 0;
      entry.id = 0;
    }
  }
  if (timerThread.joinable()) {
    wake();
    add(0, [this](bool) { stopFlag = true; });
    timerThread.join();
  }
  // Left when no thread was ever made, or added behind the shutdown entry by a callable: still
  // called once each, as cancelled, and destroyed without a lock held.
  std::vector<TimerEntry> left;
  {
    std::lock_guard<std::mutex> lock(entriesMutex);
    left.swap(entries);
  }
  for (TimerEntry& entry : left) {
    if (entry.fn) entry.fn(true);
  }
}

void TimerQueue::wake() {
  std::lock_guard<std::mutex> lock(wakeMutex);
  ++wakeCount;
  wakeCv.notify_one();
}

void TimerQueue::add(uint64_t delayMs, std::function<void(bool)> fn) {
  const int64_t now = steadyNowNs();
  // Clamped rather than wrapped: a delay past the clock's range never comes due.
  const int64_t dueNs = delayMs > static_cast<uint64_t>((kNever - now) / kNsPerMs)
                            ? kNever
                            : now + static_cast<int64_t>(delayMs) * kNsPerMs;
  bool earliest;
  {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const uint64_t id = ++lastId;
    entries.push_back(TimerEntry{dueNs, id, std::move(fn)});
    std::push_heap(entries.begin(), entries.end(), laterDue);
    earliest = entries.front().id == id;
  }
  // Only a new earliest entry changes what the timer thread waits for: a later one is found when
  // the thread next looks at the heap, so adding it costs no wake-up (and no context switch).
  if (earliest) wake();
}

size_t TimerQueue::pending() {
  std::lock_guard<std::mutex> lock(entriesMutex);
  return entries.size();
}

void TimerQueue::run() {
  setThreadName(name.c_str());
  while (!stopFlag) {
    int64_t dueNs = kNever;
    bool empty;
    {
      std::lock_guard<std::mutex> lock(entriesMutex);
      while (!entries.empty() && !entries.front().fn) {
        std::pop_heap(entries.begin(), entries.end(), laterDue);
        entries.pop_back();
      }
      empty = entries.empty();
      if (!empty) dueNs = entries.front().dueNs;
    }
    {
      std::unique_lock<std::mutex> lock(wakeMutex);
      auto woken = [this] { return wakeCount > 0; };
      if (empty || dueNs == kNever) {
        wakeCv.wait(lock, woken);
      } else if (!woken()) {
        // The steady clock's own wait: no polling, and no drift when the wall clock is set.
        wakeCv.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)), woken);
      }
      if (wakeCount > 0) --wakeCount;
    }

    // Fire what is due. Each callable leaves its entry before it is called and is destroyed
    // before the lock is taken again: no callable runs, and no closure ends, under a lock here.
    std::unique_lock<std::mutex> lock(entriesMutex);
    // Once the shutdown entry has run, what is left is the destructor's to cancel.
    while (!stopFlag && !entries.empty() && entries.front().dueNs <= steadyNowNs()) {
      std::pop_heap(entries.begin(), entries.end(), laterDue);
      TimerEntry entry = std::move(entries.back());
      entries.pop_back();
      lock.unlock();
      if (entry.fn) entry.fn(entry.id == 0);
      entry.fn = nullptr;
      lock.lock();
    }
  }
}
