#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace TestSupport {

// A listening TCP socket on 127.0.0.1 at a port of the system's choice: its descriptor (the
// caller's to close) with *port set, or -1 when it could not be made.
inline int listenOnLoopback(uint16_t* port, int backlog = 64) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// HelloCatcher: a loopback listener that takes one connection and keeps the first bytes the
// client sends until they hold `expected` (a TLS client's hello carries the server's name), the
// client stops sending or a minute passes, then hangs up. It stands for a TLS service that the
// client must name. hello() may be read once join() has returned; the destructor joins.
class HelloCatcher {
 public:
  explicit HelloCatcher(std::string expected) : _expected(std::move(expected)) {
    _listener = listenOnLoopback(&_port, 4);
    if (_listener < 0) throw std::runtime_error("HelloCatcher: cannot listen on 127.0.0.1");
    _reader = std::thread([this] { read(); });
  }
  ~HelloCatcher() {
    join();
    ::close(_listener);
  }
  HelloCatcher(const HelloCatcher&) = delete;
  HelloCatcher& operator=(const HelloCatcher&) = delete;

  uint16_t port() const { return _port; }
  void join() {
    if (_reader.joinable()) _reader.join();
  }
  const std::string& hello() const { return _hello; }

 private:
  void read() {
    pollfd ready{_listener, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return;
    const int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char buffer[4096];
    // The client's hello comes in one flight; read until it holds the name or stops coming.
    while (_hello.find(_expected) == std::string::npos) {
      pollfd in{connection, POLLIN, 0};
      if (::poll(&in, 1, 60000) != 1) break;
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      _hello.append(buffer, static_cast<size_t>(got));
    }
    ::close(connection);
  }

  const std::string _expected;
  uint16_t _port = 0;
  int _listener = -1;
  std::string _hello;  // written by the reader, read after join()
  std::thread _reader;
};

}  // namespace TestSupport
