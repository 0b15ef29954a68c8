// vtl_threadserver PORT: the minimal thread-per-connection server. Each connection's thread reads
// a frame with two blocking recv() calls (the 9-byte header, then the payload it announces) and
// drops it. No time-outs, no hand-off, no bounds: the floor that one thread per connection costs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr size_t kHeaderSize = 9;
constexpr size_t kMaxPayload = 65535;

bool receiveAll(int fd, unsigned char* into, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, into, size, MSG_WAITALL);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void serveConnection(int fd) {
  static thread_local unsigned char payload[kMaxPayload];
  unsigned char header[kHeaderSize];
  while (receiveAll(fd, header, sizeof header)) {
    if (header[0] != 3) break;
    const size_t length = (static_cast<size_t>(header[7]) << 8) | header[8];
    if (length > 0 && !receiveAll(fd, payload, length)) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serveConnection, fd).detach();
  }
}
