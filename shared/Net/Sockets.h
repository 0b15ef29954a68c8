#pragma once

// Socket helpers: the host name, printable socket and peer addresses, a socket's family and type,
// a descriptor holder, a datagram receive that also reports the address the datagram was sent to,
// and the options for quality of service, time to live and address reuse. The option setters log
// through g_logger with the tags "QOS" and "TTL".
//
// Thread safety: every function acts only on its arguments and may be called from any thread.
// A SocketHolder is used by one thread at a time.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;

// The host's name (at most 255 bytes); empty when it cannot be read.
std::string getHostName();

// "192.0.2.7:5060" for IPv4, "::1.443" for IPv6 (a full stop separates address and port). Empty
// for a null address or any other family.
std::string addressToString(const sockaddr* address);
// The connected peer of fd in the same forms; empty when there is none.
std::string peerAddressToString(int fd);

// AF_INET or AF_INET6 from the local address of fd; 0 when it cannot be told.
int getSocketFamily(int fd);
// SO_TYPE of fd (SOCK_STREAM, SOCK_DGRAM, ...); 0 on failure.
int getSocketType(int fd);

// SocketHolder: owns one socket descriptor and closes it (or shuts it down) unless keepOpen is
// set. Descriptor 0 is never closed: a holder that reads 0 belongs to a caller that did not
// initialise it, and standard input is its owner's to close. Not copyable: two holders of one
// descriptor would close it twice.
struct SocketHolder {
  int fd = -1;
  uint16_t localPort = 0;  // network byte order; 0 while not yet known
  bool keepOpen = false;

  SocketHolder() = default;
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  ~SocketHolder();

  // fd = -1, localPort = 0, keepOpen = false. Returns 0.
  int init();
  // Lets go of the descriptor without closing it; keepOpen is unchanged. Returns 0.
  int forget();
  void close();
  void shutdownAndClose();
  // The local port in network byte order, read once with getsockname and then kept; 0 when the
  // socket has no local address.
  uint16_t getLocalPort();
};

// One recvmsg of at most length bytes. On a result of 1 or more, source (when given) receives the
// sender's address and destination (when given) the local address the datagram was sent to, taken
// from IPv4 or IPv6 packet information (enable IP_PKTINFO or IPV6_RECVPKTINFO first); without that
// information destination is left as it was. A result below 1 is returned untouched.
ssize_t receiveWithDestination(int fd, void* buffer, size_t length, int flags,
                               sockaddr_storage* source, sockaddr_storage* destination);

// Traffic class 0, 1 (DSCP 38) or any other (DSCP 46) on IP_TOS for IPv4, or IPV6_TCLASS and
// IPV6_RECVTCLASS otherwise; SO_PRIORITY 6 in every case. Failures are only logged; returns 0.
int setSocketQos(int fd, int trafficClass);
// IP_TTL for IPv4 or the unicast hop limit for IPv6. A ttl below 1 does nothing and returns 0;
// returns 0 on success, else -1 or the failing setsockopt result.
int setSocketTtl(int fd, int ttl);
// SO_REUSEADDR on or off; true when it was set.
bool setSocketReuseAddress(int fd, bool on);

namespace internal {
// The control-message walk of receiveWithDestination over `length` bytes of control data: writes
// the first packet-information destination it finds and returns true, else returns false and
// leaves destination as it was. A message is read only when its length covers its structure.
bool destinationFromControl(const void* control, size_t length, sockaddr_storage* destination);
}  // namespace internal
