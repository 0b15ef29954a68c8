#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>

// A non-blocking listening socket on 127.0.0.1:`port` (0: a free one) that shares its port with
// the other stub workers' (SO_REUSEPORT), so that the kernel spreads the connections over them.
// Sets *fd (the caller closes it, also on failure when it is not -1) and *boundPort; false when
// any step fails.
inline bool openLoopbackListener(uint16_t port, int* fd, uint16_t* boundPort) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (*fd < 0) return false;
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(*fd, 4096) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  *boundPort = ntohs(address.sin_port);
  return true;
}

// Registers `fd` with `epoll` for `events` (op EPOLL_CTL_ADD), or changes them (EPOLL_CTL_MOD),
// with the descriptor itself as the event's data. False when epoll_ctl fails.
inline bool epollWatch(int epoll, int fd, uint32_t events, int op) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return epoll_ctl(epoll, op, fd, &event) == 0;
}
