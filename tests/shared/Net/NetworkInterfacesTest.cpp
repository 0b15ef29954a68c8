/*
 * Tests the network interface helpers: display names chosen by name prefix, hardware address
 * formatting, copying a hardware address to every record of an interface, parsing bind addresses
 * with an IPv6 scope suffix, and a smoke test of the live interface list. The internal helpers get
 * hand-built NetworkInterfaceInfo records. The smoke test calls getNetworkInterfaces and the
 * lookup functions on the running system and needs an IPv4 loopback interface named lo.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/Net/NetworkInterfaces.h"

namespace {

// Builds a record with only a name, family and hardware address text; strcpy relies on the short
// literals used here fitting the fixed-size name and macAddress arrays.
NetworkInterfaceInfo record(const char* name, int family, const char* mac = "") {
  NetworkInterfaceInfo info;
  std::strcpy(info.name, name);
  std::strcpy(info.macAddress, mac);
  info.family = family;
  return info;
}

// Prefixes overlap, as rmnet_data0, rmnet_ipa0 and rmnet0 show, so the table checks that the first
// matching prefix in the helper's order wins. Matching is case-sensitive (Eth0), zt gets no number
// suffix, and unknown or empty names give an empty string.
TEST(NetworkInterfacesTest, DisplayNamesFollowTheFirstMatchingPrefix) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"eth0", "Ethernet 0"},
      {"enp0s3", "Ethernet p0s3"},
      {"lo", "Local Loopback"},
      {"rmnet_data0", "Bridge 0"},
      {"rmnet_ipa0", "rmnet_ipa 0"},
      {"rmnet0", "Cellular/USB 0"},
      {"swlan0", "Secure Wireless LAN 0"},
      {"wlan1", "Wi-Fi 1"},
      {"utun2", "PLIP 2"},
      {"tun0", "Tunnel 0"},
      {"ens33", "Ethernet 33"},
      {"zt", "ZeroTier One"},
      {"docker0", ""},
      {"Eth0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::displayNameFor(c.name), c.expected);
  }

  // A display name longer than its array is cut and still terminated.
  std::vector<NetworkInterfaceInfo> records(1);
  // The name is eth followed by 252 nines, so its display name is expected to overflow
  // friendlyName; the expected text is the full display name cut to sizeof friendlyName minus one
  // characters, whatever that size is.
  std::string longName = "eth" + std::string(252, '9');
  std::strcpy(records[0].name, longName.c_str());
  internal::applyDisplayNames(records);
  // The last byte must be the terminator, so a truncating copy that leaves the array unterminated
  // fails here.
  EXPECT_EQ(records[0].friendlyName[sizeof records[0].friendlyName - 1], '\0');
  EXPECT_EQ(std::string(records[0].friendlyName),
            ("Ethernet " + longName.substr(3)).substr(0, sizeof records[0].friendlyName - 1));
}

// Text is produced only for exactly six bytes that are not all zero, as uppercase hex pairs joined
// by colons; all-zero bytes, eight or five bytes and a null pointer all give an empty string.
TEST(NetworkInterfacesTest, HardwareAddressesAreSixNonZeroBytes) {
  const unsigned char six[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const unsigned char zero[6] = {};
  const unsigned char eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    const unsigned char* bytes;
    size_t length;
    const char* expected;
  } cases[] = {
      {"six bytes", six, 6, "00:1A:2B:3C:4D:5E"},
      {"all zero", zero, 6, ""},
      {"eight bytes", eight, 8, ""},
      {"five bytes", six, 5, ""},
      {"null", nullptr, 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[128];
    // Filling out with 'x' first means a helper that returned without writing would fail
    // EXPECT_STREQ, so rejected input must still write an empty, terminated string.
    std::memset(out, 'x', sizeof out);
    internal::formatHardwareAddress(c.bytes, c.length, out, sizeof out);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(NetworkInterfacesTest, HardwareAddressReachesEveryRecordOfItsInterface) {
  std::vector<NetworkInterfaceInfo> records = {
      record("eth0", AF_INET),
      record("eth0", AF_PACKET, "00:1A:2B:3C:4D:5E"),
      record("eth0", AF_INET6),
      record("eth1", AF_INET),
      record("eth1", AF_PACKET, "AA:BB:CC:DD:EE:FF"),
      record("lo", AF_INET),
  };
  // Only the AF_PACKET records carry an address, yet every record with the same name receives it,
  // including eth0's AF_INET record that comes before it; lo has no AF_PACKET record and stays
  // empty.
  internal::shareHardwareAddresses(records);
  const char* expected[] = {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E",
                            "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", ""};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(records[i].macAddress, expected[i]);
  }
}

TEST(NetworkInterfacesTest, BindAddressesKeepTheirScopeAndRefuseBadText) {
  // Scope ids depend on the host, so the loopback index is looked up instead of written in; zero
  // means there is no lo and the test stops.
  const unsigned loopbackIndex = if_nametoindex("lo");
  ASSERT_NE(loopbackIndex, 0u);
  // A % suffix may be an interface name or a decimal index, and both must give the same
  // sin6_scope_id; an unknown name, an empty suffix, unparsable or empty text and IPv6 text under
  // AF_INET are refused.
  struct Case {
    int family;
    std::string text;
    bool ok;
    unsigned scope;
  } cases[] = {
      {AF_INET, "127.0.0.1", true, 0},
      {AF_INET6, "::1", true, 0},
      {AF_INET6, "fe80::1%lo", true, loopbackIndex},
      {AF_INET6, "fe80::1%" + std::to_string(loopbackIndex), true, loopbackIndex},
      {AF_INET6, "fe80::1%no-such-if", false, 0},
      {AF_INET6, "fe80::1%", false, 0},
      {AF_INET, "not an address", false, 0},
      {AF_INET6, "", false, 0},
      {AF_INET, "::1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage address;
    socklen_t length = 0;
    ASSERT_EQ(internal::bindAddressFor(c.family, c.text, address, length), c.ok);
    // After a refusal, address and length are not inspected, so nothing is required of their
    // contents.
    if (!c.ok) continue;
    EXPECT_EQ(address.ss_family, c.family);
    if (c.family == AF_INET6) {
      // length tells the caller how many bytes to pass to bind, and it must match the family's
      // sockaddr size.
      EXPECT_EQ(length, sizeof(sockaddr_in6));
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_scope_id, c.scope);
    } else {
      EXPECT_EQ(length, sizeof(sockaddr_in));
    }
  }
}

// Runs against the live system, so it checks only what holds on any host with an IPv4 loopback
// named lo.
TEST(NetworkInterfacesTest, LoopbackSmoke) {
  const std::vector<NetworkInterfaceInfo> records = getNetworkInterfaces();
  const NetworkInterfaceInfo* loopback = nullptr;
  for (const NetworkInterfaceInfo& info : records) {
    // Every name and hostAddress must hold a terminator inside its array, so the records can be
    // read as C strings.
    EXPECT_NE(std::memchr(info.name, '\0', sizeof info.name), nullptr);
    EXPECT_NE(std::memchr(info.hostAddress, '\0', sizeof info.hostAddress), nullptr);
    if (std::strcmp(info.name, "lo") == 0 && info.family == AF_INET) loopback = &info;
  }
  ASSERT_NE(loopback, nullptr) << "no IPv4 loopback interface";
  EXPECT_STREQ(loopback->friendlyName, "Local Loopback");
  EXPECT_STREQ(loopback->hostAddress, "127.0.0.1");
  // The loopback record lists just its one address, and since lo has no hardware address its
  // macAddress stays empty.
  EXPECT_EQ(loopback->addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(loopback->isLoopback);
  EXPECT_STREQ(loopback->macAddress, "");

  NetworkInterfaceInfo found;
  // The lookup goes by display name, not by kernel name, and a null name is refused rather than
  // matched.
  ASSERT_TRUE(findInterfaceByName("Local Loopback", AF_INET, found));
  EXPECT_STREQ(found.name, "lo");
  std::string address;
  ASSERT_TRUE(getInterfaceAddress("lo", AF_INET, address));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_FALSE(getInterfaceAddress("no-such-if", AF_INET, address));
  EXPECT_FALSE(findInterfaceByName(nullptr, AF_INET, found));

  // A null or empty name means no interface restriction and is accepted; only a named interface
  // that does not exist fails.
  EXPECT_TRUE(canBindOnInterface(AF_INET, nullptr));
  EXPECT_TRUE(canBindOnInterface(AF_INET, ""));
  EXPECT_TRUE(canBindOnInterface(AF_INET, "lo"));
  EXPECT_FALSE(canBindOnInterface(AF_INET, "no-such-if"));

  NetworkInterfaceInfo chosen;
  // A host may have no suitable interface, so false is accepted; when one is chosen with true as
  // the last argument, it must be up, not loopback and multicast-capable.
  if (findDefaultInterface(chosen, AF_INET, true)) {
    EXPECT_FALSE(chosen.isLoopback);
    EXPECT_TRUE(chosen.isUp);
    EXPECT_TRUE(chosen.supportsMulticast);
  }
  // Link-local IPv6 addresses bind with their scope.
  for (const NetworkInterfaceInfo& info : records) {
    // Host addresses containing % are scoped ones; binding on their interface must carry the scope
    // along, and interfaces that are down are skipped.
    if (info.family == AF_INET6 && info.isUp && std::strchr(info.hostAddress, '%') != nullptr) {
      SCOPED_TRACE(info.hostAddress);
      EXPECT_TRUE(canBindOnInterface(AF_INET6, info.name));
    }
  }
}

}  // namespace
