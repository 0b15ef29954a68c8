/*
 * Makes a wake pipe and a loopback listener, then runs an accept thread that polls both and starts
 * one numbered thread per accepted socket to run the serve callback. stop() sets the stopping flag
 * under the mutex and writes one byte to the pipe, which wakes every poll on its read end. It then
 * joins the accept thread, joins the connection threads and closes the listener. sendAll polls its
 * socket together with that read end, so a send blocked on a full buffer also ends once stopping
 * begins.
 */
#include "LoopbackServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "LoopbackListener.h"

namespace TestSupport {

LoopbackServer::LoopbackServer(const std::string& owner, Serve serve) : _serve(std::move(serve)) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(owner + ": pipe failed");
  _wakeRead = pipeFds[0];
  _wakeWrite = pipeFds[1];
  _listenFd = listenOnLoopback(&_port);
  // The pipe is already open here, so it is closed before throwing to avoid leaking its two
  // descriptors.
  if (_listenFd < 0) {
    ::close(_wakeRead);
    ::close(_wakeWrite);
    throw std::runtime_error(owner + ": cannot listen on 127.0.0.1");
  }
  _acceptThread = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
  ::close(_wakeRead);
  ::close(_wakeWrite);
}

size_t LoopbackServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _connectionCount;
}

bool LoopbackServer::waitStopping(std::chrono::milliseconds delay) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _stopped.wait_for(lock, delay, [this] { return _stopping; });
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping) return;
    _stopping = true;
  }
  _stopped.notify_all();
  const char wake = 1;
  (void)!::write(_wakeWrite, &wake, 1);  // stays readable: every poll sees it from now on
  // After the accept thread has returned, nothing else can append to _connections, so the swap
  // below takes every thread.
  if (_acceptThread.joinable()) _acceptThread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The threads are joined outside the lock because serve code may call connectionCount or
    // waitStopping, which take _mutex; joining under it would deadlock.
    connections.swap(_connections);
  }
  for (std::thread& thread : connections) thread.join();
  ::close(_listenFd);
  _listenFd = -1;
}

void LoopbackServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{_listenFd, POLLIN, 0}, {_wakeRead, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or similar: try again a little later rather than spin.
      if (errno != EINTR && errno != ECONNABORTED && waitStopping(std::chrono::milliseconds(10))) {
        return;
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // This check runs under the lock stop() uses to set the flag, so a socket accepted once
    // stopping began is closed, not served.
    if (_stopping) {
      ::close(fd);
      return;
    }
    // Numbers count from 1 in accept order; the third connection accepted gets 3.
    const size_t number = ++_connectionCount;
    _connections.emplace_back([this, fd, number] { _serve(fd, number); });
  }
}

bool sendAll(int fd, int wakeFd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return false;
    // MSG_DONTWAIT keeps a send from blocking past a wake, and EAGAIN goes back to poll.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace TestSupport
