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
//               [--pipeline [--bursts B] [--compare relay [--relay PATH] [--rounds R]]]
//               [--shutdown N [--released] [--rounds R]] [--stack-kib K]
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
// recognition request reaching the stub; "final" from the recognition answer to the final op 9
// read by the client; "audio" from a synthesis answer to the first op 4 of that audio.
// "create ms" is the CPU time the daemon spent per stream from the first op 1 to the end of the
// set-up wait (1 s + 10 ms per stream, idle time included).
// --pipeline --compare relay runs bench/relay/vtl_relay (one thread, epoll, libcurl's multi
// interface, the same HTTP calls and the same upsampler) and the daemon in turn for R rounds per N
// and prints the ratio of their CPU time (the whole run, late outputs included) and both servers'
// p99 latencies, losses, memory and threads as median and range over the rounds.
// --shutdown N starts a daemon with N pipelines and sends SIGTERM while they stream bursts (or,
// with --released, right after every client has closed its connection); R runs (--rounds), each
// with the exit status, the time from the signal to the exit and the creation CPU per pipeline.
// --stack-kib K starts the servers with a stack limit of K KiB, which the C library also takes as
// the size of every thread's stack.
// VTL_LOADGEN_DAEMON_LOG=1 in the environment lets the daemon log at debug level.

#include <arpa/inet.h>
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
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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

