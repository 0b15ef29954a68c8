#include "ReadPathMode.h"

#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClientFrames.h"
#include "Clock.h"
#include "LoopbackClient.h"
#include "ProcessProbe.h"
#include "ServerProcess.h"
#include "Statistics.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

constexpr int kSenderThreads = 4;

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

// The connections of `fds` that the server has closed or reset: reading without waiting finds the
// end of the stream or an error. The read path's servers never send, so nothing readable is data.
std::vector<bool> closedByServer(const std::vector<int>& fds) {
  std::vector<bool> closed(fds.size(), false);
  for (size_t k = 0; k < fds.size(); ++k) {
    char byte = 0;
    const ssize_t got = recv(fds[k], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    closed[k] = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return closed;
}

// Connections lost during a run: a send on them failed, or the server had closed them by the end.
struct Losses {
  int sendsFailed = 0;     // connections on which a send failed (each is given up after that)
  int closedByServer = 0;  // connections the server had closed or reset by the end of the run
  int lost = 0;            // connections in either count
  Losses& operator+=(const Losses& other) {
    sendsFailed += other.sendsFailed;
    closedByServer += other.closedByServer;
    lost += other.lost;
    return *this;
  }
};

// The losses of connections, `closed[k]` set for those the server closed (closedByServer) and
// `sendFailed[k]` for those whose send failed.
Losses countLosses(const std::vector<bool>& closed, const std::vector<char>& sendFailed) {
  Losses losses;
  for (size_t k = 0; k < closed.size(); ++k) {
    const bool failed = k < sendFailed.size() && sendFailed[k] != 0;
    losses.sendsFailed += failed ? 1 : 0;
    losses.closedByServer += closed[k] ? 1 : 0;
    losses.lost += failed || closed[k] ? 1 : 0;
  }
  return losses;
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
  Losses losses;
};

RunResult runLoad(pid_t pid, uint16_t port, int clients, double seconds) {
  RunResult result;
  result.clients = clients;
  const std::vector<uint8_t> frame = makeFrame();

  const auto rampStart = Clock::now();
  const std::vector<int> fds = openConnections(port, clients, &result.failedConnects);
  result.rampSeconds = std::chrono::duration<double>(Clock::now() - rampStart).count();
  std::this_thread::sleep_for(500ms);  // let the connection threads settle

  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  // One flag per connection, written only by the sender thread that owns the connection and read
  // after the senders are joined.
  std::vector<char> sendFailed(fds.size(), 0);
  const ProcessSample before = sampleProcess(pid);
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenderThreads; ++t) {
    senders.emplace_back([&, t] {
      auto next = start;
      while (!stop.load()) {
        for (size_t k = static_cast<size_t>(t); k < fds.size(); k += kSenderThreads) {
          if (sendFailed[k] != 0) continue;
          if (sendAll(fds[k], frame.data(), frame.size())) {
            sent.fetch_add(1, std::memory_order_relaxed);
          } else {
            sendFailed[k] = 1;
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
  result.losses = countLosses(closedByServer(fds), sendFailed);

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

// N connections that send nothing: the daemon's CPU share over `seconds`. The connections the
// daemon closed meanwhile are added to *losses.
double runIdle(pid_t pid, uint16_t port, int clients, double seconds, int* failed, Losses* losses) {
  const std::vector<int> fds = openConnections(port, clients, failed);
  std::this_thread::sleep_for(2s);  // connection threads settle
  const ProcessSample before = sampleProcess(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcessSample after = sampleProcess(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  *losses += countLosses(closedByServer(fds), {});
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
  Losses losses;
};

// N connections sending 9-byte op 5 frames back to back for `seconds`; the daemon's resident memory
// is sampled every 100 ms during the flood, and once more 3 s after the clients have closed.
FloodResult runFlood(pid_t pid, uint16_t port, int clients, double seconds, int* failed) {
  FloodResult result;
  const std::vector<int> fds = openConnections(port, clients, failed);
  result.beforeRssKb = sampleProcess(pid).rssKb;
  const std::vector<uint8_t> op5 = controlFrame(5);
  std::vector<uint8_t> burst;
  for (int k = 0; k < 1000; ++k) burst.insert(burst.end(), op5.begin(), op5.end());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  // Set by a connection's own sender when a send failed before the flood's end.
  std::vector<char> sendFailed(fds.size(), 0);
  std::vector<std::thread> senders;
  for (size_t k = 0; k < fds.size(); ++k) {
    senders.emplace_back([&, k] {
      while (!stop.load()) {
        if (!sendAll(fds[k], burst.data(), burst.size())) {
          if (!stop.load()) sendFailed[k] = 1;
          break;
        }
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
  // Before the shutdown below, which would make every connection look closed.
  const std::vector<bool> closedDuringFlood = closedByServer(fds);
  stop.store(true);
  // Closing unblocks a sender stuck in a full socket.
  for (const int fd : fds) shutdown(fd, SHUT_RDWR);
  for (std::thread& sender : senders) sender.join();
  result.losses = countLosses(closedDuringFlood, sendFailed);
  for (const int fd : fds) close(fd);
  result.megabytesSent = static_cast<double>(sent.load()) / 1e6;
  std::this_thread::sleep_for(3s);
  result.afterRssKb = sampleProcess(pid).rssKb;
  return result;
}

struct Target {
  const char* name;
  pid_t pid;
  uint16_t port;
};

// Rounds of the same load on the daemon and on the comparison server, in turn. Returns the
// connections that could not be made; the connections lost during the rounds, on either server,
// are added to *losses.
int compare(const Target& daemon, const Target& other, const std::vector<int>& counts, int rounds,
            double seconds, Losses* losses) {
  int failed = 0;
  std::printf("%8s %6s %-16s %9s %12s %12s %9s %6s\n", "clients", "round", "server", "cpu %",
              "read/s", "target/s", "rss MiB", "lost");
  for (const int clients : counts) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      const Target* order[2] = {&daemon, &other};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      double cpu[2] = {0, 0};
      for (const Target* target : order) {
        const RunResult r = runLoad(target->pid, target->port, clients, seconds);
        failed += r.failedConnects;
        *losses += r.losses;
        std::printf("%8d %6d %-16s %9.1f %12.0f %12d %9.1f %6d\n", clients, round + 1, target->name,
                    r.cpuShare * 100.0, r.framesRead / r.seconds, clients * 50, r.rssKb / 1024.0,
                    r.losses.lost);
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
  return failed;
}

}  // namespace

int runReadPathMode(const Options& options) {
  const double seconds = options.seconds;
  ServerProcess started;  // the daemon of this run, unless attached to a running one
  uint16_t port = options.port;
  pid_t pid = options.attach;
  if (pid < 0) {
    started = ServerProcess::startDaemon(options.daemonPath);
    if (!started.listening()) return 1;
    port = started.port();
    pid = started.pid();
  } else if (kill(pid, 0) != 0) {
    std::fprintf(stderr, "no process %d to attach to\n", static_cast<int>(pid));
    return 1;
  }

  std::printf("cores: %u, frame: %zu bytes every 20 ms per client, %g s per run\n",
              std::thread::hardware_concurrency(), makeFrame().size(), seconds);
  int failed = 0;
  Losses losses;
  if (!options.comparison.empty()) {
    ServerProcess other = ServerProcess::startServer(options.comparisonPath);
    if (!other.listening()) return 1;
    const std::string otherName = options.comparison + "-server";
    failed += compare({"vantreld", pid, port}, {otherName.c_str(), other.pid(), other.port()},
                      options.counts, options.rounds, seconds, &losses);
    // The comparison server is the yardstick, not under test: how it ends does not matter.
    other.stop();
  } else if (options.idle > 0) {
    const int idle = options.idle;
    const double share = runIdle(pid, port, idle, seconds, &failed, &losses);
    std::printf(
        "idle connections: %d (failed %d, lost %d), daemon cpu over %g s: %.2f %% of a core, "
        "rss %.1f MiB\n",
        idle, failed, losses.lost, seconds, share * 100.0, sampleProcess(pid).rssKb / 1024.0);
  } else if (options.flood > 0) {
    const int flood = options.flood;
    const FloodResult f = runFlood(pid, port, flood, seconds, &failed);
    losses += f.losses;
    std::printf(
        "flood: %d connections (failed %d, lost %d), %.0f MB of op 5 frames in %g s, daemon cpu "
        "%.1f %%, rss before %.1f MiB, peak during %.1f MiB, 3 s after %.1f MiB\n",
        flood, failed, f.losses.lost, f.megabytesSent, seconds, f.cpuShare * 100.0,
        f.beforeRssKb / 1024.0, f.peakRssKb / 1024.0, f.afterRssKb / 1024.0);
  } else {
    std::printf("%8s %10s %12s %12s %12s %9s %9s %8s %9s %6s\n", "clients", "target/s", "sent/s",
                "read/s", "ramp s", "cpu %", "rss MiB", "threads", "failed", "lost");
    for (const int clients : options.counts) {
      const RunResult r = runLoad(pid, port, clients, seconds);
      failed += r.failedConnects;
      losses += r.losses;
      std::printf("%8d %10d %12.0f %12.0f %12.2f %9.1f %9.1f %8d %9d %6d\n", r.clients,
                  r.clients * 50, r.framesSent / r.seconds, r.framesRead / r.seconds, r.rampSeconds,
                  r.cpuShare * 100.0, r.rssKb / 1024.0, r.threads, r.failedConnects, r.losses.lost);
      std::fflush(stdout);
    }
  }

  bool inOrder = true;
  if (failed > 0) {
    std::fprintf(stderr, "%d connections could not be made\n", failed);
    inOrder = false;
  }
  if (losses.lost > 0) {
    std::fprintf(stderr,
                 "%d connections were lost during the run: a send failed on %d, the server had "
                 "closed %d\n",
                 losses.lost, losses.sendsFailed, losses.closedByServer);
    inOrder = false;
  }
  if (options.attach < 0) {
    const ProcessEnd end = started.stop();
    if (!end.inOrder()) {
      std::fprintf(stderr, "the daemon %s: %s\n",
                   end.early ? "ended during the run" : "did not end in order when asked",
                   end.text().c_str());
      inOrder = false;
    }
  } else if (kill(pid, 0) != 0) {
    std::fprintf(stderr, "the daemon %d ended during the run\n", static_cast<int>(pid));
    inOrder = false;
  }
  return inOrder ? 0 : 1;
}

}  // namespace LoadGen
