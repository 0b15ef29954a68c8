/*
 * Decides, from environment variables read through an injected reader, whether a request to a URL
 * goes direct or through a proxy, and which host and port libcurl then connects to. proxyRouteOf
 * parses the target URL, checks the no-proxy list with noProxyMatches, then picks the proxy
 * variable by scheme and parses its URL with readProxy. useRoute later hands that same decision to
 * an easy handle. An unusable proxy setting still yields a route, carrying its text in error
 * rather than a false return.
 */
#include "speechsdk/ProxyRoute.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "speechsdk/HttpMulti.h"

namespace SpeechEngine {
namespace {

bool sameIgnoringCase(const std::string& a, size_t from, const std::string& b) {
  // Callers pass a `from` no larger than a.size(), so the remaining length is compared directly.
  if (a.size() - from != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[from + i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first value of the variables that is set and not empty, or "".
std::string firstSet(const EnvironmentReader& environment,
                     std::initializer_list<const char*> names) {
  // The order of names is the precedence, and an empty value falls through to the next name.
  for (const char* name : names) {
    const char* value = environment(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

// An IPv4 host against one entry "a.b.c.d" or "a.b.c.d/bits"; no bits (or 0, or 32): the address
// itself.
bool ipv4Matches(const in_addr& host, const std::string& entry) {
  const size_t slash = entry.find('/');
  const std::string address = entry.substr(0, slash);
  int bits = 0;
  if (slash != std::string::npos) {
    // atoi gives 0 for text that is no number, so such an entry compares the whole address.
    bits = std::atoi(entry.c_str() + slash + 1);
    if (bits < 0 || bits > 32) return false;
  }
  in_addr network{};
  if (::inet_pton(AF_INET, address.c_str(), &network) != 1) return false;
  // Bits 0 is handled here, since the mask below would shift a 32-bit value by 32.
  if (bits == 0 || bits == 32) return host.s_addr == network.s_addr;
  const uint32_t mask = ~uint32_t{0} << (32 - bits);
  return ((ntohl(host.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

// A name against one entry: the name itself or a host under it.
bool nameMatches(const std::string& name, std::string entry) {
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty() || entry.size() > name.size()) return false;
  if (entry.size() == name.size()) return sameIgnoringCase(name, 0, entry);
  const size_t from = name.size() - entry.size();
  // The tail must follow a dot: "example.com" matches "api.example.com" but not "badexample.com".
  return name[from - 1] == '.' && sameIgnoringCase(name, from, entry);
}

// The proxy's kind, host and port from its URL; false with route->error when it cannot be used.
bool readProxy(const std::string& proxy, ProxyRoute* route) {
  std::string scheme;
  if (!urlPartsOf(proxy, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME, false, &scheme,
                  &route->host, &route->port)) {
    route->error = "Unsupported proxy syntax";
    return false;
  }
  // urlPartsOf was told not to fill in a default port, so an empty port here means the proxy URL
  // gave none.
  std::string defaultPort = "1080";
  if (scheme == "https") {
    defaultPort = "443";
  } else if (scheme == "socks4" || scheme == "socks" || scheme == "socks5") {
    // These kinds need the target's address from the client, so libcurl resolves the target
    // itself.
    route->targetResolvedByClient = true;
  } else if (scheme != "http" && scheme != "socks4a" && scheme != "socks5h") {
    route->error = "Unsupported proxy scheme: " + scheme;
    return false;
  }
  if (route->port.empty()) route->port = defaultPort;
  return true;
}

}  // namespace

bool noProxyMatches(const std::string& host, const std::string& noProxy) {
  if (host.empty() || noProxy.empty()) return false;
  // Only "*" alone means every host; "*" inside a list is an ordinary entry.
  if (noProxy == "*") return true;
  in_addr ipv4{};
  const bool isIpv4 = ::inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
  std::string name = host;
  // The host is not empty here, and dropping a trailing dot lets "host." match an entry "host".
  if (!isIpv4 && name.back() == '.') name.pop_back();
  size_t at = 0;
  while (at < noProxy.size()) {
    const size_t end = noProxy.find_first_of(", \t", at);
    // Adjacent separators yield empty entries, which the check below skips.
    const std::string entry = noProxy.substr(at, end == std::string::npos ? end : end - at);
    if (!entry.empty() && (isIpv4 ? ipv4Matches(ipv4, entry) : nameMatches(name, entry))) {
      return true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

bool proxyRouteOf(const std::string& url, bool defaultHttps, const EnvironmentReader& environment,
                  ProxyRoute* route) {
  *route = ProxyRoute{};
  std::string scheme;
  if (!hostAndPortOf(url, defaultHttps, &route->host, &route->port, &scheme)) return false;
  // A match leaves a direct route whose host and port are the target's.
  if (noProxyMatches(route->host, firstSet(environment, {"no_proxy", "NO_PROXY"}))) return true;
  // Only the lower-case name for http: a CGI program's environment carries the request's
  // "Proxy:" header as HTTP_PROXY.
  std::string proxy = scheme == "https" ? firstSet(environment, {"https_proxy", "HTTPS_PROXY"})
                                        : firstSet(environment, {"http_proxy"});
  if (proxy.empty()) proxy = firstSet(environment, {"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return true;
  ProxyRoute viaProxy;
  viaProxy.viaProxy = true;
  viaProxy.proxy = std::move(proxy);
  // The result is not needed: a failure leaves error set, and the route still goes via the proxy
  // with the proxy's host and port.
  readProxy(viaProxy.proxy, &viaProxy);
  *route = std::move(viaProxy);
  return true;
}

CURLcode useRoute(CURL* easy, const std::string& proxy) {
  const CURLcode rc = curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // An empty proxy turns the proxy off, and the empty no-proxy list keeps libcurl from reading the
  // environment's; the first failing code is returned.
  return rc != CURLE_OK ? rc : curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

const char* processEnvironment(const char* name) { return std::getenv(name); }

}  // namespace SpeechEngine