// `extraSettings`: more members of "settings", each followed by a comma.
pid_t startDaemon(const std::string& path, uint16_t port, std::string* configPath,
                  const std::string& extraSettings = {}) {
  char pattern[] = "/tmp/vtl-loadgen-config-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  const std::string config = "{\"settings\": {" + extraSettings +
                             "\"general\": {\"maxRunSecs\": 0}, \"networking\": "
                             "{\"listenPort\": " +
                             std::to_string(port) + "}}}\n";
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
// One epoll thread serves the three services the daemon calls (recognition, Translator and
// synthesis) on one loopback port and answers each request at once. Every utterance carries a
// marker "#<stream>.<utterance>#" from the recognition answer through the translations into the
// synthesis request; the synthesised audio carries the same two numbers in its first samples, so
// every output the client reads is matched to its utterance without relying on order.

constexpr int kTargets = 2;
constexpr const char* kTargetLanguages[kTargets] = {"de-DE", "fr-FR"};
constexpr int kBurstFrames = 100;  // 2 s of 20-ms frames
constexpr int kCycleFrames = 150;  // the burst and a 1 s pause
constexpr uint16_t kAudioMagic = 0x5A5A;

struct Utterance {
  Clock::time_point op7Sent;
  Clock::time_point recognitionArrived;
  Clock::time_point recognitionAnswered;
  Clock::time_point finalReceived;
  Clock::time_point synthesisAnswered[kTargets];
  Clock::time_point firstAudioReceived[kTargets];
  bool caption[kTargets] = {false, false};
};

// What the stubs and the clients learn about each utterance, keyed by stream and utterance.
class UtteranceBook {
 public:
  template <typename Update>
  void update(uint32_t stream, uint32_t utterance, Update&& change) {
    std::lock_guard<std::mutex> lock(_mutex);
    change(_entries[(uint64_t{stream} << 32) | utterance]);
  }
  std::map<uint64_t, Utterance> snapshot() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries;
  }

 private:
  std::mutex _mutex;
  std::map<uint64_t, Utterance> _entries;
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

std::string marker(uint32_t stream, uint32_t utterance) {
  return "#" + std::to_string(stream) + "." + std::to_string(utterance) + "#";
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

// The stubs' HTTP server: keep-alive HTTP/1.1 with Content-Length bodies, one epoll thread.
class PipelineStub {
 public:
  explicit PipelineStub(UtteranceBook& book) : _book(book) {}
  ~PipelineStub() { stop(); }

  bool start() {
    _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_listen < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(_listen, 4096) != 0 ||
        getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    _port = ntohs(address.sin_port);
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
  // The CPU time of the stub's thread, in seconds: the stub must not be what limits the run.
  double cpuSeconds() const {
    const pid_t tid = _tid.load();
    return tid > 0 ? statCpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat") : 0;
  }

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
    char buffer[65536];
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
          const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            if (connection.in.empty()) connection.firstByte = Clock::now();
            connection.in.append(buffer, static_cast<size_t>(got));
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
    for (;;) {
      const size_t headEnd = connection.in.find("\r\n\r\n");
      if (headEnd == std::string::npos) return true;
      std::string head = connection.in.substr(0, headEnd);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t bodyLength = 0;
      const size_t field = head.find("\r\ncontent-length:");
      if (field != std::string::npos)
        bodyLength = std::strtoul(head.c_str() + field + 17, nullptr, 10);
      if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
        ++_badRequests;  // the daemon's clients send their bodies with Content-Length
        return false;
      }
      if (connection.in.size() < headEnd + 4 + bodyLength) return true;
      const std::string target =
          connection.in.substr(0, connection.in.find("\r\n"));  // "POST /path?query HTTP/1.1"
      const std::string body = connection.in.substr(headEnd + 4, bodyLength);
      const Clock::time_point arrived = connection.firstByte;
      connection.in.erase(0, headEnd + 4 + bodyLength);
      if (!connection.in.empty()) connection.firstByte = Clock::now();
      ++_requests;
      connection.out += answer(target, body, arrived);
      if (!flush(fd, connection)) return false;
    }
  }

  bool flush(int fd, Connection& connection) {
    while (!connection.out.empty()) {
      const ssize_t sent = send(fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        connection.out.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
      }
      return false;
    }
    return watch(fd, EPOLLIN, EPOLL_CTL_MOD);
  }

  static std::string response(const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string answer(const std::string& target, const std::string& body,
                     Clock::time_point arrived) {
    if (target.find("/speech/recognition/") != std::string::npos) return recognize(target, arrived);
    if (target.find(" /cognitiveservices/v1") != std::string::npos) return synthesize(body);
    return translate(target, body);
  }

  // The stream is the private-use subtag of the source language ("language=en-US-x-s42"); the
  // utterance is the count of the stream's recognition requests so far.
  std::string recognize(const std::string& target, Clock::time_point arrived) {
    const size_t at = target.find("-x-s");
    if (at == std::string::npos) {
      ++_badRequests;
      return response("application/json", R"({"RecognitionStatus":"NoMatch"})");
    }
    const auto stream = static_cast<uint32_t>(std::strtoul(target.c_str() + at + 4, nullptr, 10));
    const uint32_t utterance = _recognitions[stream]++;
    std::string reply = response(
        "application/json", R"({"RecognitionStatus":"Success","DisplayText":")" +
                                marker(stream, utterance) + R"(","Offset":0,"Duration":20000000})");
    const Clock::time_point now = Clock::now();
    _book.update(stream, utterance, [&](Utterance& u) {
      u.recognitionArrived = arrived;
      u.recognitionAnswered = now;
    });
    return reply;
  }

  // Both translations: "<to> <source text>" for each "to" of the query.
  std::string translate(const std::string& target, const std::string& body) {
    const size_t text = body.find(R"("Text":")");
    const std::string source =
        text == std::string::npos ? "" : body.substr(text + 8, body.find('"', text + 8) - text - 8);
    std::string list;
    for (size_t at = target.find("&to="); at != std::string::npos;
         at = target.find("&to=", at + 4)) {
      const std::string to = target.substr(at + 4, target.find_first_of("& ", at + 4) - at - 4);
      if (!list.empty()) list += ",";
      list += R"({"text":")" + to + " " + source + R"(","to":")" + to + R"("})";
    }
    return response("application/json", R"([{"translations":[)" + list + "]}]");
  }

  // 1 s of 8 kHz 16-bit audio, RIFF header first, in chunks of 3200 bytes; the first samples
  // name the stream and the utterance.
  std::string synthesize(const std::string& ssml) {
    uint32_t stream = 0;
    uint32_t utterance = 0;
    if (!readMarker(ssml, &stream, &utterance)) {
      ++_badRequests;
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    }
    const int targetIndex = ssml.find("xml:lang='fr") != std::string::npos ? 1 : 0;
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
    appendLe16(audio, static_cast<uint16_t>(stream));
    appendLe16(audio, static_cast<uint16_t>(utterance));
    while (audio.size() < header + kPcmBytes)
      appendLe16(audio, static_cast<uint16_t>(audio.size() % 640));
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: audio/x-wav\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < audio.size();) {
      // The header rides with the first block.
      const size_t size = std::min(audio.size() - at, at == 0 ? header + 3200 : size_t{3200});
      char length[16];
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      reply += length;
      reply.append(audio, at, size);
      reply += "\r\n";
      at += size;
    }
    reply += "0\r\n\r\n";
    const Clock::time_point now = Clock::now();
    _book.update(stream, utterance, [&](Utterance& u) { u.synthesisAnswered[targetIndex] = now; });
    return reply;
  }

  UtteranceBook& _book;
  int _listen = -1;
  int _epoll = -1;
  int _wake = -1;
  uint16_t _port = 0;
  std::thread _thread;
  std::unordered_map<int, Connection> _connections;
  std::unordered_map<uint32_t, uint32_t> _recognitions;
  std::atomic<uint64_t> _requests{0};
  std::atomic<pid_t> _tid{0};
  std::atomic<uint64_t> _badRequests{0};
};

