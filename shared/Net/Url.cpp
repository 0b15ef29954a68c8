/*
 * Splits a URL into scheme, host, port and path text without resolving anything, and maps scheme
 * names to transport numbers. parseUrl refuses oversized or control-byte input outright, peels an
 * optional scheme before "://", cuts the authority at the first slash, drops user information up
 * to the last '@', then splits host and port, checking a bracketed host with isIPv6Address. A
 * refusal clears every output; a bad port alone keeps scheme, host and path and only zeroes the
 * port.
 */
#include "shared/Net/Url.h"

#include <string_view>

#include "shared/Net/AddressResolver.h"

namespace {

constexpr unsigned kMaxPort = 65535;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A decimal number of at most 65535, digits only; an empty text is port 0.
bool parsePort(std::string_view text, unsigned& port) {
  unsigned value = 0;
  for (const char c : text) {
    if (!isAsciiDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps value at most 655359, so it never wraps; leading zeros pass
    // ("00080" is 80).
    if (value > kMaxPort) return false;
  }
  port = value;
  return true;
}

}  // namespace

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, unsigned& port,
              std::string& path) {
  scheme.clear();
  host.clear();
  path.clear();
  port = 0;
  auto refuse = [&] {
    scheme.clear();
    host.clear();
    path.clear();
    port = 0;
    return false;
  };

  if (url.size() > kMaxUrlLength) return refuse();
  for (const char c : url) {
    if (isControlByte(c)) return refuse();
  }

  std::string_view rest(url);
  std::string_view schemeText;
  // Only the first "://" is considered; when the text before it is no scheme, the whole URL is
  // authority and path.
  if (const size_t separator = rest.find("://");
      separator != std::string_view::npos && isScheme(rest.substr(0, separator))) {
    schemeText = rest.substr(0, separator);
    rest.remove_prefix(separator + 3);
  }

  std::string_view authority = rest;
  std::string_view pathText;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    pathText = rest.substr(slash);
  }
  if (authority.find(' ') != std::string_view::npos) return refuse();
  // rfind drops everything up to the last '@': "a@b@host" leaves "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view hostText;
  std::string_view portText;
  bool hasPort = false;
  // "[::1]:8080" gives host "::1" without brackets and port 8080; anything after ']' other than
  // ":port" is refused.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    hostText = authority.substr(1, close - 1);
    if (!isIPv6Address(std::string(hostText).c_str())) return refuse();
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return refuse();
      hasPort = true;
      portText = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    hostText = authority.substr(0, colon);
    hasPort = true;
    portText = authority.substr(colon + 1);
  } else {
    hostText = authority;
  }
  if (hostText.size() > kMaxHostNameLength) return refuse();

  scheme = schemeText;
  host = hostText;
  path = pathText;
  // The outputs above stay set while false is returned for the port.
  if (hasPort && !parsePort(portText, port)) {
    port = 0;
    return false;
  }
  return true;
}

int transportFromScheme(const std::string& scheme) {
  // Exact, case-sensitive matches: "TCP" or an empty scheme gives -1.
  if (scheme == "tcp") return 0;
  if (scheme == "wss") return 1;
  if (scheme == "quic") return 2;
  return -1;
}
