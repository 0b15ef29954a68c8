#pragma once

// The host's network interfaces, one record per getifaddrs entry (so an interface with an IPv4,
// an IPv6 and a hardware address gives three records of one name), with a display name from a
// fixed table of name prefixes and the hardware address carried over to every record of its
// interface; and lookups on that list.
//
// Thread safety: every call lists the interfaces anew and keeps no state; any thread may call.

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

// One interface address. Every text field ends in NUL inside its array.
struct NetworkInterfaceInfo {
  char name[256] = {};          // the system's name, e.g. "eth0"
  char friendlyName[256] = {};  // "Ethernet 0"; empty when no prefix of the table matches
  int family = 0;               // AF_INET, AF_INET6, AF_PACKET, ...; 0 without an address
  char hostAddress[128] = {};   // numeric host ("fe80::1%eth0" for link-local); IP families only
  bool isUp = false;            // IFF_UP and IFF_RUNNING
  bool isLoopback = false;
  bool supportsMulticast = false;
  char macAddress[128] = {};  // "00:1A:2B:3C:4D:5E"; empty without a (non-zero) hardware address
  std::vector<std::string> addresses;  // the inet_ntop text of an IPv4 or IPv6 address
};

// Every interface address of the host; empty when getifaddrs fails.
std::vector<NetworkInterfaceInfo> getNetworkInterfaces();

// The first record of `family` that is up, not loopback and (when needMulticast) supports
// multicast; false, `out` untouched, when there is none.
bool findDefaultInterface(NetworkInterfaceInfo& out, int family, bool needMulticast);
// The first record of `family` whose name or display name is exactly `name`.
bool findInterfaceByName(const char* name, int family, NetworkInterfaceInfo& out);
// The host address of the first record of `family` named `name` (or so displayed) that has one.
bool getInterfaceAddress(const char* name, int family, std::string& address);
// Whether a datagram socket of `family` binds on the interface's address (port 0), or on the
// loopback address when interfaceName is null or empty. An IPv6 link-local address binds with
// its scope. An interface without such an address, or one whose text does not convert, gives
// false.
bool canBindOnInterface(int family, const char* interfaceName);

namespace internal {
// Steps of getNetworkInterfaces over finished records.
// "%02X" pairs joined by ':' into out (128 bytes) when length is 6 and some byte is not 0;
// otherwise out is the empty text.
void formatHardwareAddress(const unsigned char* bytes, size_t length, char* out, size_t outSize);
// Copies each record's hardware address to the records of the same name that have none.
void shareHardwareAddresses(std::vector<NetworkInterfaceInfo>& records);
// Sets every record's display name from the prefix table.
void applyDisplayNames(std::vector<NetworkInterfaceInfo>& records);
// The display name of one interface name; empty when no prefix matches.
std::string displayNameFor(const char* name);
// The port-0 socket address that canBindOnInterface binds for a host text ("fe80::1%eth0" sets
// the scope from the interface name); false when the text or its scope does not convert.
bool bindAddressFor(int family, const std::string& text, sockaddr_storage& address,
                    socklen_t& length);
}  // namespace internal