// One client connection's receive side: a buffer of bytes not yet parsed into frames.
struct StreamReader {
  int fd = -1;
  std::string in;
};

// Reads what the daemon sends to every client and notes when each utterance's outputs arrive:
// the final transcription (op 9 without info), the first audio block of each target (op 4 whose
// data begins with the RIFF header) and each caption (op 9 with the target's language as info).
void readOutputs(std::vector<StreamReader>& readers, UtteranceBook& book,
                 const std::atomic<bool>& stop, std::atomic<uint64_t>& unmatched) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    std::perror("epoll_create1");
    return;
  }
  for (size_t k = 0; k < readers.size(); ++k) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = k;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, readers[k].fd, &event) != 0) std::perror("epoll_ctl");
  }
  std::vector<epoll_event> events(256);
  char buffer[65536];
  while (!stop.load()) {
    const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < ready; ++i) {
      StreamReader& reader = readers[events[static_cast<size_t>(i)].data.u64];
      const ssize_t got = recv(reader.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, reader.fd, nullptr);
        }
        continue;
      }
      const Clock::time_point now = Clock::now();
      reader.in.append(buffer, static_cast<size_t>(got));
      size_t at = 0;
      while (reader.in.size() - at >= 9) {
        const auto* h = reinterpret_cast<const uint8_t*>(reader.in.data() + at);
        const int op = (h[3] << 8) | h[4];
        const int tag = (h[5] << 8) | h[6];
        const size_t length = static_cast<size_t>((h[7] << 8) | h[8]);
        if (reader.in.size() - at < 9 + length) break;
        const std::string_view payload(reader.in.data() + at + 9, length);
        at += 9 + length;
        const size_t nul = payload.find('\0');
        const std::string_view info = payload.substr(0, nul);
        const std::string_view data =
            nul == std::string_view::npos ? std::string_view() : payload.substr(nul + 1);
        uint32_t stream = 0;
        uint32_t utterance = 0;
        if (op == 9 && info.empty() && data.find("\"final\"") != std::string_view::npos) {
          if (readMarker(data, &stream, &utterance)) {
            book.update(stream, utterance, [&](Utterance& u) { u.finalReceived = now; });
          } else {
            ++unmatched;
          }
        } else if (op == 9 && !info.empty() && tag < kTargets) {
          if (readMarker(data, &stream, &utterance)) {
            book.update(stream, utterance, [&](Utterance& u) { u.caption[tag] = true; });
          } else {
            ++unmatched;
          }
        } else if (op == 4 && tag < kTargets && data.size() >= 50 && data.substr(0, 4) == "RIFF") {
          const auto* pcm = reinterpret_cast<const uint8_t*>(data.data() + 44);
          const auto word = [&](int k) {
            return static_cast<uint16_t>(pcm[2 * k] | (pcm[2 * k + 1] << 8));
          };
          if (word(0) == kAudioMagic) {
            book.update(word(1), word(2), [&](Utterance& u) {
              if (u.firstAudioReceived[tag] == Clock::time_point()) u.firstAudioReceived[tag] = now;
            });
          } else {
            ++unmatched;
          }
        }
      }
      reader.in.erase(0, at);
    }
  }
  close(epoll);
}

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
};

std::string pipelineDefinition(size_t k) {
  return R"({"id":"s)" + std::to_string(k) + R"(","source":"en-US-x-s)" + std::to_string(k) +
         R"(","targets":[{"language":")" + kTargetLanguages[0] + R"(","idx":0},{"language":")" +
         kTargetLanguages[1] + R"(","idx":1}]})";
}

