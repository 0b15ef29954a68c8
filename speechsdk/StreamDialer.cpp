/*
 * Dials one recognition stream address. DialPolicy decides whether to dial now or wait; a wait
 * ends on its timer or early when the address's shared health gate opens. A dial looks up the host
 * under its own time limit, then creates a StreamConnection and starts it on the answer. The
 * counters _attempt and _waitArming let callbacks of ended attempts or waits return untouched.
 * Lookup and gate callbacks are posted back onto the loop and hold the dialer only weakly.
 */
#include "speechsdk/StreamDialer.h"

#include <algorithm>

#include "speechsdk/Secret.h"

namespace SpeechEngine {

using std::chrono::milliseconds;

StreamDialer::StreamDialer(StreamIoRuntime::Loop& loop,
                           std::weak_ptr<StreamIoRuntime::Loop> weakLoop,
                           const StreamAddress& address, const std::string& key,
                           milliseconds connectTimeout, Events events,
                           std::shared_ptr<Speech::ConnectionHistory> history)
    : _loop(loop),
      _weakLoop(std::move(weakLoop)),
      _address(address),
      _health(ServiceHealth::of(_address.endpoint())),
      _lookup(HostLookup::of(_address.host, _address.port)),
      _key(key),
      _connectTimeout(connectTimeout),
      _events(std::move(events)),
      _policy(_health, std::move(history)),
      _waitTimer(loop.io),
      _lookupTimer(loop.io) {}

// Leaves any lookup the ticket still holds and wipes this copy of the key.
StreamDialer::~StreamDialer() {
  _lookup->leave(_lookupTicket);
  wipeSecret(_key);
}

// Returns false when the policy defers; the armed wait then raises events.retry. Returns true once
// a lookup is under way, and its outcome arrives later through resolved() or lookupFailed.
bool StreamDialer::dial(std::weak_ptr<StreamConnection::Listener> listener) {
  const Clock::time_point now = Clock::now();
  const DialPolicy::Decision decision = _policy.dialAsked(now);
  if (!decision.dial) {
    wait(decision);
    return false;
  }
  // This dial replaces the retry that a running wait would have raised.
  stopWaiting();
  _lookup->leave(_lookupTicket);  // an attempt still looking up is over
  _lookupTicket = HostLookup::kNoTicket;
  _resolving = true;
  // A new number makes the lookup timer and answer of any earlier attempt see a mismatch and
  // return.
  const uint64_t attempt = ++_attempt;
  std::shared_ptr<StreamDialer> self = shared_from_this();
  // The lookup's own time is not the service's: it has a limit of its own and its failure is
  // local; the connect limit starts once it has answered.
  _lookupTimer.expires_after(_connectTimeout);
  _lookupTimer.async_wait([self, attempt](boost::system::error_code ec) {
    // ec covers the cancel in resolved(); the other checks cover a newer dial or abandon().
    if (ec || attempt != self->_attempt || !self->_resolving) return;
    self->_resolving = false;
    self->_lookup->leave(self->_lookupTicket);
    self->_lookupTicket = HostLookup::kNoTicket;
    StreamFailure failure;
    failure.stage = AttemptStage::Lookup;
    failure.local = true;
    failure.details = "could not resolve the service's host: the lookup timed out";
    self->_events.lookupFailed(failure);
  });
  std::weak_ptr<StreamDialer> weak = self;
  std::weak_ptr<StreamIoRuntime::Loop> loop = _weakLoop;
  _lookupTicket =
      _lookup->resolve(now, [weak, loop, attempt, listener](const HostLookup::Answer& answer) {
        StreamIoRuntime::post(loop, [weak, attempt, answer, listener] {
          if (auto dialer = weak.lock()) dialer->resolved(attempt, answer, listener);
        });
      });
  return true;
}

void StreamDialer::resolved(uint64_t attempt, const HostLookup::Answer& answer,
                            const std::weak_ptr<StreamConnection::Listener>& listener) {
  // A late answer of an attempt that timed out or was abandoned is dropped.
  if (attempt != _attempt || !_resolving) return;
  _resolving = false;
  _lookupTicket = HostLookup::kNoTicket;  // answered
  _lookupTimer.cancel();
  if (!answer.endpoints) {
    StreamFailure failure;
    failure.stage = AttemptStage::Lookup;
    failure.local = answer.local;
    failure.details = "could not resolve the service's host: " + answer.error;
    _events.lookupFailed(failure);
    return;
  }
  if (listener.expired()) return;  // the recogniser is gone
  // Kept so that failed() can make a Connect-stage failure forget this answer.
  _lookupGeneration = answer.generation;
  auto connection =
      std::make_shared<StreamConnection>(_loop.io, _loop.tls, _address, _key, listener);
  _events.connecting(connection);
  connection->start(answer.endpoints, _connectTimeout);
}

milliseconds StreamDialer::failed(const StreamFailure& failure) {
  // Connecting to what the lookup gave failed: the next attempt looks the name up again.
  if (failure.stage == AttemptStage::Connect) _lookup->forget(_lookupGeneration);
  const Clock::time_point now = Clock::now();
  const DialPolicy::Decision decision = _policy.failed(now, failure);
  if (failure.action != StreamFailure::Action::Retry) {
    stopWaiting();
    return milliseconds(0);
  }
  wait(decision);
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(decision.until - now));
}

void StreamDialer::earned() { _policy.earned(Clock::now()); }

// Each arming gets a new number, so the timer and gate callbacks of a replaced or stopped wait do
// nothing.
void StreamDialer::wait(const DialPolicy::Decision& decision) {
  _gateWatch.reset();
  _waiting = true;
  _waitTimer.expires_at(decision.until);
  std::shared_ptr<StreamDialer> self = shared_from_this();
  const uint64_t arming = ++_waitArming;
  _waitTimer.async_wait([self, arming](boost::system::error_code ec) {
    if (ec || arming != self->_waitArming) return;
    self->stopWaiting();
    self->_events.retry();
  });
  // When the gate may cut the wait short, its opening asks the policy again with the gate's jitter
  // and re-arms.
  if (!decision.gateMayCut) return;
  std::weak_ptr<StreamDialer> weak = self;
  std::weak_ptr<StreamIoRuntime::Loop> loop = _weakLoop;
  _gateWatch = _health->notifyWhenOpen([weak, loop, arming](milliseconds jitter) {
    StreamIoRuntime::post(loop, [weak, arming, jitter] {
      if (auto dialer = weak.lock()) dialer->gateOpened(arming, jitter);
    });
  });
}

void StreamDialer::gateOpened(uint64_t arming, milliseconds jitter) {
  if (!_waiting || arming != _waitArming) return;  // a wait that has ended since
  wait(_policy.gateOpened(Clock::now(), jitter));
}

void StreamDialer::stopWaiting() {
  _waiting = false;
  // Bumping the number also stops a timer completion that was already queued, which cancel() alone
  // cannot.
  ++_waitArming;
  _waitTimer.cancel();
  _gateWatch.reset();
}

// Ends the lookup stage of the current attempt but leaves any wait running.
void StreamDialer::abandon() {
  ++_attempt;
  _resolving = false;
  _lookup->leave(_lookupTicket);
  _lookupTicket = HostLookup::kNoTicket;
  _lookupTimer.cancel();
}

void StreamDialer::cancel() {
  abandon();
  stopWaiting();
}

}  // namespace SpeechEngine
