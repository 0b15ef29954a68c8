#include "StreamServiceStub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "speechsdk/testing/LoopbackListener.h"

namespace SpeechEngine::Testing {
namespace {

using Clock = std::chrono::steady_clock;
using Fault = StreamServiceStub::Fault;
using Script = StreamServiceStub::Script;

constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// A client message larger than this (after reassembly) ends the connection: audio messages are a
// few KiB.
constexpr uint64_t kMaxMessageBytes = 1 << 20;
// Output the client has not read: beyond this the connection is closed (it has stopped reading).
constexpr size_t kMaxPendingOutput = 8 << 20;
constexpr size_t kMaxViolationTexts = 100;
constexpr size_t kMaxCloseReason = 123;
constexpr double kLoudRms = 300;
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (lowerChar(a[k]) != lowerChar(b[k])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a field of an HTTP head (names compared without regard to case); "" when absent.
std::string_view headField(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    at += 2;
    const size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(trim(line.substr(0, colon)), name)) {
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

bool isHex32(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string queryLanguage(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  const std::string_view query = target.substr(q + 1);
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(at, end - at);
    if (pair.substr(0, 9) == "language=") return std::string(pair.substr(9));
    at = end + 1;
  }
  return "";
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

// The stub's own reading of the client's framing, independent of the client's encoder: header
// lines "Name:value\r\n", names without regard to case.
struct ClientMessage {
  enum Header { kPath, kRequestId, kTimestamp, kContentType, kHeaders };
  static constexpr const char* kNames[kHeaders] = {"path", "x-requestid", "x-timestamp",
                                                   "content-type"};
  std::string_view values[kHeaders];
  bool present[kHeaders] = {};
  std::string_view body;

  std::string_view operator[](Header h) const { return values[h]; }

  // False when a line lacks its CRLF or its colon.
  bool parseHeaders(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find("\r\n", at);
      if (end == std::string_view::npos) return false;
      const std::string_view line = text.substr(at, end - at);
      at = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      for (int h = 0; h < kHeaders; ++h) {
        if (equalsIgnoringCase(line.substr(0, colon), kNames[h])) {
          values[h] = value;
          present[h] = true;
        }
      }
    }
    return true;
  }
};

std::string serviceMessage(std::string_view path, std::string_view requestId,
                           std::string_view body) {
  std::string text = "X-RequestId:";
  text += requestId;
  text += "\r\nContent-Type:application/json; charset=utf-8\r\nPath:";
  text += path;
  text += "\r\n\r\n";
  text += body;
  return text;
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

// The whole answer to an upgrade refused with `status`; the connection ends with it.
std::string refusal(int status, const std::string& retryAfter, const std::string& body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  if (!retryAfter.empty()) text += "Retry-After: " + retryAfter + "\r\n";
  return text + "\r\n" + body;
}

double threadCpu(pid_t tid) {
  if (tid <= 0) return 0;
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t running = 0;
  return schedstat >> running ? static_cast<double>(running) / 1e9 : 0;
}

// A server context presenting the identity; null (with a line on stderr) when any step fails.
SSL_CTX* serverContext(const TlsIdentity& identity) {
  std::unique_ptr<SSL_CTX, SslContextDeleter> context(SSL_CTX_new(TLS_server_method()));
  bool ok = context && identity.certificate && identity.key &&
            SSL_CTX_use_certificate(context.get(), identity.certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context.get(), identity.key) == 1 &&
            SSL_CTX_check_private_key(context.get()) == 1;
  for (X509* certificate : identity.chain) {
    ok = ok && SSL_CTX_add1_chain_cert(context.get(), certificate) == 1;
  }
  if (!ok) {
    std::fprintf(stderr, "stream stub: the TLS identity could not be set up\n");
    return nullptr;
  }
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context.release();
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

// What the workers share: the script, the records and the cuts asked for.
struct StreamServiceStub::Shared {
  Options options;
  std::unique_ptr<SSL_CTX, SslContextDeleter> tls;  // set by start(), then read only
  uint16_t port = 0;

  mutable std::mutex mutex;
  std::shared_ptr<const Script> script;      // guarded by mutex
  size_t faultsLeft = 0;                     // guarded by mutex: of script->faultyConnections
  uint64_t nextSequence = 0;                 // guarded by mutex: connections accepted so far
  std::vector<ConnectionRecord> records;     // guarded by mutex
  std::map<std::string, std::string> audio;  // guarded by mutex: per language
  std::map<std::string, size_t> utterances;  // guarded by mutex: per language
  std::vector<std::string> violations;       // guarded by mutex
  // Connections accepted before this one (in sequence) are cut at the workers' next wake-up.
  std::atomic<uint64_t> cutBelow{0};

  // What a new connection runs under: its fault only while the script's count lasts.
  struct Admission {
    std::shared_ptr<const Script> script;
    Fault fault = Fault::None;
    uint64_t sequence = 0;
    size_t record = SIZE_MAX;
  };

  Admission admit() {
    std::lock_guard<std::mutex> lock(mutex);
    Admission a;
    a.script = script;
    a.fault = script->fault;
    if (a.fault != Fault::None && script->faultyConnections != 0) {
      if (faultsLeft == 0) {
        a.fault = Fault::None;
      } else {
        --faultsLeft;
      }
    }
    a.sequence = nextSequence++;
    if (options.keepRecords) {
      a.record = records.size();
      records.emplace_back();
      records.back().faulty = a.fault != Fault::None;
    }
    return a;
  }

  // Sets the script (when given) and, with `cut`, asks for every connection accepted so far to be
  // cut.
  void change(std::optional<Script> next, bool cut) {
    std::lock_guard<std::mutex> lock(mutex);
    if (next) {
      faultsLeft = next->faultyConnections;
      script = std::make_shared<const Script>(std::move(*next));
    }
    if (cut) cutBelow.store(nextSequence);
  }

  std::string phrase(const Script& s, const std::string& language, size_t n) const {
    if (s.phrase) return s.phrase(language, n);
    return language + " utterance " + std::to_string(n);
  }
};

// One I/O thread: its listening socket, its epoll and its connections. The counters are atomics
// written by the thread alone and read by anyone.
class StreamServiceStub::Worker {
 public:
  explicit Worker(Shared& shared) : _shared(shared) {}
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
    while (!_connections.empty()) closeConnection(_connections.begin()->first);
    for (int* fd : {&_listen, &_epoll, &_wake}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

  void wake() {
    const uint64_t one = 1;
    if (_wake >= 0 && write(_wake, &one, sizeof one) != sizeof one) std::perror("eventfd");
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
    total.tlsHandshakes += _tlsHandshakes.load();
  }

 private:
  struct Connection {
    int fd = -1;
    uint64_t sequence = 0;
    size_t record = SIZE_MAX;  // index into the shared records; SIZE_MAX when none are kept
    std::shared_ptr<const Script> script;
    Fault fault = Fault::None;  // the script's fault, or None when its count ran out
    std::unique_ptr<SSL, SslDeleter> ssl;
    bool tlsStarted = false;  // the client's first bytes arrived
    bool tlsDone = false;
    bool upgraded = false;
    bool closing = false;  // close once the output is written
    // With `closing`: end with a FIN once the output is written, discard what the client still
    // sends and close at its end, so that what was sent before the cut is read, not lost to a
    // reset over the client's unread audio.
    bool finishWithFin = false;
    bool finSent = false;
    bool awaitingClose = false;  // our close frame is queued: close on the client's answer
    bool silent = false;         // GoSilent took effect: nothing is read or answered any more
    bool reset = false;          // closed with a reset instead of a FIN
    uint32_t watched = EPOLLIN;
    std::string in;             // bytes read (and decrypted) and not yet parsed
    std::string out;            // bytes to send (before encryption)
    std::string wire;           // TLS: encrypted bytes the socket has not taken yet
    std::string message;        // a fragmented message being put together
    uint8_t messageOpcode = 0;  // its opcode; 0 when there is none
    std::string language;
    uint32_t queryStream = 0;
    bool queryStreamKnown = false;
    bool sawConfig = false;
    std::string turnId;       // "" between turns
    std::string endedTurnId;  // the turn that turn.end closed
    bool closeAtNextTurn = false;
    size_t phrasesHere = 0;
    uint32_t sampleRate = 8000;
    // Samples: one byte held over when a message ends mid-sample, the 10-ms block being summed.
    bool oddByteHeld = false;
    uint8_t oddByte = 0;
    double blockEnergy = 0;
    uint32_t blockFill = 0;
    uint64_t turnBlocks = 0;  // 10-ms blocks of this turn heard so far
    bool inSpeech = false;
    int64_t speechMs = 0;
    int64_t quietMs = 0;
    size_t hypothesesSent = 0;
    uint64_t speechStartBlock = 0;
    uint64_t speechEndBlock = 0;  // the block after the last loud one
    // The mark reader: 0 looks for kMarkFirst, 1 for kMarkSecond, 2 for the stream, 3 for the
    // utterance; the last whole mark of the current utterance.
    int markState = 0;
    uint16_t markStream = 0;
    bool marked = false;
    uint32_t markedStream = 0;
    uint32_t markedUtterance = 0;
    Clock::time_point lastMarkAt;
  };

  const Script& script(const Connection& c) const { return *c.script; }
  std::string& raw(Connection& c) { return c.ssl ? c.wire : c.out; }

  bool watch(int fd, uint32_t events, int op) { return epollWatch(_epoll, fd, events, op); }

  void run() {
    _tid.store(static_cast<pid_t>(gettid()));
    std::vector<epoll_event> events(512);
    std::vector<char> buffer(1 << 16);
    uint64_t cutApplied = 0;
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
          const uint64_t below = _shared.cutBelow.load();
          if (below > cutApplied) cutBefore(below);
          cutApplied = below;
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
        if (open && connection.silent) {
          // Only the client's end is awaited.
          open = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
        } else if (open && (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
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
      Shared::Admission admission = _shared.admit();
      auto connection = std::make_unique<Connection>();
      connection->fd = client;
      connection->sequence = admission.sequence;
      connection->record = admission.record;
      connection->script = std::move(admission.script);
      connection->fault = admission.fault;
      if (connection->fault == Fault::CloseAtOnce) {
        ++_refused;
        close(client);
        markEnded(*connection);
        continue;
      }
      if (_shared.tls) {
        connection->ssl.reset(SSL_new(_shared.tls.get()));
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!connection->ssl || !in || !out) {
          BIO_free(in);
          BIO_free(out);
          close(client);
          markEnded(*connection);
          continue;
        }
        BIO_set_mem_eof_return(in, -1);  // an empty input is "wait for more", not the end
        SSL_set_bio(connection->ssl.get(), in, out);
        SSL_set_accept_state(connection->ssl.get());
      }
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!watch(client, EPOLLIN, EPOLL_CTL_ADD)) {
        close(client);
        markEnded(*connection);
        continue;
      }
      _connections.emplace(client, std::move(connection));
      ++_open;
    }
  }

  void markEnded(const Connection& c) {
    if (c.record == SIZE_MAX) return;
    std::lock_guard<std::mutex> lock(_shared.mutex);
    _shared.records[c.record].ended = true;
  }

  void closeConnection(int fd) {
    const auto found = _connections.find(fd);
    if (found == _connections.end()) return;
    if (found->second->reset) {
      // No FIN first: a linger of 0 makes the close a reset.
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      shutdown(fd, SHUT_RDWR);
    }
    close(fd);
    markEnded(*found->second);
    _connections.erase(found);
    --_open;
  }

  void cutBefore(uint64_t below) {
    std::vector<int> doomed;
    for (const auto& [fd, connection] : _connections) {
      if (connection->sequence < below) doomed.push_back(fd);
    }
    for (int fd : doomed) {
      closeConnection(fd);
      ++_dropped;
    }
  }

  void violation(std::string what) {
    ++_violations;
    if (!_shared.options.keepRecords) return;
    std::lock_guard<std::mutex> lock(_shared.mutex);
    if (_shared.violations.size() < kMaxViolationTexts)
      _shared.violations.push_back(std::move(what));
  }

  // ---- Transport ----

  // Reads what there is and answers it; false when the connection must close.
  bool readFrom(Connection& c, std::vector<char>& buffer, Clock::time_point now) {
    for (;;) {
      const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        if (c.ssl) {
          if (!c.tlsStarted) {
            c.tlsStarted = true;
            ++_tlsHandshakes;
          }
          if (BIO_write(SSL_get_rbio(c.ssl.get()), buffer.data(), static_cast<int>(got)) != got) {
            return false;
          }
        } else {
          c.in.append(buffer.data(), static_cast<size_t>(got));
        }
        if (static_cast<size_t>(got) < buffer.size()) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;  // closed by the client, or an error
    }
    if (c.ssl && !decrypt(c, buffer)) return false;
    if (c.closing) {
      c.in.clear();  // nothing more is answered
      return true;
    }
    if (!c.upgraded && !handshake(c)) return false;
    if (!c.upgraded || c.closing) return true;
    return frames(c, now);
  }

  // TLS: the handshake, then the plaintext into `in`; false when the connection must close.
  bool decrypt(Connection& c, std::vector<char>& buffer) {
    SSL* ssl = c.ssl.get();
    // The thread's error queue is shared by its connections: one's failure must not read as
    // another's.
    ERR_clear_error();
    if (!c.tlsDone) {
      const int done = SSL_accept(ssl);
      drainTls(c);
      if (done != 1) {
        const int error = SSL_get_error(ssl, done);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
      }
      c.tlsDone = true;
    }
    for (;;) {
      const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (got > 0) {
        c.in.append(buffer.data(), static_cast<size_t>(got));
        continue;
      }
      const int error = SSL_get_error(ssl, got);
      drainTls(c);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
  }

  // TLS: what the library wrote moves to the wire.
  void drainTls(Connection& c) {
    BIO* out = SSL_get_wbio(c.ssl.get());
    char chunk[16 * 1024];
    for (;;) {
      const int got = BIO_read(out, chunk, sizeof chunk);
      if (got <= 0) return;
      c.wire.append(chunk, static_cast<size_t>(got));
    }
  }

  // Writes what the socket takes; false when the connection must close.
  bool flush(Connection& c) {
    if (c.ssl && c.tlsDone) {
      ERR_clear_error();
      while (!c.out.empty()) {
        const int size = static_cast<int>(std::min<size_t>(c.out.size(), INT_MAX));
        const int written = SSL_write(c.ssl.get(), c.out.data(), size);
        if (written <= 0) return false;
        c.out.erase(0, static_cast<size_t>(written));
      }
      drainTls(c);
    }
    std::string& pending = raw(c);
    size_t done = 0;
    while (done < pending.size()) {
      const ssize_t sent = ::send(c.fd, pending.data() + done, pending.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    pending.erase(0, done);
    if (pending.empty() && c.closing) {
      if (!c.finishWithFin) return false;
      if (!c.finSent) {
        c.finSent = true;
        if (shutdown(c.fd, SHUT_WR) != 0) return false;
      }
    }
    if (pending.size() > kMaxPendingOutput) return false;
    uint32_t wanted = c.silent ? EPOLLRDHUP : EPOLLIN;
    if (!pending.empty()) wanted |= EPOLLOUT;
    if (wanted != c.watched) {
      c.watched = wanted;
      return watch(c.fd, wanted, EPOLL_CTL_MOD);
    }
    return true;
  }

  // ---- The upgrade ----

  void refuse(Connection& c, int status, const std::string& retryAfter, const std::string& body) {
    c.out += refusal(status, retryAfter, body);
    c.closing = true;
    c.in.clear();
  }

  // The upgrade request; false when the connection must close at once.
  bool handshake(Connection& c) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > kMaxHandshakeBytes) {
        violation("handshake larger than 16 KiB");
        return false;
      }
      return true;
    }
    const Script& s = script(c);
    const std::string_view head(c.in.data(), end + 2);
    const std::string_view requestLine = head.substr(0, head.find("\r\n"));
    std::string_view target;
    const size_t version = requestLine.rfind(' ');
    if (requestLine.substr(0, 4) == "GET " && version != std::string_view::npos && version > 4) {
      target = requestLine.substr(4, version - 4);
    }
    const std::string_view connectionId = headField(head, "X-ConnectionId");
    const std::string_view key = headField(head, "Ocp-Apim-Subscription-Key");
    const bool keyMatched = s.expectedKey.empty() || key == s.expectedKey;
    c.language = queryLanguage(target);
    c.queryStreamKnown = queryStream(target, &c.queryStream);
    if (c.record != SIZE_MAX) {
      std::lock_guard<std::mutex> lock(_shared.mutex);
      ConnectionRecord& record = _shared.records[c.record];
      record.language = c.language;
      record.target = std::string(target);
      record.connectionId = std::string(connectionId);
      record.keyMatched = keyMatched;
    }
    if (!isHex32(connectionId)) violation("handshake without a 32-digit X-ConnectionId");
    if (!keyMatched) {
      refuse(c, 401, "", "wrong key");
      return true;
    }
    if (c.fault == Fault::Refuse) {
      ++_refused;
      refuse(c, s.refuseStatus, s.retryAfter, "");
      return true;
    }
    std::string accept;
    if (target.empty() || !equalsIgnoringCase(headField(head, "Upgrade"), "websocket") ||
        headField(head, "Sec-WebSocket-Version") != "13" ||
        !acceptKey(headField(head, "Sec-WebSocket-Key"), &accept)) {
      violation("handshake that is not a WebSocket upgrade");
      refuse(c, 400, "", "");
      return true;
    }
    c.out +=
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    c.upgraded = true;
    ++_upgraded;
    c.in.erase(0, end + 4);
    if (c.fault == Fault::CloseAfterUpgrade) {
      // Accepted, then gone: closed once the 101 is written, with no close frame and no message.
      ++_refused;
      c.closing = true;
      c.in.clear();
    } else if (c.fault == Fault::CloseFrameAfterUpgrade) {
      ++_refused;
      sendClose(c, s.closeCode, s.closeReason);
    }
    return true;
  }

  // ---- Frames ----

  // Every whole frame in the input; false when the connection must close.
  bool frames(Connection& c, Clock::time_point arrived) {
    std::string& in = c.in;
    size_t at = 0;
    bool open = true;
    while (open && !c.closing && !c.silent && in.size() - at >= 2) {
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
        return fail(c, 1002, "frame with reserved bits or without a mask");
      }
      if (length > kMaxMessageBytes) return fail(c, 1009, "frame larger than 1 MiB");
      if (available < head + 4 + length) break;
      const uint8_t* mask = bytes + head;
      uint8_t* payload = bytes + head + 4;
      for (size_t k = 0; k < length; ++k) payload[k] ^= mask[k & 3];
      const std::string_view data(reinterpret_cast<const char*>(payload),
                                  static_cast<size_t>(length));
      at += head + 4 + static_cast<size_t>(length);
      if (c.awaitingClose) {
        // After our close frame only the client's answer counts.
        if (opcode == kClose) {
          ++_closes;
          c.reset = script(c).resetAfterClose;
          return false;
        }
        continue;
      }
      if (opcode >= kClose) {
        if (!fin || length > 125) return fail(c, 1002, "fragmented or long control frame");
        open = control(c, opcode, data);
        continue;
      }
      if (opcode == kContinuation) {
        if (c.messageOpcode == 0) return fail(c, 1002, "continuation without a message");
        if (c.message.size() + data.size() > kMaxMessageBytes) {
          return fail(c, 1009, "message larger than 1 MiB");
        }
        c.message.append(data);
        if (fin) {
          const std::string whole = std::move(c.message);
          c.message.clear();
          const uint8_t kind = std::exchange(c.messageOpcode, 0);
          open = message(c, kind, whole, arrived);
        }
      } else if (opcode == kText || opcode == kBinary) {
        if (c.messageOpcode != 0) return fail(c, 1002, "new message inside a fragmented one");
        if (fin) {
          open = message(c, opcode, data, arrived);
        } else {
          c.message.assign(data);
          c.messageOpcode = opcode;
        }
      } else {
        return fail(c, 1002, "frame of an unknown opcode");
      }
    }
    if (c.silent) {
      in.clear();
    } else {
      in.erase(0, at);
    }
    return open;
  }

  // A violation of the framing: a close frame with `code`; the connection closes once it is
  // written.
  bool fail(Connection& c, uint16_t code, const char* what) {
    violation(what);
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    appendFrame(c.out, kClose, std::string_view(payload, 2));
    c.closing = true;
    c.in.clear();
    return true;
  }

  // Our close frame; the connection closes on the client's answer (or its end).
  void sendClose(Connection& c, uint16_t code, const std::string& reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason.substr(0, kMaxCloseReason);
    appendFrame(c.out, kClose, payload);
    c.awaitingClose = true;
  }

  bool control(Connection& c, uint8_t opcode, std::string_view payload) {
    if (opcode == kPing) {
      ++_pings;
      appendFrame(c.out, kPong, payload);
    } else if (opcode == kClose) {
      ++_closes;
      // The answer repeats the status code, if any.
      appendFrame(c.out, kClose, payload.substr(0, payload.size() >= 2 ? 2 : 0));
      c.closing = true;
    } else if (opcode != kPong) {
      return fail(c, 1002, "control frame of an unknown opcode");
    }
    return true;
  }

  // ---- Messages ----

  void recordPath(Connection& c, std::string_view path) {
    if (c.record == SIZE_MAX) return;
    std::lock_guard<std::mutex> lock(_shared.mutex);
    _shared.records[c.record].paths.emplace_back(path);
  }

  void checkCommon(const ClientMessage& m, const char* what) {
    for (int h = 0; h < ClientMessage::kHeaders; ++h) {
      if (!m.present[h]) {
        violation(std::string(what) + " without header " + ClientMessage::kNames[h]);
      }
    }
    if (m.present[ClientMessage::kRequestId] && !isHex32(m[ClientMessage::kRequestId])) {
      violation(std::string(what) + " with a malformed X-RequestId");
    }
    const std::string_view ts = m[ClientMessage::kTimestamp];
    if (m.present[ClientMessage::kTimestamp] && (ts.size() < 20 || ts.back() != 'Z')) {
      violation(std::string(what) + " with a malformed X-Timestamp");
    }
  }

  // False when the connection must close at once.
  bool message(Connection& c, uint8_t opcode, std::string_view data, Clock::time_point arrived) {
    return opcode == kText ? text(c, data) : binary(c, data, arrived);
  }

  bool text(Connection& c, std::string_view data) {
    ClientMessage m;
    const size_t blank = data.find("\r\n\r\n");
    if (blank == std::string_view::npos || !m.parseHeaders(data.substr(0, blank + 2))) {
      violation("text message that does not parse");
      return true;
    }
    m.body = data.substr(blank + 4);
    checkCommon(m, "text message");
    recordPath(c, m[ClientMessage::kPath]);
    if (m[ClientMessage::kPath] == "speech.config") {
      if (c.sawConfig) violation("speech.config sent twice on one connection");
      c.sawConfig = true;
      if (nlohmann::json::parse(m.body, nullptr, false).is_discarded()) {
        violation("speech.config body is not JSON");
      }
      if (m[ClientMessage::kContentType].substr(0, 16) != "application/json") {
        violation("speech.config without a JSON content type");
      }
    }
    return true;
  }

  bool binary(Connection& c, std::string_view data, Clock::time_point arrived) {
    if (data.size() < 2) {
      violation("binary message shorter than two bytes");
      return true;
    }
    const size_t length = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
    ClientMessage m;
    if (2 + length > data.size() || !m.parseHeaders(data.substr(2, length))) {
      violation("binary message with a broken header");
      return true;
    }
    std::string_view audio = data.substr(2 + length);
    checkCommon(m, "audio message");
    recordPath(c, m[ClientMessage::kPath]);
    if (!c.sawConfig) violation("audio before speech.config");
    if (m[ClientMessage::kPath] != "audio") violation("binary message whose Path is not audio");
    if (m[ClientMessage::kContentType] != "audio/x-wav") {
      violation("audio message whose Content-Type is not audio/x-wav");
    }
    const std::string_view id = m[ClientMessage::kRequestId];
    if (c.turnId.empty() && !c.endedTurnId.empty() && id == c.endedTurnId) {
      // Sent before the client saw turn.end: the stub still hears it (it counts as audio that
      // reached the service, and what it says is still answered).
      return hear(c, audio, arrived);
    }
    if (id != c.turnId) {
      if (!c.turnId.empty()) violation("audio of a new turn before turn.end");
      if (c.closeAtNextTurn) {
        // The service ends the connection here: this turn was never started.
        sendClose(c, 1000, "");
        return true;
      }
      if (audio.size() < 44 || audio.substr(0, 4) != "RIFF" || audio.substr(8, 4) != "WAVE") {
        violation("first audio of a turn without a WAV header");
      } else {
        uint32_t rate = 0;
        for (int k = 3; k >= 0; --k) rate = (rate << 8) | static_cast<uint8_t>(audio[24 + k]);
        if (rate >= 1000 && rate <= 192000) c.sampleRate = rate;
        audio.remove_prefix(44);
      }
      c.turnId = std::string(id);
      c.oddByteHeld = false;
      c.turnBlocks = 0;
      send(c, "turn.start", R"({"context":{"serviceTag":"stub"}})");
      if (c.fault == Fault::AnswerThenClose) {
        ++_refused;
        sendClose(c, script(c).closeCode, script(c).closeReason);
        return true;
      }
    }
    if (audio.empty()) {
      if (c.inSpeech) endUtterance(c);
      send(c, "speech.endDetected", R"({"Offset":0})");
      send(c, "turn.end", "{}");
      c.endedTurnId = std::move(c.turnId);
      c.turnId.clear();
      return true;
    }
    return hear(c, audio, arrived);
  }

  // ---- Audio ----

  // The audio's samples: the marks, and the energy of each 10-ms block. False when the connection
  // must close at once.
  bool hear(Connection& c, std::string_view audio, Clock::time_point arrived) {
    if (audio.empty()) return true;
    _audioBytes.fetch_add(audio.size(), std::memory_order_relaxed);
    if (c.record != SIZE_MAX) {
      std::lock_guard<std::mutex> lock(_shared.mutex);
      _shared.audio[c.language].append(audio);
      _shared.records[c.record].audio.append(audio);
    }
    const uint32_t block = std::max<uint32_t>(1, c.sampleRate / 100);
    size_t at = 0;
    bool go = true;
    if (c.oddByteHeld) {
      go = sample(c, static_cast<int16_t>(c.oddByte | (static_cast<uint8_t>(audio[0]) << 8)), block,
                  arrived);
      c.oddByteHeld = false;
      at = 1;
    }
    for (; go && at + 1 < audio.size(); at += 2) {
      go = sample(c,
                  static_cast<int16_t>(static_cast<uint8_t>(audio[at]) |
                                       (static_cast<uint8_t>(audio[at + 1]) << 8)),
                  block, arrived);
    }
    if (go && at < audio.size()) {
      c.oddByte = static_cast<uint8_t>(audio[at]);
      c.oddByteHeld = true;
    }
    return true;
  }

  // False once the connection stops listening (a drop, or silence).
  bool sample(Connection& c, int16_t value, uint32_t block, Clock::time_point arrived) {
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
        if (c.queryStreamKnown && (c.queryStream & 0xFFFF) != c.markStream) {
          violation("audio marked with another stream than the connection's");
        }
        break;
    }
    c.blockEnergy += static_cast<double>(value) * value;
    if (++c.blockFill < block) return true;
    const bool loud = std::sqrt(c.blockEnergy / block) > kLoudRms;
    c.blockEnergy = 0;
    c.blockFill = 0;
    onBlock(c, loud);
    return !c.closing && !c.silent && !c.awaitingClose;
  }

  // The text of the current utterance of the connection: utterance n of its language.
  std::string currentText(const Connection& c, size_t n) const {
    if (script(c).phrase || !c.marked) return _shared.phrase(script(c), c.language, n);
    return utteranceText(c.markedStream, c.markedUtterance);
  }

  void onBlock(Connection& c, bool loud) {
    const Script& s = script(c);
    ++c.turnBlocks;
    if (loud) {
      c.quietMs = 0;
      c.speechEndBlock = c.turnBlocks;
      if (!c.inSpeech) {
        c.inSpeech = true;
        c.speechStartBlock = c.turnBlocks - 1;
        c.speechMs = 0;
        c.hypothesesSent = 0;
        send(c, "speech.startDetected", R"({"Offset":0})");
      }
      c.speechMs += 10;
      const int64_t every = s.hypothesisEvery.count();
      if (every > 0 && c.speechMs % every == 0 && c.hypothesesSent < s.hypothesesPerUtterance) {
        hypothesise(c);
      }
      return;
    }
    if (!c.inSpeech) return;
    c.quietMs += 10;
    if (c.quietMs < s.quietToEnd.count()) return;
    // A service that fails after its first hypothesis confirms nothing: an utterance too short
    // for a hypothesis still gets one, and then the close, never its phrase.
    if (c.fault == Fault::HypothesisThenClose) {
      hypothesise(c);
      return;
    }
    endUtterance(c);
    if (c.fault == Fault::GoSilent && c.phrasesHere >= s.closeAfterPhrases) c.silent = true;
    if (c.fault == Fault::CloseBetweenTurns && c.phrasesHere >= s.closeAfterPhrases) {
      send(c, "turn.end", "{}");
      c.endedTurnId = std::move(c.turnId);
      c.turnId.clear();
      c.closeAtNextTurn = true;
    }
  }

  // The next hypothesis of the utterance in speech, and the faults that follow one.
  void hypothesise(Connection& c) {
    const Script& s = script(c);
    ++c.hypothesesSent;
    size_t n;
    {
      std::lock_guard<std::mutex> lock(_shared.mutex);
      n = _shared.utterances[c.language] + 1;
    }
    send(c, "speech.hypothesis",
         nlohmann::json{{"Text", currentText(c, n) + " (" + std::to_string(c.hypothesesSent) + ")"},
                        {"Offset", 0},
                        {"Duration", c.speechMs * 10000}}
             .dump());
    if (c.fault == Fault::DropMidTurn) {  // cut once the hypothesis is out
      c.closing = true;
      c.finishWithFin = true;
    } else if (c.fault == Fault::HypothesisThenClose) {
      ++_refused;
      sendClose(c, s.closeCode, s.closeReason);
    }
  }

  static uint64_t ticks(uint64_t blocks) { return blocks * 100000; }  // 10 ms in 100 ns

  void endUtterance(Connection& c) {
    const Script& s = script(c);
    c.inSpeech = false;
    c.quietMs = 0;
    size_t n;
    {
      std::lock_guard<std::mutex> lock(_shared.mutex);
      n = ++_shared.utterances[c.language];
    }
    ++c.phrasesHere;
    ++_phrases;
    if (!c.marked) ++_unmarked;
    const std::string text = currentText(c, n);
    // The connection's first goodPhrases phrases are the service's as usual.
    const bool bad = c.phrasesHere > s.goodPhrases;
    bool recognised = true;  // the phrase carries the utterance's text
    if (c.fault == Fault::Garbage && bad) {
      appendFrame(c.out, kText, "Path:speech.phrase\r\nnot a message");
    } else if (c.fault == Fault::Oversized && bad) {
      appendFrame(c.out, kText,
                  serviceMessage("speech.phrase", c.turnId, std::string(1 << 20, ' ') + "{}"));
    } else {
      const std::string status = bad ? s.status : "Success";
      recognised = status == "Success";
      nlohmann::json body = {{"RecognitionStatus", status},
                             {"Offset", s.zeroOffsets ? 0 : ticks(c.speechStartBlock)},
                             {"Duration", ticks(c.speechEndBlock) - ticks(c.speechStartBlock)}};
      if (status == "Success") body["DisplayText"] = text;
      std::string phrase = body.dump();
      if (c.fault == Fault::DeepPhrase && bad) {
        // Well-formed and within the message size limit, but far deeper than any real answer.
        phrase.back() = ',';
        phrase += R"("x":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
      }
      send(c, "speech.endDetected", R"({"Offset":0})");
      send(c, "speech.phrase", phrase);
    }
    if (c.marked && recognised && _shared.options.observer) {
      _shared.options.observer->recognised(c.markedStream, c.markedUtterance, c.lastMarkAt,
                                           Clock::now());
    }
    c.marked = false;
  }

  void send(Connection& c, std::string_view path, std::string_view body) {
    if (c.fault == Fault::Stall) return;
    appendFrame(c.out, kText,
                serviceMessage(path, c.turnId.empty() ? c.endedTurnId : c.turnId, body));
  }

  Shared& _shared;
  int _listen = -1;
  int _epoll = -1;
  int _wake = -1;
  uint16_t _port = 0;
  std::thread _thread;
  std::atomic<bool> _stopping{false};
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
  std::atomic<uint64_t> _tlsHandshakes{0};
};

StreamServiceStub::StreamServiceStub() : StreamServiceStub(Script{}, Options{}) {}

StreamServiceStub::StreamServiceStub(Script script)
    : StreamServiceStub(std::move(script), Options{}) {}

StreamServiceStub::StreamServiceStub(Script script, Options options)
    : _shared(std::make_unique<Shared>()) {
  _shared->options = std::move(options);
  _shared->faultsLeft = script.faultyConnections;
  _shared->script = std::make_shared<const Script>(std::move(script));
  for (int k = 0; k < std::max(1, _shared->options.threads); ++k) {
    _workers.push_back(std::make_unique<Worker>(*_shared));
  }
}

StreamServiceStub::~StreamServiceStub() { stop(); }

bool StreamServiceStub::start() {
  if (_shared->options.tls) {
    _shared->tls.reset(serverContext(*_shared->options.tls));
    _shared->options.tls.reset();  // borrowed until now
    if (!_shared->tls) return false;
  }
  for (auto& worker : _workers) {
    if (!worker->start(_shared->port)) return false;
    _shared->port = worker->port();
  }
  return true;
}

void StreamServiceStub::stop() {
  for (auto& worker : _workers) worker->stop();
}

uint16_t StreamServiceStub::port() const { return _shared->port; }

std::string StreamServiceStub::url() const {
  return (_shared->tls ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(_shared->port);
}

void StreamServiceStub::setScript(Script script) { _shared->change(std::move(script), false); }

void StreamServiceStub::setScriptAndCut(Script script) {
  _shared->change(std::move(script), true);
  for (auto& worker : _workers) worker->wake();
}

void StreamServiceStub::cutOpenConnections() {
  _shared->change(std::nullopt, true);
  for (auto& worker : _workers) worker->wake();
}

std::vector<StreamServiceStub::ConnectionRecord> StreamServiceStub::connections() const {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  return _shared->records;
}

size_t StreamServiceStub::connectionCount() const {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  return static_cast<size_t>(_shared->nextSequence);
}

size_t StreamServiceStub::endedConnections() const {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  size_t ended = 0;
  for (const ConnectionRecord& record : _shared->records) ended += record.ended ? 1 : 0;
  return ended;
}

std::string StreamServiceStub::audio(const std::string& language) const {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  auto found = _shared->audio.find(language);
  return found == _shared->audio.end() ? std::string() : found->second;
}

std::vector<std::string> StreamServiceStub::violations() const {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  return _shared->violations;
}

std::string StreamServiceStub::phraseText(const std::string& language, size_t n) const {
  std::shared_ptr<const Script> script;
  {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    script = _shared->script;
  }
  return _shared->phrase(*script, language, n);
}

StreamServiceStub::Counters StreamServiceStub::counters() const {
  Counters total;
  for (const auto& worker : _workers) worker->addTo(total);
  return total;
}

uint64_t StreamServiceStub::tlsHandshakes() const { return counters().tlsHandshakes; }

std::vector<double> StreamServiceStub::cpuSeconds() const {
  std::vector<double> seconds;
  for (const auto& worker : _workers) seconds.push_back(worker->cpuSeconds());
  return seconds;
}

}  // namespace SpeechEngine::Testing