// N streams, each `bursts` times: op 6, 2 s of tone in real-time 20-ms frames, op 7, 1 s pause.
// The streams' bursts are spread evenly over the 3-s cycle.
PipelineResult runPipeline(pid_t pid, uint16_t port, int clients, int bursts, UtteranceBook& book,
                           const PipelineStub& stub) {
  PipelineResult result;
  int failed = 0;
  const std::vector<int> fds = openConnections(port, clients, &failed);
  const ProcessSample beforeCreation = sampleProcess(pid);
  std::vector<StreamReader> readers(fds.size());
  for (size_t k = 0; k < fds.size(); ++k) {
    readers[k].fd = fds[k];
    const std::vector<uint8_t> op1 = controlFrame(1, pipelineDefinition(k));
    if (!sendAll(fds[k], op1.data(), op1.size())) ++failed;
  }
  std::atomic<bool> stopReading{false};
  std::atomic<uint64_t> unmatched{0};
  std::thread reader([&] {
    try {
      readOutputs(readers, book, stopReading, unmatched);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reader: %s\n", e.what());
    }
  });
  // Pipelines set up: each starts its jobs and their threads.
  std::this_thread::sleep_for(1s + fds.size() * 10ms);
  if (!fds.empty()) {
    result.creationCpuMs = (sampleProcess(pid).cpuSeconds - beforeCreation.cpuSeconds) * 1000.0 /
                           static_cast<double>(fds.size());
  }

  const std::vector<std::vector<uint8_t>> tone = toneFrames();
  const std::vector<uint8_t> op6 = controlFrame(6);
  const std::vector<uint8_t> op7 = controlFrame(7);
  const int totalTicks = bursts * kCycleFrames + kCycleFrames;
  ProcessSample peak;
  std::atomic<int> sendFailures{0};
  const ProcessSample before = sampleProcess(pid);
  const ProcessSample generatorBefore = sampleProcess(getpid());
  const double stubBefore = stub.cpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenderThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int tick = 0; tick < totalTicks; ++tick) {
        std::this_thread::sleep_until(start + tick * kFramePeriod);
        for (size_t k = static_cast<size_t>(t); k < fds.size(); k += kSenderThreads) {
          const int local = tick - static_cast<int>(k * kCycleFrames / fds.size());
          if (local < 0 || local / kCycleFrames >= bursts) continue;
          const int position = local % kCycleFrames;
          if (position >= kBurstFrames) continue;
          bool sent = true;
          if (position == 0) sent = sendAll(fds[k], op6.data(), op6.size());
          const std::vector<uint8_t>& frame = tone[static_cast<size_t>(position)];
          sent = sent && sendAll(fds[k], frame.data(), frame.size());
          if (position == kBurstFrames - 1) {
            sent = sent && sendAll(fds[k], op7.data(), op7.size());
            const Clock::time_point now = Clock::now();
            book.update(static_cast<uint32_t>(k), static_cast<uint32_t>(local / kCycleFrames),
                        [&](Utterance& u) { u.op7Sent = now; });
          }
          if (!sent) ++sendFailures;
        }
      }
    });
  }
  // Samples the daemon while the streams run; the last cycle is the drain after the last burst.
  while (Clock::now() < start + totalTicks * kFramePeriod) {
    std::this_thread::sleep_for(250ms);
    const ProcessSample now = sampleProcess(pid);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.threads = std::max(peak.threads, now.threads);
  }
  for (std::thread& sender : senders) sender.join();
  const ProcessSample after = sampleProcess(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessSample generatorAfter = sampleProcess(getpid());
  const double stubAfter = stub.cpuSeconds();
  // Late outputs still count (and show as latency): wait up to 10 s for the last ones.
  const auto allWhole = [&] {
    const auto entries = book.snapshot();
    size_t whole = 0;
    for (const auto& [key, u] : entries) whole += isWhole(u) ? 1 : 0;
    return whole >= fds.size() * static_cast<size_t>(bursts);
  };
  for (const auto until = Clock::now() + 10s; Clock::now() < until && !allWhole();) {
    std::this_thread::sleep_for(100ms);
  }
  // The work of the whole run, the late outputs included: a server that falls behind (on a busy
  // machine a single-threaded one gets less of a core) does the same work later, not less.
  result.cpuSeconds = sampleProcess(pid).cpuSeconds - before.cpuSeconds;
  stopReading.store(true);
  reader.join();
  for (const int fd : fds) close(fd);

  std::vector<double> in;
  std::vector<double> outFinal;
  std::vector<double> outAudio;
  std::vector<std::vector<double>> inByBurst(static_cast<size_t>(bursts));
  int lost = 0;
  int noFinal = 0;
  int noCaption = 0;
  int noAudio = 0;
  const auto entries = book.snapshot();
  for (size_t k = 0; k < fds.size(); ++k) {
    for (int b = 0; b < bursts; ++b) {
      const auto found = entries.find((uint64_t{k} << 32) | static_cast<uint32_t>(b));
      const Clock::time_point unset;
      bool complete = found != entries.end();
      if (complete) {
        const Utterance& u = found->second;
        complete = isWhole(u);
        if (u.op7Sent != unset && u.recognitionArrived != unset) {
          in.push_back(millis(u.recognitionArrived - u.op7Sent));
          inByBurst[static_cast<size_t>(b)].push_back(in.back());
        }
        if (u.finalReceived != unset && u.recognitionAnswered != unset) {
          outFinal.push_back(millis(u.finalReceived - u.recognitionAnswered));
        }
        if (u.finalReceived == unset) ++noFinal;
        for (int t = 0; t < kTargets; ++t) {
          if (!u.caption[t]) ++noCaption;
          if (u.firstAudioReceived[t] == unset) ++noAudio;
          if (u.firstAudioReceived[t] != unset && u.synthesisAnswered[t] != unset) {
            outAudio.push_back(millis(u.firstAudioReceived[t] - u.synthesisAnswered[t]));
          }
        }
      }
      if (!complete) ++lost;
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
  std::printf("%8d %9d %6d %9.1f %9.1f %8d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f\n", clients,
              result.utterances, lost, result.cpuShare * 100.0, result.rssMiB, peak.threads,
              result.inP50, result.inP99, result.finalP50, result.finalP99, result.audioP50,
              result.audioP99, result.creationCpuMs);
  std::printf("         the generator itself: %.1f %% of a core, its stub thread %.1f %%\n",
              (generatorAfter.cpuSeconds - generatorBefore.cpuSeconds) / elapsed * 100.0,
              (stubAfter - stubBefore) / elapsed * 100.0);
  // A daemon that does not keep up shows "in" growing from one burst to the next.
  std::printf("         in p50 by burst:");
  for (const std::vector<double>& values : inByBurst) std::printf(" %.1f", percentile(values, 0.5));
  std::printf("\n");
  if (lost > 0) {
    std::printf("         missing: %d final transcriptions, %d captions, %d first audio blocks\n",
                noFinal, noCaption, noAudio);
  }
  if (failed > 0 || sendFailures.load() > 0 || unmatched.load() > 0) {
    std::printf("         failed connections %d, failed sends %d, unmatched outputs %llu\n", failed,
                sendFailures.load(), static_cast<unsigned long long>(unmatched.load()));
  }
  std::fflush(stdout);
  return result;
}

std::string stubSettings(uint16_t stubPort) {
  const std::string stubUrl = "http://127.0.0.1:" + std::to_string(stubPort);
  return R"("azure": {"authentication": {"speech": {"key": "bench-key", "region": "local", )"
         R"("hosts": {"stt": ")" +
         stubUrl + R"(", "tts": ")" + stubUrl +
         R"("}}, )"
         R"("translator": {"baseUrl": ")" +
         stubUrl +
         R"(/translate?api-version=3.0", "key": "bench-key", )"
         R"("region": "local"}}, )"
         // The stub speaks the REST recognition interface, as the relay does.
         R"("transcription": {"engine": "rest"}}, )";
}

