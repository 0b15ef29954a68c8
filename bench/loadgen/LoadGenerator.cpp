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
//               [--compare thread|epoll [--rounds R]] [--idle N] [--flood N]
//
// When the daemon's sockets back up (it reads more slowly than the clients send), the sends block
// and the sent rate falls below the target: the two rates together show whether it kept up.
//
// --compare starts a comparison server from bench/servers beside the daemon (vtl_threadserver: one
// thread per connection, two blocking recv() per frame; vtl_epollserver: one epoll thread) and, for
// each N, runs R rounds that load the daemon and the comparison server in turn (the order swapped
// every round). It prints each round's CPU shares and the median ratio daemon / comparison with its
// range. --idle N holds N connections that send nothing and reports the daemon's CPU. --flood N
// has N connections send op 5 frames back to back and reports the daemon's resident memory during
// the flood and after the clients have gone.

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

#include <algorithm>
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

pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PLOVIK_LOG_LEVEL=", 17) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back("PLOVIK_LOG_LEVEL=2");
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

pid_t startDaemon(const std::string& path, uint16_t port, std::string* configPath) {
  char pattern[] = "/tmp/vtl-loadgen-config-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  const std::string config =
      "{\"settings\": {\"general\": {\"maxRunSecs\": 0}, \"networking\": "
      "{\"listenPort\": " +
      std::to_string(port) + "}}}\n";
  const bool written = write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  close(fd);
  if (!written) return -1;
  *configPath = pattern;
  return spawn({path, *configPath});
}

// Waits until something accepts connections on the port.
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

  // Connect one at a time, with a short pause, so that no server's listen backlog ever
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

// Opens `clients` connections to the port, one every millisecond; the failures are counted.
std::vector<int> openConnections(uint16_t port, int clients, int* failed) {
  std::vector<int> fds;
  for (int k = 0; k < clients; ++k) {
    const int fd = connectTo(port);
    if (fd < 0) {
      ++*failed;
      continue;
    }
    fds.push_back(fd);
    std::this_thread::sleep_for(1ms);
  }
  return fds;
}

