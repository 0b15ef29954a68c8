#pragma once

#include <string>

#include "speechsdk/HttpClient.h"
#include "speechsdk/SpeechEvents.h"

// Pieces shared by the REST recognition and synthesis engines. Thread-safe (pure functions).
namespace SpeechEngine {

// The user agent of every request.
inline constexpr const char* kUserAgent = "User-Agent: vantreld-speechsdk/1.0";

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string urlEncode(const std::string& text);

// Escapes text for XML content and attribute values; drops characters XML 1.0 cannot carry.
std::string xmlEscape(const std::string& text);

struct Failure {
  Microsoft::CognitiveServices::Speech::CancellationErrorCode code;
  std::string details;
};

// The cancellation for an HTTP status other than 200: the code, and details that name it,
// e.g. "recognition request failed: HTTP 401 Unauthorized".
Failure failureForStatus(const char* what, long status);
// The cancellation for a transfer that did not complete (Timeout, ConnectFailed, ...).
Failure failureForTransport(const char* what, const HttpClient::Result& result);

}  // namespace SpeechEngine
