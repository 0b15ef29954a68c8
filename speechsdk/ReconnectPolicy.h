#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace SpeechEngine {

// When a streaming recogniser may try to connect again after connections failed.
//
// Two views decide together. A recogniser's own ReconnectBackOff spaces its attempts: the first
// retry after a failure is immediate (a passing fault costs nothing), each further failure in a
// row doubles the wait from kFirstStep up to kMaxStep, with jitter so that streams that failed
// together do not come back together. Any answer from the service ends it. The ServiceHealth of
// the address, shared by every recogniser in the process, turns an outage into a few probes a
// second in all: once kOutageFailures attempts admitted since the last success failed, at most
// one attempt per kProbeInterval is admitted, whoever makes it; the first success opens the gate
// for everyone again and wakes those that wait for it. A Retry-After the service sent holds
// everyone back, healthy or not.
//
// Time is passed in (a steady clock's reading), so tests need no clock of their own.
using ReconnectClock = std::chrono::steady_clock;

// A seed for the jitter of `owner`: its address, the clock and a count of the process mixed, so
// that owners made together in the same tick still draw apart. Any thread.
uint64_t jitterSeed(const void* owner);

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

// ServiceHealth: the process's view of one service address, shared by every recogniser that
// connects to it (of()). It admits attempts, counts the failures of attempts made since the
// address last answered, holds everyone back for a Retry-After the service sent, and wakes the
// recognisers that wait for the gate to open when an attempt succeeds.
//
// Thread safety: every method may be called from any thread. Callbacks given to notifyWhenOpen()
// run outside the object's lock, on the thread that calls succeeded(); they must only post work
// (they run inside another caller's handler), and may call the object's methods.
class ServiceHealth {
 public:
  static constexpr unsigned kOutageFailures = 3;
  static constexpr std::chrono::milliseconds kProbeInterval{500};
  // The longest Retry-After honoured: a larger one (or a hostile one) holds attempts back this
  // long and no longer.
  static constexpr std::chrono::milliseconds kMaxRetryAfter{60000};
  // A failing address that nobody tried for this long starts afresh: what it said a minute ago
  // says little about now, and a fresh start costs at most kOutageFailures attempts.
  static constexpr std::chrono::milliseconds kForgetAfter{60000};
  // Waiters woken by a success connect within this much of one another, not all in the same
  // millisecond.
  static constexpr std::chrono::milliseconds kWakeJitter{250};

  // What admit() answers: wait zero means the caller may start its attempt now; else how long
  // until an attempt may be admitted. The ticket names the attempt in failed(); it is never 0.
  struct Admission {
    std::chrono::milliseconds wait;
    uint64_t ticket;
  };
  Admission admit(ReconnectClock::time_point now);

  // An admitted attempt failed before the service answered. It counts against the address only
  // when its ticket was issued after the last success: a late failure of an attempt from before
  // a success changes nothing (neither the count nor a hold). retryAfter, a Retry-After the
  // service sent (bounded by kMaxRetryAfter), holds every attempt to the address back until
  // now + retryAfter; a success does not end the hold early (the service asked for that time,
  // and a success only shows that one earlier attempt got through). Local failures (no descriptors,
  // no memory) say nothing about the service: callers do not report them.
  void failed(uint64_t ticket, ReconnectClock::time_point now,
              std::chrono::milliseconds retryAfter = std::chrono::milliseconds(0));
  // The service answered: the gate opens for everyone, the failures of attempts admitted before
  // now no longer count, and every waiter registered with notifyWhenOpen() is woken (once).
  void succeeded(ReconnectClock::time_point now);
  // Calls `wake` once, the next time the address succeeds, outside any lock, on the thread that
  // calls succeeded(), with a jitter drawn from [0, kWakeJitter] for the waiter to add to its
  // wait. The list of waiters is cleared by every success; a waiter registers at most once per
  // wait (a recogniser that registers again before a success makes the list grow), and a wake
  // that outlives its recogniser should hold it weakly. Nothing else calls it: a waiter that must
  // not wait for ever keeps its own timer.
  void notifyWhenOpen(std::function<void(std::chrono::milliseconds jitter)> wake);

  bool outage() const;   // kOutageFailures counted failures in a row: one probe per interval
  bool healthy() const;  // no counted failure since the last success

  // What admit() answered so far: attempts let through while the address was healthy, probes
  // let through during an outage, and waits imposed. For tests and measurements.
  struct Admissions {
    uint64_t healthy = 0;
    uint64_t probes = 0;
    uint64_t waits = 0;
  };
  Admissions admissions() const;

  // The health of `address` ("host:port"), shared by every caller in the process. An address is
  // remembered while someone holds it, or while it is failing and was tried within kForgetAfter;
  // the rest is dropped, so the registry stays as small as the set of addresses in use. The
  // second form takes the time for that decision (tests); the first reads the clock.
  static std::shared_ptr<ServiceHealth> of(const std::string& address);
  static std::shared_ptr<ServiceHealth> of(const std::string& address,
                                           ReconnectClock::time_point now);

  ServiceHealth();

 private:
  // Starts afresh when the address is failing, nobody tried it for kForgetAfter and no
  // Retry-After holds it.
  void _forgetIfStale(ReconnectClock::time_point now);
  bool _forgettable(ReconnectClock::time_point now) const;

  mutable std::mutex _mutex;
  uint64_t _epoch = 1;                      // guarded by _mutex; bumped by a success, a fresh start
  unsigned _failuresInARow = 0;             // guarded by _mutex; counted failures, capped
  ReconnectClock::time_point _nextProbe{};  // guarded by _mutex
  ReconnectClock::time_point _holdUntil{};  // guarded by _mutex; a Retry-After's end
  ReconnectClock::time_point _lastTried{};  // guarded by _mutex; last admit or counted report
  Admissions _admissions;                   // guarded by _mutex
  std::vector<std::function<void(std::chrono::milliseconds)>> _waiters;  // guarded by _mutex
  std::minstd_rand _random;                                              // guarded by _mutex
};

}  // namespace SpeechEngine
