#pragma once

#include <atomic>
#include <cstdint>

#include "shared/LogLimiter.h"

// FakeLogClock: the clock of every LogLimiter in the process for one scope. Time stands still
// until the test advances it, so what a limiter lets through depends on the test alone. One at a
// time; install it before the threads that log start, or accept that they see either clock.
class FakeLogClock {
 public:
  FakeLogClock() {
    now.store(1000000);
    LogLimiter::setClock(&read);
  }
  ~FakeLogClock() { LogLimiter::setClock(nullptr); }
  FakeLogClock(const FakeLogClock&) = delete;
  FakeLogClock& operator=(const FakeLogClock&) = delete;

  void advance(uint64_t ms) { now.fetch_add(ms); }
  void setBack(uint64_t ms) { now.fetch_sub(ms); }

 private:
  static uint64_t read() { return now.load(); }
  static inline std::atomic<uint64_t> now{0};
};
