#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace SpeechEngine {

// When a streaming recogniser may try to connect again after connections failed.
//
// Two views decide together. A recogniser's own ReconnectBackOff spaces its attempts: the first
// retry after a failure is immediate (a passing fault costs nothing), each further failure in a
// row doubles the wait from kFirstStep up to kMaxStep, with jitter so that streams that failed
// together do not come back together. Any answer from the service ends it. The ServiceHealth of
// the address, shared by every recogniser in the process, turns an outage into a few probes a
// second in all: once kOutageFailures attempts in a row failed with no success between them, at
// most one attempt per kProbeInterval is admitted, whoever makes it; the first success opens the
// gate for everyone again.
//
// Time is passed in (a steady clock's reading), so tests need no clock of their own.
using ReconnectClock = std::chrono::steady_clock;

// One recogniser's back-off. Not thread-safe: its recogniser's I/O thread alone uses it.
class ReconnectBackOff {
 public:
  static constexpr std::chrono::milliseconds kFirstStep{250};
  static constexpr std::chrono::milliseconds kMaxStep{4000};

  explicit ReconnectBackOff(uint64_t seed);

  // A failure (or a wait the service's health imposed): how long to wait before the next try.
  std::chrono::milliseconds failed();
  // The service answered: the next failure retries at once again.
  void answered() { _steps = 0; }
  unsigned steps() const { return _steps; }

 private:
  unsigned _steps = 0;  // failures in a row
  std::minstd_rand _random;
};

// The process's view of one service address. Thread-safe.
class ServiceHealth {
 public:
  static constexpr unsigned kOutageFailures = 3;
  static constexpr std::chrono::milliseconds kProbeInterval{500};

  // Zero when an attempt may start now (the caller then makes it), else how long until the
  // next attempt may be admitted.
  std::chrono::milliseconds admit(ReconnectClock::time_point now);
  void failed();
  void succeeded();
  bool outage() const;
  bool healthy() const;  // no failure since the last success

  // What admit() answered so far: attempts let through while the address was healthy, probes
  // let through during an outage, and waits imposed. For tests and measurements.
  struct Admissions {
    uint64_t healthy = 0;
    uint64_t probes = 0;
    uint64_t waits = 0;
  };
  Admissions admissions() const;

  // The health of `address` ("host:port"), shared by every caller in the process. It outlives
  // its holders while the address is failing.
  static std::shared_ptr<ServiceHealth> of(const std::string& address);

 private:
  mutable std::mutex _mutex;
  unsigned _failuresInARow = 0;             // guarded by _mutex
  ReconnectClock::time_point _nextProbe{};  // guarded by _mutex
  Admissions _admissions;                   // guarded by _mutex
};

}  // namespace SpeechEngine
