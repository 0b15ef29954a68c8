/*
 * Splits the recognition URL into TLS flag, host, port, Host header and request target, then
 * appends language, format and profanity to the target's query. Another scheme or an empty or
 * malformed host throws InvalidArgument.
 */
#include "speechsdk/StreamAddress.h"

#include "speechsdk/RestCommon.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {
namespace {

// Any option other than Removed or Raw is sent as "masked".
const char* profanityText(Speech::ProfanityOption option) {
  switch (option) {
    case Speech::ProfanityOption::Removed:
      return "removed";
    case Speech::ProfanityOption::Raw:
      return "raw";
    default:
      return "masked";
  }
}

}  // namespace

StreamAddress StreamAddress::of(const ServiceSettings& settings) {
  const std::string& url = settings.recognitionUrl;
  StreamAddress address;
  size_t rest;
  // rfind at position 0 tests for a prefix, and rest is that prefix's length, where the authority
  // starts.
  if (url.rfind("https://", 0) == 0) {
    address.tls = true;
    rest = 8;
  } else if (url.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidArgument,
                                  "recognition address must use http, https, ws or wss");
  }
  const size_t pathStart = url.find_first_of("/?", rest);
  const std::string authority = url.substr(rest, pathStart - rest);
  std::string target = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (target[0] == '?') target = "/" + target;
  address.hostHeader = authority;
  // A bracketed literal such as "[::1]:8080" gives host "::1" and port "8080", while the Host
  // header keeps the authority as written.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidArgument,
                                    "recognition address has an invalid host");
    }
    address.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      address.port = authority.substr(close + 2);
    }
  } else {
    // The last colon splits host from port; with none, substr(0, npos) keeps the whole authority
    // as the host.
    const size_t colon = authority.rfind(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) address.port = authority.substr(colon + 1);
  }
  if (address.host.empty()) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidArgument,
                                  "recognition address has no host");
  }
  if (address.port.empty()) address.port = address.tls ? "443" : "80";
  const std::string language =
      settings.recognitionLanguage.empty() ? "en-US" : settings.recognitionLanguage;
  // Example: target "/speech", no language and profanity Masked give
  // "/speech?language=en-US&format=simple&profanity=masked".
  target += (target.find('?') == std::string::npos) ? '?' : '&';
  target += "language=" + urlEncode(language) +
            "&format=simple&profanity=" + profanityText(settings.profanity);
  address.target = std::move(target);
  return address;
}

}  // namespace SpeechEngine
