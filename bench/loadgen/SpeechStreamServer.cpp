#include "SpeechStreamServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "LoopbackListener.h"
#include "speechsdk/StreamProtocol.h"

namespace LoadGen {
namespace {

namespace Protocol = SpeechEngine::StreamProtocol;

constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// A client message larger than this (after reassembly) ends the connection: the daemon's audio
// messages are a few KiB.
constexpr uint64_t kMaxMessageBytes = 1 << 20;
// Output the daemon has not read: beyond this the connection is closed (it has stopped reading).
constexpr size_t kMaxPendingOutput = 8 << 20;
constexpr double kLoudRms = 300;
constexpr int kQuietToEndMs = 300;
constexpr int kHypothesisEveryMs = 1000;
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a field of an HTTP head (names compared without regard to case); "" when absent.
std::string_view headField(std::string_view head, std::string_view name) {
  const std::string wanted = lower(name);
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    at += 2;
    const size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == wanted) {
      return trim(line.substr(colon + 1));
    }
    at = end;
  }
  return {};
}

// Sec-WebSocket-Accept: Base64 of the SHA-1 of the key and the protocol's GUID.
bool acceptKey(std::string_view key, std::string* out) {
  const std::string text = std::string(key) + kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return false;
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  if (length <= 0) return false;
  out->assign(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
  return true;
}

// The stream a connection serves: the private-use subtag of its language ("language=en-US-x-s42").
bool queryStream(std::string_view target, uint32_t* stream) {
  const size_t at = target.find("-x-s");
  if (at == std::string_view::npos) return false;
  unsigned value = 0;
  if (std::sscanf(std::string(target.substr(at + 4, 12)).c_str(), "%u", &value) != 1) return false;
  *stream = value;
  return true;
}

void appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const size_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xFF));
    }
  }
  out.append(payload);
}

// The reason phrase of the status line; clients go by the code, a person reading a capture by this.
const char* reasonPhrase(int status) {
  static constexpr std::pair<int, const char*> kPhrases[] = {{400, "Bad Request"},
                                                             {401, "Unauthorized"},
                                                             {403, "Forbidden"},
                                                             {404, "Not Found"},
                                                             {408, "Request Timeout"},
                                                             {429, "Too Many Requests"},
                                                             {500, "Internal Server Error"},
                                                             {502, "Bad Gateway"},
                                                             {503, "Service Unavailable"},
                                                             {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "Refused";
}

// The whole answer to an upgrade refused with `status`: no body, and the connection ends with it;
// Retry-After when `retryAfterSeconds` is not negative.
std::string refusal(int status, int retryAfterSeconds) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n";
  if (retryAfterSeconds >= 0) text += "Retry-After: " + std::to_string(retryAfterSeconds) + "\r\n";
  return text + "\r\n";
}

double threadCpu(pid_t tid) {
  if (tid <= 0) return 0;
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t running = 0;
  return schedstat >> running ? static_cast<double>(running) / 1e9 : 0;
}

}  // namespace

void markAudio(uint8_t* pcm, uint32_t stream, uint32_t utterance) {
  const uint16_t words[4] = {static_cast<uint16_t>(kMarkFirst), static_cast<uint16_t>(kMarkSecond),
                             static_cast<uint16_t>(stream), static_cast<uint16_t>(utterance)};
  for (size_t k = 0; k < 4; ++k) {
    pcm[2 * k] = static_cast<uint8_t>(words[k] & 0xFF);
    pcm[2 * k + 1] = static_cast<uint8_t>(words[k] >> 8);
  }
}

std::string utteranceText(uint32_t stream, uint32_t utterance) {
  // Appended piece by piece: GCC 12 takes `"#" + std::to_string(...)` for an overlapping copy
  // (-Wrestrict) once it is inlined here.
  std::string text = "#";
  text += std::to_string(stream);
  text += '.';
  text += std::to_string(utterance);
  text += '#';
  return text;
}

// One I/O thread: its listening socket, its epoll and its connections. The counters are atomics
// written by the thread alone and read by anyone.
class SpeechStreamServer::Worker {
 public:
  explicit Worker(RecognitionObserver& observer) : _observer(observer) {}
  ~Worker() { stop(); }

