/*
 * A blocking test client for the framed wire protocol. connect() opens one loopback TCP socket and
 * owns it until close(), a move, or destruction. header(), frame() and infoPayload() build bytes
 * that send() and sendBytes() write out whole. receive() and waitForClose() use poll with a single
 * deadline per call, worked out through remainingMs, so no read waits past the caller's time-out.
 */
#include "support/WireClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The value is clamped at zero, so once the deadline has passed poll() only checks readiness and
  // returns at once.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

WireClient::~WireClient() { close(); }

// The moved-from client keeps -1 and so never closes the socket it handed over.
WireClient::WireClient(WireClient&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

WireClient& WireClient::operator=(WireClient&& other) noexcept {
  if (this != &other) {
    // Any socket this client already owns is closed first; without that it would leak when
    // overwritten.
    close();
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

bool WireClient::connect(uint16_t port) {
  // A client that was connected drops its old socket before it opens a new one.
  close();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved across ::close(), so callers see the cause of the connect failure.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  const int one = 1;
  // Nagle is turned off, so small frames go out at once. A failure to set the option is ignored.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  _fd = fd;
  return true;
}

void WireClient::close() {
  if (_fd >= 0) ::close(std::exchange(_fd, -1));
}

std::vector<uint8_t> WireClient::header(uint8_t version, uint16_t flags, uint16_t op, uint16_t tag,
                                        uint16_t length) {
  // Multi-byte fields are big-endian: op 0x0102 becomes 0x01, 0x02.
  return {version,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(op >> 8),
          static_cast<uint8_t>(op),
          static_cast<uint8_t>(tag >> 8),
          static_cast<uint8_t>(tag),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

std::vector<uint8_t> WireClient::frame(uint16_t op, const std::vector<uint8_t>& payload,
                                       uint16_t flags, uint16_t tag) {
  // frame() casts the size to 16 bits without checking it; send() refuses payloads over 65535
  // before it calls frame().
  std::vector<uint8_t> bytes = header(3, flags, op, tag, static_cast<uint16_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> WireClient::infoPayload(const std::string& info,
                                             const std::vector<uint8_t>& data) {
  // ("en", {0xAA}) gives 'e', 'n', 0, 0xAA.
  std::vector<uint8_t> payload(info.begin(), info.end());
  payload.push_back(0);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

bool WireClient::sendBytes(const void* data, size_t size) {
  if (_fd < 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of SIGPIPE. The loop
    // resends whatever part a partial send left over.
    const ssize_t sent = ::send(_fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool WireClient::send(uint16_t op, const std::vector<uint8_t>& payload, uint16_t flags,
                      uint16_t tag) {
  if (payload.size() > 65535) return false;
  return sendBytes(frame(op, payload, flags, tag));
}

bool WireClient::_readExactly(uint8_t* out, size_t size,
                              std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    pollfd entry{_fd, POLLIN, 0};
    const int rc = poll(&entry, 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    // poll returning 0 means the deadline passed. recv returning 0 below means the peer closed.
    // Both give false.
    if (rc <= 0) return false;
    const ssize_t got = recv(_fd, out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WireClient::receive(Message* message, std::chrono::milliseconds timeout) {
  if (_fd < 0) return false;
  // The header and the payload share this one deadline, so a message that arrives slowly still
  // fails within `timeout` in total.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t head[9];
  if (!_readExactly(head, sizeof head, deadline)) return false;
  message->version = head[0];
  message->flags = static_cast<uint16_t>(head[1] << 8 | head[2]);
  message->op = static_cast<uint16_t>(head[3] << 8 | head[4]);
  message->tag = static_cast<uint16_t>(head[5] << 8 | head[6]);
  const size_t length = static_cast<size_t>(head[7] << 8 | head[8]);
  // The payload is sized from the header's length field. A zero length needs no second read.
  message->payload.assign(length, 0);
  return length == 0 || _readExactly(message->payload.data(), length, deadline);
}

bool WireClient::waitForClose(std::chrono::milliseconds timeout) {
  if (_fd < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t sink[4096];
  for (;;) {
    pollfd entry{_fd, POLLIN, 0};
    const int rc = poll(&entry, 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return false;
    // A poll error other than EINTR, like a recv error such as a reset or a return of 0, counts as
    // the connection having closed.
    if (rc < 0) return true;
    const ssize_t got = recv(_fd, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}
