/*
 * Tests the socket helpers: converting addresses to text, walking received control messages to
 * find a datagram's destination address, QoS, TTL and reuse options read back with getsockopt, the
 * ownership rules of SocketHolder, and loopback UDP round trips through receiveWithDestination.
 * Helpers at the top build IPv4 and IPv6 sockaddr_storage values, read integer options and open
 * UDP sockets bound to a free loopback port. The later tests combine these helpers with real
 * kernel sockets and skip the IPv6 parts where the host lacks IPv6.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/Net/Sockets.h"

namespace {

// The storage is zero-initialised so unused bytes compare equal, and the port is stored with htons
// in network order; inet_pton returns 1 on success, and a failed parse is recorded as a test
// failure instead of aborting.
sockaddr_storage ipv4(const char* text, uint16_t port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
  return storage;
}

// Same as ipv4 but for AF_INET6; flow info and sin6_scope_id stay zero from the value
// initialisation.
sockaddr_storage ipv6(const char* text, uint16_t port) {
  sockaddr_storage storage{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
  return storage;
}

// F_GETFD returns -1 on a closed descriptor, so this tells whether fd is open without changing
// anything about it.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Starts at -1 so that a failed getsockopt, already reported by EXPECT_EQ, leaves a value the 0 or
// 1 of flag options can't be mistaken for.
int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

// A UDP socket bound to the loopback address of `family` on a free port; -1 without that family.
int boundUdpSocket(int family) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes; a host without the family makes
  // socket fail and the helper return -1.
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel pick a free port, and the length must match the family's sockaddr size
  // or bind refuses it.
  sockaddr_storage address = family == AF_INET ? ipv4("127.0.0.1", 0) : ipv6("::1", 0);
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// IPv4 text is address:port, while IPv6 text puts a dot before the port, as in ::1.443; the
// longest IPv6 text must come back untruncated, and AF_UNIX or a null pointer give an empty
// string.
TEST(SocketsTest, AddressTextsByFamily) {
  const sockaddr_storage v4 = ipv4("192.0.2.7", 5060);
  const sockaddr_storage v6 = ipv6("::1", 443);
  const sockaddr_storage full = ipv6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/socket");

  struct Case {
    const char* name;
    const sockaddr* address;
    const char* expected;
  } cases[] = {
      {"IPv4", reinterpret_cast<const sockaddr*>(&v4), "192.0.2.7:5060"},
      {"IPv6", reinterpret_cast<const sockaddr*>(&v6), "::1.443"},
      {"longest IPv6", reinterpret_cast<const sockaddr*>(&full),
       "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff.65535"},
      {"AF_UNIX", reinterpret_cast<const sockaddr*>(&local), ""},
      {"null", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addressToString(c.address), c.expected);
  }
}

// Control data laid out as the kernel does: 16-byte headers, each message padded to 8 bytes.
class ControlBuffer {
 public:
  // cmsg_len is normally CMSG_LEN(length), header plus data, and a nonzero claimedLength overrides
  // it to build malformed messages. Each message takes CMSG_SPACE(length) bytes, and resize leaves
  // the padding zero. With the 16-byte header and 8-byte padding described above, a 12-byte
  // in_pktinfo gets a cmsg_len of 28 and takes 32 bytes.
  void add(int level, int type, const void* data, size_t length, size_t claimedLength = 0) {
    cmsghdr header{};
    header.cmsg_level = level;
    header.cmsg_type = type;
    header.cmsg_len = claimedLength != 0 ? claimedLength : CMSG_LEN(length);
    const size_t start = bytes.size();
    bytes.resize(start + CMSG_SPACE(length));
    std::memcpy(bytes.data() + start, &header, sizeof header);
    // The data starts at CMSG_LEN(0), the aligned end of the header, which is where CMSG_DATA
    // points.
    if (length > 0) std::memcpy(bytes.data() + start + CMSG_LEN(0), data, length);
  }
  std::vector<unsigned char> bytes;
};

// The walk must find IPv4 packet information and IPv6 packet information under either type number
// used here, even after an unrelated message. Any message that is shorter than a header, claims
// more than the buffer holds, or is cut off must be refused, and the destination must be left
// untouched.
TEST(SocketsTest, ControlMessageWalkTakesOnlyWholePacketInformation) {
  in_pktinfo v4{};
  inet_pton(AF_INET, "10.9.8.7", &v4.ipi_addr);
  inet_pton(AF_INET, "192.0.2.1", &v4.ipi_spec_dst);
  in6_pktinfo v6{};
  inet_pton(AF_INET6, "2001:db8::5", &v6.ipi6_addr);
  const int ttl = 64;

  struct Case {
    const char* name;
    ControlBuffer buffer;
    size_t cutTo;          // 0: the whole buffer
    const char* expected;  // null: destination untouched
  };
  std::vector<Case> cases;
  // Each case's buffer is filled by a builder lambda before the Case is moved into the vector, so
  // cases can hold any number of messages.
  auto add = [&](const char* name, auto build, size_t cutTo, const char* expected) {
    Case c{name, {}, cutTo, expected};
    build(c.buffer);
    cases.push_back(std::move(c));
  };
  add(
      "IPv4 type 8", [&](ControlBuffer& b) { b.add(IPPROTO_IP, IP_PKTINFO, &v4, sizeof v4); }, 0,
      "10.9.8.7:0");
  add(
      "IPv6 type 50", [&](ControlBuffer& b) { b.add(IPPROTO_IPV6, 50, &v6, sizeof v6); }, 0,
      "2001:db8::5.0");
  add(
      "IPv6 type 2", [&](ControlBuffer& b) { b.add(IPPROTO_IPV6, 2, &v6, sizeof v6); }, 0,
      "2001:db8::5.0");
  add(
      "after another message",
      [&](ControlBuffer& b) {
        b.add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        b.add(IPPROTO_IP, IP_PKTINFO, &v4, sizeof v4);
      },
      0, "10.9.8.7:0");
  // Only 8 bytes of in6_pktinfo are given, so cmsg_len is too short to hold the structure.
  add(
      "short IPv6 information", [&](ControlBuffer& b) { b.add(IPPROTO_IPV6, 50, &v6, 8); }, 0,
      nullptr);
  // A cmsg_len of 8 is less than the header alone.
  add(
      "length below a header",
      [&](ControlBuffer& b) { b.add(IPPROTO_IP, IP_PKTINFO, &v4, sizeof v4, 8); }, 0, nullptr);
  // A claimed length of 4096 reaches far past the end of the buffer.
  add(
      "length past the data",
      [&](ControlBuffer& b) { b.add(IPPROTO_IP, IP_PKTINFO, &v4, sizeof v4, 4096); }, 0, nullptr);
  // The length handed to the walk ends one byte before the packet information does.
  add(
      "cut inside the information",
      [&](ControlBuffer& b) { b.add(IPPROTO_IP, IP_PKTINFO, &v4, sizeof v4); },
      CMSG_LEN(sizeof v4) - 1, nullptr);
  // Only 10 bytes are passed, fewer than one header.
  add(
      "cut inside a header",
      [&](ControlBuffer& b) { b.add(IPPROTO_IP, IP_PKTINFO, &v4, sizeof v4); }, 10, nullptr);
  // The right type under SOL_SOCKET must not match, so the level is checked as well as the type.
  add(
      "other level", [&](ControlBuffer& b) { b.add(SOL_SOCKET, IP_PKTINFO, &v4, sizeof v4); }, 0,
      nullptr);

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t length = c.cutTo != 0 ? c.cutTo : c.buffer.bytes.size();
    sockaddr_storage destination;
    // The 0xAB fill lets a refused case show that the first byte was never written.
    std::memset(&destination, 0xAB, sizeof destination);
    const bool found =
        internal::destinationFromControl(c.buffer.bytes.data(), length, &destination);
    if (c.expected == nullptr) {
      EXPECT_FALSE(found);
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(&destination)[0], 0xAB);
    } else {
      ASSERT_TRUE(found);
      // Only the address comes from packet information, so the expected text has port 0.
      EXPECT_EQ(addressToString(reinterpret_cast<const sockaddr*>(&destination)), c.expected);
    }
  }
}

TEST(SocketsTest, QosAndTtlReadBack) {
  const int v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v4, 0);
  // Level 1 on IPv4 must give IP_TOS 152 and SO_PRIORITY 6, and level 0 must clear IP_TOS again.
  EXPECT_EQ(setSocketQos(v4, 1), 0);
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TOS), 152);
  EXPECT_EQ(intOption(v4, SOL_SOCKET, SO_PRIORITY), 6);
  EXPECT_EQ(setSocketQos(v4, 0), 0);
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TOS), 0);

  // A TTL of zero or less leaves the current value as it is, so the default is read first and
  // compared afterwards.
  const int defaultTtl = intOption(v4, IPPROTO_IP, IP_TTL);
  EXPECT_EQ(setSocketTtl(v4, 0), 0);
  EXPECT_EQ(setSocketTtl(v4, -3), 0);
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TTL), defaultTtl);
  EXPECT_EQ(setSocketTtl(v4, 17), 0);
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TTL), 17);
  EXPECT_TRUE(setSocketReuseAddress(v4, true));
  EXPECT_EQ(intOption(v4, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_TRUE(setSocketReuseAddress(v4, false));
  EXPECT_EQ(intOption(v4, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(getSocketFamily(v4), AF_INET);
  EXPECT_EQ(getSocketType(v4), SOCK_DGRAM);
  close(v4);

  const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) GTEST_SKIP() << "no IPv6";
  EXPECT_EQ(setSocketQos(v6, 2), 0);
  // On IPv6, level 2 sets IPV6_TCLASS to 184, also turns on receiving the class, and sets
  // SO_PRIORITY 6 as well.
  EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_TCLASS), 184);
  EXPECT_NE(intOption(v6, IPPROTO_IPV6, IPV6_RECVTCLASS), 0);
  EXPECT_EQ(intOption(v6, SOL_SOCKET, SO_PRIORITY), 6);
  // The hop limit of sent packets, on a stream socket too.
  EXPECT_EQ(setSocketTtl(v6, 9), 0);
  EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);
  EXPECT_EQ(getSocketFamily(v6), AF_INET6);
  EXPECT_EQ(getSocketType(v6), SOCK_STREAM);
  close(v6);

  // For an invalid descriptor, setSocketTtl returns -1 and both getters return 0.
  EXPECT_EQ(setSocketTtl(-1, 5), -1);
  EXPECT_EQ(getSocketFamily(-1), 0);
  EXPECT_EQ(getSocketType(-1), 0);
}

// Descriptor 0 counts as no socket, so close, shutdownAndClose and the destructor all leave it
// open; fd is set back to 0 after each call because close can reset it to -1.
TEST(SocketsTest, HolderNeverClosesDescriptorZeroOrAKeptDescriptor) {
  if (!isOpen(0)) GTEST_SKIP() << "descriptor 0 is not open here";
  {
    SocketHolder zero;
    zero.fd = 0;
    zero.close();
    zero.fd = 0;
    zero.shutdownAndClose();
    zero.fd = 0;
  }
  EXPECT_TRUE(isOpen(0));

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    // keepOpen stops both close paths from closing the descriptor or even clearing fd.
    SocketHolder kept;
    kept.fd = fd;
    kept.keepOpen = true;
    kept.close();
    kept.shutdownAndClose();
    EXPECT_EQ(kept.fd, fd);
  }
  EXPECT_TRUE(isOpen(fd));

  {
    // Without keepOpen, the destructor closes the descriptor.
    SocketHolder owner;
    owner.fd = fd;
  }
  EXPECT_FALSE(isOpen(fd));

  // forget sets fd to -1 and localPort to 0 and returns 0, but leaves keepOpen; init also returns
  // 0 and clears keepOpen as well.
  SocketHolder forgetful;
  forgetful.fd = 12345;
  forgetful.localPort = 7;
  forgetful.keepOpen = true;
  EXPECT_EQ(forgetful.forget(), 0);
  EXPECT_EQ(forgetful.fd, -1);
  EXPECT_EQ(forgetful.localPort, 0);
  EXPECT_TRUE(forgetful.keepOpen);
  EXPECT_EQ(forgetful.init(), 0);
  EXPECT_FALSE(forgetful.keepOpen);
}

// getLocalPort returns the port as getsockname gives it, in network byte order, and stores it in
// localPort for later calls.
TEST(SocketsTest, LocalPortIsReadOnceInNetworkOrder) {
  SocketHolder holder;
  holder.fd = boundUdpSocket(AF_INET);
  ASSERT_GE(holder.fd, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(holder.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);

  EXPECT_EQ(holder.getLocalPort(), bound.sin_port);
  // The port is kept: the holder no longer needs the socket to answer.
  const int fd = holder.fd;
  // With fd at -1, the answer can only come from the stored localPort.
  holder.fd = -1;
  EXPECT_EQ(holder.getLocalPort(), bound.sin_port);
  holder.fd = fd;
  // close clears the stored port as well, so getLocalPort then returns 0.
  holder.close();
  EXPECT_EQ(holder.fd, -1);
  EXPECT_EQ(holder.localPort, 0);
  EXPECT_EQ(holder.getLocalPort(), 0);
}

TEST(SocketsTest, LoopbackDatagramsReportTheirDestination) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    SocketHolder receiver;
    receiver.fd = boundUdpSocket(family);
    // A host without IPv6 skips that family, but a missing IPv4 loopback fails the test.
    if (receiver.fd < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    const int on = 1;
    if (family == AF_INET) {
      // Packet information must be turned on before the datagram arrives, or the receive carries
      // no control message to take the destination from.
      ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    } else {
      ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on), 0);
    }
    SocketHolder sender;
    sender.fd = boundUdpSocket(family);
    ASSERT_GE(sender.fd, 0);

    sockaddr_storage target{};
    socklen_t targetLength = sizeof target;
    // The receiver's kernel-chosen port is read back so the datagram can be addressed to it.
    ASSERT_EQ(getsockname(receiver.fd, reinterpret_cast<sockaddr*>(&target), &targetLength), 0);
    ASSERT_EQ(sendto(sender.fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), targetLength),
              4);

    char buffer[16];
    sockaddr_storage source{};
    sockaddr_storage destination{};
    // Returns the byte count, with the sender's address in source and the local address from
    // packet information in destination, which has port 0.
    ASSERT_EQ(receiveWithDestination(receiver.fd, buffer, sizeof buffer, 0, &source, &destination),
              4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    sockaddr_storage senderAddress{};
    socklen_t senderLength = sizeof senderAddress;
    ASSERT_EQ(getsockname(sender.fd, reinterpret_cast<sockaddr*>(&senderAddress), &senderLength),
              0);
    EXPECT_EQ(addressToString(reinterpret_cast<sockaddr*>(&source)),
              addressToString(reinterpret_cast<sockaddr*>(&senderAddress)));
    EXPECT_EQ(addressToString(reinterpret_cast<sockaddr*>(&destination)),
              family == AF_INET ? "127.0.0.1:0" : "::1.0");

    // Connected sockets name their peer the same way; an unconnected one has none.
    ASSERT_EQ(connect(sender.fd, reinterpret_cast<sockaddr*>(&target), targetLength), 0);
    EXPECT_EQ(peerAddressToString(sender.fd),
              addressToString(reinterpret_cast<sockaddr*>(&target)));
    EXPECT_EQ(peerAddressToString(receiver.fd), "");

    // Nothing received: the outputs stay as they were.
    sockaddr_storage untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    // MSG_DONTWAIT makes the call on an empty socket return at once with a value below 1; the same
    // storage is passed as both outputs, and its 0x5A fill must survive.
    EXPECT_LT(receiveWithDestination(receiver.fd, buffer, sizeof buffer, MSG_DONTWAIT, &untouched,
                                     &untouched),
              1);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&untouched)[0], 0x5A);
  }
}

TEST(SocketsTest, HostNameMatchesTheSystem) {
  char expected[256] = {};
  // Passing one byte less than the array keeps the final zero as a terminator even if gethostname
  // truncates without one.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(getHostName(), expected);
}

}  // namespace