// A server of its own (the daemon or the relay, both read the same configuration) for each N,
// pointed at a fresh stub, so that each run starts clean. False when the server did not start.
bool pipelineRound(const std::string& daemonPath, int clients, int bursts,
                   PipelineResult* out = nullptr) {
  UtteranceBook book;
  PipelineStub stub(book);
  if (!stub.start()) {
    std::perror("stub");
    return false;
  }
  const std::string settings = stubSettings(stub.port());
  const uint16_t port = freePort();
  std::string configPath;
  const pid_t pid = startDaemon(daemonPath, port, &configPath, settings);
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
    return false;
  }
  const bool listening = waitUntilListening(port);
  if (listening) {
    const PipelineResult result = runPipeline(pid, port, clients, bursts, book, stub);
    if (out != nullptr) *out = result;
    if (stub.badRequests() > 0) {
      std::printf("         requests the stub could not read: %llu of %llu\n",
                  static_cast<unsigned long long>(stub.badRequests()),
                  static_cast<unsigned long long>(stub.requests()));
    }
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

// --pipeline --compare relay: per N, R rounds that run the daemon and the relay in turn (the order
// swapped every round), each on a fresh stub; then the CPU ratio daemon / relay and each server's
// latencies, memory and losses as median and range over the rounds.
void comparePipeline(const std::string& daemonPath, const std::string& relayPath,
                     const std::vector<int>& counts, int rounds, int bursts) {
  struct Server {
    const char* name;
    const std::string* path;
    std::vector<PipelineResult> results;
  };
  for (const int clients : counts) {
    Server servers[2] = {{"vantreld", &daemonPath, {}}, {"relay", &relayPath, {}}};
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      int order[2] = {0, 1};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      PipelineResult got[2];
      bool ran[2] = {false, false};
      for (const int which : order) {
        std::printf("round %d, %s, load average %.1f\n", round + 1, servers[which].name,
                    loadAverage());
        std::fflush(stdout);
        ran[which] = pipelineRound(*servers[which].path, clients, bursts, &got[which]);
        if (ran[which]) servers[which].results.push_back(got[which]);
      }
      // A server that lost utterances did less work, or did it after the run: such a round says
      // nothing about the ratio.
      if (ran[0] && ran[1] && got[1].cpuSeconds > 0 && got[0].lost == 0 && got[1].lost == 0) {
        ratios.push_back(got[0].cpuSeconds / got[1].cpuSeconds);
      }
    }
    const Range ratio = rangeOf(ratios);
    if (ratios.empty()) {
      std::printf("%8d streams: no round in which neither lost an utterance, so no cpu ratio\n",
                  clients);
    } else {
      std::printf(
          "%8d streams: cpu time ratio vantreld / relay median %.2f (range %.2f-%.2f) over the "
          "%zu of %d rounds in which neither lost an utterance\n",
          clients, ratio.mid, ratio.low, ratio.high, ratios.size(), rounds);
    }
    for (const Server& server : servers) {
      std::vector<double> cpu, cpuTime, in, fin, audio, lost, rss, threads, creation;
      for (const PipelineResult& r : server.results) {
        cpu.push_back(r.cpuShare * 100.0);
        cpuTime.push_back(r.cpuSeconds);
        in.push_back(r.inP99);
        fin.push_back(r.finalP99);
        audio.push_back(r.audioP99);
        lost.push_back(r.lost);
        rss.push_back(r.rssMiB);
        threads.push_back(r.threads);
        creation.push_back(r.creationCpuMs);
      }
      const auto show = [](const char* what, const std::vector<double>& values, const char* unit) {
        const Range r = rangeOf(values);
        std::printf("  %s %.1f (%.1f-%.1f)%s", what, r.mid, r.low, r.high, unit);
      };
      std::printf("%10s:", server.name);
      show("cpu", cpu, " %;");
      show("cpu time", cpuTime, " s;");
      show("in p99", in, " ms;");
      show("final p99", fin, " ms;");
      show("audio p99", audio, " ms;");
      std::printf("\n%10s ", "");
      show("lost", lost, ";");
      show("rss", rss, " MiB;");
      show("threads", threads, ";");
      show("creation cpu", creation, " ms per stream\n");
    }
    std::fflush(stdout);
  }
}

