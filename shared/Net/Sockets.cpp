/*
 * Implements the socket helpers over the POSIX socket calls. The family-dependent helpers
 * (getSocketFamily, setSocketQos, setSocketTtl) tell IPv4 from IPv6 by the length getsockname
 * reports for the local address, not by its family field, so any other length counts as unknown in
 * getSocketFamily and setSocketTtl but as IPv6 in setSocketQos. Address text comes from
 * formatAddress, which copies the address into a structure of its family before reading it and
 * caps the text size per caller. SocketHolder leaves fd at -1 and localPort at 0 after each close
 * it performs. receiveWithDestination hands its control buffer to
 * internal::destinationFromControl, which copies each message header out before reading it.
 */
#include "shared/Net/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/ILogger.h"
#include "shared/UtilsText.h"

namespace {

constexpr const char* kQosTag = "QOS";
constexpr const char* kTtlTag = "TTL";
// SO_PRIORITY value that setSocketQos sets on every socket, whatever its family or traffic class.
constexpr int kSocketPriority = 6;

// The text forms of an IPv4 or IPv6 socket address, formatted into `size` bytes; empty for any
// other family. `length` is how many bytes of `address` are valid.
std::string formatAddress(const sockaddr* address, socklen_t length, size_t size) {
  if (address == nullptr) return {};
  char numeric[INET6_ADDRSTRLEN] = {};
  char text[256] = {};
  // The cap keeps the size given to safeSnprintf within text's 256 bytes; callers pass 62 or 256.
  if (size > sizeof text) size = sizeof text;
  // Copying into a local sockaddr_in only when length covers it means no byte past what the caller
  // vouched for is read.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    if (inet_ntop(AF_INET, &in.sin_addr, numeric, sizeof numeric) == nullptr) return {};
    Utils::safeSnprintf(text, size, "%s:%d", numeric, ntohs(in.sin_port));
    return text;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, numeric, sizeof numeric) == nullptr) return {};
    // For ::1 on port 443 this gives "::1.443"; the colons stay part of the address.
    Utils::safeSnprintf(text, size, "%s.%d", numeric, ntohs(in6.sin6_port));
    return text;
  }
  return {};
}

// Address length of fd's local address, or 0 when getsockname fails.
socklen_t localAddressLength(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return length;
}

int setIntOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value);
}

// IP_TOS / IPV6_TCLASS values of the traffic classes.
int trafficClassValue(int trafficClass) {
  if (trafficClass == 0) return 0;
  // The value carries the DSCP in its upper six bits: 38 × 4 = 152 and 46 × 4 = 184; class 0
  // clears the field.
  if (trafficClass == 1) return 152;  // DSCP 38
  return 184;                         // DSCP 46 (expedited forwarding)
}

}  // namespace

std::string getHostName() {
  char name[256] = {};
  // Passing one byte less than the buffer leaves the last byte at its initial zero, so the text
  // ends in NUL even if gethostname fills the rest.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string addressToString(const sockaddr* address) {
  // The caller's address is as long as its family says; a family we do not know is not read.
  if (address == nullptr) return {};
  // Every family but AF_INET gets the sockaddr_in6 length, yet formatAddress reads a full address
  // only for AF_INET6, so an unknown family returns empty after reading just sa_family.
  const socklen_t length =
      address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // 62 bytes hold the longest numeric IPv6 text (45 characters), a full stop and five port digits
  // with room to spare.
  return formatAddress(address, length, 62);
}

std::string peerAddressToString(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  // getpeername's real length is passed, so a peer address shorter than its family's structure
  // gives empty text.
  return formatAddress(reinterpret_cast<const sockaddr*>(&address), length, 256);
}

int getSocketFamily(int fd) {
  // An IPv4 socket reports a 16-byte sockaddr_in and maps to AF_INET; a failed getsockname (length
  // 0) or any other length maps to 0.
  switch (localAddressLength(fd)) {
    case sizeof(sockaddr_in):
      return AF_INET;
    case sizeof(sockaddr_in6):
      return AF_INET6;
    default:
      return 0;
  }
}

