// Load generator for vantreld.
//
// Starts the daemon (or attaches to one), then for each client count N opens N connections and
// has every connection send one 20-ms op 3 frame (320 bytes of 8 kHz 16-bit mono audio) every
// 20 ms, at real-time pace, for a fixed time. It reports, per N:
//   - frames/s sent by the clients and the target (N x 50),
//   - frames/s read by the daemon: the bytes sent less those still in flight when the clients stop
//     (in the clients' send queues and in the daemon's receive queues, from /proc/net/tcp),
//   - the daemon's CPU time as a share of one core, its resident memory and its thread count.
//
//   vtl_loadgen [--daemon PATH | --attach PID --port PORT] [--seconds S] [--clients 10,100,1000]
//
// When the daemon's sockets back up (it reads more slowly than the clients send), the sends block
// and the sent rate falls below the target: the two rates together show whether it kept up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kAudioBytes = 320;  // 20 ms at 8 kHz, 16 bit, mono
constexpr auto kFramePeriod = 20ms;
constexpr int kSenderThreads = 4;

// Header (version 3, flags 0, op 3, tag 0, length) + empty info text + NUL + audio.
std::vector<uint8_t> makeFrame() {
  const uint16_t length = static_cast<uint16_t>(1 + kAudioBytes);
  std::vector<uint8_t> frame = {
      3, 0, 0, 0, 3, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
  frame.push_back(0);
  for (size_t k = 0; k < kAudioBytes; ++k) frame.push_back(static_cast<uint8_t>(k * 31));
  return frame;
}

struct ProcessSample {
  double cpuSeconds = 0;
  long rssKb = 0;
  int threads = 0;
};

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::vector<std::string> values;
      for (std::string v; fields >> v;) values.push_back(v);
      // After the name: state is field 3; utime and stime are fields 14 and 15.
      if (values.size() > 12) {
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        sample.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
      }
    }
  }
  {
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) sample.threads = std::atoi(line.c_str() + 8);
    }
  }
  return sample;
}

// Bytes that the daemon's connections on `port` have received but not yet read: the receive queues
// of the established IPv4 sockets whose local port is `port`.
uint64_t daemonReceiveBacklog(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  uint64_t total = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    const size_t split = queues.find(':');
    if (split != std::string::npos) total += std::strtoull(queues.c_str() + split + 1, nullptr, 16);
  }
  return total;
}

// Bytes still waiting in the send queues of the client sockets.
uint64_t clientSendBacklog(const std::vector<int>& fds) {
  uint64_t total = 0;
  for (const int fd : fds) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) total += static_cast<uint64_t>(queued);
  }
  return total;
}

int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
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

