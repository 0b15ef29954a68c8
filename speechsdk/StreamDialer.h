#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speechsdk/HostLookup.h"
#include "speechsdk/ReconnectPolicy.h"
#include "speechsdk/StreamAddress.h"
#include "speechsdk/StreamConnection.h"
#include "speechsdk/StreamFailure.h"
#include "speechsdk/StreamIoRuntime.h"

namespace SpeechEngine {

// StreamDialer: opens one recogniser's connections, when its own back-off and its address's
// health allow: the gate admits the attempt (or names a wait), the address's shared lookup finds
// it (within a limit of its own, not charged to the connect limit), then a StreamConnection
// starts with the connect limit. A failed attempt waits its back-off step, or what the service
// asked for, and the address's next success (anyone's) ends the wait early.
//
// Its events reach the recogniser on the I/O thread: `retry` when a wait ended, `connecting`
// with the connection an attempt started, `lookupFailed` when the name could not be found.
// Owned by its recogniser through a shared_ptr that its own handlers also hold. I/O thread only;
// the lookup and the health call back from other threads and only post here.
class StreamDialer : public std::enable_shared_from_this<StreamDialer> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Events {
    std::function<void()> retry;
    std::function<void(std::shared_ptr<StreamConnection>)> connecting;
    std::function<void(const StreamFailure&)> lookupFailed;
  };

  StreamDialer(StreamIoRuntime::Loop& loop, std::weak_ptr<StreamIoRuntime::Loop> weakLoop,
               const StreamAddress& address, const std::string& key,
               std::chrono::milliseconds connectTimeout, Events events);
  ~StreamDialer();
  StreamDialer(const StreamDialer&) = delete;
  StreamDialer& operator=(const StreamDialer&) = delete;

  // Starts an attempt whose connection reports to `listener`; false when the gate asked to wait
  // instead (`retry` follows).
  bool dial(std::weak_ptr<StreamConnection::Listener> listener);
  // The attempt failed before the service answered: tells the address (unless the failure was
  // the process's own) and waits before the next. Returns the wait.
  std::chrono::milliseconds failed(const StreamFailure& failure);
  // The service answered the attempt.
  void answered();
  // A wait is running: `retry` will follow.
  bool waiting() const { return _waiting; }
  // Forgets the attempt in progress (its lookup answer goes nowhere).
  void abandon();
  // Also ends a wait: no event follows.
  void cancel();

 private:
  void resolved(uint64_t attempt, const HostLookup::Answer& answer,
                const std::weak_ptr<StreamConnection::Listener>& listener);
  void wait(std::chrono::milliseconds after);

  StreamIoRuntime::Loop& _loop;
  const std::weak_ptr<StreamIoRuntime::Loop> _weakLoop;
  const StreamAddress _address;
  const std::shared_ptr<ServiceHealth> _health;  // of the address, shared by the process
  const std::shared_ptr<HostLookup> _lookup;     // of the address, shared by the process
  std::string _key;                              // wiped on destruction; never logged
  const std::chrono::milliseconds _connectTimeout;
  const Events _events;
  ReconnectBackOff _backOff;
  boost::asio::steady_timer _waitTimer;
  boost::asio::steady_timer _lookupTimer;
  uint64_t _attempt = 0;  // bumped when an attempt starts or is abandoned
  bool _resolving = false;
  uint64_t _ticket = 0;  // the gate's, for the attempt in progress
  uint64_t _lookupGeneration = 0;
  bool _waiting = false;
  uint64_t _waitArming = 0;
  bool _gateWatched = false;  // registered for the address's next success
};

}  // namespace SpeechEngine
