#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/DialPolicy.h"
#include "speechsdk/HostLookup.h"
#include "speechsdk/ReconnectPolicy.h"
#include "speechsdk/StreamAddress.h"
#include "speechsdk/StreamConnection.h"
#include "speechsdk/StreamFailure.h"
#include "speechsdk/StreamIoRuntime.h"

namespace SpeechEngine {

// StreamDialer: opens one recogniser's connections when its DialPolicy says so (the stream's
// back-off, kept in its ConnectionHistory, and its address's gate): the address's shared lookup
// finds the service (within a limit of its own, not charged to the connect limit), then a
// StreamConnection starts with the connect limit. It carries out the policy's waits with a timer,
// and stays in the gate's list of waiters only while it waits for the gate.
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

  // history: the stream's, shared with the recognisers that come before and after this one; a
  // null one makes a history of this dialer's own.
  StreamDialer(StreamIoRuntime::Loop& loop, std::weak_ptr<StreamIoRuntime::Loop> weakLoop,
               const StreamAddress& address, const std::string& key,
               std::chrono::milliseconds connectTimeout, Events events,
               std::shared_ptr<Speech::ConnectionHistory> history = nullptr);
  ~StreamDialer();
  StreamDialer(const StreamDialer&) = delete;
  StreamDialer& operator=(const StreamDialer&) = delete;

  // Starts an attempt whose connection reports to `listener`; false when the policy says to
  // wait instead (`retry` follows).
  bool dial(std::weak_ptr<StreamConnection::Listener> listener);
  // The attempt failed before it earned trust, whatever the failure's action. Tells the policy,
  // and for a failure that is retried waits before the next attempt. Returns the wait; 0 for a
  // failure that cancels.
  std::chrono::milliseconds failed(const StreamFailure& failure);
  // The attempt's connection earned trust: the back-off resets and the address counts a success.
  void earned();
  // A wait is running: `retry` will follow.
  bool waiting() const { return _waiting; }
  // Forgets the attempt in progress (it leaves its lookup; a late answer goes nowhere).
  void abandon();
  // Also ends a wait and leaves the gate's list: no event follows.
  void cancel();

 private:
  void resolved(uint64_t attempt, const HostLookup::Answer& answer,
                const std::weak_ptr<StreamConnection::Listener>& listener);
  // Waits as `decision` says: a timer until its end, and a place in the gate's list when the
  // address's next success may cut it short.
  void wait(const DialPolicy::Decision& decision);
  void stopWaiting();
  void gateOpened(uint64_t arming, std::chrono::milliseconds jitter);

  StreamIoRuntime::Loop& _loop;
  const std::weak_ptr<StreamIoRuntime::Loop> _weakLoop;
  const StreamAddress _address;
  const std::shared_ptr<ServiceHealth> _health;  // of the address, shared by the process
  const std::shared_ptr<HostLookup> _lookup;     // of the address, shared by the process
  std::string _key;                              // wiped on destruction; never logged
  const std::chrono::milliseconds _connectTimeout;
  const Events _events;
  DialPolicy _policy;
  boost::asio::steady_timer _waitTimer;
  boost::asio::steady_timer _lookupTimer;
  uint64_t _attempt = 0;  // bumped when an attempt starts or is abandoned
  bool _resolving = false;
  HostLookup::Ticket _lookupTicket = HostLookup::kNoTicket;  // while the attempt's lookup runs
  uint64_t _lookupGeneration = 0;
  bool _waiting = false;
  uint64_t _waitArming = 0;                // bumped when a wait starts or ends
  ServiceHealth::Registration _gateWatch;  // in the gate's list: ends before _health
};

}  // namespace SpeechEngine