pid_t startDaemon(const std::string& path, uint16_t port, std::string* configPath) {
  char pattern[] = "/tmp/vtl-loadgen-config-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  const std::string config =
      "{\"settings\": {\"general\": {\"maxRunSecs\": 0}, \"networking\": "
      "{\"listenPort\": " +
      std::to_string(port) + "}}}\n";
  if (write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) return -1;
  close(fd);
  *configPath = pattern;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PLOVIK_LOG_LEVEL=", 17) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back("PLOVIK_LOG_LEVEL=2");
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = path;
  std::vector<char*> argv = {program.data(), configPath->data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

struct RunResult {
  int clients = 0;
  double seconds = 0;
  double rampSeconds = 0;
  uint64_t framesSent = 0;
  uint64_t framesRead = 0;
  double cpuShare = 0;
  long rssKb = 0;
  int threads = 0;
  int failedConnects = 0;
};

RunResult runLoad(pid_t pid, uint16_t port, int clients, double seconds) {
  RunResult result;
  result.clients = clients;
  const std::vector<uint8_t> frame = makeFrame();

  // Connect one at a time, with a short pause, so that the daemon's short listen backlog never
  // overflows (an overflow costs the client a one-second SYN retransmission).
  const auto rampStart = Clock::now();
  std::vector<int> fds;
  for (int k = 0; k < clients; ++k) {
    const int fd = connectTo(port);
    if (fd < 0) {
      ++result.failedConnects;
      continue;
    }
    fds.push_back(fd);
    std::this_thread::sleep_for(1ms);
  }
  result.rampSeconds = std::chrono::duration<double>(Clock::now() - rampStart).count();
  std::this_thread::sleep_for(500ms);  // let the connection threads settle

  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  const ProcessSample before = sampleProcess(pid);
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenderThreads; ++t) {
    senders.emplace_back([&, t] {
      auto next = start;
      while (!stop.load()) {
        for (size_t k = static_cast<size_t>(t); k < fds.size(); k += kSenderThreads) {
          if (fds[k] >= 0 && sendAll(fds[k], frame.data(), frame.size())) {
            sent.fetch_add(1, std::memory_order_relaxed);
          }
        }
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread& s : senders) s.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessSample after = sampleProcess(pid);
  const uint64_t inFlight = clientSendBacklog(fds) + daemonReceiveBacklog(port);

  result.seconds = elapsed;
  result.framesSent = sent.load();
  const uint64_t sentBytes = result.framesSent * frame.size();
  result.framesRead = (sentBytes > inFlight ? sentBytes - inFlight : 0) / frame.size();
  result.cpuShare = (after.cpuSeconds - before.cpuSeconds) / elapsed;
  result.rssKb = after.rssKb;
  result.threads = after.threads;
  for (const int fd : fds) close(fd);
  std::this_thread::sleep_for(500ms);  // connection threads end
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemonPath;
#ifdef VANTRELD_PATH
  daemonPath = VANTRELD_PATH;
#endif
  pid_t attach = -1;
  uint16_t port = 0;
  double seconds = 10;
  std::vector<int> counts = {10, 100, 1000};
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const char* value = k + 1 < argc ? argv[k + 1] : nullptr;
    if (arg == "--daemon" && value) {
      daemonPath = value;
      ++k;
    } else if (arg == "--attach" && value) {
      attach = static_cast<pid_t>(std::atoi(value));
      ++k;
    } else if (arg == "--port" && value) {
      port = static_cast<uint16_t>(std::atoi(value));
      ++k;
    } else if (arg == "--seconds" && value) {
      seconds = std::atof(value);
      ++k;
    } else if (arg == "--clients" && value) {
      counts.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        counts.push_back(std::atoi(item.c_str()));
      ++k;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--daemon PATH | --attach PID --port PORT] [--seconds S] "
                   "[--clients 10,100,1000]\n",
                   argv[0]);
      return 2;
    }
  }
  // 1000 clients need 1000 descriptors here and in the daemon.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  pid_t pid = attach;
  std::string configPath;
  if (pid < 0) {
    if (daemonPath.empty()) {
      std::fprintf(stderr, "no daemon: give --daemon PATH or --attach PID --port PORT\n");
      return 2;
    }
    port = freePort();
    pid = startDaemon(daemonPath, port, &configPath);
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
      return 1;
    }
    // Wait until it accepts connections.
    const auto deadline = Clock::now() + 20s;
    int probe = -1;
    while ((probe = connectTo(port)) < 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (probe < 0) {
      std::fprintf(stderr, "the daemon does not accept connections on port %u\n", port);
      kill(pid, SIGKILL);
      return 1;
    }
    close(probe);
  }

  std::printf("cores: %u, frame: %zu bytes every 20 ms per client, %.0f s per run\n",
              std::thread::hardware_concurrency(), makeFrame().size(), seconds);
  std::printf("%8s %10s %12s %12s %12s %9s %9s %8s %9s\n", "clients", "target/s", "sent/s",
              "read/s", "ramp s", "cpu %", "rss MiB", "threads", "failed");
  for (const int clients : counts) {
    const RunResult r = runLoad(pid, port, clients, seconds);
    std::printf("%8d %10d %12.0f %12.0f %12.2f %9.1f %9.1f %8d %9d\n", r.clients, r.clients * 50,
                r.framesSent / r.seconds, r.framesRead / r.seconds, r.rampSeconds,
                r.cpuShare * 100.0, r.rssKb / 1024.0, r.threads, r.failedConnects);
    std::fflush(stdout);
  }

  if (attach < 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(configPath.c_str());
  }
  return 0;
}
