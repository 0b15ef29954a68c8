#include "speechsdk/StreamDialer.h"

#include <algorithm>

#include "speechsdk/Secret.h"

namespace SpeechEngine {

using std::chrono::milliseconds;

StreamDialer::StreamDialer(StreamIoRuntime::Loop& loop,
                           std::weak_ptr<StreamIoRuntime::Loop> weakLoop,
                           const StreamAddress& address, const std::string& key,
                           milliseconds connectTimeout, Events events)
    : _loop(loop),
      _weakLoop(std::move(weakLoop)),
      _address(address),
      _health(ServiceHealth::of(_address.endpoint())),
      _lookup(HostLookup::of(_address.host, _address.port)),
      _key(key),
      _connectTimeout(connectTimeout),
      _events(std::move(events)),
      _backOff(jitterSeed(this)),
      _waitTimer(loop.io),
      _lookupTimer(loop.io) {}

StreamDialer::~StreamDialer() { wipeSecret(_key); }

bool StreamDialer::dial(std::weak_ptr<StreamConnection::Listener> listener) {
  const Clock::time_point now = Clock::now();
  const ServiceHealth::Admission admission = _health->admit(now);
  if (admission.wait.count() > 0) {
    // Waiting for the gate counts as a step of our own back-off, so that the streams of an
    // outage wake less and less often.
    wait(std::max(admission.wait, _backOff.failed()));
    return false;
  }
  _ticket = admission.ticket;
  _resolving = true;
  const uint64_t attempt = ++_attempt;
  std::shared_ptr<StreamDialer> self = shared_from_this();
  // The lookup's own time is not the service's: it has a limit of its own and its failure is
  // local; the connect limit starts once it has answered.
  _lookupTimer.expires_after(_connectTimeout);
  _lookupTimer.async_wait([self, attempt](boost::system::error_code ec) {
    if (ec || attempt != self->_attempt || !self->_resolving) return;
    self->_resolving = false;
    StreamFailure failure;
    failure.stage = AttemptStage::Lookup;
    failure.local = true;
    failure.details = "could not resolve the service's host: the lookup timed out";
    self->_events.lookupFailed(failure);
  });
  std::weak_ptr<StreamDialer> weak = self;
  std::weak_ptr<StreamIoRuntime::Loop> loop = _weakLoop;
  _lookup->resolve(now, [weak, loop, attempt, listener](const HostLookup::Answer& answer) {
    StreamIoRuntime::post(loop, [weak, attempt, answer, listener] {
      if (auto dialer = weak.lock()) dialer->resolved(attempt, answer, listener);
    });
  });
  return true;
}

void StreamDialer::resolved(uint64_t attempt, const HostLookup::Answer& answer,
                            const std::weak_ptr<StreamConnection::Listener>& listener) {
  if (attempt != _attempt || !_resolving) return;
  _resolving = false;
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
  _lookupGeneration = answer.generation;
  auto connection =
      std::make_shared<StreamConnection>(_loop.io, _loop.tls, _address, _key, listener);
  _events.connecting(connection);
  connection->start(answer.endpoints, _connectTimeout);
}

milliseconds StreamDialer::failed(const StreamFailure& failure) {
  // Connecting to what the lookup gave failed: the next attempt looks the name up again.
  if (failure.stage == AttemptStage::Connect) _lookup->forget(_lookupGeneration);
  if (!failure.local) _health->failed(_ticket, Clock::now(), failure.retryAfter);
  const milliseconds after = std::max(_backOff.failed(), failure.retryAfter);
  wait(after);
  return after;
}

void StreamDialer::answered() {
  _backOff.answered();
  _health->succeeded(Clock::now());
}

void StreamDialer::wait(milliseconds after) {
  _waiting = true;
  _waitTimer.expires_after(after);
  std::shared_ptr<StreamDialer> self = shared_from_this();
  const uint64_t arming = ++_waitArming;
  _waitTimer.async_wait([self, arming](boost::system::error_code ec) {
    if (ec || arming != self->_waitArming) return;
    self->_waiting = false;
    self->_events.retry();
  });
  if (_gateWatched) return;
  // The address's first success, anyone's, ends the wait early (with a jitter of the gate's).
  _gateWatched = true;
  std::weak_ptr<StreamDialer> weak = self;
  std::weak_ptr<StreamIoRuntime::Loop> loop = _weakLoop;
  _health->notifyWhenOpen([weak, loop](milliseconds jitter) {
    StreamIoRuntime::post(loop, [weak, jitter] {
      auto dialer = weak.lock();
      if (!dialer) return;
      dialer->_gateWatched = false;
      if (dialer->_waiting) dialer->wait(jitter);
    });
  });
}

void StreamDialer::abandon() {
  ++_attempt;
  _resolving = false;
  _lookupTimer.cancel();
}

void StreamDialer::cancel() {
  abandon();
  _waiting = false;
  ++_waitArming;
  _waitTimer.cancel();
}

}  // namespace SpeechEngine
