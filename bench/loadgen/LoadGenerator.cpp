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
//               [--pipeline [--engine streaming|rest|streaming,rest] [--bursts B]
//                           [--compare relay [--relay PATH]] [--rounds R]]
//               [--pipeline --outage S [--outage-status CODE]] [--idle-streams N]
//               [--shutdown N [--released] [--rounds R] [--engine E]] [--stack-kib K]
//               [--gen-threads K] [--serve-stream-stub S]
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
//
// --pipeline runs the whole speech path: for each N it starts a daemon whose speech and Translator
// services are stubs inside this program, answering at once. Each of N streams sends op 1 with
// two targets, then B bursts of 2 s of real-time tone between op 6 and op 7, each followed by a
// 1 s pause. Per N it reports the daemon's CPU share, peak resident memory and threads, the
// utterances that did not come back whole (final transcription, and per target the first audio
// block and the caption), and p50/p99 of the latency the daemon adds: "in" from op 7 sent to the
// recognition reaching the stub; "final" from the recognition answer to the final op 9 read by the
// client; "audio" from a synthesis answer to the first op 4 of that audio.
// --engine picks the daemon's recognition engine (settings.azure.transcription.engine; rest when
// not given). With rest the stub answers one REST request per utterance, and "in" ends when the
// request's first byte arrives. With streaming the daemon keeps one WebSocket per stream to a stub
// of the streaming protocol (bench/loadgen/SpeechStreamServer: a few epoll threads for thousands of
// connections), which finds utterances by the audio's energy, as the service does, and answers
// each with speech.startDetected, a hypothesis per second of speech, speech.endDetected and the
// phrase after 300 ms of quiet. Every 20-ms frame the clients send starts with a mark naming the
// stream and the utterance, so "in" ends when the audio message carrying the utterance's last mark
// (its last tone frame, which the client sends with op 7) reaches the stub, and the phrase's
// answer time starts "final". The streaming rows also give the share of a core that the daemon's
// sdkStream thread (the recognisers' I/O) used. --engine streaming,rest runs both engines in turn
// in every round, on fresh daemons with the same clients and plan, the order rotated every round,
// and prints the CPU time ratio and each engine's figures as median (min-max) over the rounds, as
// --compare relay does; both options together compare all three.
// "create ms" is the CPU time the daemon spent per stream from the first op 1 to the end of the
// set-up wait (1 s + 10 ms per stream, idle time included).
// --pipeline --compare relay runs bench/relay/vtl_relay (one thread, epoll, libcurl's multi
// interface, the same HTTP calls and the same upsampler) and the daemon in turn for R rounds per N
// and prints the ratio of their CPU time (the whole run, late outputs included) and both servers'
// p99 latencies, losses, memory and threads as median and range over the rounds.
// --shutdown N starts a daemon with N pipelines and sends SIGTERM while they stream bursts (or,
// with --released, right after every client has closed its connection); R runs (--rounds), each
// with the exit status, the time from the signal to the exit and the creation CPU per pipeline.
// --idle-streams N (streaming engine, or each one --engine names): N streams each send one
// utterance, so that each recogniser connects, then nobody talks for --seconds S; reports the
// daemon's CPU share over that silence, its sdkStream thread's share, and the connections, pings
// and reconnections the stub saw. With --engine rest it gives the share that is not the
// recognisers'.
// --pipeline --outage S (streaming engine): the streams talk all along; after a 9-s warm-up the
// streaming stub closes every open connection and every new one (or answers each upgrade with
// --outage-status CODE) for S seconds, then serves again. Reports the daemon's peak resident
// memory and CPU during the outage, the connections it tried, and per stream the time from the
// return to the first final that arrived after it (p50, p99, max), the streams that never
// recovered, and the utterances begun 5 s after the return that still did not come back whole. It
// runs once for each count of --clients.
// --serve-stream-stub S serves the streaming stub alone for S seconds (its port is printed), for a
// daemon or a client started by hand, then prints what it saw.
// --stack-kib K starts the servers with a stack limit of K KiB, which the C library also takes as
// the size of every thread's stack.
// In --pipeline and --shutdown the streams are split over K client threads (--gen-threads K,
// default half the cores, at most 4), each with its own epoll, its own share of the streams and its
// own 20-ms timer, and the stubs run on (K + 1) / 2 threads of their own: at thousands of streams
// the generator must not be what limits the server. The generator's CPU line shows each of these
// threads' share of a core; another line the time the server's threads spent waiting for a core
// (their run-queue time, summed), which shows a server starved by a loaded machine. These modes set
// the daemon's pipeline cap to the stream count (the cap it derives from its descriptors is for
// pipelines of the largest kind). VTL_LOADGEN_DAEMON_LOG=1 in the environment lets the daemon log
// at debug level.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LoopbackListener.h"
#include "SpeechStreamServer.h"

extern char** environ;

namespace {

// The descriptor limit the generator asks for itself and the servers it starts.
constexpr rlim_t kWideDescriptorLimit = 65536;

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

// User and system CPU time from a /proc stat file, in seconds.
double statCpuSeconds(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (values.size() <= 12) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  sample.cpuSeconds = statCpuSeconds(base + "/stat");
  {
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) sample.threads = std::atoi(line.c_str() + 8);
    }
  }
  return sample;
}

// The time the process's threads have spent runnable but waiting for a core, summed over its
// threads, in seconds (the second field of each thread's schedstat). On a loaded machine this is
// what a server lost to the others.
double runQueueSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return 0;
  double total = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    uint64_t running = 0;
    uint64_t waiting = 0;
    if (schedstat >> running >> waiting) total += static_cast<double>(waiting) / 1e9;
  }
  closedir(directory);
  return total;
}

// CPU seconds and times run (each run after a sleep or a preemption: about one wake-up) of the
// process's live threads, summed by thread name: where a server's time goes. Threads that end
// between two samples are left out of the difference.
struct ThreadNameUse {
  double cpuSeconds = 0;
  double runs = 0;
};

std::map<std::string, ThreadNameUse> useByThreadName(pid_t pid) {
  std::map<std::string, ThreadNameUse> byName;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return byName;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = tasks + "/" + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    // The time on a core in ns and the number of runs (schedstat's first and third fields): the
    // stat file's ticks, truncated per thread, lose most of what a thousand nearly idle threads
    // spend.
    std::ifstream schedstat(base + "/schedstat");
    uint64_t running = 0;
    uint64_t waiting = 0;
    uint64_t runs = 0;
    if (schedstat >> running >> waiting >> runs) {
      byName[name].cpuSeconds += static_cast<double>(running) / 1e9;
      byName[name].runs += static_cast<double>(runs);
    }
  }
  closedir(directory);
  return byName;
}

// The names that took most CPU between two samples: share of a core, and runs per second in
// thousands.
std::string busiestThreadNames(const std::map<std::string, ThreadNameUse>& before,
                               const std::map<std::string, ThreadNameUse>& after, double elapsed) {
  std::vector<std::pair<double, std::string>> used;
  std::map<std::string, double> runs;
  for (const auto& [name, use] : after) {
    const auto earlier = before.find(name);
    const bool seen = earlier != before.end();
    const double spent = use.cpuSeconds - (seen ? earlier->second.cpuSeconds : 0.0);
    runs[name] = use.runs - (seen ? earlier->second.runs : 0.0);
    if (spent > 0) used.emplace_back(spent, name);
  }
  std::sort(used.rbegin(), used.rend());
  std::string text;
  for (size_t k = 0; k < used.size() && k < 8; ++k) {
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.1f %% (%.1f k/s)", k == 0 ? "" : ", ",
                  used[k].second.c_str(), used[k].first / elapsed * 100.0,
                  runs[used[k].second] / elapsed / 1000.0);
    text += part;
  }
  return text;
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

// `extraSettings`: more members of "settings", each followed by a comma. `maxPipelines` (when not
// 0) is the daemon's pipeline cap: the runs that make one pipeline per stream set it to their
// stream count, since the cap the daemon derives from its descriptors assumes pipelines of the
// largest kind (32 targets), not the generator's two.
pid_t startDaemon(const std::string& path, uint16_t port, std::string* configPath,
                  const std::string& extraSettings = {}, int maxPipelines = 0) {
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

// ---------------------------------------------------------------------------------------------
// Pipeline mode: the whole speech path against stubs inside this program.
//
// The stubs serve the three services the daemon calls (recognition, Translator and synthesis) on
// one loopback port, from a few epoll threads that each take their share of the connections (one
// listening socket each, SO_REUSEPORT), and answer each request at once. The clients are split over
// a few threads too, each with its own epoll, its own streams and its own 20-ms timer, so that
// neither side is what limits a run of thousands of streams. Every utterance carries a marker
// "#<stream>.<utterance>#" from the recognition answer through the translations into the synthesis
// request; the synthesised audio carries the same two numbers in its first samples, so every output
// the client reads is matched to its utterance without relying on order.

constexpr int kTargets = 2;
constexpr const char* kTargetLanguages[kTargets] = {"de-DE", "fr-FR"};
constexpr int kBurstFrames = 100;  // 2 s of 20-ms frames
constexpr int kCycleFrames = 150;  // the burst and a 1 s pause
constexpr uint16_t kAudioMagic = 0x5A5A;
// What a client may have queued that its socket has not taken: beyond it a frame is not sent and
// counts as a failed send (the server has stopped reading for seconds by then).
constexpr size_t kMaxPendingBytes = 1 << 20;

// The client threads and stub threads by default: enough for 2,000 streams, few enough to leave
// the cores to the server under test.
int defaultGeneratorThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 4);
}

struct Utterance {
  Clock::time_point op7Sent;
  Clock::time_point recognitionArrived;
  Clock::time_point recognitionAnswered;
  Clock::time_point finalReceived;
  Clock::time_point synthesisAnswered[kTargets];
  Clock::time_point firstAudioReceived[kTargets];
  bool caption[kTargets] = {false, false};
};

// What the stubs and the clients learn about each utterance: one record per stream and utterance,
// made before the run. Each field is written by the client thread that owns the stream or by the
// stub thread that answers that utterance (with the streaming stub, a stream that reconnects may
// move to another stub thread, and the last writer wins), so the records are plain atomics, no
// lock; the main thread reads them while the run goes on (to see whether everything came back) and
// after it. Updates for a stream or an utterance outside the table are dropped.
class UtteranceBook : public LoadGen::RecognitionObserver {
 public:
  UtteranceBook(size_t streams, size_t utterancesPerStream)
      : _streams(streams),
        _perStream(utterancesPerStream),
        _records(std::make_unique<Record[]>(streams * utterancesPerStream)),
        _recognitions(std::make_unique<std::atomic<uint32_t>[]>(streams)) {}

