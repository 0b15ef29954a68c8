#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// LoopbackServer: the listening side of a loopback stub. A socket on 127.0.0.1 at a port of the
// system's choice, one accept thread, and one thread per connection that runs `serve` with the
// connection's descriptor (serve's to close) and its number, from 1 in the order accepted.
// wakeFd() turns readable once stop() begins and stays so: a connection thread that polls it
// with its socket never outlives the stop.
//
// Threads: every method from any thread, except that `serve` must not call stop(). stop() (also
// run by the destructor) joins every thread. An owner whose `serve` uses its other members
// declares the server after them, so that the threads have ended before those members go.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, size_t number)>;

  // `owner` names the stub in the exception thrown when no socket can be made.
  LoopbackServer(const std::string& owner, Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return _port; }
  int wakeFd() const { return _wakeRead; }
  size_t connectionCount() const;
  // Waits up to `delay`; true when the server is stopping.
  bool waitStopping(std::chrono::milliseconds delay) const;
  void stop();

 private:
  void acceptLoop();

  const Serve _serve;
  int _listenFd = -1;
  int _wakeRead = -1;
  int _wakeWrite = -1;
  uint16_t _port = 0;
  std::thread _acceptThread;

  mutable std::mutex _mutex;
  mutable std::condition_variable _stopped;
  bool _stopping = false;                 // guarded by _mutex
  std::vector<std::thread> _connections;  // guarded by _mutex
  size_t _connectionCount = 0;            // guarded by _mutex
};

// Sends all of `data` on `fd`, waiting for room as needed; false when the peer is gone or `wakeFd`
// turns readable (the stub is stopping) first.
bool sendAll(int fd, int wakeFd, const std::string& data);

}  // namespace TestSupport
