// vtl_epollserver PORT: a single-threaded epoll server. Every readable connection gets one recv()
// into its own buffer; whole frames are cut out of it and dropped. The floor of an event loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// A frame is a 9-byte header whose bytes 7 and 8 hold a big-endian payload length, so one frame is
// at most 9 + 65535 bytes.
constexpr size_t kHeaderSize = 9;
// After dropFrames the leftover is shorter than its own frame, which fits here, so each later recv
// has room for at least one byte.
constexpr size_t kBufferSize = kHeaderSize + 65535;

struct Connection {
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[kBufferSize]};
  size_t used = 0;
};

// Drops every whole frame at the front of the buffer; false on a foreign header.
bool dropFrames(Connection& c) {
  // Offset of the first frame not yet dropped.
  size_t at = 0;
  while (c.used - at >= kHeaderSize) {
    const unsigned char* header = c.buffer.get() + at;
    // A first byte other than 3 makes the caller close the connection.
    if (header[0] != 3) return false;
    // Header bytes 7 and 8 of 0x01 0x02 give 9 + 258 = 267 bytes for the whole frame.
    const size_t whole = kHeaderSize + ((static_cast<size_t>(header[7]) << 8) | header[8]);
    if (c.used - at < whole) break;
    at += whole;
  }
  // Moves the unfinished rest to the front so the next recv appends right after it.
  std::memmove(c.buffer.get(), c.buffer.get() + at, c.used - at);
  c.used -= at;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  // Non-blocking, so the accept loop ends when accept4 fails instead of blocking the whole loop.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (listener < 0 || poller < 0 ||
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 || epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0) {
    std::perror("listen");
    return 1;
  }
  std::unordered_map<int, Connection> connections;
  std::vector<epoll_event> events(1024);
  for (;;) {
    // Blocks with no time-out and takes up to 1024 ready sockets per wait.
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
    for (int k = 0; k < ready; ++k) {
      const int fd = events[static_cast<size_t>(k)].data.fd;
      if (fd == listener) {
        // EPOLLIN without EPOLLET is level-triggered, so accepting until accept4 fails drains the
        // backlog; leftover readiness is reported again.
        for (int client;
             (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = client;
          // A client that cannot be registered is closed at once, so no socket stays open without
          // a connection entry.
          if (epoll_ctl(poller, EPOLL_CTL_ADD, client, &added) == 0) {
            connections.emplace(client, Connection());
          } else {
            close(client);
          }
        }
        continue;
      }
      Connection& c = connections[fd];
      // Only one recv per readiness; bytes left in the socket keep it readable for the next wait.
      const ssize_t got = recv(fd, c.buffer.get() + c.used, kBufferSize - c.used, 0);
      // A would-block or interrupted recv keeps the connection and its buffered bytes.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got > 0) c.used += static_cast<size_t>(got);
      // Zero means the peer closed, below zero is another error, and a false dropFrames means a
      // foreign header; each removes the socket from epoll, closes it and frees its buffer.
      if (got <= 0 || !dropFrames(c)) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections.erase(fd);
      }
    }
  }
}