int getSocketType(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return 0;
  return type;
}

SocketHolder::~SocketHolder() {
  // The fd > 0 test skips both -1 and descriptor 0.
  if (!keepOpen && fd > 0) ::close(fd);
}

int SocketHolder::init() {
  // Unlike forget, init also clears keepOpen.
  fd = -1;
  localPort = 0;
  keepOpen = false;
  return 0;
}

int SocketHolder::forget() {
  fd = -1;
  localPort = 0;
  return 0;
}

void SocketHolder::close() {
  // With keepOpen set nothing changes: fd and localPort still name the descriptor afterwards.
  if (keepOpen) return;
  if (fd > 0) ::close(fd);
  fd = -1;
  localPort = 0;
}

void SocketHolder::shutdownAndClose() {
  if (keepOpen) return;
  if (fd > 0) {
    // shutdown ends the connection even when other descriptors still refer to it, which close
    // alone does not.
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  fd = -1;
  localPort = 0;
}

uint16_t SocketHolder::getLocalPort() {
  // Only a nonzero port is cached; an unbound socket reports port 0, so the next call asks
  // getsockname again.
  if (localPort != 0) return localPort;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // On failure this returns the cached value, which is 0 at this point.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return localPort;
  // sin_port and sin6_port share their offset; copy it as stored (network byte order).
  if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    std::memcpy(&localPort,
                reinterpret_cast<const char*>(&address) + offsetof(sockaddr_in, sin_port),
                sizeof localPort);
  }
  return localPort;
}

namespace internal {

bool destinationFromControl(const void* control, size_t length, sockaddr_storage* destination) {
  const auto* bytes = static_cast<const unsigned char*>(control);
  // CMSG_LEN(0) is the aligned header size, the offset where each message's data begins.
  const size_t headerSize = CMSG_LEN(0);
  size_t offset = 0;
  // length - offset cannot wrap: offset only grows by a step already checked to be at most length
  // - offset. A null control ends the walk at once.
  while (control != nullptr && length - offset >= sizeof(cmsghdr)) {
    cmsghdr header;
    std::memcpy(&header, bytes + offset, sizeof header);
    // A cmsg_len shorter than a header or running past the buffer ends the walk with false instead
    // of reading beyond it.
    if (header.cmsg_len < headerSize || header.cmsg_len > length - offset) return false;
    const unsigned char* data = bytes + offset + headerSize;
    const size_t dataLength = header.cmsg_len - headerSize;

    if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO &&
        dataLength >= sizeof(in_pktinfo)) {
      in_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr = info.ipi_addr;
      std::memcpy(destination, &address, sizeof address);
      return true;
    }
    // IPV6_PKTINFO (50) in today's numbering and 2 in the RFC 2292 numbering carry one structure.
    if (header.cmsg_level == IPPROTO_IPV6 &&
        (header.cmsg_type == IPV6_PKTINFO || header.cmsg_type == IPV6_2292PKTINFO) &&
        dataLength >= sizeof(in6_pktinfo)) {
      in6_pktinfo info;
      std::memcpy(&info, data, sizeof info);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = info.ipi6_addr;
      std::memcpy(destination, &address, sizeof address);
      return true;
    }
    const size_t step = CMSG_ALIGN(header.cmsg_len);
    // The last message's padding may lie beyond length; stopping there still returns false, since
    // that message was not packet information.
    if (step > length - offset) return false;
    offset += step;
  }
  return false;
}

}  // namespace internal