  struct Record {
    std::atomic<int64_t> op7Sent{0};
    std::atomic<int64_t> recognitionArrived{0};
    std::atomic<int64_t> recognitionAnswered{0};
    std::atomic<int64_t> finalReceived{0};
    std::atomic<int64_t> synthesisAnswered[kTargets]{};
    std::atomic<int64_t> firstAudioReceived[kTargets]{};
    std::atomic<bool> caption[kTargets]{};
  };

  static int64_t stamp(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  Record* find(uint32_t stream, uint32_t utterance) {
    if (stream >= _streams || utterance >= _perStream) return nullptr;
    return &_records[stream * _perStream + utterance];
  }

  // A phrase of the streaming stub: the last audio of the utterance arrived, the answer went out.
  void recognised(uint32_t stream, uint32_t utterance, Clock::time_point lastAudio,
                  Clock::time_point answered) override {
    if (Record* r = find(stream, utterance)) {
      r->recognitionArrived.store(stamp(lastAudio), std::memory_order_relaxed);
      r->recognitionAnswered.store(stamp(answered), std::memory_order_relaxed);
    }
  }

  // The stream's next utterance number: the count of its recognition requests so far. False for a
  // stream outside the table.
  bool nextRecognition(uint32_t stream, uint32_t* utterance) {
    if (stream >= _streams) return false;
    *utterance = _recognitions[stream].fetch_add(1);
    return true;
  }

  Utterance read(uint32_t stream, uint32_t utterance) {
    Utterance u;
    const Record* r = find(stream, utterance);
    if (r == nullptr) return u;
    const auto time = [](const std::atomic<int64_t>& at) {
      return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(at.load(std::memory_order_relaxed))));
    };
    u.op7Sent = time(r->op7Sent);
    u.recognitionArrived = time(r->recognitionArrived);
    u.recognitionAnswered = time(r->recognitionAnswered);
    u.finalReceived = time(r->finalReceived);
    for (int t = 0; t < kTargets; ++t) {
      u.synthesisAnswered[t] = time(r->synthesisAnswered[t]);
      u.firstAudioReceived[t] = time(r->firstAudioReceived[t]);
      u.caption[t] = r->caption[t].load(std::memory_order_relaxed);
    }
    return u;
  }

  size_t streams() const { return _streams; }
  size_t utterancesPerStream() const { return _perStream; }

 private:
  const size_t _streams;
  const size_t _perStream;
  std::unique_ptr<Record[]> _records;
  std::unique_ptr<std::atomic<uint32_t>[]> _recognitions;
};

// Reads "#<stream>.<utterance>#" from the text.
bool readMarker(std::string_view text, uint32_t* stream, uint32_t* utterance) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return false;
  const std::string rest(text.substr(hash + 1, 24));
  unsigned s = 0;
  unsigned u = 0;
  if (std::sscanf(rest.c_str(), "%u.%u#", &s, &u) != 2) return false;
  *stream = s;
  *utterance = u;
  return true;
}

void appendLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void appendLe32(std::string& out, uint32_t v) {
  appendLe16(out, static_cast<uint16_t>(v & 0xFFFF));
  appendLe16(out, static_cast<uint16_t>(v >> 16));
}

// 20-ms frames of a 440 Hz tone (speech as far as the daemon's segmentation goes), as op 3 frames.
std::vector<std::vector<uint8_t>> toneFrames() {
  std::vector<std::vector<uint8_t>> frames;
  int sample = 0;
  for (int f = 0; f < kBurstFrames; ++f) {
    std::vector<uint8_t> frame = makeFrame();
    for (size_t k = 0; k < kAudioBytes / 2; ++k, ++sample) {
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * sample / 8000.0));
      frame[10 + 2 * k] = static_cast<uint8_t>(v & 0xFF);
      frame[10 + 2 * k + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<uint8_t> controlFrame(uint16_t op, const std::string& payload = {}) {
  const auto length = static_cast<uint16_t>(payload.size());
  std::vector<uint8_t> frame = {3,
                                0,
                                0,
                                static_cast<uint8_t>(op >> 8),
                                static_cast<uint8_t>(op & 0xFF),
                                0,
                                0,
                                static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length & 0xFF)};
  for (const char c : payload) frame.push_back(static_cast<uint8_t>(c));
  return frame;
}

// The CPU time of one of this process's threads, in seconds.
double threadCpuSeconds(pid_t tid) {
  return tid > 0 ? statCpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat") : 0;
}

// The synthesis answer: 1 s of 8 kHz 16-bit audio, RIFF header first, in chunks of 3200 bytes.
// The first samples name the stream and the utterance: the reply is made once and those four bytes
// are written into a copy for each request.
struct SynthesisReply {
  std::string text;
  size_t markerAt = 0;  // stream (LE16) and utterance (LE16) go here

  SynthesisReply() {
    constexpr uint32_t kPcmBytes = 16000;
    std::string audio = "RIFF";
    appendLe32(audio, 36 + kPcmBytes);
    audio += "WAVEfmt ";
    appendLe32(audio, 16);
    appendLe16(audio, 1);
    appendLe16(audio, 1);
    appendLe32(audio, 8000);
    appendLe32(audio, 16000);
    appendLe16(audio, 2);
    appendLe16(audio, 16);
    audio += "data";
    appendLe32(audio, kPcmBytes);
    const size_t header = audio.size();
    appendLe16(audio, kAudioMagic);
    appendLe16(audio, 0);
    appendLe16(audio, 0);
    while (audio.size() < header + kPcmBytes)
      appendLe16(audio, static_cast<uint16_t>(audio.size() % 640));
    text = "HTTP/1.1 200 OK\r\nContent-Type: audio/x-wav\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < audio.size();) {
      // The header rides with the first block.
      const size_t size = std::min(audio.size() - at, at == 0 ? header + 3200 : size_t{3200});
      char length[16];
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      text += length;
      if (at == 0) markerAt = text.size() + header + 2;
      text.append(audio, at, size);
      text += "\r\n";
      at += size;
    }
    text += "0\r\n\r\n";
  }
};

// One stub thread: its own listening socket on the shared port, its own epoll and connections.
// Keep-alive HTTP/1.1 with Content-Length bodies. start() and stop() from the owner's thread; the
// counters and cpuSeconds() from any thread.
class StubWorker {
 public:
  StubWorker(UtteranceBook& book, const SynthesisReply& synthesis)
      : _book(book), _synthesis(synthesis) {}
  ~StubWorker() { stop(); }

  // Listens on `port` (0: a free one) beside the other workers.
  bool start(uint16_t port) {
    if (!openLoopbackListener(port, &_listen, &_port)) return false;
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_epoll < 0 || _wake < 0 || !watch(_listen, EPOLLIN) || !watch(_wake, EPOLLIN)) {
      return false;
    }
    _thread = std::thread([this] {
      try {
        run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "stub: %s\n", e.what());
      }
    });
    return true;
  }

  void stop() {
    if (_thread.joinable()) {
      const uint64_t one = 1;
      if (write(_wake, &one, sizeof one) != sizeof one) std::perror("eventfd");
      _thread.join();
    }
    for (auto& [fd, connection] : _connections) close(fd);
    _connections.clear();
    for (int* fd : {&_listen, &_epoll, &_wake}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

  uint16_t port() const { return _port; }
  uint64_t badRequests() const { return _badRequests.load(); }
  uint64_t requests() const { return _requests.load(); }
  double cpuSeconds() const { return threadCpuSeconds(_tid.load()); }

 private:
  struct Connection {
    std::string in;
    std::string out;
    Clock::time_point firstByte;
  };

  bool watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(_epoll, op, fd, &event) == 0;
  }

  void run() {
    _tid.store(static_cast<pid_t>(gettid()));
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(65536);
    for (;;) {
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == _wake) return;
        if (fd == _listen) {
          for (int client;
               (client = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (watch(client, EPOLLIN)) {
              _connections[client];
            } else {
              close(client);
            }
          }
          continue;
        }
        Connection& connection = _connections[fd];
        bool open = true;
        if (events[static_cast<size_t>(i)].events & EPOLLOUT) open = flush(fd, connection);
        while (open) {
          const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
          if (got > 0) {
            if (connection.in.empty()) connection.firstByte = Clock::now();
            connection.in.append(buffer.data(), static_cast<size_t>(got));
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          open = false;  // closed by the daemon, or an error
        }
        if (open) open = serve(fd, connection);
        if (!open) {
          close(fd);
          _connections.erase(fd);
        }
      }
    }
  }

  // Answers every complete request in the buffer; false when the connection must close.
  bool serve(int fd, Connection& connection) {
    size_t at = 0;
    for (;;) {
      const size_t headEnd = connection.in.find("\r\n\r\n", at);
      if (headEnd == std::string::npos) break;
      std::string head = connection.in.substr(at, headEnd - at);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t bodyLength = 0;
      const size_t field = head.find("\r\ncontent-length:");
      if (field != std::string::npos)
        bodyLength = std::strtoul(head.c_str() + field + 17, nullptr, 10);
      if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
        ++_badRequests;  // the daemon's clients send their bodies with Content-Length
        return false;
      }
      if (connection.in.size() < headEnd + 4 + bodyLength) break;
      // "POST /path?query HTTP/1.1"
      const std::string_view request(connection.in);
      const std::string_view target = request.substr(at, request.find("\r\n", at) - at);
      const std::string_view body = request.substr(headEnd + 4, bodyLength);
      const Clock::time_point arrived = connection.firstByte;
      at = headEnd + 4 + bodyLength;
      if (at < connection.in.size()) connection.firstByte = Clock::now();
      ++_requests;
      answer(target, body, arrived, connection.out);
    }
    connection.in.erase(0, at);
    return flush(fd, connection);
  }

  bool flush(int fd, Connection& connection) {
    size_t done = 0;
    bool open = true;
    while (done < connection.out.size()) {
      const ssize_t sent =
          send(fd, connection.out.data() + done, connection.out.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      open = false;
      break;
    }
    connection.out.erase(0, done);
    if (!open) return false;
    return watch(fd, connection.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
  }

  static void response(const std::string& contentType, const std::string& body, std::string& out) {
    out += "HTTP/1.1 200 OK\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
  }

  void answer(std::string_view target, std::string_view body, Clock::time_point arrived,
              std::string& out) {
    if (target.find("/speech/recognition/") != std::string_view::npos) {
      recognize(target, arrived, out);
    } else if (target.find(" /cognitiveservices/v1") != std::string_view::npos) {
      synthesize(body, out);
    } else {
      translate(target, body, out);
    }
  }

  // The stream is the private-use subtag of the source language ("language=en-US-x-s42"); the
  // utterance is the count of the stream's recognition requests so far.
  void recognize(std::string_view target, Clock::time_point arrived, std::string& out) {
    const size_t at = target.find("-x-s");
    uint32_t utterance = 0;
    const auto stream = at == std::string_view::npos
                            ? 0
                            : static_cast<uint32_t>(std::strtoul(
                                  std::string(target.substr(at + 4, 12)).c_str(), nullptr, 10));
    if (at == std::string_view::npos || !_book.nextRecognition(stream, &utterance)) {
      ++_badRequests;
      response("application/json", R"({"RecognitionStatus":"NoMatch"})", out);
      return;
    }
    response("application/json",
             R"({"RecognitionStatus":"Success","DisplayText":")" +
                 LoadGen::utteranceText(stream, utterance) + R"(","Offset":0,"Duration":20000000})",
             out);
    if (UtteranceBook::Record* r = _book.find(stream, utterance)) {
      r->recognitionArrived.store(UtteranceBook::stamp(arrived), std::memory_order_relaxed);
      r->recognitionAnswered.store(UtteranceBook::stamp(Clock::now()), std::memory_order_relaxed);
    }
  }

  // Both translations: "<to> <source text>" for each "to" of the query.
  void translate(std::string_view target, std::string_view body, std::string& out) {
    const size_t text = body.find(R"("Text":")");
    const std::string source(text == std::string_view::npos
                                 ? std::string_view()
                                 : body.substr(text + 8, body.find('"', text + 8) - text - 8));
    std::string list;
    for (size_t at = target.find("&to="); at != std::string_view::npos;
         at = target.find("&to=", at + 4)) {
      const std::string to(target.substr(at + 4, target.find_first_of("& ", at + 4) - at - 4));
      if (!list.empty()) list += ",";
      list += R"({"text":")" + to + " " + source + R"(","to":")" + to + R"("})";
    }
    response("application/json", R"([{"translations":[)" + list + "]}]", out);
  }

  void synthesize(std::string_view ssml, std::string& out) {
    uint32_t stream = 0;
    uint32_t utterance = 0;
    if (!readMarker(ssml, &stream, &utterance)) {
      ++_badRequests;
      out += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      return;
    }
    const int targetIndex = ssml.find("xml:lang='fr") != std::string_view::npos ? 1 : 0;
    const size_t base = out.size();
    out += _synthesis.text;
    char* words = out.data() + base + _synthesis.markerAt;
    words[0] = static_cast<char>(stream & 0xFF);
    words[1] = static_cast<char>((stream >> 8) & 0xFF);
    words[2] = static_cast<char>(utterance & 0xFF);
    words[3] = static_cast<char>((utterance >> 8) & 0xFF);
    if (UtteranceBook::Record* r = _book.find(stream, utterance)) {
      r->synthesisAnswered[targetIndex].store(UtteranceBook::stamp(Clock::now()),
                                              std::memory_order_relaxed);
    }
  }

  UtteranceBook& _book;
  const SynthesisReply& _synthesis;
  int _listen = -1;
  int _epoll = -1;
  int _wake = -1;
  uint16_t _port = 0;
  std::thread _thread;
  std::unordered_map<int, Connection> _connections;  // this worker's thread only
  std::atomic<uint64_t> _requests{0};
  std::atomic<pid_t> _tid{0};
  std::atomic<uint64_t> _badRequests{0};
};

