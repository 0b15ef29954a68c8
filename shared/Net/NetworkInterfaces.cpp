/*
 * Lists the host's network interfaces from getifaddrs as one NetworkInterfaceInfo per entry, so an
 * interface with an IPv4, an IPv6 and a link-layer entry appears three times. Each record gets its
 * flags and, depending on family, its address text and numeric host or its hardware address.
 * Hardware addresses are then copied to the other records of the same name, and display names are
 * taken from a prefix table. The find functions each enumerate again and take the first matching
 * record. canBindOnInterface probes an interface's address by binding a datagram socket to it.
 */
#include "shared/Net/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shared/UtilsText.h"

namespace {

struct DisplayName {
  const char* prefix;
  const char* name;
};

// First match wins, so longer prefixes come before the shorter ones they start with.
constexpr DisplayName kDisplayNames[] = {
    {"rmnet_data", "Bridge"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "PLIP"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

constexpr size_t kHardwareAddressLength = 6;

// Copies text into a fixed array, cut so that the terminator always fits.
template <size_t N>
void copyBounded(char (&out)[N], const char* text) {
  // text must not be null. strnlen stops at N - 1, so with N of 16 a 20-character name keeps its
  // first 15 characters and the terminator.
  const size_t length = strnlen(text, N - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

NetworkInterfaceInfo recordOf(const ifaddrs& entry) {
  NetworkInterfaceInfo record;
  copyBounded(record.name, entry.ifa_name);
  // An interface counts as up only when it is both administratively up and running.
  record.isUp = (entry.ifa_flags & IFF_UP) != 0 && (entry.ifa_flags & IFF_RUNNING) != 0;
  record.isLoopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
  record.supportsMulticast = (entry.ifa_flags & IFF_MULTICAST) != 0;
  // Entries without an address keep just the name and flags.
  if (entry.ifa_addr == nullptr) return record;

  record.family = entry.ifa_addr->sa_family;
  if (record.family == AF_INET || record.family == AF_INET6) {
    const bool v4 = record.family == AF_INET;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        v4 ? static_cast<const void*>(
                 &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr)
           : static_cast<const void*>(
                 &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr);
    if (inet_ntop(record.family, address, text, sizeof text) != nullptr) {
      record.addresses.emplace_back(text);
    }
    char host[NI_MAXHOST] = {};
    if (getnameinfo(entry.ifa_addr, v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      // hostAddress comes from getnameinfo; getInterfaceAddress returns it and canBindOnInterface
      // binds to it.
      copyBounded(record.hostAddress, host);
    }
  } else if (record.family == AF_PACKET) {
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
    // Only link-layer entries get a hardware address here, and formatHardwareAddress leaves it
    // empty for any length but 6.
    internal::formatHardwareAddress(link->sll_addr, link->sll_halen, record.macAddress,
                                    sizeof record.macAddress);
  }
  return record;
}

bool namedAs(const NetworkInterfaceInfo& record, const char* name) {
  // Either the kernel name ("wlan0") or the display name ("Wi-Fi 0") selects the record.
  return std::strcmp(record.name, name) == 0 || std::strcmp(record.friendlyName, name) == 0;
}

// Splits "fe80::1%eth0" into the address and the scope; an address without '%' has scope 0.
// False when the address or the scope does not convert.
bool ipv6WithScope(const std::string& text, in6_addr& address, uint32_t& scope) {
  const size_t percent = text.find('%');
  const std::string numeric = text.substr(0, percent);
  if (inet_pton(AF_INET6, numeric.c_str(), &address) != 1) return false;
  scope = 0;
  if (percent == std::string::npos) return true;
  const std::string scopeName = text.substr(percent + 1);
  // The scope is read first as an interface name and only then as a number. "fe80::1%eth0" takes
  // the index of eth0, "fe80::1%3" takes 3 when no interface is named "3", and a scope of 0 fails.
  scope = if_nametoindex(scopeName.c_str());
  if (scope == 0 && !Utils::parseUInt32(scopeName.c_str(), &scope)) return false;
  return scope != 0;
}

}  // namespace

namespace internal {

void formatHardwareAddress(const unsigned char* bytes, size_t length, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  out[0] = '\0';
  // Output stays empty for null bytes, a length other than 6, or an all-zero address.
  if (bytes == nullptr || length != kHardwareAddressLength) return;
  bool allZero = true;
  for (size_t i = 0; i < length; ++i) allZero = allZero && bytes[i] == 0;
  if (allZero) return;
  size_t used = 0;
  // 00 1A 2B 3C 4D 5E becomes "00:1A:2B:3C:4D:5E", 17 characters plus the terminator. A negative
  // result from safeSnprintf stops the loop with what was written so far.
  for (size_t i = 0; i < length; ++i) {
    const int written = Utils::safeSnprintf(out + used, outSize - used, "%02X%s", bytes[i],
                                            i + 1 < length ? ":" : "");
    if (written < 0) return;
    used += static_cast<size_t>(written);
  }
}

void shareHardwareAddresses(std::vector<NetworkInterfaceInfo>& records) {
  // Source and target are always different records, since a target must have an empty hardware
  // address and a source a non-empty one. Every record is compared with every other, so the work
  // is quadratic in the count.
  for (const NetworkInterfaceInfo& source : records) {
    if (source.macAddress[0] == '\0') continue;
    for (NetworkInterfaceInfo& target : records) {
      if (target.macAddress[0] == '\0' && std::strcmp(target.name, source.name) == 0) {
        copyBounded(target.macAddress, source.macAddress);
      }
    }
  }
}

std::string displayNameFor(const char* name) {
  if (name == nullptr) return {};
  for (const DisplayName& row : kDisplayNames) {
    const size_t prefixLength = std::strlen(row.prefix);
    if (std::strncmp(name, row.prefix, prefixLength) != 0) continue;
    // "wlan0" matches "wlan" and gives "Wi-Fi 0", and "lo" alone gives "Local Loopback".
    // "rmnet_data3" gives "Bridge 3" because its row comes before "rmnet". A name with no match
    // gets an empty display name.
    if (name[prefixLength] == '\0') return row.name;
    return std::string(row.name) + " " + (name + prefixLength);
  }
  return {};
}

void applyDisplayNames(std::vector<NetworkInterfaceInfo>& records) {
  for (NetworkInterfaceInfo& record : records) {
    // The display name is cut to fit friendlyName.
    copyBounded(record.friendlyName, displayNameFor(record.name).c_str());
  }
}

bool bindAddressFor(int family, const std::string& text, sockaddr_storage& address,
                    socklen_t& length) {
  // Zeroing leaves the port at 0 and, for IPv6, the flow info at 0.
  address = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1) return false;
    length = sizeof(sockaddr_in);
    return true;
  }
  // Any family other than AF_INET takes the IPv6 path, with its family stored as given.
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  in6->sin6_family = static_cast<sa_family_t>(family);
  uint32_t scope = 0;
  if (!ipv6WithScope(text, in6->sin6_addr, scope)) return false;
  in6->sin6_scope_id = scope;
  length = sizeof(sockaddr_in6);
  return true;
}

}  // namespace internal

std::vector<NetworkInterfaceInfo> getNetworkInterfaces() {
  std::vector<NetworkInterfaceInfo> records;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list, which every find function below treats as no match.
  if (getifaddrs(&list) != 0) return records;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    records.push_back(recordOf(*entry));
  }
  freeifaddrs(list);
  internal::shareHardwareAddresses(records);
  internal::applyDisplayNames(records);
  return records;
}

bool findDefaultInterface(NetworkInterfaceInfo& out, int family, bool needMulticast) {
  for (const NetworkInterfaceInfo& record : getNetworkInterfaces()) {
    // The first matching record in getifaddrs order wins; interfaces are not ranked.
    if (record.family != family || !record.isUp || record.isLoopback) continue;
    if (needMulticast && !record.supportsMulticast) continue;
    out = record;
    return true;
  }
  return false;
}

bool findInterfaceByName(const char* name, int family, NetworkInterfaceInfo& out) {
  if (name == nullptr) return false;
  for (const NetworkInterfaceInfo& record : getNetworkInterfaces()) {
    if (record.family == family && namedAs(record, name)) {
      out = record;
      return true;
    }
  }
  return false;
}

bool getInterfaceAddress(const char* name, int family, std::string& address) {
  if (name == nullptr) return false;
  for (const NetworkInterfaceInfo& record : getNetworkInterfaces()) {
    // Records without a numeric host, such as link-layer ones, are passed over so that a later
    // record of the same name can match.
    if (record.family == family && namedAs(record, name) && record.hostAddress[0] != '\0') {
      address = record.hostAddress;
      return true;
    }
  }
  return false;
}

bool canBindOnInterface(int family, const char* interfaceName) {
  // Without an interface name, the family's loopback address is probed; any family other than
  // AF_INET uses "::1".
  std::string text = family == AF_INET ? "127.0.0.1" : "::1";
  if (interfaceName != nullptr && interfaceName[0] != '\0' &&
      !getInterfaceAddress(interfaceName, family, text)) {
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!internal::bindAddressFor(family, text, address, length)) return false;

  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The socket is closed at once, and the result reports only whether bind succeeded for this
  // address with port 0.
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  close(fd);
  return bound;
}