// N connections that send nothing: the daemon's CPU share over `seconds`.
double runIdle(pid_t pid, uint16_t port, int clients, double seconds, int* failed) {
  const std::vector<int> fds = openConnections(port, clients, failed);
  std::this_thread::sleep_for(2s);  // connection threads settle
  const ProcessSample before = sampleProcess(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcessSample after = sampleProcess(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (const int fd : fds) close(fd);
  std::this_thread::sleep_for(1s);
  return (after.cpuSeconds - before.cpuSeconds) / elapsed;
}

struct FloodResult {
  double megabytesSent = 0;
  double cpuShare = 0;
  long peakRssKb = 0;
  long afterRssKb = 0;
  long beforeRssKb = 0;
};

// N connections sending 9-byte op 5 frames back to back for `seconds`; the daemon's resident memory
// is sampled every 100 ms during the flood, and once more 3 s after the clients have closed.
FloodResult runFlood(pid_t pid, uint16_t port, int clients, double seconds) {
  FloodResult result;
  int failed = 0;
  const std::vector<int> fds = openConnections(port, clients, &failed);
  result.beforeRssKb = sampleProcess(pid).rssKb;
  std::vector<uint8_t> burst;
  for (int k = 0; k < 1000; ++k) burst.insert(burst.end(), {3, 0, 0, 0, 5, 0, 0, 0, 0});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (const int fd : fds) {
    senders.emplace_back([&, fd] {
      while (!stop.load() && sendAll(fd, burst.data(), burst.size())) {
        sent.fetch_add(burst.size(), std::memory_order_relaxed);
      }
    });
  }
  const ProcessSample before = sampleProcess(pid);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(100ms);
    result.peakRssKb = std::max(result.peakRssKb, sampleProcess(pid).rssKb);
  }
  const ProcessSample after = sampleProcess(pid);
  result.cpuShare = (after.cpuSeconds - before.cpuSeconds) /
                    std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  // Closing unblocks a sender stuck in a full socket.
  for (const int fd : fds) shutdown(fd, SHUT_RDWR);
  for (std::thread& sender : senders) sender.join();
  for (const int fd : fds) close(fd);
  result.megabytesSent = static_cast<double>(sent.load()) / 1e6;
  std::this_thread::sleep_for(3s);
  result.afterRssKb = sampleProcess(pid).rssKb;
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Target {
  const char* name;
  pid_t pid;
  uint16_t port;
};

// Rounds of the same load on the daemon and on the comparison server, in turn.
void compare(const Target& daemon, const Target& other, const std::vector<int>& counts, int rounds,
             double seconds) {
  std::printf("%8s %6s %-16s %9s %12s %12s %9s\n", "clients", "round", "server", "cpu %",
              "read/s", "target/s", "rss MiB");
  for (const int clients : counts) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      const Target* order[2] = {&daemon, &other};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      double cpu[2] = {0, 0};
      for (const Target* target : order) {
        const RunResult r = runLoad(target->pid, target->port, clients, seconds);
        std::printf("%8d %6d %-16s %9.1f %12.0f %12d %9.1f\n", clients, round + 1, target->name,
                    r.cpuShare * 100.0, r.framesRead / r.seconds, clients * 50, r.rssKb / 1024.0);
        std::fflush(stdout);
        cpu[target == &daemon ? 0 : 1] = r.cpuShare;
      }
      if (cpu[1] > 0) ratios.push_back(cpu[0] / cpu[1]);
    }
    if (!ratios.empty()) {
      std::printf("%8d  cpu ratio %s / %s: median %.2f (range %.2f-%.2f, %zu rounds)\n", clients,
                  daemon.name, other.name, median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()), ratios.size());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemonPath;
#ifdef VANTRELD_PATH
  daemonPath = VANTRELD_PATH;
#endif
  std::string comparison;
  pid_t attach = -1;
  uint16_t port = 0;
  double seconds = 10;
  int rounds = 5;
  int idle = 0;
  int flood = 0;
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
    } else if (arg == "--compare" && value) {
      comparison = value;
      ++k;
    } else if (arg == "--rounds" && value) {
      rounds = std::max(1, std::atoi(value));
      ++k;
    } else if (arg == "--idle" && value) {
      idle = std::atoi(value);
      ++k;
    } else if (arg == "--flood" && value) {
      flood = std::atoi(value);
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
                   "[--clients 10,100,1000] [--compare thread|epoll [--rounds R]] [--idle N] "
                   "[--flood N]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string comparisonPath;
  if (comparison == "thread") {
#ifdef VTL_THREADSERVER_PATH
    comparisonPath = VTL_THREADSERVER_PATH;
#endif
  } else if (comparison == "epoll") {
#ifdef VTL_EPOLLSERVER_PATH
    comparisonPath = VTL_EPOLLSERVER_PATH;
#endif
  } else if (!comparison.empty()) {
    std::fprintf(stderr, "--compare takes thread or epoll\n");
    return 2;
  }
  if (!comparison.empty() && comparisonPath.empty()) {
    std::fprintf(stderr, "the %s server was not built\n", comparison.c_str());
    return 2;
  }
  // 1000 clients need 1000 descriptors here and in the servers.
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
    if (!waitUntilListening(port)) {
      std::fprintf(stderr, "the daemon does not accept connections on port %u\n", port);
      kill(pid, SIGKILL);
      return 1;
    }
  }

  std::printf("cores: %u, frame: %zu bytes every 20 ms per client, %.0f s per run\n",
              std::thread::hardware_concurrency(), makeFrame().size(), seconds);
  if (!comparison.empty()) {
    const uint16_t otherPort = freePort();
    const pid_t other = spawn({comparisonPath, std::to_string(otherPort)});
    if (other < 0 || !waitUntilListening(otherPort)) {
      std::fprintf(stderr, "cannot start %s\n", comparisonPath.c_str());
    } else {
      const std::string otherName = comparison + "-server";
      compare({"vantreld", pid, port}, {otherName.c_str(), other, otherPort}, counts, rounds,
              seconds);
    }
    if (other > 0) stopProcess(other);
  } else if (idle > 0) {
    int failed = 0;
    const double share = runIdle(pid, port, idle, seconds, &failed);
    std::printf("idle connections: %d (failed %d), daemon cpu over %.0f s: %.2f %% of a core, "
                "rss %.1f MiB\n",
                idle, failed, seconds, share * 100.0, sampleProcess(pid).rssKb / 1024.0);
  } else if (flood > 0) {
    const FloodResult f = runFlood(pid, port, flood, seconds);
    std::printf("flood: %d connections, %.0f MB of op 5 frames in %.0f s, daemon cpu %.1f %%, rss "
                "before %.1f MiB, peak during %.1f MiB, 3 s after %.1f MiB\n",
                flood, f.megabytesSent, seconds, f.cpuShare * 100.0, f.beforeRssKb / 1024.0,
                f.peakRssKb / 1024.0, f.afterRssKb / 1024.0);
  } else {
    std::printf("%8s %10s %12s %12s %12s %9s %9s %8s %9s\n", "clients", "target/s", "sent/s",
                "read/s", "ramp s", "cpu %", "rss MiB", "threads", "failed");
    for (const int clients : counts) {
      const RunResult r = runLoad(pid, port, clients, seconds);
      std::printf("%8d %10d %12.0f %12.0f %12.2f %9.1f %9.1f %8d %9d\n", r.clients,
                  r.clients * 50, r.framesSent / r.seconds, r.framesRead / r.seconds,
                  r.rampSeconds, r.cpuShare * 100.0, r.rssKb / 1024.0, r.threads,
                  r.failedConnects);
      std::fflush(stdout);
    }
  }

  if (attach < 0) {
    stopProcess(pid);
    unlink(configPath.c_str());
  }
  return 0;
}