// How the daemon under test recognises speech (settings.azure.transcription.engine).
enum class Engine { Streaming, Rest };

const char* engineName(Engine engine) { return engine == Engine::Streaming ? "streaming" : "rest"; }

// The stubs: `threads` workers on one port for the REST services (recognition over REST,
// Translator, synthesis), and with `streaming` as many threads of the streaming recognition stub on
// a port of its own. start() and stop() from one thread.
class PipelineStub {
 public:
  PipelineStub(UtteranceBook& book, int threads, bool streaming = false) {
    for (int k = 0; k < std::max(1, threads); ++k) {
      _workers.push_back(std::make_unique<StubWorker>(book, _synthesis));
    }
    if (streaming) _stream = std::make_unique<LoadGen::SpeechStreamServer>(book, threads);
  }

  bool start() {
    for (auto& worker : _workers) {
      if (!worker->start(_port)) return false;
      _port = worker->port();
    }
    return !_stream || _stream->start();
  }

  void stop() {
    for (auto& worker : _workers) worker->stop();
    if (_stream) _stream->stop();
  }

  uint16_t port() const { return _port; }
  // The streaming stub; null without one.
  LoadGen::SpeechStreamServer* stream() const { return _stream.get(); }
  uint64_t badRequests() const {
    uint64_t total = 0;
    for (const auto& worker : _workers) total += worker->badRequests();
    return total;
  }
  uint64_t requests() const {
    uint64_t total = 0;
    for (const auto& worker : _workers) total += worker->requests();
    return total;
  }
  // Each stub thread's CPU time, in seconds: the stubs must not be what limits the run.
  std::vector<double> cpuSeconds() const {
    std::vector<double> seconds;
    for (const auto& worker : _workers) seconds.push_back(worker->cpuSeconds());
    if (_stream) {
      for (const double s : _stream->cpuSeconds()) seconds.push_back(s);
    }
    return seconds;
  }

 private:
  const SynthesisReply _synthesis;
  std::vector<std::unique_ptr<StubWorker>> _workers;
  std::unique_ptr<LoadGen::SpeechStreamServer> _stream;
  uint16_t _port = 0;
};

// When each stream sends what: bursts of `kBurstFrames` tone frames between op 6 and op 7, each
// followed by a pause, one 20-ms tick after another from `start`. With `bursts` > 0 stream k of N
// starts its first burst at tick k * kCycleFrames / N and stops after `bursts` of them; with 0 it
// goes on until stopped and starts mid-cycle (stream k at position k * kCycleFrames / N), so that
// every stream is busy from the first ticks on.
struct SendPlan {
  Clock::time_point start;
  int totalTicks = 0;  // 0: nothing is sent
  int bursts = 0;
};

// One client thread: its share of the streams, their sends on a 20-ms timer and their outputs read
// through its own epoll. Built and started from the owner's thread; the counters, sentAll() and
// cpuSeconds() from any thread; stop() and the destructor from the owner's thread.
class ClientThread {
 public:
  ClientThread(std::vector<size_t> streams, const std::vector<int>& fds, size_t totalStreams,
               const SendPlan& plan, UtteranceBook& book)
      : _plan(plan), _totalStreams(totalStreams), _book(book) {
    for (const size_t k : streams) {
      Stream& stream = _streams.emplace_back();
      stream.index = k;
      stream.fd = fds[k];
    }
  }
  ~ClientThread() { stop(); }

  bool start() {
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (_epoll < 0 || _timer < 0) return false;
    for (size_t i = 0; i < _streams.size(); ++i) {
      if (_streams[i].fd >= 0 && !watch(_streams[i].fd, EPOLLIN, i)) return false;
    }
    if (_plan.totalTicks > 0) {
      // steady_clock is CLOCK_MONOTONIC: the timer's first expiry is the first tick.
      const auto since = _plan.start.time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      itimerspec when{};
      when.it_value.tv_sec = secs.count();
      when.it_value.tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
      when.it_interval.tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(kFramePeriod).count();
      if (timerfd_settime(_timer, TFD_TIMER_ABSTIME, &when, nullptr) != 0 ||
          !watch(_timer, EPOLLIN, kTimerTag)) {
        return false;
      }
    } else {
      _sentAll.store(true);
    }
    _thread = std::thread([this] {
      try {
        run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client thread: %s\n", e.what());
      }
    });
    return true;
  }

