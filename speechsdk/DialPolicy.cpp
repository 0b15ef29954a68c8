/*
 * Turns connect events into waits. dialAsked() checks the stream's own not-before time before it
 * asks the gate, and it keeps the gate's ticket. failed() reports to the gate and the history,
 * earned() resets both, and gateOpened() may shorten only a wait the gate imposed. _wait holds the
 * last decision so that gateOpened() can revise it.
 */
#include "speechsdk/DialPolicy.h"

#include <algorithm>
#include <utility>

namespace SpeechEngine {

DialPolicy::DialPolicy(std::shared_ptr<ServiceHealth> gate,
                       std::shared_ptr<Speech::ConnectionHistory> history)
    : _gate(std::move(gate)),
      _history(history ? std::move(history) : Speech::ConnectionHistory::create()) {}

DialPolicy::Decision DialPolicy::dialAsked(Clock::time_point now) {
  const Clock::time_point notBefore = _history->_notBefore();
  // The history's wait comes first and is marked as not cuttable, so a gate success cannot shorten
  // it.
  if (now < notBefore) {
    _wait = {false, notBefore, false};
    return _wait;
  }
  const ServiceHealth::Admission admission = _gate->admit(now);
  // Admitted: the ticket is kept for failed(), and the stored wait is cleared.
  if (admission.wait.count() <= 0) {
    _ticket = admission.ticket;
    _wait = {};
    return {true, now, false};
  }
  // Only a probe-interval wait can be cut short; a Retry-After hold (admission.hold) runs for its
  // full time.
  _wait = {false, now + _history->_gateWait(admission.wait), !admission.hold};
  return _wait;
}

DialPolicy::Decision DialPolicy::failed(Clock::time_point now, const StreamFailure& failure) {
  // exchange zeroes the stored ticket, so it is handed to the gate at most once.
  const uint64_t ticket = std::exchange(_ticket, 0);
  const bool retry = failure.action == StreamFailure::Action::Retry;
  if (failure.holdAddress) {
    _gate->refused(now);
  } else if (!failure.local && retry) {
    _gate->failed(ticket, now, failure.retryAfter);
  }
  // A refusal that cancels (a wrong key, a missing path) says the service answered; the
  // configuration is what failed, not the address.
  const std::chrono::milliseconds retryAfter =
      std::clamp(failure.retryAfter, std::chrono::milliseconds(0), ServiceHealth::kMaxRetryAfter);
  const Clock::time_point notBefore = _history->_failed(now, retryAfter);
  // A cancelling failure returns until = now, but _failed() above has already moved the history's
  // not-before time, so a new recogniser on the same history still waits it out.
  _wait = retry ? Decision{false, notBefore, false} : Decision{false, now, false};
  return _wait;
}

void DialPolicy::earned(Clock::time_point now) {
  _ticket = 0;
  _history->_earned();
  _gate->succeeded(now);
}

DialPolicy::Decision DialPolicy::gateOpened(Clock::time_point now,
                                            std::chrono::milliseconds jitter) {
  // Example: a wait until now+8s with 300ms of jitter becomes now+300ms; a second call leaves it
  // as it is, because gateMayCut is then false.
  if (_wait.gateMayCut && now < _wait.until) {
    _wait.until = std::min(_wait.until, now + jitter);
    _wait.gateMayCut = false;
  }
  return _wait;
}

}  // namespace SpeechEngine