ssize_t receiveWithDestination(int fd, void* buffer, size_t length, int flags,
                               sockaddr_storage* source, sockaddr_storage* destination) {
  sockaddr_storage name{};
  // The kernel lowers msg_controllen to the bytes it filled, and only that many are walked.
  alignas(cmsghdr) unsigned char control[1024];
  iovec vector{buffer, length};
  msghdr message{};
  message.msg_name = &name;
  message.msg_namelen = sizeof name;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  const ssize_t received = recvmsg(fd, &message, flags);
  // 0 and -1 come back with source and destination untouched.
  if (received < 1) return received;
  // The whole storage is copied, including the zeroed bytes after the sender's address.
  if (source != nullptr) std::memcpy(source, &name, sizeof name);
  if (destination != nullptr) {
    // The result is ignored: without packet information destination keeps whatever the caller put
    // there.
    internal::destinationFromControl(control, message.msg_controllen, destination);
  }
  return received;
}

int setSocketQos(int fd, int trafficClass) {
  const int value = trafficClassValue(trafficClass);
  if (localAddressLength(fd) == sizeof(sockaddr_in)) {
    const int rc = setIntOption(fd, IPPROTO_IP, IP_TOS, value);
    if (rc == 0) {
      VTL_LOGD(kQosTag, "[IP_TOS] set ip tos to %d", value);
    } else {
      VTL_LOGD(kQosTag, "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", value,
               rc);
    }
  } else {
    int rc = setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, value);
    if (rc == 0) {
      VTL_LOGD(kQosTag, "[IPV6_TCLASS] set ip tos to %d", value);
    } else {
      VTL_LOGD(kQosTag, "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d",
               value, rc);
    }
    // IPV6_RECVTCLASS is an on/off flag, so 152 or 184 turns it on and class 0 turns it off.
    rc = setIntOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, value);
    if (rc == 0) {
      VTL_LOGD(kQosTag, "[IPV6_RECVTCLASS] set ip tos to %d", value);
    } else {
      VTL_LOGD(kQosTag,
               "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", value,
               rc);
    }
  }
  // Set whether or not the class options succeeded; only its failure is logged as a warning.
  const int rc = setIntOption(fd, SOL_SOCKET, SO_PRIORITY, kSocketPriority);
  if (rc == 0) {
    VTL_LOGD(kQosTag, "[SO_PRIORITY] set socket priority to %d", kSocketPriority);
  } else {
    VTL_LOGW(kQosTag, "[SO_PRIORITY] setting socket priority to %d failed with error, rc=%d",
             kSocketPriority, rc);
  }
  return 0;
}

int setSocketTtl(int fd, int ttl) {
  // A ttl of 0 or below changes nothing and reports success.
  if (ttl < 1) return 0;
  const socklen_t length = localAddressLength(fd);
  if (length == sizeof(sockaddr_in)) {
    const int rc = setIntOption(fd, IPPROTO_IP, IP_TTL, ttl);
    if (rc == 0) {
      VTL_LOGD(kTtlTag, "[IP_TTL] set socket ttl to %d", ttl);
      return 0;
    }
    VTL_LOGW(kTtlTag, "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
    return rc;
  }
  if (length == sizeof(sockaddr_in6)) {
    // IPV6_HOPLIMIT only asks for the hop limit of received packets (and Linux refuses to set
    // it); the hop limit of the packets we send is IPV6_UNICAST_HOPS.
    const int rc = setIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
    if (rc == 0) {
      VTL_LOGD(kTtlTag, "[IPV6_HOPLIMIT] set socket ttl to %d", ttl);
      return 0;
    }
    // A failure on a stream socket is returned but not logged.
    if (getSocketType(fd) != SOCK_STREAM) {
      VTL_LOGW(kTtlTag, "[IPV6_HOPLIMIT] setting socket ttl to %d failed with error, rc=%d", ttl,
               rc);
    }
    return rc;
  }
  // A local address of neither length, or a failed getsockname, returns -1 without any setsockopt.
  return -1;
}

bool setSocketReuseAddress(int fd, bool on) {
  return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0) == 0;
}
