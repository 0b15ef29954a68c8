#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "Options.h"
#include "ReadPathMode.h"

namespace LoadGen {
namespace {

using ::testing::HasSubstr;

// A loopback server in place of the daemon, which the read path attaches to (with this process's
// id as the daemon's). It reads whatever its connections send, or closes them: after their first
// bytes, or as soon as it accepts them. One thread polls the listener and every connection; the
// destructor ends it and closes everything.
class LoopbackSink {
 public:
  enum class Behaviour { kReadAll, kCloseAfterFirstBytes, kCloseOnAccept };

  explicit LoopbackSink(Behaviour behaviour) : _behaviour(behaviour) {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listener < 0 || bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(_listener, 64) != 0 ||
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] { serve(); });
  }

  ~LoopbackSink() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
    if (_listener >= 0) close(_listener);
  }

  uint16_t port() const { return _port; }

 private:
  void serve() {
    std::vector<int> connections;
    std::vector<char> buffer(64 * 1024);
    while (!_stop.load()) {
      std::vector<pollfd> watched{{_listener, POLLIN, 0}};
      for (const int fd : connections) watched.push_back({fd, POLLIN, 0});
      if (poll(watched.data(), watched.size(), 20) <= 0) continue;
      std::vector<int> open;
      if ((watched[0].revents & POLLIN) != 0) {
        const int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && _behaviour == Behaviour::kCloseOnAccept) {
          close(fd);
        } else if (fd >= 0) {
          open.push_back(fd);
        }
      }
      for (size_t k = 1; k < watched.size(); ++k) {
        const int fd = watched[k].fd;
        bool keep = true;
        if (watched[k].revents != 0) {
          const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          keep = got > 0 ? _behaviour == Behaviour::kReadAll : got < 0 && errno == EAGAIN;
        }
        if (keep) {
          open.push_back(fd);
        } else {
          close(fd);
        }
      }
      connections = std::move(open);
    }
    for (const int fd : connections) close(fd);
  }

  const Behaviour _behaviour;
  int _listener = -1;
  uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A read-path run passes only when every connection lasted it: a server that closes connections
// during the run, before any send failed on them or after, makes the exit status 1 and the line on
// standard error count them, in each way the read path loads a server.
TEST(ReadPathModeTest, ConnectionsLostDuringTheRunFailIt) {
  using Behaviour = LoopbackSink::Behaviour;
  // A run of `seconds`: long enough for the server to close what it closes even on a busy machine,
  // short where nothing is closed, and for the flood that the server reads, which takes whole
  // cores.
  struct Case {
    const char* name;
    std::vector<std::string> load;
    const char* seconds;
    Behaviour behaviour;
    int status;
  };
  const Case cases[] = {
      {"frames, the server reads them", {"--clients", "4"}, "0.3", Behaviour::kReadAll, 0},
      {"frames, closed after the first",
       {"--clients", "4"},
       "1",
       Behaviour::kCloseAfterFirstBytes,
       1},
      {"frames, closed on accept", {"--clients", "4"}, "1", Behaviour::kCloseOnAccept, 1},
      {"idle, closed on accept", {"--idle", "4"}, "1", Behaviour::kCloseOnAccept, 1},
      {"flood, the server reads it", {"--flood", "4"}, "0.3", Behaviour::kReadAll, 0},
      {"flood, closed after the first bytes",
       {"--flood", "4"},
       "1",
       Behaviour::kCloseAfterFirstBytes,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSink sink(c.behaviour);
    ASSERT_NE(sink.port(), 0);
    std::vector<std::string> arguments = {"--attach",  std::to_string(getpid()),
                                          "--port",    std::to_string(sink.port()),
                                          "--seconds", c.seconds};
    arguments.insert(arguments.end(), c.load.begin(), c.load.end());
    const CommandLine line = parseCommandLine(arguments);
    ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;

    testing::internal::CaptureStderr();
    const int status = runReadPathMode(line.options);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << errors;
    if (c.status == 0) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_THAT(errors, HasSubstr("4 connections were lost during the run"));
    }
  }
}

}  // namespace
}  // namespace LoadGen