// --shutdown N: a daemon with N pipelines, then SIGTERM: with --released right after every client
// has closed its connection, otherwise while every stream is sending bursts (recognition,
// translation and synthesis in flight). Reports the exit status and the time from the signal to
// the exit, and the creation CPU per pipeline.
void shutdownRound(const std::string& daemonPath, int clients, bool released, int run) {
  UtteranceBook book;
  PipelineStub stub(book);
  if (!stub.start()) {
    std::perror("stub");
    return;
  }
  const uint16_t port = freePort();
  std::string configPath;
  const pid_t pid = startDaemon(daemonPath, port, &configPath, stubSettings(stub.port()));
  if (pid < 0 || !waitUntilListening(port)) {
    std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
    if (pid > 0) kill(pid, SIGKILL);
    return;
  }
  int failed = 0;
  const double load = loadAverage();
  std::vector<int> fds = openConnections(port, clients, &failed);
  const ProcessSample beforeCreation = sampleProcess(pid);
  std::vector<StreamReader> readers(fds.size());
  for (size_t k = 0; k < fds.size(); ++k) {
    readers[k].fd = fds[k];
    const std::vector<uint8_t> op1 = controlFrame(1, pipelineDefinition(k));
    if (!sendAll(fds[k], op1.data(), op1.size())) ++failed;
  }
  std::atomic<bool> stopReading{false};
  std::atomic<uint64_t> unmatched{0};
  std::thread reader([&] {
    try {
      readOutputs(readers, book, stopReading, unmatched);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reader: %s\n", e.what());
    }
  });
  std::this_thread::sleep_for(1s + fds.size() * 10ms);
  const double creationMs = fds.empty()
                                ? 0
                                : (sampleProcess(pid).cpuSeconds - beforeCreation.cpuSeconds) *
                                      1000.0 / static_cast<double>(fds.size());
  const ProcessSample loaded = sampleProcess(pid);

  std::atomic<bool> stopSending{false};
  std::vector<std::thread> senders;
  if (!released) {
    const std::vector<std::vector<uint8_t>> tone = toneFrames();
    const std::vector<uint8_t> op6 = controlFrame(6);
    const std::vector<uint8_t> op7 = controlFrame(7);
    const auto start = Clock::now();
    for (int t = 0; t < kSenderThreads; ++t) {
      senders.emplace_back([&, t, tone, op6, op7] {
        for (int tick = 0; !stopSending.load(); ++tick) {
          std::this_thread::sleep_until(start + tick * kFramePeriod);
          for (size_t k = static_cast<size_t>(t); k < fds.size(); k += kSenderThreads) {
            const int position =
                (tick + static_cast<int>(k * kCycleFrames / fds.size())) % kCycleFrames;
            if (position >= kBurstFrames) continue;
            bool sent = true;
            if (position == 0) sent = sendAll(fds[k], op6.data(), op6.size());
            const std::vector<uint8_t>& frame = tone[static_cast<size_t>(position)];
            sent = sent && sendAll(fds[k], frame.data(), frame.size());
            if (sent && position == kBurstFrames - 1) sendAll(fds[k], op7.data(), op7.size());
          }
        }
      });
    }
    std::this_thread::sleep_for(4s);  // every stream mid-burst or with an utterance in flight
  } else {
    stopReading.store(true);
    reader.join();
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
  stopSending.store(true);
  for (const int fd : fds) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& sender : senders) sender.join();
  if (!released) {
    stopReading.store(true);
    reader.join();
    for (const int fd : fds) close(fd);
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
  std::printf("%4d %8d %9s %16s %9.2f %12.2f %9d %9.1f %6.1f\n", run, clients,
              released ? "released" : "busy", outcome, seconds, creationMs, loaded.threads,
              loaded.rssKb / 1024.0, load);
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
    } else if (arg == "--released") {
      released = true;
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
      std::fprintf(stderr,
                   "usage: %s [--daemon PATH | --attach PID --port PORT] [--seconds S] "
                   "[--clients 10,100,1000] [--compare thread|epoll [--rounds R]] [--idle N] "
                   "[--flood N] [--pipeline [--bursts B] [--compare relay [--rounds R]]] "
                   "[--shutdown N [--released] [--rounds R]] [--stack-kib K]\n",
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
    std::printf("%4s %8s %9s %16s %9s %12s %9s %9s %6s\n", "run", "streams", "pipelines", "outcome",
                "seconds", "creation ms", "threads", "rss MiB", "load");
    for (int run = 1; run <= rounds; ++run) {
      shutdownRound(daemonPath, shutdownPipelines, released, run);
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
    std::printf("%8s %9s %6s %9s %9s %8s %9s %9s %9s %9s %9s %9s %9s\n", "streams", "utter.",
                "lost", "cpu %", "rss MiB", "threads", "in p50", "in p99", "final p50", "final p99",
                "audio p50", "audio p99", "create ms");
    if (!comparisonPath.empty()) {
      comparePipeline(daemonPath, comparisonPath, counts, rounds, bursts);
      return 0;
    }
    for (const int clients : counts) {
      if (!pipelineRound(daemonPath, clients, bursts)) return 1;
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