  // Ends the thread; the sockets stay open (they are the caller's).
  void stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
    for (int* fd : {&_epoll, &_timer}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

  // Every tick of the plan has been sent (or given up).
  bool sentAll() const { return _sentAll.load(); }
  uint64_t sendFailures() const { return _sendFailures.load(); }
  uint64_t unmatched() const { return _unmatched.load(); }
  double cpuSeconds() const { return threadCpuSeconds(_tid.load()); }

 private:
  static constexpr uint64_t kTimerTag = ~uint64_t{0};

  struct Stream {
    size_t index = 0;
    int fd = -1;
    std::string in;        // bytes read, not yet whole messages
    std::string out;       // bytes the socket has not taken yet
    uint64_t queued = 0;   // bytes ever queued
    uint64_t written = 0;  // bytes ever taken by the socket
    // Where each op 7 still in `out` ends (in `queued` counts) and its utterance: its time is
    // taken when the socket has taken it whole.
    std::deque<std::pair<uint64_t, uint32_t>> op7Ends;
    bool writeWatched = false;
    bool broken = false;  // a send failed: the connection is gone
  };

  bool watch(int fd, uint32_t events, uint64_t tag, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(_epoll, op, fd, &event) == 0;
  }

  void run() {
    _tid.store(static_cast<pid_t>(gettid()));
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(65536);
    int tick = 0;
    while (!_stop.load()) {
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), 100);
      if (ready < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<size_t>(i)];
        if (event.data.u64 == kTimerTag) {
          uint64_t expiries = 0;
          if (read(_timer, &expiries, sizeof expiries) < 0 && errno != EAGAIN) {
            std::perror("timerfd");
          }
          // Every tick that is due, in order: a thread that fell behind catches up at once.
          const auto now = Clock::now();
          while (tick < _plan.totalTicks && _plan.start + tick * kFramePeriod <= now) {
            sendTick(tick++);
          }
          if (tick >= _plan.totalTicks && !_sentAll.load()) {
            const itimerspec off{};
            timerfd_settime(_timer, 0, &off, nullptr);
            _sentAll.store(true);
          }
          continue;
        }
        Stream& stream = _streams[event.data.u64];
        if (event.events & EPOLLOUT) flush(stream);
        if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(stream, buffer);
      }
    }
  }

  void sendTick(int tick) {
    const auto n = static_cast<int>(_totalStreams);
    for (Stream& stream : _streams) {
      const int offset = static_cast<int>(stream.index) * kCycleFrames / n;
      int local = 0;
      if (_plan.bursts > 0) {
        local = tick - offset;
        if (local < 0 || local / kCycleFrames >= _plan.bursts) continue;
      } else {
        local = tick + offset;
      }
      const int position = local % kCycleFrames;
      if (position >= kBurstFrames) continue;
      if (stream.broken || stream.out.size() > kMaxPendingBytes) {
        ++_sendFailures;
        continue;
      }
      if (position == 0) queue(stream, _op6);
      const std::vector<uint8_t>& frame = _tone[static_cast<size_t>(position)];
      queue(stream, frame);
      // The frame's first samples name the stream and the utterance: the streaming stub matches
      // its phrases by them (after the 9-byte header and the empty info text).
      LoadGen::markAudio(
          reinterpret_cast<uint8_t*>(stream.out.data() + stream.out.size() - frame.size() + 10),
          static_cast<uint32_t>(stream.index), static_cast<uint32_t>(local / kCycleFrames));
      if (position == kBurstFrames - 1) {
        queue(stream, _op7);
        stream.op7Ends.emplace_back(stream.queued, static_cast<uint32_t>(local / kCycleFrames));
      }
      flush(stream);
      if (stream.broken) ++_sendFailures;
    }
  }

  static void queue(Stream& stream, const std::vector<uint8_t>& bytes) {
    stream.out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    stream.queued += bytes.size();
  }

  void flush(Stream& stream) {
    size_t done = 0;
    while (!stream.broken && done < stream.out.size()) {
      const ssize_t sent = send(stream.fd, stream.out.data() + done, stream.out.size() - done,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        stream.broken = true;
      }
    }
    stream.out.erase(0, done);
    stream.written += done;
    if (!stream.op7Ends.empty() && stream.op7Ends.front().first <= stream.written) {
      const int64_t now = UtteranceBook::stamp(Clock::now());
      while (!stream.op7Ends.empty() && stream.op7Ends.front().first <= stream.written) {
        const auto stream32 = static_cast<uint32_t>(stream.index);
        if (UtteranceBook::Record* r = _book.find(stream32, stream.op7Ends.front().second)) {
          r->op7Sent.store(now, std::memory_order_relaxed);
        }
        stream.op7Ends.pop_front();
      }
    }
    if (stream.broken) {
      stream.out.clear();
      stream.op7Ends.clear();
    }
    const bool wantWrite = !stream.out.empty();
    if (wantWrite != stream.writeWatched) {
      stream.writeWatched = wantWrite;
      const size_t slot = static_cast<size_t>(&stream - _streams.data());
      watch(stream.fd, wantWrite ? EPOLLIN | EPOLLOUT : EPOLLIN, slot, EPOLL_CTL_MOD);
    }
  }

  // Reads what the daemon sends and notes when each utterance's outputs arrive: the final
  // transcription (op 9 without info), the first audio block of each target (op 4 whose data
  // begins with the RIFF header) and each caption (op 9 with the target's language as info).
  void readFrom(Stream& stream, std::vector<char>& buffer) {
    const ssize_t got = recv(stream.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
      }
      return;
    }
    const Clock::time_point now = Clock::now();
    const int64_t stamp = UtteranceBook::stamp(now);
    stream.in.append(buffer.data(), static_cast<size_t>(got));
    size_t at = 0;
    while (stream.in.size() - at >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(stream.in.data() + at);
      const int op = (h[3] << 8) | h[4];
      const int tag = (h[5] << 8) | h[6];
      const size_t length = static_cast<size_t>((h[7] << 8) | h[8]);
      if (stream.in.size() - at < 9 + length) break;
      const std::string_view payload(stream.in.data() + at + 9, length);
      at += 9 + length;
      const size_t nul = payload.find('\0');
      const std::string_view info = payload.substr(0, nul);
      const std::string_view data =
          nul == std::string_view::npos ? std::string_view() : payload.substr(nul + 1);
      uint32_t s = 0;
      uint32_t u = 0;
      if (op == 9 && info.empty() && data.find("\"final\"") != std::string_view::npos) {
        UtteranceBook::Record* r = readMarker(data, &s, &u) ? _book.find(s, u) : nullptr;
        if (r != nullptr) {
          r->finalReceived.store(stamp, std::memory_order_relaxed);
        } else {
          ++_unmatched;
        }
      } else if (op == 9 && !info.empty() && tag < kTargets) {
        UtteranceBook::Record* r = readMarker(data, &s, &u) ? _book.find(s, u) : nullptr;
        if (r != nullptr) {
          r->caption[tag].store(true, std::memory_order_relaxed);
        } else {
          ++_unmatched;
        }
      } else if (op == 4 && tag < kTargets && data.size() >= 50 && data.substr(0, 4) == "RIFF") {
        const auto* pcm = reinterpret_cast<const uint8_t*>(data.data() + 44);
        const auto word = [&](int k) {
          return static_cast<uint16_t>(pcm[2 * k] | (pcm[2 * k + 1] << 8));
        };
        UtteranceBook::Record* r = word(0) == kAudioMagic ? _book.find(word(1), word(2)) : nullptr;
        if (r != nullptr) {
          int64_t unset = 0;
          r->firstAudioReceived[tag].compare_exchange_strong(unset, stamp,
                                                             std::memory_order_relaxed);
        } else {
          ++_unmatched;
        }
      }
    }
    stream.in.erase(0, at);
  }

  const SendPlan _plan;
  const size_t _totalStreams;
  UtteranceBook& _book;
  const std::vector<std::vector<uint8_t>> _tone = toneFrames();
  const std::vector<uint8_t> _op6 = controlFrame(6);
  const std::vector<uint8_t> _op7 = controlFrame(7);
  std::vector<Stream> _streams;  // this thread's only, once started
  int _epoll = -1;
  int _timer = -1;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _sentAll{false};
  std::atomic<pid_t> _tid{0};
  std::atomic<uint64_t> _sendFailures{0};
  std::atomic<uint64_t> _unmatched{0};
};

// The clients of a run split over `threads` client threads (stream k to thread k mod threads).
class ClientThreads {
 public:
  ClientThreads(const std::vector<int>& fds, int threads, const SendPlan& plan,
                UtteranceBook& book) {
    const size_t count = static_cast<size_t>(std::max(1, threads));
    std::vector<std::vector<size_t>> shares(count);
    for (size_t k = 0; k < fds.size(); ++k) shares[k % count].push_back(k);
    for (std::vector<size_t>& share : shares) {
      _threads.push_back(
          std::make_unique<ClientThread>(std::move(share), fds, fds.size(), plan, book));
    }
  }

  bool start() {
    for (auto& thread : _threads) {
      if (!thread->start()) return false;
    }
    return true;
  }
  void stop() {
    for (auto& thread : _threads) thread->stop();
  }
  bool sentAll() const {
    return std::all_of(_threads.begin(), _threads.end(),
                       [](const auto& thread) { return thread->sentAll(); });
  }
  uint64_t sendFailures() const {
    uint64_t total = 0;
    for (const auto& thread : _threads) total += thread->sendFailures();
    return total;
  }
  uint64_t unmatched() const {
    uint64_t total = 0;
    for (const auto& thread : _threads) total += thread->unmatched();
    return total;
  }
  std::vector<double> cpuSeconds() const {
    std::vector<double> seconds;
    for (const auto& thread : _threads) seconds.push_back(thread->cpuSeconds());
    return seconds;
  }

 private:
  std::vector<std::unique_ptr<ClientThread>> _threads;
};

// The utterance came back whole: its final transcription, and per target audio and a caption.
bool isWhole(const Utterance& u) {
  const Clock::time_point unset;
  bool whole = u.op7Sent != unset && u.recognitionArrived != unset && u.finalReceived != unset;
  for (int t = 0; t < kTargets; ++t) {
    whole = whole && u.caption[t] && u.firstAudioReceived[t] != unset;
  }
  return whole;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct PipelineResult {
  int streams = 0;
  int utterances = 0;
  int lost = 0;
  double cpuShare = 0;
  double cpuSeconds = 0;  // from the first burst to the last output (or 10 s after the streams)
  double rssMiB = 0;
  int threads = 0;
  double inP50 = 0, inP99 = 0, finalP50 = 0, finalP99 = 0, audioP50 = 0, audioP99 = 0;
  // CPU the server spent from the first op 1 to the end of the set-up wait, per stream, in ms.
  double creationCpuMs = 0;
  // The generator's own CPU share over the streams' time, and that of its busiest thread.
  double generatorShare = 0;
  double generatorBusiestShare = 0;
  // The server's threads' time waiting for a core, summed, as a share of one core.
  double waitShare = 0;
  // The share of a core that the daemon's threads named sdkStream used (the streaming
  // recognisers' I/O), or -1 when it has none.
  double sdkStreamShare = -1;
};

// The share of a core that threads of this name used between two readings; -1 when none ran.
double nameShare(const std::map<std::string, ThreadNameUse>& before,
                 const std::map<std::string, ThreadNameUse>& after, const std::string& name,
                 double elapsed) {
  const auto now = after.find(name);
  if (now == after.end()) return -1;
  const auto earlier = before.find(name);
  const double spent =
      now->second.cpuSeconds - (earlier == before.end() ? 0.0 : earlier->second.cpuSeconds);
  return spent / elapsed;
}

std::string pipelineDefinition(size_t k) {
  return R"({"id":"s)" + std::to_string(k) + R"(","source":"en-US-x-s)" + std::to_string(k) +
         R"(","targets":[{"language":")" + kTargetLanguages[0] + R"(","idx":0},{"language":")" +
         kTargetLanguages[1] + R"(","idx":1}]})";
}

// The share of one core that each of the generator's threads used between two readings.
std::string threadShares(const std::vector<double>& before, const std::vector<double>& after,
                         double elapsed) {
  std::string text;
  for (size_t k = 0; k < after.size() && k < before.size(); ++k) {
    char share[32];
    std::snprintf(share, sizeof share, "%s%.1f", k == 0 ? "" : " ",
                  (after[k] - before[k]) / elapsed * 100.0);
    text += share;
  }
  return text;
}

double busiest(const std::vector<double>& before, const std::vector<double>& after) {
  double most = 0;
  for (size_t k = 0; k < after.size() && k < before.size(); ++k) {
    most = std::max(most, after[k] - before[k]);
  }
  return most;
}

