// libFuzzer target: URL splitting and the numeric-address classifiers. Beyond crashes it checks
// what callers rely on: the parts come from the input and fit in it, the port is a port, a refused
// URL leaves nothing behind, and the classifiers agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/Net/AddressResolver.h"
#include "shared/Net/Url.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool hasControlByte(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

void checkClassifiers(const char* text) {
  const int family = ipAddressFamily(text);
  const int klass = classifyIpAddress(text);
  require(family == -1 || family == AF_INET || family == AF_INET6, "family");
  require((family == -1) == (klass == 0), "class 0 iff not numeric");
  require(family != AF_INET || klass == 1 || klass == 2, "IPv4 class");
  require(family != AF_INET6 || klass == 3 || klass == 4, "IPv6 class");
  require(isIpAddress(text) == (family != -1), "isIpAddress");
  require(isIPv4Address(text) == (family == AF_INET), "isIPv4Address");
  require(isIPv6Address(text) == (family == AF_INET6), "isIPv6Address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string scheme, host, path;
  unsigned port = 12345;
  const bool ok = parseUrl(url, scheme, host, port, path);

  require(scheme.size() + host.size() + path.size() <= url.size(), "parts fit in the input");
  require(port <= 65535, "port range");
  require(host.size() <= kMaxHostNameLength, "host length");
  require(!ok || port == 0 || url.find(std::to_string(port)) != std::string::npos,
          "port comes from the input");
  require(path.empty() || path[0] == '/', "path starts with '/'");
  require(!hasControlByte(scheme) && !hasControlByte(host) && !hasControlByte(path),
          "no control bytes in the parts");
  require(host.find_first_of("/@ ") == std::string::npos, "host has no '/', '@' or space");
  require(host.find(':') == std::string::npos || isIPv6Address(host.c_str()),
          "a host with ':' is an IPv6 address");
  require(scheme.empty() || url.compare(0, scheme.size() + 3, scheme + "://") == 0,
          "scheme is the input's prefix");
  require(ok || port == 0, "a refusal leaves port 0");
  const int transport = transportFromScheme(scheme);
  require(transport >= -1 && transport <= 2, "transport");

  std::string scheme2, host2, path2;
  unsigned port2 = 0;
  require(parseUrl(url, scheme2, host2, port2, path2) == ok && scheme2 == scheme && host2 == host &&
              port2 == port && path2 == path,
          "deterministic");

  checkClassifiers(url.c_str());  // up to the first NUL, as a C caller passes it
  checkClassifiers(host.c_str());
  return 0;
}
