#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/HttpMulti.h"
#include "speechsdk/SpeechEvents.h"

// Pieces shared by the REST recognition and synthesis engines. Thread-safe (pure functions).
namespace SpeechEngine {

// A request to url with the engine's own header lines, then the user agent, an empty "Expect:"
// (no 100-continue round trip) and the key (when there is one), and the time limits of settings.
// The body is set per request.
HttpMulti::Request serviceRequest(const ServiceSettings& settings, std::string url,
                                  std::vector<std::string> headers);
// Wipes the header lines of a request (one holds the key) before they are freed.
void wipeHeaders(HttpMulti::Request& request);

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
Failure failureForTransport(const char* what, const HttpMulti::Result& result);

}  // namespace SpeechEngine