// N streams, each `bursts` times: op 6, 2 s of tone in real-time 20-ms frames, op 7, 1 s pause.
// The streams' bursts are spread evenly over the 3-s cycle.
PipelineResult runPipeline(pid_t pid, uint16_t port, int clients, int bursts, int threads,
                           UtteranceBook& book, const PipelineStub& stub) {
  PipelineResult result;
  int failed = 0;
  const std::vector<int> fds = openConnections(port, clients, &failed);
  const ProcessSample beforeCreation = sampleProcess(pid);
  for (size_t k = 0; k < fds.size(); ++k) {
    const std::vector<uint8_t> op1 = controlFrame(1, pipelineDefinition(k));
    if (!sendAll(fds[k], op1.data(), op1.size())) ++failed;
  }
  const auto setUp = Clock::now();
  // Pipelines set up: each starts its jobs and their threads. The bursts begin after that.
  SendPlan plan;
  plan.start = std::chrono::time_point_cast<Clock::duration>(setUp + 1s + fds.size() * 10ms);
  plan.totalTicks = bursts * kCycleFrames + kCycleFrames;
  plan.bursts = bursts;
  ClientThreads clientThreads(fds, threads, plan, book);
  if (!clientThreads.start()) {
    std::perror("client threads");
    clientThreads.stop();
    for (const int fd : fds) close(fd);
    // Nothing was measured: every utterance counts as lost, so that no ratio takes this round.
    result.streams = clients;
    result.utterances = clients * bursts;
    result.lost = result.utterances;
    return result;
  }
  std::this_thread::sleep_until(plan.start - 5ms);
  if (!fds.empty()) {
    result.creationCpuMs = (sampleProcess(pid).cpuSeconds - beforeCreation.cpuSeconds) * 1000.0 /
                           static_cast<double>(fds.size());
  }

  const int totalTicks = plan.totalTicks;
  ProcessSample peak;
  const ProcessSample before = sampleProcess(pid);
  const double waitBefore = runQueueSeconds(pid);
  const std::map<std::string, ThreadNameUse> namesBefore = useByThreadName(pid);
  const ProcessSample generatorBefore = sampleProcess(getpid());
  const std::vector<double> clientsBefore = clientThreads.cpuSeconds();
  const std::vector<double> stubBefore = stub.cpuSeconds();
  const auto start = plan.start;
  // Samples the daemon while the streams run; the last cycle is the drain after the last burst.
  while (Clock::now() < start + totalTicks * kFramePeriod) {
    std::this_thread::sleep_for(250ms);
    const ProcessSample now = sampleProcess(pid);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.threads = std::max(peak.threads, now.threads);
  }
  while (!clientThreads.sentAll()) std::this_thread::sleep_for(5ms);
  const ProcessSample after = sampleProcess(pid);
  const double waitAfter = runQueueSeconds(pid);
  const std::map<std::string, ThreadNameUse> namesAfter = useByThreadName(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessSample generatorAfter = sampleProcess(getpid());
  const std::vector<double> clientsAfter = clientThreads.cpuSeconds();
  const std::vector<double> stubAfter = stub.cpuSeconds();
  // Late outputs still count (and show as latency): wait up to 10 s for the last ones.
  const auto allWhole = [&] {
    size_t whole = 0;
    for (size_t k = 0; k < fds.size(); ++k) {
      for (int b = 0; b < bursts; ++b) {
        whole += isWhole(book.read(static_cast<uint32_t>(k), static_cast<uint32_t>(b))) ? 1 : 0;
      }
    }
    return whole >= fds.size() * static_cast<size_t>(bursts);
  };
  for (const auto until = Clock::now() + 10s; Clock::now() < until && !allWhole();) {
    std::this_thread::sleep_for(100ms);
  }
  // The work of the whole run, the late outputs included: a server that falls behind (on a busy
  // machine a single-threaded one gets less of a core) does the same work later, not less.
  result.cpuSeconds = sampleProcess(pid).cpuSeconds - before.cpuSeconds;
  clientThreads.stop();
  for (const int fd : fds) close(fd);

  std::vector<double> in;
  std::vector<double> outFinal;
  std::vector<double> outAudio;
  std::vector<std::vector<double>> inByBurst(static_cast<size_t>(bursts));
  int lost = 0;
  int noFinal = 0;
  std::vector<int> notAsked(static_cast<size_t>(bursts), 0);  // no final and no request, by burst
  int noCaption = 0;
  int noAudio = 0;
  const Clock::time_point unset;
  for (size_t k = 0; k < fds.size(); ++k) {
    for (int b = 0; b < bursts; ++b) {
      const Utterance u = book.read(static_cast<uint32_t>(k), static_cast<uint32_t>(b));
      if (!isWhole(u)) ++lost;
      // What is missing, of the utterances that left any trace.
      const bool traced = u.op7Sent != unset || u.recognitionArrived != unset ||
                          u.finalReceived != unset || u.caption[0] || u.caption[1] ||
                          u.firstAudioReceived[0] != unset || u.firstAudioReceived[1] != unset ||
                          u.synthesisAnswered[0] != unset || u.synthesisAnswered[1] != unset;
      if (!traced) continue;
      if (u.op7Sent != unset && u.recognitionArrived != unset) {
        in.push_back(millis(u.recognitionArrived - u.op7Sent));
        inByBurst[static_cast<size_t>(b)].push_back(in.back());
      }
      if (u.finalReceived != unset && u.recognitionAnswered != unset) {
        outFinal.push_back(millis(u.finalReceived - u.recognitionAnswered));
      }
      if (u.finalReceived == unset) {
        ++noFinal;
        if (u.recognitionArrived == unset) ++notAsked[static_cast<size_t>(b)];
      }
      for (int t = 0; t < kTargets; ++t) {
        if (!u.caption[t]) ++noCaption;
        if (u.firstAudioReceived[t] == unset) ++noAudio;
        if (u.firstAudioReceived[t] != unset && u.synthesisAnswered[t] != unset) {
          outAudio.push_back(millis(u.firstAudioReceived[t] - u.synthesisAnswered[t]));
        }
      }
    }
  }
  result.streams = clients;
  result.utterances = static_cast<int>(fds.size()) * bursts;
  result.lost = lost;
  result.cpuShare = (after.cpuSeconds - before.cpuSeconds) / elapsed;
  result.rssMiB = peak.rssKb / 1024.0;
  result.threads = peak.threads;
  result.inP50 = percentile(in, 0.5);
  result.inP99 = percentile(in, 0.99);
  result.finalP50 = percentile(outFinal, 0.5);
  result.finalP99 = percentile(outFinal, 0.99);
  result.audioP50 = percentile(outAudio, 0.5);
  result.audioP99 = percentile(outAudio, 0.99);
  result.waitShare = (waitAfter - waitBefore) / elapsed;
  result.sdkStreamShare = nameShare(namesBefore, namesAfter, "sdkStream", elapsed);
  result.generatorShare = (generatorAfter.cpuSeconds - generatorBefore.cpuSeconds) / elapsed;
  result.generatorBusiestShare =
      std::max(busiest(clientsBefore, clientsAfter), busiest(stubBefore, stubAfter)) / elapsed;
  std::printf("%8d %9d %6d %9.1f %9.1f %8d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f\n", clients,
              result.utterances, lost, result.cpuShare * 100.0, result.rssMiB, peak.threads,
              result.inP50, result.inP99, result.finalP50, result.finalP99, result.audioP50,
              result.audioP99, result.creationCpuMs);
  std::printf(
      "         the generator itself: %.1f %% of a core; its client threads %s %%, its stub "
      "threads %s %%\n",
      result.generatorShare * 100.0, threadShares(clientsBefore, clientsAfter, elapsed).c_str(),
      threadShares(stubBefore, stubAfter, elapsed).c_str());
  // Whether the server had the cores it wanted: its threads' time in the run queue, summed.
  std::printf("         the server's threads waited for a core: %.1f %% of a core\n",
              result.waitShare * 100.0);
  std::printf("         the server's threads by name, CPU and runs: %s\n",
              busiestThreadNames(namesBefore, namesAfter, elapsed).c_str());
  if (result.sdkStreamShare >= 0) {
    std::printf("         the streaming recognisers' I/O thread (sdkStream): %.1f %% of a core\n",
                result.sdkStreamShare * 100.0);
  }
  // A daemon that does not keep up shows "in" growing from one burst to the next.
  std::printf("         in p50 by burst:");
  for (const std::vector<double>& values : inByBurst) std::printf(" %.1f", percentile(values, 0.5));
  std::printf("\n");
  if (lost > 0) {
    std::printf("         missing: %d final transcriptions, %d captions, %d first audio blocks\n",
                noFinal, noCaption, noAudio);
    // A final that never came for want of a request is lost on the way in (reading, cutting),
    // one whose request came, on the way out.
    std::printf("         of the missing finals, never asked of the recogniser, by burst:");
    for (int count : notAsked) std::printf(" %d", count);
    std::printf("\n");
  }
  const uint64_t sendFailures = clientThreads.sendFailures();
  const uint64_t unmatched = clientThreads.unmatched();
  if (failed > 0 || sendFailures > 0 || unmatched > 0) {
    std::printf("         failed connections %d, failed sends %llu, unmatched outputs %llu\n",
                failed, static_cast<unsigned long long>(sendFailures),
                static_cast<unsigned long long>(unmatched));
  }
  std::fflush(stdout);
  return result;
}

// Recognition goes to the streaming stub (ws://) with the streaming engine, to the REST stub
// otherwise; Translator and synthesis always to the REST stub. The relay reads the same settings
// and always speaks REST.
std::string stubSettings(const PipelineStub& stub, Engine engine) {
  const std::string stubUrl = "http://127.0.0.1:" + std::to_string(stub.port());
  const bool streaming = engine == Engine::Streaming && stub.stream() != nullptr;
  const std::string sttUrl =
      streaming ? "ws://127.0.0.1:" + std::to_string(stub.stream()->port()) : stubUrl;
  return R"("azure": {"authentication": {"speech": {"key": "bench-key", "region": "local", )"
         R"("hosts": {"stt": ")" +
         sttUrl + R"(", "tts": ")" + stubUrl +
         R"("}}, )"
         R"("translator": {"baseUrl": ")" +
         stubUrl +
         R"(/translate?api-version=3.0", "key": "bench-key", )"
         R"("region": "local"}}, )"
         R"("transcription": {"engine": ")" +
         std::string(streaming ? "streaming" : "rest") + R"("}}, )";
}

// What the streaming stub saw, when there is one.
void reportStreamStub(const PipelineStub& stub) {
  if (stub.stream() == nullptr) return;
  const LoadGen::SpeechStreamServer::Counters c = stub.stream()->counters();
  std::printf(
      "         streaming stub: %llu connections (%llu upgraded, %llu open at the end), %llu "
      "phrases, %llu pings, %llu close frames\n",
      static_cast<unsigned long long>(c.accepted), static_cast<unsigned long long>(c.upgraded),
      static_cast<unsigned long long>(c.open), static_cast<unsigned long long>(c.phrases),
      static_cast<unsigned long long>(c.pings), static_cast<unsigned long long>(c.closes));
  if (c.violations > 0 || c.unmarked > 0) {
    std::printf(
        "         streaming stub: %llu protocol violations by the daemon, %llu phrases of "
        "audio without a mark\n",
        static_cast<unsigned long long>(c.violations), static_cast<unsigned long long>(c.unmarked));
  }
}

// The stub threads for `threads` client threads: the stubs answer 4 requests per utterance, the
// clients read every frame of its outputs, so half as many suffice.
int stubThreads(int threads) { return std::max(1, (threads + 1) / 2); }

// A server of its own (the daemon or the relay, both read the same configuration) for each N,
// pointed at a fresh stub, so that each run starts clean. False when the server did not start.
bool pipelineRound(const std::string& daemonPath, Engine engine, int clients, int bursts,
                   int threads, PipelineResult* out = nullptr) {
  UtteranceBook book(static_cast<size_t>(std::max(clients, 0)), static_cast<size_t>(bursts));
  PipelineStub stub(book, stubThreads(threads), engine == Engine::Streaming);
  if (!stub.start()) {
    std::perror("stub");
    return false;
  }
  const std::string settings = stubSettings(stub, engine);
  const uint16_t port = freePort();
  std::string configPath;
  const pid_t pid = startDaemon(daemonPath, port, &configPath, settings, clients);
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
    return false;
  }
  const bool listening = waitUntilListening(port);
  if (listening) {
    const PipelineResult result = runPipeline(pid, port, clients, bursts, threads, book, stub);
    if (out != nullptr) *out = result;
    if (stub.badRequests() > 0) {
      std::printf("         requests the stub could not read: %llu of %llu\n",
                  static_cast<unsigned long long>(stub.badRequests()),
                  static_cast<unsigned long long>(stub.requests()));
    }
    reportStreamStub(stub);
  } else {
    std::fprintf(stderr, "the daemon does not accept connections on port %u\n", port);
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    if (WIFSIGNALED(status)) {
      std::printf("         the daemon ended during the run: signal %d\n", WTERMSIG(status));
    } else {
      std::printf("         the daemon ended during the run: exit %d\n", WEXITSTATUS(status));
    }
  } else {
    stopProcess(pid);
  }
  unlink(configPath.c_str());
  return listening;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

