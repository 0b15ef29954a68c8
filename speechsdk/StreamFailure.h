#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "speechsdk/SpeechEvents.h"

// What a failure of the streaming recogniser's connection means, decided in one place: every path
// of the recogniser (name lookup, TCP, TLS, the upgrade, the wait for the service's first answer,
// an open connection that ends) maps its error here. Pure functions; any thread.
namespace SpeechEngine {

// Where an attempt to connect stood when it failed.
enum class AttemptStage { Lookup, Connect, Tls, Upgrade, FirstAnswer };

struct StreamFailure {
  enum class Action {
    Retry,   // back off and try again, holding the audio; nothing is cancelled
    Cancel,  // the configuration or the service is wrong: the session ends with a Canceled event
  };
  Action action = Action::Retry;
  AttemptStage stage = AttemptStage::FirstAnswer;
  // The process's own failure (no descriptors, no memory): it says nothing about the service's
  // address and does not count against it.
  bool local = false;
  // The address itself is refused (a server certificate that fails verification): its gate holds
  // every recogniser of the address to one attempt per probe interval.
  bool holdAddress = false;
  // Cancel: the service or the configuration refuses us (a status, a close code, a certificate)
  // and would again, so the session gives up on the service; false for a fault of one message
  // (too large to read).
  bool refused = false;
  Microsoft::CognitiveServices::Speech::CancellationErrorCode code =
      Microsoft::CognitiveServices::Speech::CancellationErrorCode::ConnectionFailure;
  // How long the service asked to be left alone (Retry-After), 0 when it did not say.
  std::chrono::milliseconds retryAfter{0};
  std::string details;
};

// A close frame the service sent before a connection ended.
struct StreamCloseFrame {
  uint16_t code = 0;  // 0: the frame carried none
  std::string reason;
};

// Retry-After is honoured up to this.
constexpr std::chrono::milliseconds kMaxRetryAfter{60000};

// An upgrade answered with an HTTP status instead of 101. 408, 429 and 5xx are passing (a gateway
// in front of a failing service answers so): retried, with the Retry-After of a 429 or 503
// honoured. Every other status (400, 401, 403, 404, a redirect, ...) says the configuration is
// wrong and cancels. `now`: the wall clock, for a Retry-After given as a date.
StreamFailure classifyUpgradeStatus(unsigned status, std::string_view retryAfter, std::time_t now);

// An attempt that failed with an error before the service answered anything: retried, and local
// for the process's own resource errors. A server certificate that failed verification is a
// configuration fault: it cancels and holds the address.
StreamFailure classifyAttemptError(AttemptStage stage, const boost::system::error_code& ec,
                                   bool certificateRefused = false);

// An open connection whose service had answered ended with `ec`: Retry means its unconfirmed audio
// goes to a new connection; a message over the size limit is a protocol fault and cancels, a
// fault of that message (not refused).
StreamFailure classifyLoss(const boost::system::error_code& ec);

// The service ended a connection with a close frame (`code` 0: the frame carried none). Codes that
// say our request is wrong cancel as a 400 does: 1002 protocol error, 1003 unsupported data, 1007
// invalid data, 1008 policy violation, 1009 message too big. Every other code (1000, 1001, 1011
// internal error, 1012 restart, 1013 try again later, 1014 bad gateway, application codes, none) is
// retried. The code and the reason (made printable, at most 123 bytes) go into the details.
StreamFailure classifyClose(uint16_t code, std::string_view reason);

// The delay a Retry-After value asks for (delta-seconds or an HTTP date), at most kMaxRetryAfter;
// 0 when it is absent or malformed.
std::chrono::milliseconds parseRetryAfter(std::string_view value, std::time_t now);

}  // namespace SpeechEngine
