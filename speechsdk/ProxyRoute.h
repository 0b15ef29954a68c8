#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

namespace SpeechEngine {

// ProxyRoute: where a request to a URL goes first, by the rules libcurl applies to the
// environment, so that the name looked up is the one libcurl connects to, and libcurl is told the
// same decision (CURLOPT_PROXY, CURLOPT_NOPROXY) rather than reading the environment again.
//
// The rules: no_proxy (else NO_PROXY) names hosts that go direct: "*" alone for every host; else a
// list separated by commas (or blanks) where a name matches itself and every host under it (a
// leading and a trailing dot ignored, case ignored), and, for a host given as an IPv4 address, an
// address matches itself and an address with "/bits" matches its network. An IPv6 host is matched
// as a name (its text, without brackets). Otherwise the proxy is http_proxy for http (never
// HTTP_PROXY), https_proxy (else HTTPS_PROXY) for https, else all_proxy (else ALL_PROXY). An empty
// variable counts as unset. The proxy's scheme (http when it has none) picks its kind; its port is
// 1080 when it gives none (443 for an https proxy).
//
// SOCKS4 and SOCKS5 proxies (without "a" or "h") need the target's address from the client:
// libcurl looks the target up itself for them (viaProxy, targetResolvedByClient). A network where
// only the proxy resolves names needs socks4a or socks5h, which hand the proxy the name.
struct ProxyRoute {
  bool viaProxy = false;
  // What libcurl is told: the proxy URL as the environment gives it (credentials included: never
  // log it), or "" for a direct connection.
  std::string proxy;
  // The host (without brackets, an international name in its ASCII form) and port that libcurl
  // connects to: the proxy's, else the target's.
  std::string host;
  std::string port;
  bool targetResolvedByClient = false;  // a SOCKS4 or SOCKS5 proxy
  // Not empty: the proxy setting cannot be used; the request fails with this text (which never
  // holds the proxy's credentials).
  std::string error;
};

// The environment as the route reads it: the value of a variable, or null when it is unset.
using EnvironmentReader = std::function<const char*(const char* name)>;

// The route of an http or https URL (a URL without a scheme: https when defaultHttps, else
// libcurl's guess); false when it is no such URL (nothing to look up: libcurl refuses it itself).
bool proxyRouteOf(const std::string& url, bool defaultHttps, const EnvironmentReader& environment,
                  ProxyRoute* route);

// Tells `easy` the route's decision, `proxy` being the route's proxy ("" for none), so that libcurl
// does not read the environment again and decide otherwise: "" turns the proxy off, and an empty
// no-proxy list keeps the environment's from being read.
CURLcode useRoute(CURL* easy, const std::string& proxy);

// The process's environment (getenv).
const char* processEnvironment(const char* name);

// Whether `host` (without brackets) is named in a no_proxy list, by the rules above.
bool noProxyMatches(const std::string& host, const std::string& noProxy);

}  // namespace SpeechEngine