struct Range {
  double low = 0, high = 0, mid = 0;
};

Range rangeOf(const std::vector<double>& values) {
  Range r;
  if (values.empty()) return r;
  r.low = *std::min_element(values.begin(), values.end());
  r.high = *std::max_element(values.begin(), values.end());
  r.mid = median(values);
  return r;
}

// A server that --pipeline runs: the daemon with one engine, or the relay (which speaks REST).
struct ServerUnderTest {
  std::string name;
  std::string path;
  Engine engine = Engine::Streaming;
  bool relay = false;
};

// --pipeline with more than one server (--engine streaming,rest, --compare relay, or both): per N,
// R rounds that run every server in turn (the order rotated every round, so that with two each
// goes first every other round), each with a fresh stub; then the CPU time ratio of each daemon to
// the relay (or of the first engine to the second) and each server's latencies, memory and losses
// as median and range over the rounds.
void comparePipeline(const std::vector<ServerUnderTest>& servers, const std::vector<int>& counts,
                     int rounds, int bursts, int threads) {
  const size_t n = servers.size();
  // The ratios to print: (numerator, denominator) indices into `servers`.
  std::vector<std::pair<size_t, size_t>> pairs;
  const auto relay = std::find_if(servers.begin(), servers.end(),
                                  [](const ServerUnderTest& server) { return server.relay; });
  for (size_t k = 0; k < n; ++k) {
    if (relay != servers.end() && !servers[k].relay) {
      pairs.emplace_back(k, static_cast<size_t>(relay - servers.begin()));
    }
  }
  if (relay == servers.end() && n >= 2) pairs.emplace_back(0, 1);
  for (const int clients : counts) {
    std::vector<std::vector<PipelineResult>> results(n);
    std::vector<std::vector<double>> ratios(pairs.size());
    for (int round = 0; round < rounds; ++round) {
      std::vector<PipelineResult> got(n);
      std::vector<bool> ran(n, false);
      for (size_t step = 0; step < n; ++step) {
        const size_t which = (step + static_cast<size_t>(round)) % n;
        const ServerUnderTest& server = servers[which];
        std::printf("round %d, %s, load average %.1f\n", round + 1, server.name.c_str(),
                    loadAverage());
        std::fflush(stdout);
        ran[which] = pipelineRound(server.path, server.relay ? Engine::Rest : server.engine,
                                   clients, bursts, threads, &got[which]);
        if (ran[which]) results[which].push_back(got[which]);
      }
      // A server that lost utterances did less work, or did it after the run: such a round says
      // nothing about the ratio.
      for (size_t p = 0; p < pairs.size(); ++p) {
        const auto [top, bottom] = pairs[p];
        if (ran[top] && ran[bottom] && got[bottom].cpuSeconds > 0 && got[top].lost == 0 &&
            got[bottom].lost == 0) {
          ratios[p].push_back(got[top].cpuSeconds / got[bottom].cpuSeconds);
        }
      }
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
      const char* top = servers[pairs[p].first].name.c_str();
      const char* bottom = servers[pairs[p].second].name.c_str();
      const Range ratio = rangeOf(ratios[p]);
      if (ratios[p].empty()) {
        std::printf(
            "%8d streams: no round in which neither %s nor %s lost an utterance, so no cpu "
            "ratio\n",
            clients, top, bottom);
      } else {
        std::printf(
            "%8d streams: cpu time ratio %s / %s median %.2f (range %.2f-%.2f) over the %zu of %d "
            "rounds in which neither lost an utterance\n",
            clients, top, bottom, ratio.mid, ratio.low, ratio.high, ratios[p].size(), rounds);
      }
    }
    for (size_t k = 0; k < n; ++k) {
      std::vector<double> cpu, cpuTime, inMid, in, finMid, fin, audioMid, audio, lost, rss;
      std::vector<double> threadCounts, creation, generator, generatorBusiest, waits, sdkStream;
      for (const PipelineResult& r : results[k]) {
        cpu.push_back(r.cpuShare * 100.0);
        cpuTime.push_back(r.cpuSeconds);
        inMid.push_back(r.inP50);
        in.push_back(r.inP99);
        finMid.push_back(r.finalP50);
        fin.push_back(r.finalP99);
        audioMid.push_back(r.audioP50);
        audio.push_back(r.audioP99);
        lost.push_back(r.lost);
        rss.push_back(r.rssMiB);
        threadCounts.push_back(r.threads);
        creation.push_back(r.creationCpuMs);
        generator.push_back(r.generatorShare * 100.0);
        generatorBusiest.push_back(r.generatorBusiestShare * 100.0);
        waits.push_back(r.waitShare * 100.0);
        if (r.sdkStreamShare >= 0) sdkStream.push_back(r.sdkStreamShare * 100.0);
      }
      const auto show = [](const char* what, const std::vector<double>& values, const char* unit) {
        const Range r = rangeOf(values);
        std::printf("  %s %.1f (%.1f-%.1f)%s", what, r.mid, r.low, r.high, unit);
      };
      const int width = 20;
      std::printf("%*s:", width, servers[k].name.c_str());
      show("cpu", cpu, " %;");
      show("cpu time", cpuTime, " s;");
      show("rss", rss, " MiB;");
      show("threads", threadCounts, ";");
      show("lost", lost, "\n");
      std::printf("%*s ", width, "");
      show("in p50", inMid, ";");
      show("p99", in, " ms;");
      show("final p50", finMid, ";");
      show("p99", fin, " ms;");
      show("audio p50", audioMid, ";");
      show("p99", audio, " ms\n");
      std::printf("%*s ", width, "");
      show("creation cpu", creation, " ms per stream;");
      if (!sdkStream.empty()) show("sdkStream thread", sdkStream, " %;");
      show("server waiting for a core", waits, " %\n");
      std::printf("%*s ", width, "");
      show("generator cpu", generator, " %;");
      show("its busiest thread", generatorBusiest, " %\n");
    }
    std::fflush(stdout);
  }
}

