/*
 * Maps the errors, HTTP statuses and close frames of one streaming connection to StreamFailure
 * values. Each classify function starts from StreamFailure's defaults (Retry, ConnectionFailure,
 * not local, not refused, no Retry-After) and sets only what its case changes. The helpers in the
 * unnamed namespace give the local test, the peer-close test and each stage's lead text, and
 * parseRetryAfter serves classifyUpgradeStatus. No state is kept.
 */
#include "speechsdk/StreamFailure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "speechsdk/RestCommon.h"

namespace SpeechEngine {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Speech::CancellationErrorCode;
using std::chrono::milliseconds;

// Only system and generic errors can be local, so an SSL or WebSocket error never is.
bool isLocal(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return false;
  }
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOMEM || value == ENOBUFS;
}

// The service's side ended the stream with a WebSocket close, a TCP end of file, or TLS cut off
// without its close notify.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

// FirstAnswer, and any value outside the enum, fall out of the switch to the last line.
const char* stageText(AttemptStage stage) {
  switch (stage) {
    case AttemptStage::Lookup:
      return "could not resolve the service's host";
    case AttemptStage::Connect:
      return "could not connect";
    case AttemptStage::Tls:
      return "TLS handshake failed";
    case AttemptStage::Upgrade:
      return "handshake failed";
    case AttemptStage::FirstAnswer:
      break;
  }
  return "connection lost before the service answered";
}

}  // namespace

milliseconds parseRetryAfter(std::string_view value, std::time_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return milliseconds(0);
  const int64_t limit = kMaxRetryAfter.count() / 1000;
  // Delta-seconds must be digits only, so "12a" gives 0. Clamping at each step keeps the sum from
  // overflowing: with the 60 s cap, limit is 60, and "120" goes 1, 12, 60, giving 60000 ms.
  if (value.front() >= '0' && value.front() <= '9') {
    int64_t seconds = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return milliseconds(0);
      seconds = std::min<int64_t>(seconds * 10 + (c - '0'), limit);
    }
    return milliseconds(seconds * 1000);
  }
  // An HTTP date, e.g. "Wed, 21 Oct 2026 07:28:00 GMT".
  const std::string text(value);
  std::tm fields{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return milliseconds(0);
  const std::time_t at = timegm(&fields);
  if (at <= now) return milliseconds(0);
  return milliseconds(std::min<int64_t>(at - now, limit) * 1000);
}

StreamFailure classifyUpgradeStatus(unsigned status, std::string_view retryAfter, std::time_t now) {
  const Failure named = failureForStatus("handshake", static_cast<long>(status));
  StreamFailure failure;
  failure.stage = AttemptStage::Upgrade;
  failure.code = named.code;
  const bool passing = status == 408 || status == 429 || (status >= 500 && status <= 599);
  failure.action = passing ? StreamFailure::Action::Retry : StreamFailure::Action::Cancel;
  failure.refused = !passing;
  // A cancellation's text stands alone in the event; a retry's goes into the recogniser's line.
  failure.details = passing ? named.details : "recognition stream " + named.details;
  // Only a 429 or a 503 reads Retry-After; any other status leaves it 0 whatever the header says.
  if (status == 429 || status == 503) failure.retryAfter = parseRetryAfter(retryAfter, now);
  return failure;
}

StreamFailure classifyAttemptError(AttemptStage stage, const boost::system::error_code& ec,
                                   bool certificateRefused) {
  StreamFailure failure;
  failure.stage = stage;
  failure.local = isLocal(ec);
  // A timeout while connecting reports ServiceTimeout and returns before the certificate check
  // below; a timeout during FirstAnswer falls through to the generic text.
  if (ec == asio::error::timed_out && stage != AttemptStage::FirstAnswer) {
    failure.code = CancellationErrorCode::ServiceTimeout;
    failure.details = "timed out connecting to the service";
    return failure;
  }
  // The service hanging up before its first answer is retried, with the default code and a fixed
  // text.
  if (stage == AttemptStage::FirstAnswer && closedByPeer(ec)) {
    failure.details = "connection closed before the service answered";
    return failure;
  }
  failure.details = std::string(stageText(stage)) + ": " + ec.message();
  // A refused certificate keeps the ConnectionFailure code but cancels and holds the address.
  if (certificateRefused) {
    failure.action = StreamFailure::Action::Cancel;
    failure.holdAddress = true;
    failure.refused = true;
    failure.details = "recognition stream " + failure.details;
  }
  return failure;
}

StreamFailure classifyClose(uint16_t code, std::string_view reason) {
  StreamFailure failure;
  std::string printable;
  // Each byte that fails the test, including control characters and DEL, becomes '?'.
  for (char c : reason.substr(0, 123)) {
    printable.push_back(c >= 0x20 && c != 0x7f ? c : '?');
  }
  char what[80];
  if (code == 0) {
    std::snprintf(what, sizeof what, "connection closed by the service with a close frame");
  } else {
    std::snprintf(what, sizeof what, "connection closed by the service with code %u",
                  static_cast<unsigned>(code));
  }
  failure.details = what;
  if (!printable.empty()) failure.details += " (" + printable + ")";
  // For example, code 1008 with reason "bad" gives BadRequest and "recognition stream connection
  // closed by the service with code 1008 (bad): the request was refused". A 1011 stays a Retry
  // with the default code.
  const bool refused = code == 1002 || code == 1003 || code == 1007 || code == 1008 || code == 1009;
  if (refused) {
    failure.action = StreamFailure::Action::Cancel;
    failure.refused = true;
    failure.code = CancellationErrorCode::BadRequest;
    failure.details = "recognition stream " + failure.details + ": the request was refused";
  }
  return failure;
}

StreamFailure classifyLoss(const boost::system::error_code& ec) {
  StreamFailure failure;
  // A message too large to read cancels with ServiceError, but refused stays false because the
  // fault lies in that one message.
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    failure.action = StreamFailure::Action::Cancel;
    failure.code = CancellationErrorCode::ServiceError;
    failure.details = "recognition stream: a message from the service was too large";
    return failure;
  }
  failure.details =
      closedByPeer(ec) ? "connection closed by the service" : "connection lost: " + ec.message();
  return failure;
}

}  // namespace SpeechEngine
