/*
 * Holds the request and text helpers that the REST recognition and synthesis engines share.
 * serviceRequest builds a request template from the settings. wipeHeaders clears its header lines
 * before they are freed. urlEncode and xmlEscape escape user text for the query string and for
 * SSML. failureForStatus and failureForTransport turn a failed HTTP exchange into a cancellation
 * code and a readable detail line, with failureForStatus taking the status name from reasonPhrase.
 */
#include "speechsdk/RestCommon.h"

#include <cstdio>
#include <utility>

#include "speechsdk/Secret.h"

namespace SpeechEngine {
namespace {

using Microsoft::CognitiveServices::Speech::CancellationErrorCode;

// Returns an empty string for any status not listed, so failureForStatus leaves out the name and
// its space: 418 gives "HTTP 418" alone.
const char* reasonPhrase(long status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

HttpMulti::Request serviceRequest(const ServiceSettings& settings, std::string url,
                                  std::vector<std::string> headers) {
  HttpMulti::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back("User-Agent: vantreld-speechsdk/1.0");
  request.headers.push_back("Expect:");
  if (!settings.key.empty()) {
    request.headers.push_back("Ocp-Apim-Subscription-Key: " + settings.key);
  }
  request.connectTimeout = settings.connectTimeout;
  request.totalTimeout = settings.totalTimeout;
  return request;
}

void wipeHeaders(HttpMulti::Request& request) {
  // Every line is wiped, not just the key line, because the request does not record which line
  // holds the key.
  for (std::string& header : request.headers) wipeSecret(header);
}

std::string urlEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The character is read as unsigned so bytes of 0x80 and above index kHex in range. For example,
  // "é" in UTF-8 (bytes C3 A9) becomes "%C3%A9", and a space becomes "%20".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters other than tab, line feed and carriage return are not XML.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The order of the checks matters. 503 must be tested before the general 5xx branch, and 504 is
// grouped with 408 as a time-out. For example, 502 becomes ServiceError, while 400, 404 or 302
// become BadRequest.
Failure failureForStatus(const char* what, long status) {
  CancellationErrorCode code;
  if (status == 401) {
    code = CancellationErrorCode::AuthenticationFailure;
  } else if (status == 403) {
    code = CancellationErrorCode::Forbidden;
  } else if (status == 429) {
    code = CancellationErrorCode::TooManyRequests;
  } else if (status == 408 || status == 504) {
    code = CancellationErrorCode::ServiceTimeout;
  } else if (status == 503) {
    code = CancellationErrorCode::ServiceUnavailable;
  } else if (status >= 500) {
    code = CancellationErrorCode::ServiceError;
  } else {
    code = CancellationErrorCode::BadRequest;  // other 4xx, 3xx (redirects are not followed)
  }
  // snprintf truncates rather than overruns when `what` is long. A typical result is "recognition
  // request failed: HTTP 503 Service Unavailable".
  char details[160];
  const char* phrase = reasonPhrase(status);
  std::snprintf(details, sizeof details, "%s failed: HTTP %ld%s%s", what, status,
                phrase[0] ? " " : "", phrase);
  return {code, details};
}

Failure failureForTransport(const char* what, const HttpMulti::Result& result) {
  CancellationErrorCode code;
  const char* kind;
  switch (result.outcome) {
    case HttpMulti::Outcome::Timeout:
      code = CancellationErrorCode::ServiceTimeout;
      kind = "timed out";
      break;
    case HttpMulti::Outcome::ConnectFailed:
      code = CancellationErrorCode::ConnectionFailure;
      kind = "could not connect";
      break;
    // Any other outcome is reported as a failed transfer with ConnectionFailure.
    default:
      code = CancellationErrorCode::ConnectionFailure;
      kind = "transfer failed";
      break;
  }
  std::string details = std::string(what) + " " + kind;
  // The status is added only when one was received, e.g. "recognition request timed out (HTTP
  // 200)" after a head arrived.
  if (result.status != 0) details += " (HTTP " + std::to_string(result.status) + ")";
  if (!result.error.empty()) details += ": " + result.error;
  return {code, details};
}

}  // namespace SpeechEngine