// --shutdown N: a daemon with N pipelines, then SIGTERM: with --released right after every client
// has closed its connection, otherwise while every stream is sending bursts (recognition,
// translation and synthesis in flight). Reports the exit status and the time from the signal to
// the exit, and the creation CPU per pipeline.
void shutdownRound(const std::string& daemonPath, Engine engine, int clients, bool released,
                   int run, int threads) {
  // Only the streams' sends matter here: the book keeps no utterance.
  UtteranceBook book(static_cast<size_t>(std::max(clients, 0)), 0);
  PipelineStub stub(book, stubThreads(threads), engine == Engine::Streaming);
  if (!stub.start()) {
    std::perror("stub");
    return;
  }
  const uint16_t port = freePort();
  std::string configPath;
  const pid_t pid = startDaemon(daemonPath, port, &configPath, stubSettings(stub, engine), clients);
  if (pid < 0 || !waitUntilListening(port)) {
    std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
    if (pid > 0) kill(pid, SIGKILL);
    return;
  }
  int failed = 0;
  const double load = loadAverage();
  std::vector<int> fds = openConnections(port, clients, &failed);
  const ProcessSample beforeCreation = sampleProcess(pid);
  for (size_t k = 0; k < fds.size(); ++k) {
    const std::vector<uint8_t> op1 = controlFrame(1, pipelineDefinition(k));
    if (!sendAll(fds[k], op1.data(), op1.size())) ++failed;
  }
  const auto setUp = Clock::now();
  // Busy: after the set-up wait every stream sends bursts until the daemon has gone, each starting
  // at its own point of the cycle.
  SendPlan plan;
  plan.start = std::chrono::time_point_cast<Clock::duration>(setUp + 1s + fds.size() * 10ms);
  plan.totalTicks = released ? 0 : std::numeric_limits<int>::max();
  plan.bursts = 0;
  ClientThreads clientThreads(fds, threads, plan, book);
  if (!clientThreads.start()) std::perror("client threads");
  std::this_thread::sleep_until(plan.start);
  const double creationMs = fds.empty()
                                ? 0
                                : (sampleProcess(pid).cpuSeconds - beforeCreation.cpuSeconds) *
                                      1000.0 / static_cast<double>(fds.size());
  const ProcessSample loaded = sampleProcess(pid);
  if (!released) {
    std::this_thread::sleep_for(4s);  // every stream mid-burst or with an utterance in flight
  } else {
    clientThreads.stop();
    for (int& fd : fds) close(std::exchange(fd, -1));
  }
  const auto signalled = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  while (Clock::now() - signalled < 30s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  clientThreads.stop();
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  unlink(configPath.c_str());
  char outcome[48];
  if (!ended) {
    std::snprintf(outcome, sizeof outcome, "no exit in 30 s");
  } else if (WIFSIGNALED(status)) {
    std::snprintf(outcome, sizeof outcome, "signal %d", WTERMSIG(status));
  } else {
    std::snprintf(outcome, sizeof outcome, "exit %d", WEXITSTATUS(status));
  }
  std::printf("%4d %9s %8d %9s %16s %9.2f %12.2f %9d %9.1f %6.1f\n", run, engineName(engine),
              clients, released ? "released" : "busy", outcome, seconds, creationMs, loaded.threads,
              loaded.rssKb / 1024.0, load);
  std::fflush(stdout);
}

// A daemon for one run of --idle-streams or --outage: fresh stubs (the streaming one always), N
// streams connected and their pipelines created (op 1). The destructor ends the clients, closes the
// streams and stops the daemon.
class StreamingRun {
 public:
  StreamingRun(const std::string& daemonPath, Engine engine, int clients, size_t utterances,
               int threads)
      : _daemonPath(daemonPath),
        _engine(engine),
        _clients(clients),
        _threads(threads),
        _book(static_cast<size_t>(std::max(clients, 0)), utterances),
        _stub(_book, stubThreads(threads), true) {}

  ~StreamingRun() {
    if (_clientThreads) _clientThreads->stop();
    for (const int fd : _fds) close(fd);
    if (_pid > 0) {
      int status = 0;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        std::printf("         the daemon ended during the run: %s %d\n",
                    WIFSIGNALED(status) ? "signal" : "exit",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      } else {
        stopProcess(_pid);
      }
    }
    if (!_configPath.empty()) unlink(_configPath.c_str());
  }

  // Stubs, daemon, connections and op 1; then the clients follow `bursts` bursts from the end of
  // the set-up wait (1 s + 10 ms per stream). False when something did not start.
  bool start(int bursts, int totalTicks) {
    if (!_stub.start()) {
      std::perror("stub");
      return false;
    }
    const uint16_t port = freePort();
    _pid = startDaemon(_daemonPath, port, &_configPath, stubSettings(_stub, _engine), _clients);
    if (_pid < 0 || !waitUntilListening(port)) {
      std::fprintf(stderr, "cannot start %s\n", _daemonPath.c_str());
      return false;
    }
    _fds = openConnections(port, _clients, &_failed);
    for (size_t k = 0; k < _fds.size(); ++k) {
      const std::vector<uint8_t> op1 = controlFrame(1, pipelineDefinition(k));
      if (!sendAll(_fds[k], op1.data(), op1.size())) ++_failed;
    }
    _plan.start =
        std::chrono::time_point_cast<Clock::duration>(Clock::now() + 1s + _fds.size() * 10ms);
    _plan.totalTicks = totalTicks;
    _plan.bursts = bursts;
    _clientThreads = std::make_unique<ClientThreads>(_fds, _threads, _plan, _book);
    if (!_clientThreads->start()) {
      std::perror("client threads");
      return false;
    }
    return true;
  }

  pid_t pid() const { return _pid; }
  const SendPlan& plan() const { return _plan; }
  UtteranceBook& book() { return _book; }
  LoadGen::SpeechStreamServer& stream() { return *_stub.stream(); }
  const PipelineStub& stub() const { return _stub; }
  size_t streams() const { return _fds.size(); }
  int failed() const { return _failed; }
  const ClientThreads& clients() const { return *_clientThreads; }

  // Streams with a final transcription of utterance `utterance` (that arrived at or after `since`).
  size_t finals(uint32_t utterance, Clock::time_point since = {}) {
    size_t count = 0;
    for (size_t k = 0; k < _fds.size(); ++k) {
      const Utterance u = _book.read(static_cast<uint32_t>(k), utterance);
      count += u.finalReceived != Clock::time_point() && u.finalReceived >= since ? 1 : 0;
    }
    return count;
  }

 private:
  const std::string _daemonPath;
  const Engine _engine;
  const int _clients;
  const int _threads;
  UtteranceBook _book;
  PipelineStub _stub;
  pid_t _pid = -1;
  std::string _configPath;
  std::vector<int> _fds;
  int _failed = 0;
  SendPlan _plan;
  std::unique_ptr<ClientThreads> _clientThreads;
};

// --idle-streams N: N streams, each sends one utterance (2 s of tone, op 7) so that its streaming
// recogniser connects, then nobody talks; the daemon's CPU share over `seconds` of that silence.
// With the REST engine (--engine rest) the same run gives the share that is not the recognisers'.
void runIdleStreams(const std::string& daemonPath, Engine engine, int clients, double seconds,
                    int threads) {
  StreamingRun run(daemonPath, engine, clients, 1, threads);
  // One burst per stream, spread over the first cycle, and one cycle to drain.
  if (!run.start(1, 2 * kCycleFrames)) return;
  const SendPlan& plan = run.plan();
  while (!run.clients().sentAll()) std::this_thread::sleep_for(20ms);
  for (const auto until = Clock::now() + 10s;
       Clock::now() < until && run.finals(0) < run.streams();) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // the last outputs written, the last acknowledgements read
  const size_t finals = run.finals(0);
  const LoadGen::SpeechStreamServer::Counters atStart = run.stream().counters();
  const ProcessSample before = sampleProcess(run.pid());
  const std::map<std::string, ThreadNameUse> namesBefore = useByThreadName(run.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcessSample after = sampleProcess(run.pid());
  const std::map<std::string, ThreadNameUse> namesAfter = useByThreadName(run.pid());
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const LoadGen::SpeechStreamServer::Counters atEnd = run.stream().counters();
  const double sdkStream = nameShare(namesBefore, namesAfter, "sdkStream", elapsed);
  std::printf(
      "idle streams: %zu (failed %d, %s engine), finals of their one utterance %zu; %.0f s of "
      "silence from %.1f s after the first burst\n",
      run.streams(), run.failed(), engineName(engine), finals, elapsed,
      std::chrono::duration<double>(start - plan.start).count());
  std::printf(
      "  daemon cpu %.2f %% of a core (sdkStream thread %.2f %%); rss %.1f MiB; threads %d\n",
      (after.cpuSeconds - before.cpuSeconds) / elapsed * 100.0, std::max(sdkStream, 0.0) * 100.0,
      after.rssKb / 1024.0, after.threads);
  std::printf("  the daemon's threads by name, CPU and runs: %s\n",
              busiestThreadNames(namesBefore, namesAfter, elapsed).c_str());
  std::printf(
      "  streaming stub: %llu connections open at the start of the silence, %llu at its end; "
      "%llu pings and %llu connections during it\n",
      static_cast<unsigned long long>(atStart.open), static_cast<unsigned long long>(atEnd.open),
      static_cast<unsigned long long>(atEnd.pings - atStart.pings),
      static_cast<unsigned long long>(atEnd.accepted - atStart.accepted));
  reportStreamStub(run.stub());
  std::fflush(stdout);
}

// --outage S: N streams talk all along (bursts as in --pipeline); after a warm-up of 3 cycles the
// streaming stub refuses every new connection and drops the open ones for S seconds, then serves
// again. Reports the daemon's peak resident memory and CPU during the outage, the connections it
// tried meanwhile, and per stream the time from the service's return to the first final
// transcription that arrived after it.
void runOutage(const std::string& daemonPath, int clients, double outageSeconds, int refusalStatus,
               int threads) {
  constexpr double kWarmUpSeconds = 3 * kCycleFrames * 0.02;
  constexpr double kRecoverySeconds = 30;
  const double cycleSeconds = kCycleFrames * 0.02;
  const int bursts = static_cast<int>(
      std::ceil((kWarmUpSeconds + outageSeconds + kRecoverySeconds) / cycleSeconds));
  StreamingRun run(daemonPath, Engine::Streaming, clients, static_cast<size_t>(bursts), threads);
  if (!run.start(bursts, bursts * kCycleFrames + kCycleFrames)) return;
  const SendPlan& plan = run.plan();
  const pid_t pid = run.pid();
  std::this_thread::sleep_until(plan.start);

  // Warm-up: the daemon's memory before the outage.
  long warmRss = 0;
  const auto outageStart = plan.start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(kWarmUpSeconds));
  while (Clock::now() < outageStart) {
    std::this_thread::sleep_for(100ms);
    warmRss = std::max(warmRss, sampleProcess(pid).rssKb);
  }
  const size_t warmFinals = run.finals(1);

  const ProcessSample before = sampleProcess(pid);
  const LoadGen::SpeechStreamServer::Counters downAt = run.stream().counters();
  const auto wentDown = Clock::now();
  run.stream().setDown(true, refusalStatus);
  ProcessSample peak;
  const auto returnAt = wentDown + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(outageSeconds));
  while (Clock::now() < returnAt) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(100ms, std::max<Clock::duration>(returnAt - Clock::now(), 0ms)));
    const ProcessSample now = sampleProcess(pid);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.threads = std::max(peak.threads, now.threads);
  }
  run.stream().setDown(false);
  const auto cameBack = Clock::now();
  const ProcessSample afterOutage = sampleProcess(pid);
  const LoadGen::SpeechStreamServer::Counters upAt = run.stream().counters();
  const double downFor = std::chrono::duration<double>(cameBack - wentDown).count();

  // Recovery: per stream, the first final that arrived after the return.
  const auto planEnd = plan.start + plan.totalTicks * kFramePeriod;
  const uint32_t perStream = static_cast<uint32_t>(bursts);
  std::vector<double> recovery(run.streams(), -1);
  long afterPeakRss = 0;
  const auto recovered = [&] {
    size_t done = 0;
    for (size_t k = 0; k < run.streams(); ++k) {
      if (recovery[k] < 0) {
        for (uint32_t u = 0; u < perStream; ++u) {
          const Utterance utterance = run.book().read(static_cast<uint32_t>(k), u);
          if (utterance.finalReceived >= cameBack) {
            const double ms = millis(utterance.finalReceived - cameBack);
            if (recovery[k] < 0 || ms < recovery[k]) recovery[k] = ms;
          }
        }
      }
      done += recovery[k] >= 0 ? 1 : 0;
    }
    return done;
  };
  while (Clock::now() < planEnd && recovered() < run.streams()) {
    std::this_thread::sleep_for(200ms);
    afterPeakRss = std::max(afterPeakRss, sampleProcess(pid).rssKb);
  }
  const size_t recoveredStreams = recovered();
  const auto measuredTo = Clock::now();
  // A few more cycles of normal service, to see that it stays normal.
  const auto evaluateAt = std::min(planEnd, std::max(measuredTo, cameBack + 5s) + 10s);
  while (Clock::now() < evaluateAt) {
    std::this_thread::sleep_for(200ms);
    afterPeakRss = std::max(afterPeakRss, sampleProcess(pid).rssKb);
  }

  // Utterances that began 5 s or more after the return, and ended 2 s or more before this point,
  // should all have come back whole.
  int lateTotal = 0;
  int lateLost = 0;
  const auto settled = cameBack + 5s;
  for (size_t k = 0; k < run.streams(); ++k) {
    for (uint32_t u = 0; u < perStream; ++u) {
      const Utterance utterance = run.book().read(static_cast<uint32_t>(k), u);
      const auto burstStart =
          plan.start + (static_cast<int>(u) * kCycleFrames +
                        static_cast<int>(k) * kCycleFrames / static_cast<int>(run.streams())) *
                           kFramePeriod;
      if (burstStart < settled || burstStart + kBurstFrames * kFramePeriod + 2s > evaluateAt) {
        continue;
      }
      ++lateTotal;
      lateLost += isWhole(utterance) ? 0 : 1;
    }
  }
  std::vector<double> times;
  for (const double ms : recovery) {
    if (ms >= 0) times.push_back(ms);
  }
  const double maxTime = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  std::printf(
      "outage: %zu streams (failed %d), %.1f s without the recognition service (%s), after %.0f "
      "s of warm-up (finals of the 2nd utterance %zu)\n",
      run.streams(), run.failed(), downFor,
      refusalStatus == 0 ? "connections closed unanswered"
                         : ("upgrades answered " + std::to_string(refusalStatus)).c_str(),
      kWarmUpSeconds, warmFinals);
  std::printf(
      "  daemon during the outage: cpu %.1f %% of a core; peak rss %.1f MiB (warm-up %.1f MiB, "
      "after the return %.1f MiB); peak threads %d\n",
      (afterOutage.cpuSeconds - before.cpuSeconds) / downFor * 100.0, peak.rssKb / 1024.0,
      warmRss / 1024.0, afterPeakRss / 1024.0, peak.threads);
  std::printf(
      "  connections the daemon tried during the outage: %llu (%.0f per second); open ones "
      "dropped: %llu\n",
      static_cast<unsigned long long>(upAt.accepted - downAt.accepted),
      static_cast<double>(upAt.accepted - downAt.accepted) / downFor,
      static_cast<unsigned long long>(upAt.dropped - downAt.dropped));
  std::printf(
      "  after the return: time to each stream's next final p50 %.0f ms, p99 %.0f ms, max %.0f "
      "ms; %zu of %zu streams never recovered within %.0f s\n",
      percentile(times, 0.5), percentile(times, 0.99), maxTime, run.streams() - recoveredStreams,
      run.streams(), std::chrono::duration<double>(measuredTo - cameBack).count());
  std::printf("  utterances begun 5 s or more after the return: %d, of which not whole %d\n",
              lateTotal, lateLost);
  reportStreamStub(run.stub());
  std::fflush(stdout);
}

