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

#include "Clock.h"
#include "LoopbackClient.h"

extern char** environ;

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// The descriptor limit the generator asks for itself and the servers it starts.
constexpr rlim_t kWideDescriptorLimit = 65536;

}  // namespace

void setServerLimits(long stackKib) {
  // A deployment for thousands of streams raises the limit (LimitNOFILE), and so does this
  // generator when it may (as root), else it takes the hard limit.
  rlimit limit{};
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
      stack.rlim_cur = static_cast<rlim_t>(stackKib) * 1024;
      if (setrlimit(RLIMIT_STACK, &stack) != 0) std::perror("setrlimit(RLIMIT_STACK)");
    }
  }
}

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PLOVIK_LOG_LEVEL=", 17) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back(std::getenv("VTL_LOADGEN_DAEMON_LOG") ? "PLOVIK_LOG_LEVEL=4"
                                                                : "PLOVIK_LOG_LEVEL=2");
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

pid_t startDaemon(const std::string& path, uint16_t port, std::string* configPath,
                  const std::string& extraSettings, int maxPipelines) {
  char pattern[] = "/tmp/vtl-loadgen-config-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  const std::string config =
      "{\"settings\": {" + extraSettings +
      "\"general\": {\"maxRunSecs\": 0}, \"networking\": "
      "{\"listenPort\": " +
      std::to_string(port) +
      (maxPipelines > 0 ? ", \"maxPipelines\": " + std::to_string(maxPipelines) : std::string()) +
      "}}}\n";
  const bool written =
      write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  close(fd);
  if (!written) return -1;
  *configPath = pattern;
  return spawn({path, *configPath});
}

bool waitUntilListening(uint16_t port) {
  const auto deadline = Clock::now() + 20s;
  int probe = -1;
  while ((probe = connectTo(port)) < 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (probe < 0) return false;
  close(probe);
  return true;
}

void stopProcess(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

void endDaemon(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    std::printf("         the daemon ended during the run: %s %d\n",
                WIFSIGNALED(status) ? "signal" : "exit",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  } else {
    stopProcess(pid);
  }
}

}  // namespace LoadGen
