#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/ReconnectPolicy.h"
#include "speechsdk/StreamFailure.h"

namespace SpeechEngine {

namespace Speech = Microsoft::CognitiveServices::Speech;

// DialPolicy: when one recogniser may start its next attempt to connect, decided from events
// with their time; StreamDialer carries the decisions out with its timers.
//
// The rules, in the order they apply:
// - A failed attempt waits the stream's back-off step (ConnectionHistory), or the Retry-After the
//   service sent when longer. Nothing cuts that wait short, and a new recogniser with the same
//   history does not start before it ended either.
// - Then the address's gate (ServiceHealth) admits the attempt, or names a wait: a Retry-After
//   hold, which lasts until it expires whatever succeeds meanwhile, or the outage's probe
//   interval, which the address's next success ends (after the gate's wake jitter). A wait the
//   gate imposes counts as a back-off step, so the streams of an outage ask less and less often.
// - Every failed attempt that was not the process's own is told to the gate, a refused
//   certificate (holdAddress) as a refusal that holds the address to one probe per interval; a
//   failure that cancels the session waits for nothing, but its step still holds the history.
// - Only a connection that earned trust resets the back-off and counts as a success at the gate.
//
// One thread at a time (the recogniser's I/O thread); the gate and the history it shares are
// thread-safe.
class DialPolicy {
 public:
  using Clock = ReconnectClock;
  struct Decision {
    bool dial = false;          // start the attempt now: the gate admitted it
    Clock::time_point until{};  // else: no attempt before then (`now` when nothing is awaited)
    bool gateMayCut = false;    // the address's next success may end the wait early
  };

  // A null history: the policy keeps one of its own.
  DialPolicy(std::shared_ptr<ServiceHealth> gate,
             std::shared_ptr<Speech::ConnectionHistory> history);

  // The recogniser wants to connect at `now`. Asks the gate only when the stream's own history
  // lets it (a probe the gate admits is spent on an attempt that starts).
  Decision dialAsked(Clock::time_point now);
  // The attempt dialAsked() admitted failed at `now`, whatever the failure's action.
  Decision failed(Clock::time_point now, const StreamFailure& failure);
  // The attempt's connection earned trust (a phrase, or up for a while answering).
  void earned(Clock::time_point now);
  // The address succeeded at `now` and the gate woke this waiter with `jitter`: a wait for the
  // gate ends at now + jitter; any other wait stays as it was. Returns the wait now in force.
  Decision gateOpened(Clock::time_point now, std::chrono::milliseconds jitter);

 private:
  const std::shared_ptr<ServiceHealth> _gate;
  const std::shared_ptr<Speech::ConnectionHistory> _history;
  uint64_t _ticket = 0;  // the gate's, for the attempt admitted last
  Decision _wait;        // the wait decided last
};

}  // namespace SpeechEngine