struct Target {
  const char* name;
  pid_t pid;
  uint16_t port;
};

// Rounds of the same load on the daemon and on the comparison server, in turn.
void compare(const Target& daemon, const Target& other, const std::vector<int>& counts, int rounds,
             double seconds) {
  std::printf("%8s %6s %-16s %9s %12s %12s %9s\n", "clients", "round", "server", "cpu %", "read/s",
              "target/s", "rss MiB");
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
  std::string relayPath;
  pid_t attach = -1;
  uint16_t port = 0;
  double seconds = 10;
  int rounds = 5;
  int idle = 0;
  int flood = 0;
  bool pipeline = false;
  int bursts = 5;
  int shutdownPipelines = 0;
  long stackKib = 0;
  bool released = false;
  std::vector<Engine> engines = {Engine::Rest};
  bool engineGiven = false;
  int idleStreams = 0;
  double outageSeconds = 0;
  int outageStatus = 0;
  double serveStreamStub = 0;
  int generatorThreads = defaultGeneratorThreads();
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
    } else if (arg == "--pipeline") {
      pipeline = true;
    } else if (arg == "--shutdown" && value) {
      shutdownPipelines = std::atoi(value);
      ++k;
    } else if (arg == "--relay" && value) {
      relayPath = value;
      ++k;
    } else if (arg == "--stack-kib" && value) {
      stackKib = std::atol(value);
      ++k;
    } else if (arg == "--gen-threads" && value) {
      generatorThreads = std::max(1, std::atoi(value));
      ++k;
    } else if (arg == "--released") {
      released = true;
    } else if (arg == "--engine" && value) {
      engineGiven = true;
      engines.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        if (item == "streaming") {
          engines.push_back(Engine::Streaming);
        } else if (item == "rest") {
          engines.push_back(Engine::Rest);
        } else {
          std::fprintf(stderr, "--engine takes streaming, rest or both, comma-separated\n");
          return 2;
        }
      }
      if (engines.empty()) engines.push_back(Engine::Rest);
      ++k;
    } else if (arg == "--idle-streams" && value) {
      idleStreams = std::atoi(value);
      ++k;
    } else if (arg == "--outage" && value) {
      outageSeconds = std::atof(value);
      ++k;
    } else if (arg == "--serve-stream-stub" && value) {
      serveStreamStub = std::atof(value);
      ++k;
    } else if (arg == "--outage-status" && value) {
      outageStatus = std::atoi(value);
      ++k;
    } else if (arg == "--bursts" && value) {
      bursts = std::max(1, std::atoi(value));
      ++k;
    } else if (arg == "--clients" && value) {
      counts.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        counts.push_back(std::atoi(item.c_str()));
      ++k;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--daemon PATH | --attach PID --port PORT] [--seconds S] "
          "[--clients 10,100,1000] [--compare thread|epoll [--rounds R]] [--idle N] "
          "[--flood N] [--pipeline [--engine streaming,rest] [--bursts B] [--compare relay "
          "[--rounds R]] [--outage S [--outage-status CODE]]] [--idle-streams N] "
          "[--shutdown N [--released] [--rounds R] [--engine E]] [--stack-kib K] "
          "[--gen-threads K] [--serve-stream-stub S]\n",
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
  } else if (comparison == "relay" && pipeline) {
#ifdef VTL_RELAY_PATH
    comparisonPath = VTL_RELAY_PATH;
#endif
    if (!relayPath.empty()) comparisonPath = relayPath;
  } else if (!comparison.empty()) {
    std::fprintf(stderr, "--compare takes thread or epoll, or relay with --pipeline\n");
    return 2;
  }
  if (!comparison.empty() && comparisonPath.empty()) {
    std::fprintf(stderr, "the %s server was not built\n", comparison.c_str());
    return 2;
  }
  // 1000 clients need 1000 descriptors here and in the servers, and the daemon derives its caps
  // from its limit: a deployment for thousands of streams raises it (LimitNOFILE), and so does this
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

  if (shutdownPipelines > 0) {
    if (daemonPath.empty()) {
      std::fprintf(stderr, "no daemon: give --daemon PATH\n");
      return 2;
    }
    std::printf("%4s %9s %8s %9s %16s %9s %12s %9s %9s %6s\n", "run", "engine", "streams",
                "pipelines", "outcome", "seconds", "creation ms", "threads", "rss MiB", "load");
    for (int run = 1; run <= rounds; ++run) {
      for (const Engine engine : engines) {
        shutdownRound(daemonPath, engine, shutdownPipelines, released, run, generatorThreads);
      }
    }
    return 0;
  }

  if (serveStreamStub > 0) {
    // The streaming stub alone, for a daemon or a client started by hand.
    struct Ignore : LoadGen::RecognitionObserver {
      void recognised(uint32_t, uint32_t, Clock::time_point, Clock::time_point) override {}
    } ignore;
    LoadGen::SpeechStreamServer server(ignore, 1);
    if (!server.start()) {
      std::perror("streaming stub");
      return 1;
    }
    std::printf("streaming stub on ws://127.0.0.1:%u for %.0f s\n", server.port(), serveStreamStub);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(serveStreamStub));
    const LoadGen::SpeechStreamServer::Counters c = server.counters();
    std::printf(
        "connections %llu, upgraded %llu, phrases %llu (unmarked %llu), pings %llu, close frames "
        "%llu, violations %llu, audio bytes %llu\n",
        static_cast<unsigned long long>(c.accepted), static_cast<unsigned long long>(c.upgraded),
        static_cast<unsigned long long>(c.phrases), static_cast<unsigned long long>(c.unmarked),
        static_cast<unsigned long long>(c.pings), static_cast<unsigned long long>(c.closes),
        static_cast<unsigned long long>(c.violations),
        static_cast<unsigned long long>(c.audioBytes));
    return 0;
  }

  if (idleStreams > 0 || outageSeconds > 0) {
    if (daemonPath.empty()) {
      std::fprintf(stderr, "no daemon: give --daemon PATH\n");
      return 2;
    }
    std::printf(
        "cores: %u; per stream: op 1 with %d targets, bursts of 2 s of 20-ms frames, each "
        "followed by a 1 s pause\n",
        std::thread::hardware_concurrency(), kTargets);
    std::fflush(stdout);
    // The streaming engine unless --engine names others (rest: the baseline without WebSockets).
    const std::vector<Engine> idleEngines =
        engineGiven ? engines : std::vector<Engine>{Engine::Streaming};
    for (const Engine engine : idleEngines) {
      if (idleStreams > 0) {
        runIdleStreams(daemonPath, engine, idleStreams, seconds, generatorThreads);
      }
    }
    if (outageSeconds > 0) {
      for (const int clients : counts) {
        runOutage(daemonPath, clients, outageSeconds, outageStatus, generatorThreads);
      }
    }
    return 0;
  }

  if (pipeline) {
    if (daemonPath.empty()) {
      std::fprintf(stderr, "no daemon: give --daemon PATH\n");
      return 2;
    }
    std::printf(
        "cores: %u; per stream: op 1 with %d targets, then %d bursts of 2 s of 20-ms "
        "frames, each followed by a 1 s pause; latencies in ms\n",
        std::thread::hardware_concurrency(), kTargets, bursts);
    if (!comparisonPath.empty() || engines.size() > 1) {
      std::vector<ServerUnderTest> servers;
      for (const Engine engine : engines) {
        servers.push_back({std::string("vantreld/") + engineName(engine), daemonPath, engine});
      }
      if (!comparisonPath.empty()) servers.push_back({"relay", comparisonPath, Engine::Rest, true});
      std::printf("%8s %9s %6s %9s %9s %8s %9s %9s %9s %9s %9s %9s %9s\n", "streams", "utter.",
                  "lost", "cpu %", "rss MiB", "threads", "in p50", "in p99", "final p50",
                  "final p99", "audio p50", "audio p99", "create ms");
      comparePipeline(servers, counts, rounds, bursts, generatorThreads);
      return 0;
    }
    std::printf("engine: %s\n", engineName(engines.front()));
    std::printf("%8s %9s %6s %9s %9s %8s %9s %9s %9s %9s %9s %9s %9s\n", "streams", "utter.",
                "lost", "cpu %", "rss MiB", "threads", "in p50", "in p99", "final p50", "final p99",
                "audio p50", "audio p99", "create ms");
    for (const int clients : counts) {
      if (!pipelineRound(daemonPath, engines.front(), clients, bursts, generatorThreads)) return 1;
    }
    return 0;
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
    std::printf(
        "idle connections: %d (failed %d), daemon cpu over %.0f s: %.2f %% of a core, "
        "rss %.1f MiB\n",
        idle, failed, seconds, share * 100.0, sampleProcess(pid).rssKb / 1024.0);
  } else if (flood > 0) {
    const FloodResult f = runFlood(pid, port, flood, seconds);
    std::printf(
        "flood: %d connections, %.0f MB of op 5 frames in %.0f s, daemon cpu %.1f %%, rss "
        "before %.1f MiB, peak during %.1f MiB, 3 s after %.1f MiB\n",
        flood, f.megabytesSent, seconds, f.cpuShare * 100.0, f.beforeRssKb / 1024.0,
        f.peakRssKb / 1024.0, f.afterRssKb / 1024.0);
  } else {
    std::printf("%8s %10s %12s %12s %12s %9s %9s %8s %9s\n", "clients", "target/s", "sent/s",
                "read/s", "ramp s", "cpu %", "rss MiB", "threads", "failed");
    for (const int clients : counts) {
      const RunResult r = runLoad(pid, port, clients, seconds);
      std::printf("%8d %10d %12.0f %12.0f %12.2f %9.1f %9.1f %8d %9d\n", r.clients, r.clients * 50,
                  r.framesSent / r.seconds, r.framesRead / r.seconds, r.rampSeconds,
                  r.cpuShare * 100.0, r.rssKb / 1024.0, r.threads, r.failedConnects);
      std::fflush(stdout);
    }
  }

  if (attach < 0) {
    stopProcess(pid);
    unlink(configPath.c_str());
  }
  return 0;
}
