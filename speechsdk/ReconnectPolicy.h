#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "speechsdk/StreamFailure.h"

namespace SpeechEngine {

// When a streaming recogniser may try to connect again after connections failed.
//
// Two views decide together. A stream's own back-off spaces its attempts: the first retry after
// a failure is immediate (a passing fault costs nothing), each further failure in a row doubles
// the wait from kFirstBackOffStep up to kMaxBackOffStep, with jitter so that streams that failed
// together do not come back together; a connection that earned trust ends it. The ServiceHealth of
// the address, shared by every recogniser in the process, turns an outage into a few probes a
// second in all: once kOutageFailures attempts admitted since the last success failed, at most one
// attempt per kProbeInterval is admitted, whoever makes it; the first success opens the gate for
// everyone again and wakes those that wait for it. A Retry-After the service sent holds everyone
// back, healthy or not, until it expires. DialPolicy combines the two for one recogniser.
//
// Time is passed in (a steady clock's reading), so tests need no clock of their own.
using ReconnectClock = std::chrono::steady_clock;

// The wait after `steps` failures in a row (the first costs nothing, then kFirstBackOffStep
// doubling up to kMaxBackOffStep), with equal jitter drawn from `random`: half the step for sure,
// half drawn.
std::chrono::milliseconds backOffStep(unsigned steps, std::minstd_rand& random);

// A generator seeded from `seed` (any value; the generator refuses some).
std::minstd_rand jitterGenerator(uint64_t seed);

// A seed for the jitter of `owner`: its address, the clock and a count of the process mixed, so
// that owners made together in the same tick still draw apart. Any thread.
uint64_t jitterSeed(const void* owner);

// The back-off's bounds.
constexpr std::chrono::milliseconds kFirstBackOffStep{250};
constexpr std::chrono::milliseconds kMaxBackOffStep{4000};

// ServiceHealth: the process's view of one service address, shared by every recogniser that
// connects to it (of()). It admits attempts, counts the failures of attempts made since the
// address last earned trust, holds everyone back for a Retry-After the service sent, and wakes
// the recognisers that wait for the gate to open when an attempt succeeds.
//
// Thread safety: every method may be called from any thread. Callbacks given to notifyWhenOpen()
// run outside the object's lock, on the thread that calls succeeded(); they must only post work
// (they run inside another caller's handler), and may call the object's methods. A Registration
// must not outlive its ServiceHealth.
class ServiceHealth {
 public:
  static constexpr unsigned kOutageFailures = 3;
  static constexpr std::chrono::milliseconds kProbeInterval{500};
  // The longest Retry-After honoured: a larger one (or a hostile one) holds attempts back this
  // long and no longer.
  static constexpr std::chrono::milliseconds kMaxRetryAfter = SpeechEngine::kMaxRetryAfter;
  // A failing address that nobody tried for this long starts afresh: what it said a minute ago
  // says little about now, and a fresh start costs at most kOutageFailures attempts.
  static constexpr std::chrono::milliseconds kForgetAfter{60000};
  // Waiters woken by a success connect within this much of one another, not all in the same
  // millisecond.
  static constexpr std::chrono::milliseconds kWakeJitter{250};

  // What admit() answers: wait zero means the caller may start its attempt now; else how long
  // until an attempt may be admitted, and whether a Retry-After imposes it (a hold, which no
  // success ends) or the outage's probe interval (which the next success ends). The ticket names
  // the attempt in failed(); it is never 0.
  struct Admission {
    std::chrono::milliseconds wait;
    uint64_t ticket;
    bool hold = false;
  };
  Admission admit(ReconnectClock::time_point now);

  // An admitted attempt failed before it earned trust. It counts against the address only when
  // its ticket was issued after the last success: a late failure of an attempt from before a
  // success does not add to the count. retryAfter, a Retry-After the service sent (bounded by
  // kMaxRetryAfter), holds every attempt to the address back until now + retryAfter, whatever
  // the ticket: it is the service's word about now, and a success does not end it early either.
  // Local failures (no descriptors, no memory) say nothing about the service: callers do not
  // report them.
  void failed(uint64_t ticket, ReconnectClock::time_point now,
              std::chrono::milliseconds retryAfter = std::chrono::milliseconds(0));
  // The address refused to be trusted (its certificate failed verification): whoever asks is
  // held to one probe per kProbeInterval from now on, as in an outage, until a success. Counted
  // like a failure of an attempt admitted now.
  void refused(ReconnectClock::time_point now);
  // An attempt earned trust: the gate opens for everyone, the failures of attempts admitted
  // before now no longer count, and every registered waiter is woken (once). A Retry-After hold
  // stays.
  void succeeded(ReconnectClock::time_point now);

  // A waiter's place in the list: leaving it (destruction, reset()) takes the waiter out, so the
  // list holds only those still waiting. Move-only; one thread at a time per Registration.
  class Registration {
   public:
    Registration() = default;
    ~Registration() { reset(); }
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void reset();
    explicit operator bool() const { return _health != nullptr; }

   private:
    friend class ServiceHealth;
    Registration(ServiceHealth* health, uint64_t id) : _health(health), _id(id) {}
    ServiceHealth* _health = nullptr;
    uint64_t _id = 0;
  };
  // Calls `wake` once, the next time the address succeeds, outside any lock, on the thread that
  // calls succeeded(), with a jitter drawn from [0, kWakeJitter] for the waiter to add to its
  // wait. The waiter stays in the list while the Registration lives and no success came; a wake
  // already taken by a succeeded() on another thread may still run after the Registration left,
  // so a wake that outlives its recogniser should hold it weakly. Nothing else calls it: a
  // waiter that must not wait for ever keeps its own timer.
  [[nodiscard]] Registration notifyWhenOpen(std::function<void(std::chrono::milliseconds)> wake);
  // Waiters in the list now.
  size_t waiters() const;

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
  void _leave(uint64_t id);

  using Waiters = std::unordered_map<uint64_t, std::function<void(std::chrono::milliseconds)>>;
  Waiters _waiters;          // guarded by _mutex
  uint64_t _lastWaiter = 0;  // guarded by _mutex; ids are never reused
  std::minstd_rand _random;  // guarded by _mutex
};

}  // namespace SpeechEngine
