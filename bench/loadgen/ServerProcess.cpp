/*
 * Starts servers on a free loopback port, waits until they accept connections and stops them,
 * turning wait statuses into a ProcessEnd. startDaemon writes a temporary JSON configuration
 * holding the port and passes its path; startServer passes the port itself. A ServerProcess owns
 * its process and configuration file: a move hands both over, and release stops the process and
 * deletes the file. The end is kept in _end, so later stop() calls return the same result.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "Clock.h"
#include "LoopbackClient.h"

extern char** environ;

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// The descriptor limit the generator asks for itself and the servers it starts.
constexpr rlim_t kWideDescriptorLimit = 65536;

// Starts arguments[0] with the rest as its arguments; -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // 17 is the length of the prefix, so any inherited setting is dropped and exactly one is
    // added: 4 when VTL_LOADGEN_DAEMON_LOG is set at all, 2 otherwise.
    if (std::strncmp(*e, "PLOVIK_LOG_LEVEL=", 17) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back(std::getenv("VTL_LOADGEN_DAEMON_LOG") ? "PLOVIK_LOG_LEVEL=4"
                                                                : "PLOVIK_LOG_LEVEL=2");
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn wants writable char*, so the pointers go into these copies, which live until it
  // returns.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is taken as a path, with no PATH search; the child inherits the descriptors and the
  // limits set by setServerLimits.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// A configuration file of its own for a daemon listening on `port`; "" when it could not be
// written (nothing is left behind then).
std::string writeDaemonConfig(uint16_t port, const std::string& extraSettings, int maxPipelines) {
  // mkstemp fills in the X's, so pattern ends up as the file's name.
  char pattern[] = "/tmp/vtl-loadgen-config-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return {};
  // extraSettings goes right after the opening brace; with port 5000 and no pipelines cap this
  // gives {"settings": {"general": {"maxRunSecs": 0}, "networking": {"listenPort": 5000}}}.
  const std::string config =
      "{\"settings\": {" + extraSettings +
      "\"general\": {\"maxRunSecs\": 0}, \"networking\": "
      "{\"listenPort\": " +
      std::to_string(port) +
      (maxPipelines > 0 ? ", \"maxPipelines\": " + std::to_string(maxPipelines) : std::string()) +
      "}}}\n";
  const bool written =
      write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    unlink(pattern);
    return {};
  }
  return pattern;
}

ProcessEnd endOf(int status) {
  ProcessEnd end;
  if (WIFSIGNALED(status)) {
    end.kind = ProcessEnd::Kind::kSignalled;
    end.value = WTERMSIG(status);
  } else {
    end.kind = ProcessEnd::Kind::kExited;
    end.value = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace

void setServerLimits(long stackKib) {
  // A deployment for thousands of streams raises the limit (LimitNOFILE), and so does this
  // generator when it may (as root), else it takes the hard limit.
  rlimit limit{};
  // When the hard limit is already at least 65536, or raising both limits fails without privilege,
  // the soft limit is raised to the hard one: an unprivileged hard limit of 4096 leaves 4096.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlimit wide{kWideDescriptorLimit, kWideDescriptorLimit};
    if (limit.rlim_max >= kWideDescriptorLimit || setrlimit(RLIMIT_NOFILE, &wide) != 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  // The C library sizes every thread's stack by this limit as the process starts: a smaller one for
  // the servers started from here shows what smaller thread stacks change (creation, teardown,
  // RSS).
  if (stackKib > 0) {
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) == 0) {
      // Only the soft limit changes; 256 KiB becomes 262144 bytes.
      stack.rlim_cur = static_cast<rlim_t>(stackKib) * 1024;
      if (setrlimit(RLIMIT_STACK, &stack) != 0) std::perror("setrlimit(RLIMIT_STACK)");
    }
  }
}

uint16_t freePort() {
  // Binding port 0 lets the kernel choose; the socket is closed again, and the server binds the
  // port afterwards.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

std::string ProcessEnd::text() const {
  switch (kind) {
    case Kind::kExited:
      return "exit " + std::to_string(value);
    case Kind::kSignalled:
      return "signal " + std::to_string(value);
    case Kind::kKilled:
      break;
  }
  // A kill reports the seconds waited, rounded: 5.3 s prints "no exit in 5 s".
  char text[48];
  std::snprintf(text, sizeof text, "no exit in %.0f s", seconds);
  return text;
}

ServerProcess::ServerProcess(pid_t pid, uint16_t port, std::string configPath)
    : _pid(pid), _port(port), _configPath(std::move(configPath)) {}

ServerProcess::~ServerProcess() { release(); }

// The moved-from object keeps no process, flag or file, so its destructor does nothing.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _port(other._port),
      _listening(std::exchange(other._listening, false)),
      _configPath(std::exchange(other._configPath, {})),
      _end(std::exchange(other._end, std::nullopt)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The process and file this object held are stopped and removed before it takes the other's.
    release();
    _pid = std::exchange(other._pid, -1);
    _port = other._port;
    _listening = std::exchange(other._listening, false);
    _configPath = std::exchange(other._configPath, {});
    _end = std::exchange(other._end, std::nullopt);
  }
  return *this;
}

void ServerProcess::release() {
  if (_pid > 0) stop();
  if (!_configPath.empty()) unlink(_configPath.c_str());
  _pid = -1;
  _configPath.clear();
}

ServerProcess ServerProcess::startDaemon(const std::string& path, const std::string& extraSettings,
                                         int maxPipelines) {
  // With no port no configuration is written, and the empty path returns a default-constructed
  // ServerProcess.
  const uint16_t port = freePort();
  std::string configPath =
      port == 0 ? std::string() : writeDaemonConfig(port, extraSettings, maxPipelines);
  if (configPath.empty()) {
    std::fprintf(stderr, "cannot write a configuration for %s\n", path.c_str());
    return {};
  }
  // A failed spawn gives pid -1, which waitUntilListening reports; the file is still owned and
  // removed by release.
  const pid_t pid = spawn({path, configPath});
  ServerProcess server(pid, port, std::move(configPath));
  server.waitUntilListening(path);
  return server;
}

ServerProcess ServerProcess::startServer(const std::string& path) {
  const uint16_t port = freePort();
  ServerProcess server(port == 0 ? -1 : spawn({path, std::to_string(port)}), port, {});
  server.waitUntilListening(path);
  return server;
}

// Tries a connection every 20 ms for up to 20 s; on timeout the process is left running, not
// listening, for stop() to end.
void ServerProcess::waitUntilListening(const std::string& path) {
  if (_pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return;
  }
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const int probe = connectTo(_port);
    if (probe >= 0) {
      close(probe);
      _listening = true;
      return;
    }
    int status = 0;
    // A server that already exited is reaped here, its end kept as early and its pid cleared, so
    // stop() returns that end.
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _end = endOf(status);
      _end->early = true;
      _pid = -1;
      std::fprintf(stderr, "%s ended before it accepted connections: %s\n", path.c_str(),
                   _end->text().c_str());
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "%s does not accept connections on port %u after 20 s\n", path.c_str(),
               _port);
}

ProcessEnd ServerProcess::stop(std::chrono::seconds limit) {
  if (_end) return *_end;
  // Neither an end nor a process: a default ProcessEnd.
  if (_pid < 0) return {};
  int status = 0;
  // It ended before being asked, which the caller reports as an early end.
  if (waitpid(_pid, &status, WNOHANG) == _pid) {
    _end = endOf(status);
    _end->early = true;
  } else {
    const auto signalled = Clock::now();
    // SIGTERM, then a poll every 2 ms up to the limit; past it, SIGKILL and a blocking wait reap
    // the process.
    kill(_pid, SIGTERM);
    bool ended = false;
    while (Clock::now() - signalled < limit) {
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    // Measured from SIGTERM, for a clean end and a kill alike.
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    if (ended) {
      _end = endOf(status);
    } else {
      kill(_pid, SIGKILL);
      waitpid(_pid, &status, 0);
      _end = ProcessEnd{};
    }
    _end->seconds = seconds;
  }
  _pid = -1;
  return *_end;
}

}  // namespace LoadGen