  bool start(uint16_t port) {
    if (!openLoopbackListener(port, &_listen, &_port)) return false;
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_epoll < 0 || _wake < 0 || !watch(_listen, EPOLLIN, EPOLL_CTL_ADD) ||
        !watch(_wake, EPOLLIN, EPOLL_CTL_ADD)) {
      return false;
    }
    try {
      _thread = std::thread([this] {
        try {
          run();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "stream stub: %s\n", e.what());
        }
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "stream stub thread: %s\n", e.what());
      return false;
    }
    return true;
  }

  void stop() {
    if (_thread.joinable()) {
      _stopping.store(true);
      wake();
      _thread.join();
    }
    for (auto& [fd, connection] : _connections) close(fd);
    _connections.clear();
    _open.store(0);
    for (int* fd : {&_listen, &_epoll, &_wake}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

  void setDown(const Outage& outage) {
    _outageKind.store(outage.kind);
    _refusalStatus.store(outage.status);
    _retryAfterSeconds.store(outage.retryAfterSeconds);
    _down.store(true);
    wake();
  }

  // The outage's kind stays as it was, so that a thread that still sees `_down` set never reads a
  // kind that no outage asked for.
  void setUp() {
    _down.store(false);
    wake();
  }

  uint16_t port() const { return _port; }
  double cpuSeconds() const { return threadCpu(_tid.load()); }

  void addTo(Counters& total) const {
    total.accepted += _accepted.load();
    total.upgraded += _upgraded.load();
    total.refused += _refused.load();
    total.dropped += _dropped.load();
    total.open += _open.load();
    total.phrases += _phrases.load();
    total.unmarked += _unmarked.load();
    total.violations += _violations.load();
    total.pings += _pings.load();
    total.closes += _closes.load();
    total.audioBytes += _audioBytes.load();
  }

 private:
  struct Connection {
    int fd = -1;
    bool upgraded = false;
    bool closing = false;  // our close frame or refusal is queued: close once it is written
    bool writeWatched = false;
    std::string in;             // bytes read and not yet parsed
    std::string out;            // bytes the socket has not taken yet
    std::string message;        // a fragmented message being put together
    uint8_t messageOpcode = 0;  // its opcode; 0 when there is none
    uint32_t queryStream = 0;
    bool queryStreamKnown = false;
    bool sawConfig = false;
    std::string turnId;       // "" between turns
    std::string endedTurnId;  // the turn that turn.end closed
    uint32_t sampleRate = 8000;
    // Samples: one byte held over when a message ends mid-sample, the 10-ms block being summed.
    bool oddByteHeld = false;
    uint8_t oddByte = 0;
    double blockEnergy = 0;
    uint32_t blockFill = 0;
    bool inSpeech = false;
    int speechMs = 0;
    int quietMs = 0;
    // Where the speech lies in the turn's audio, in 10-ms blocks: phrases say it in Offset and
    // Duration, which the recogniser uses to tell what it no longer needs to keep for resending.
    int64_t turnBlocks = 0;
    int64_t speechStartBlock = 0;
    int64_t speechEndBlock = 0;
    // The mark being read (samples of it seen so far), and the last one read whole.
    int markState = 0;
    uint16_t markStream = 0;
    bool marked = false;
    uint32_t markedStream = 0;
    uint32_t markedUtterance = 0;
    Clock::time_point lastMarkAt;
  };

  bool watch(int fd, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(_epoll, op, fd, &event) == 0;
  }

  void wake() {
    const uint64_t one = 1;
    if (_wake >= 0 && write(_wake, &one, sizeof one) != sizeof one) std::perror("eventfd");
  }

  void run() {
    _tid.store(static_cast<pid_t>(gettid()));
    std::vector<epoll_event> events(512);
    std::vector<char> buffer(1 << 16);
    bool wasDown = false;
    for (;;) {
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("epoll_wait");
        return;
      }
      const Clock::time_point now = Clock::now();
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<size_t>(i)];
        const int fd = event.data.fd;
        if (fd == _wake) {
          uint64_t count = 0;
          if (read(_wake, &count, sizeof count) < 0 && errno != EAGAIN) std::perror("eventfd");
          if (_stopping.load()) return;
          const bool down = _down.load();
          if (down && !wasDown) dropAll();
          wasDown = down;
          continue;
        }
        if (fd == _listen) {
          acceptAll();
          continue;
        }
        const auto found = _connections.find(fd);
        if (found == _connections.end()) continue;  // closed earlier in this batch
        Connection& connection = *found->second;
        bool open = true;
        if (event.events & EPOLLOUT) open = flush(connection);
        if (open && (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
          open = readFrom(connection, buffer, now);
        }
        if (open) open = flush(connection);
        if (!open) closeConnection(fd);
      }
    }
  }

  void acceptAll() {
    for (;;) {
      const int client = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("accept4");
        return;
      }
      ++_accepted;
      if (_down.load() && _outageKind.load() == OutageKind::kCloseOnAccept) {
        ++_refused;
        close(client);
        continue;
      }
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!watch(client, EPOLLIN, EPOLL_CTL_ADD)) {
        close(client);
        continue;
      }
      auto connection = std::make_unique<Connection>();
      connection->fd = client;
      _connections.emplace(client, std::move(connection));
      ++_open;
    }
  }

  void closeConnection(int fd) {
    close(fd);
    if (_connections.erase(fd) > 0) --_open;
  }

  void dropAll() {
    for (auto& [fd, connection] : _connections) {
      close(fd);
      ++_dropped;
    }
    _connections.clear();
    _open.store(0);
  }

  // Reads what there is and answers it; false when the connection must close.
  bool readFrom(Connection& connection, std::vector<char>& buffer, Clock::time_point now) {
    for (;;) {
      const ssize_t got = recv(connection.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        connection.in.append(buffer.data(), static_cast<size_t>(got));
        if (static_cast<size_t>(got) < buffer.size()) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;  // closed by the daemon, or an error
    }
    if (connection.closing) {
      connection.in.clear();  // nothing more is answered
      return true;
    }
    if (!connection.upgraded && !handshake(connection)) return false;
    if (!connection.upgraded || connection.closing) return true;
    return frames(connection, now);
  }

  // The upgrade request; false when the connection must close at once.
  bool handshake(Connection& connection) {
    const size_t end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (connection.in.size() > kMaxHandshakeBytes) {
        ++_violations;
        return false;
      }
      return true;
    }
    const std::string_view head(connection.in.data(), end + 2);
    const std::string_view requestLine = head.substr(0, head.find("\r\n"));
    const bool down = _down.load();
    const OutageKind outage = _outageKind.load();
    if (down && outage == OutageKind::kCloseOnAccept) {
      ++_refused;
      return false;
    }
    if (down && outage == OutageKind::kAnswerStatus) {
      ++_refused;
      connection.out += refusal(_refusalStatus.load(), _retryAfterSeconds.load());
      connection.closing = true;
      connection.in.clear();
      return true;
    }
    std::string accept;
    const std::string upgrade = lower(headField(head, "Upgrade"));
    if (requestLine.rfind("GET ", 0) != 0 || upgrade != "websocket" ||
        headField(head, "Sec-WebSocket-Version") != "13" ||
        !acceptKey(headField(head, "Sec-WebSocket-Key"), &accept)) {
      ++_violations;
      connection.out += refusal(400, -1);
      connection.closing = true;
      connection.in.clear();
      return true;
    }
    connection.queryStreamKnown = queryStream(requestLine, &connection.queryStream);
    connection.out +=
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    connection.upgraded = true;
    ++_upgraded;
    connection.in.erase(0, end + 4);
    if (down && outage == OutageKind::kCloseAfterUpgrade) {
      // Accepted, then gone: closed once the 101 is written, with no close frame and no message.
      ++_refused;
      connection.closing = true;
      connection.in.clear();
    }
    return true;
  }

  // Every whole frame in the input; false when the connection must close.
  bool frames(Connection& connection, Clock::time_point arrived) {
    std::string& in = connection.in;
    size_t at = 0;
    bool open = true;
    while (open && !connection.closing && in.size() - at >= 2) {
      auto* bytes = reinterpret_cast<uint8_t*>(in.data() + at);
      const size_t available = in.size() - at;
      const bool fin = (bytes[0] & 0x80) != 0;
      const uint8_t opcode = bytes[0] & 0x0F;
      const bool masked = (bytes[1] & 0x80) != 0;
      uint64_t length = bytes[1] & 0x7F;
      size_t head = 2;
      if (length == 126) {
        if (available < 4) break;
        length = (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
        head = 4;
      } else if (length == 127) {
        if (available < 10) break;
        length = 0;
        for (size_t k = 2; k < 10; ++k) length = (length << 8) | bytes[k];
        head = 10;
      }
      // No extension was agreed (no reserved bits), and every client frame is masked.
      if ((bytes[0] & 0x70) != 0 || !masked) {
        ++_violations;
        return fail(connection, 1002);
      }
      if (length > kMaxMessageBytes) {
        ++_violations;
        return fail(connection, 1009);
      }
      if (available < head + 4 + length) break;
      const uint8_t* mask = bytes + head;
      uint8_t* payload = bytes + head + 4;
      for (size_t k = 0; k < length; ++k) payload[k] ^= mask[k & 3];
      const std::string_view data(reinterpret_cast<const char*>(payload),
                                  static_cast<size_t>(length));
      at += head + 4 + static_cast<size_t>(length);
      if (opcode >= kClose) {
        if (!fin || length > 125) {
          ++_violations;
          return fail(connection, 1002);
        }
        open = control(connection, opcode, data);
        continue;
      }
      if (opcode == kContinuation) {
        if (connection.messageOpcode == 0) {
          ++_violations;
          return fail(connection, 1002);
        }
        if (connection.message.size() + data.size() > kMaxMessageBytes) {
          ++_violations;
          return fail(connection, 1009);
        }
        connection.message.append(data);
        if (fin) {
          const std::string whole = std::move(connection.message);
          connection.message.clear();
          const uint8_t kind = std::exchange(connection.messageOpcode, 0);
          open = message(connection, kind, whole, arrived);
        }
      } else if (opcode == kText || opcode == kBinary) {
        if (connection.messageOpcode != 0) {
          ++_violations;
          return fail(connection, 1002);
        }
        if (fin) {
          open = message(connection, opcode, data, arrived);
        } else {
          connection.message.assign(data);
          connection.messageOpcode = opcode;
        }
      } else {
        ++_violations;
        return fail(connection, 1002);
      }
    }
    in.erase(0, at);
    return open;
  }

  // Sends a close frame with `code`; the connection closes once it is written.
  bool fail(Connection& connection, uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    appendFrame(connection.out, kClose, std::string_view(payload, 2));
    connection.closing = true;
    connection.in.clear();
    return true;
  }

  bool control(Connection& connection, uint8_t opcode, std::string_view payload) {
    if (opcode == kPing) {
      ++_pings;
      appendFrame(connection.out, kPong, payload);
    } else if (opcode == kClose) {
      ++_closes;
      // The answer repeats the status code, if any.
      appendFrame(connection.out, kClose, payload.substr(0, payload.size() >= 2 ? 2 : 0));
      connection.closing = true;
    } else if (opcode != kPong) {
      ++_violations;
      return fail(connection, 1002);
    }
    return true;
  }

  bool message(Connection& connection, uint8_t opcode, std::string_view data,
               Clock::time_point arrived) {
    Protocol::Message parsed;
    std::string error;
    if (opcode == kText) {
      if (!Protocol::parseText(data, &parsed, &error)) {
        ++_violations;
        return true;
      }
      const std::string path = parsed.header("Path");
      if (path == "speech.config") {
        if (connection.sawConfig) ++_violations;  // sent twice on one connection
        connection.sawConfig = true;
      } else if (path.empty()) {
        ++_violations;
      }
      return true;
    }
    if (!Protocol::parseBinary(data, &parsed, &error) || parsed.header("Path") != "audio") {
      ++_violations;
      return true;
    }
    if (!connection.sawConfig) ++_violations;  // audio before speech.config
    const std::string id = parsed.header("X-RequestId");
    std::string_view audio(parsed.body);
    if (connection.turnId.empty() && !connection.endedTurnId.empty() &&
        id == connection.endedTurnId) {
      // Sent before the daemon saw turn.end: still heard.
      hear(connection, audio, arrived);
      return true;
    }
    if (id != connection.turnId) {
      if (!connection.turnId.empty()) ++_violations;  // a new turn before turn.end
      if (audio.size() < 44 || audio.substr(0, 4) != "RIFF" || audio.substr(8, 4) != "WAVE") {
        ++_violations;  // the first audio of a turn carries a WAV header
      } else {
        uint32_t rate = 0;
        for (int k = 3; k >= 0; --k) rate = (rate << 8) | static_cast<uint8_t>(audio[24 + k]);
        if (rate >= 1000 && rate <= 192000) connection.sampleRate = rate;
        audio.remove_prefix(44);
      }
      connection.turnId = id;
      connection.oddByteHeld = false;
      connection.turnBlocks = 0;
      send(connection, "turn.start", R"({"context":{"serviceTag":"loadgen"}})");
    }
    if (audio.empty()) {
      if (connection.inSpeech) endUtterance(connection);
      send(connection, "speech.endDetected", R"({"Offset":0})");
      send(connection, "turn.end", "{}");
      connection.endedTurnId = std::move(connection.turnId);
      connection.turnId.clear();
      return true;
    }
    hear(connection, audio, arrived);
    return true;
  }

  // The audio's samples: the marks, and the energy of each 10-ms block.
  void hear(Connection& connection, std::string_view audio, Clock::time_point arrived) {
    _audioBytes.fetch_add(audio.size(), std::memory_order_relaxed);
    const uint32_t block = std::max<uint32_t>(1, connection.sampleRate / 100);
    size_t at = 0;
    if (connection.oddByteHeld && !audio.empty()) {
      sample(connection,
             static_cast<int16_t>(connection.oddByte | (static_cast<uint8_t>(audio[0]) << 8)),
             block, arrived);
      connection.oddByteHeld = false;
      at = 1;
    }
    for (; at + 1 < audio.size(); at += 2) {
      sample(connection,
             static_cast<int16_t>(static_cast<uint8_t>(audio[at]) |
                                  (static_cast<uint8_t>(audio[at + 1]) << 8)),
             block, arrived);
    }
    if (at < audio.size()) {
      connection.oddByte = static_cast<uint8_t>(audio[at]);
      connection.oddByteHeld = true;
    }
  }

  void sample(Connection& c, int16_t value, uint32_t block, Clock::time_point arrived) {
    switch (c.markState) {
      case 0:
        if (value == kMarkFirst) c.markState = 1;
        break;
      case 1:
        c.markState = value == kMarkSecond ? 2 : (value == kMarkFirst ? 1 : 0);
        break;
      case 2:
        c.markStream = static_cast<uint16_t>(value);
        c.markState = 3;
        break;
      default:
        c.marked = true;
        c.markedStream = c.markStream;
        c.markedUtterance = static_cast<uint16_t>(value);
        c.lastMarkAt = arrived;
        c.markState = 0;
        if (c.queryStreamKnown && (c.queryStream & 0xFFFF) != c.markStream) ++_violations;
        break;
    }
    c.blockEnergy += static_cast<double>(value) * value;
    if (++c.blockFill < block) return;
    const bool loud = std::sqrt(c.blockEnergy / block) > kLoudRms;
    c.blockEnergy = 0;
    c.blockFill = 0;
    onBlock(c, loud);
  }

  std::string currentText(const Connection& c) const {
    return c.marked ? utteranceText(c.markedStream, c.markedUtterance) : std::string();
  }

  void onBlock(Connection& c, bool loud) {
    ++c.turnBlocks;
    if (loud) {
      c.quietMs = 0;
      c.speechEndBlock = c.turnBlocks;
      if (!c.inSpeech) {
        c.inSpeech = true;
        c.speechStartBlock = c.turnBlocks - 1;
        c.speechMs = 0;
        send(c, "speech.startDetected", R"({"Offset":0})");
      }
      c.speechMs += 10;
      if (c.speechMs % kHypothesisEveryMs == 0) {
        send(c, "speech.hypothesis",
             R"({"Text":")" + currentText(c) + R"(","Offset":0,"Duration":)" +
                 std::to_string(static_cast<int64_t>(c.speechMs) * 10000) + "}");
      }
      return;
    }
    if (!c.inSpeech) return;
    c.quietMs += 10;
    if (c.quietMs >= kQuietToEndMs) endUtterance(c);
  }

  void endUtterance(Connection& c) {
    c.inSpeech = false;
    c.quietMs = 0;
    if (!c.marked) ++_unmarked;
    const std::string text = c.marked ? currentText(c) : std::string("unmarked");
    send(c, "speech.endDetected", R"({"Offset":0})");
    send(c, "speech.phrase",
         R"({"RecognitionStatus":"Success","DisplayText":")" + text + R"(","Offset":)" +
             std::to_string(c.speechStartBlock * 100000) + R"(,"Duration":)" +
             std::to_string((c.speechEndBlock - c.speechStartBlock) * 100000) + "}");
    ++_phrases;
    if (c.marked) {
      _observer.recognised(c.markedStream, c.markedUtterance, c.lastMarkAt, Clock::now());
    }
    c.marked = false;
  }

  void send(Connection& c, const char* path, const std::string& body) {
    const std::string& id = c.turnId.empty() ? c.endedTurnId : c.turnId;
    appendFrame(c.out, kText,
                Protocol::encodeText(path, id, Protocol::timestampNow(),
                                     "application/json; charset=utf-8", body));
  }

  // Writes what the socket takes; false when the connection must close.
  bool flush(Connection& c) {
    size_t done = 0;
    while (done < c.out.size()) {
      const ssize_t sent = ::send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    c.out.erase(0, done);
    if (c.out.empty() && c.closing) return false;
    if (c.out.size() > kMaxPendingOutput) return false;
    const bool wantWrite = !c.out.empty();
    if (wantWrite != c.writeWatched) {
      c.writeWatched = wantWrite;
      return watch(c.fd, wantWrite ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
    }
    return true;
  }

  RecognitionObserver& _observer;
  int _listen = -1;
  int _epoll = -1;
  int _wake = -1;
  uint16_t _port = 0;
  std::thread _thread;
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _down{false};
  std::atomic<OutageKind> _outageKind{OutageKind::kCloseOnAccept};
  std::atomic<int> _refusalStatus{0};
  std::atomic<int> _retryAfterSeconds{-1};
  std::atomic<pid_t> _tid{0};
  std::unordered_map<int, std::unique_ptr<Connection>> _connections;  // this worker's thread only
  std::atomic<uint64_t> _accepted{0};
  std::atomic<uint64_t> _upgraded{0};
  std::atomic<uint64_t> _refused{0};
  std::atomic<uint64_t> _dropped{0};
  std::atomic<uint64_t> _open{0};
  std::atomic<uint64_t> _phrases{0};
  std::atomic<uint64_t> _unmarked{0};
  std::atomic<uint64_t> _violations{0};
  std::atomic<uint64_t> _pings{0};
  std::atomic<uint64_t> _closes{0};
  std::atomic<uint64_t> _audioBytes{0};
};

SpeechStreamServer::SpeechStreamServer(RecognitionObserver& observer, int threads)
    : _observer(observer) {
  for (int k = 0; k < std::max(1, threads); ++k) {
    _workers.push_back(std::make_unique<Worker>(_observer));
  }
}

SpeechStreamServer::~SpeechStreamServer() { stop(); }

bool SpeechStreamServer::start() {
  for (auto& worker : _workers) {
    if (!worker->start(_port)) return false;
    _port = worker->port();
  }
  return true;
}

void SpeechStreamServer::stop() {
  for (auto& worker : _workers) worker->stop();
}

void SpeechStreamServer::setDown(const Outage& outage) {
  for (auto& worker : _workers) worker->setDown(outage);
}

void SpeechStreamServer::setUp() {
  for (auto& worker : _workers) worker->setUp();
}

SpeechStreamServer::Counters SpeechStreamServer::counters() const {
  Counters total;
  for (const auto& worker : _workers) worker->addTo(total);
  return total;
}

std::vector<double> SpeechStreamServer::cpuSeconds() const {
  std::vector<double> seconds;
  for (const auto& worker : _workers) seconds.push_back(worker->cpuSeconds());
  return seconds;
}

}  // namespace LoadGen
