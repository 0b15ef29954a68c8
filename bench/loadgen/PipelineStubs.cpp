/*
 * Runs the HTTP endpoints the daemon calls for recognition, translation and synthesis, answering
 * each at once from one or more epoll threads, plus an optional SpeechStreamServer for the
 * streaming engine. PipelineStub builds one SynthesisReply, shares it with every Worker, and
 * starts each later Worker on the port the previous one got. Each Worker owns its own epoll and
 * connection map, and frames requests by Content-Length. It routes each request by path and stamps
 * arrival and answer times into the shared UtteranceBook, which the measuring side reads. Call
 * start() and then stop() from the owner; the counters and CPU figures are summed or listed across
 * the threads.
 */
#include "PipelineStubs.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Clock.h"
#include "speechsdk/testing/LoopbackListener.h"
#include "ProcessProbe.h"
#include "UtteranceBook.h"

namespace LoadGen {
namespace {

// Writes the bytes in little-endian order one at a time, so the result does not depend on the
// host's byte order: 0x1234 appends 0x34 and then 0x12.
void appendLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Writes the low half first, so the four bytes come out in little-endian order.
void appendLe32(std::string& out, uint32_t v) {
  appendLe16(out, static_cast<uint16_t>(v & 0xFFFF));
  appendLe16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// The synthesis answer: 1 s of 8 kHz 16-bit audio, RIFF header first, in chunks of 3200 bytes.
// The first samples name the stream and the utterance: the reply is made once and those four bytes
// are written into a copy for each request.
struct PipelineStub::SynthesisReply {
  // The whole HTTP response, status line and chunk framing included, which synthesize() copies
  // once per request.
  std::string text;
  // An offset into text, not into the audio, so synthesize() can patch a copy without parsing it.
  size_t markerAt = 0;  // stream (LE16) and utterance (LE16) go here

  // The header fields follow the standard WAV layout: byte rate 8000 × 1 channel × 2 bytes =
  // 16000, block align 2, RIFF size 36 + data bytes. The header comes to 44 bytes.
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
    // The first sample is kAudioMagic, followed by two zero words that synthesize() overwrites
    // with the stream and the utterance, so the marker sits 2 bytes past the header.
    appendLe16(audio, kAudioMagic);
    appendLe16(audio, 0);
    appendLe16(audio, 0);
    // Every append adds 2 bytes and the 44-byte header is even, so the loop stops at exactly 44 +
    // 16000 = 16044 bytes.
    while (audio.size() < header + kPcmBytes)
      appendLe16(audio, static_cast<uint16_t>(audio.size() % 640));
    text = "HTTP/1.1 200 OK\r\nContent-Type: audio/x-wav\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first chunk is 44 + 3200 = 3244 bytes and the remaining 12800 bytes make four chunks of
    // 3200, five chunks in all.
    for (size_t at = 0; at < audio.size();) {
      // The header rides with the first block.
      const size_t size = std::min(audio.size() - at, at == 0 ? header + 3200 : size_t{3200});
      char length[16];
      // Chunk sizes are hexadecimal in chunked encoding, so 3244 is written as "cac".
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      text += length;
      // At this point text already holds the first length line, so the marker lies past that line,
      // the 44-byte header and the 2-byte magic.
      if (at == 0) markerAt = text.size() + header + 2;
      text.append(audio, at, size);
      text += "\r\n";
      at += size;
    }
    // A zero-size chunk ends the chunked body.
    text += "0\r\n\r\n";
  }
};

// One stub thread: its own listening socket on the shared port, its own epoll and connections.
// start() and stop() from the owner's thread; the counters and cpuSeconds() from any thread.
class PipelineStub::Worker {
 public:
  // Only references are held, so the book and the reply must outlive the worker.
  Worker(UtteranceBook& book, const SynthesisReply& synthesis)
      : _book(book), _synthesis(synthesis) {}
  ~Worker() { stop(); }

  // Listens on `port` (0: a free one) beside the other workers.
  bool start(uint16_t port) {
    // Fills _listen and _port. If this returns false, whatever descriptors were already opened are
    // closed by stop(), which the destructor calls.
    if (!openLoopbackListener(port, &_listen, &_port)) return false;
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_epoll < 0 || _wake < 0 || !watch(_listen, EPOLLIN) || !watch(_wake, EPOLLIN)) {
      return false;
    }
    // An exception from run() is printed and ends the thread; the counters keep their values.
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
      // The write makes _wake readable, so run() returns from epoll_wait. The map and descriptors
      // are touched only after join(), so no other thread is using them.
      const uint64_t one = 1;
      if (write(_wake, &one, sizeof one) != sizeof one) std::perror("eventfd");
      _thread.join();
    }
    for (auto& [fd, connection] : _connections) close(fd);
    _connections.clear();
    // Each descriptor is set to -1 as it is closed, so a second stop(), such as the destructor's
    // after an explicit one, closes nothing twice.
    for (int* fd : {&_listen, &_epoll, &_wake}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

  uint16_t port() const { return _port; }
  uint64_t badRequests() const { return _badRequests.load(); }
  uint64_t requests() const { return _requests.load(); }
  // Reads the thread id that run() stores; it stays 0 until run() starts.
  double cpuSeconds() const { return threadCpuSeconds(_tid.load()); }

 private:
  // in holds received bytes not yet parsed, out holds response bytes not yet sent, and firstByte
  // is when the current request's first byte was read.
  struct Connection {
    std::string in;
    std::string out;
    Clock::time_point firstByte;
  };

  bool watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    return epollWatch(_epoll, fd, events, op);
  }

  void run() {
    // Published so that cpuSeconds() on another thread can find this thread.
    _tid.store(static_cast<pid_t>(gettid()));
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(65536);
    for (;;) {
      // There is no timeout, so only the wake eventfd ends the loop.
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        // Returns without handling the rest of the batch; stop() closes those connections.
        if (fd == _wake) return;
        if (fd == _listen) {
          // Accepts until accept4 fails, taking every pending connection at once.
          for (int client;
               (client = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            const int one = 1;
            // Turns off Nagle's delay so small responses leave at once and do not inflate the
            // measured latency.
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (watch(client, EPOLLIN)) {
              // operator[] creates an empty Connection for the new descriptor.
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
        // Reads until EAGAIN. The time is stamped only when in is empty, that is, at the first
        // byte of a new request; this becomes the recognition "arrived" time.
        while (open) {
          const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
          if (got > 0) {
            if (connection.in.empty()) connection.firstByte = Clock::now();
            connection.in.append(buffer.data(), static_cast<size_t>(got));
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          // A return of 0 means the peer closed the connection.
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
    // at marks the start of the first unparsed request. The head is lowercased so header names
    // match in any case; 17 is the length of "\r\ncontent-length:", and strtoul skips the spaces
    // after it.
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
      // Waits for the whole body; at still points at this request, so it stays in the buffer.
      if (connection.in.size() < headEnd + 4 + bodyLength) break;
      // "POST /path?query HTTP/1.1"
      const std::string_view request(connection.in);
      // The request line keeps its method, e.g. "POST /path?query HTTP/1.1", which answer()
      // depends on.
      const std::string_view target = request.substr(at, request.find("\r\n", at) - at);
      const std::string_view body = request.substr(headEnd + 4, bodyLength);
      const Clock::time_point arrived = connection.firstByte;
      at = headEnd + 4 + bodyLength;
      // Bytes left over belong to the next request, whose clock restarts now even though its first
      // byte came in the same read.
      if (at < connection.in.size()) connection.firstByte = Clock::now();
      ++_requests;
      answer(target, body, arrived, connection.out);
    }
    // Drops only the answered requests; a partial one stays for the next read.
    connection.in.erase(0, at);
    return flush(fd, connection);
  }

  // Sends until everything is out or the socket would block, and keeps the rest. EPOLLOUT is
  // watched only while bytes are pending, so an idle connection does not wake the loop. A send
  // error closes the connection; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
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

  // The leading space in " /cognitiveservices/v1" matches only a path right after the method. Any
  // request that is neither recognition nor synthesis is answered as a translation.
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
    // strtoul reads the digits after "-x-s" and stops at the first non-digit:
    // "language=en-US-x-s42&format=detailed" gives stream 42. Without the subtag, or when the book
    // refuses the stream, the answer is NoMatch and the request counts as bad.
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
                 utteranceText(stream, utterance) + R"(","Offset":0,"Duration":20000000})",
             out);
    // "answered" is stamped when the response is queued in out, before it is sent.
    if (UtteranceBook::Record* r = _book.find(stream, utterance)) {
      r->recognitionArrived.store(UtteranceBook::stamp(arrived), std::memory_order_relaxed);
      r->recognitionAnswered.store(UtteranceBook::stamp(Clock::now()), std::memory_order_relaxed);
    }
  }

  // Both translations: "<to> <source text>" for each "to" of the query.
  void translate(std::string_view target, std::string_view body, std::string& out) {
    // 8 is the length of "Text":"; the source runs up to the next quote and is empty when the
    // field is absent.
    const size_t text = body.find(R"("Text":")");
    const std::string source(text == std::string_view::npos
                                 ? std::string_view()
                                 : body.substr(text + 8, body.find('"', text + 8) - text - 8));
    std::string list;
    // Only parameters preceded by & are found. "...&to=de&to=fr HTTP/1.1" yields entries "de
    // <text>" and "fr <text>".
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
    // A request with no readable marker gets an empty 400 answer and counts as bad.
    if (!readMarker(ssml, &stream, &utterance)) {
      ++_badRequests;
      out += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      return;
    }
    // A French voice takes the second target slot; any other language takes the first.
    const int targetIndex = ssml.find("xml:lang='fr") != std::string_view::npos ? 1 : 0;
    const size_t base = out.size();
    out += _synthesis.text;
    // Stream and utterance are written as LE16, so only their low 16 bits reach the audio.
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
  // Atomic because run() writes it on the worker thread while cpuSeconds() reads it from others.
  std::atomic<pid_t> _tid{0};
  std::atomic<uint64_t> _badRequests{0};
};

// At least one worker is made, even for zero or negative threads. The streaming server gets the
// same thread count.
PipelineStub::PipelineStub(UtteranceBook& book, int threads, bool streaming)
    : _synthesis(std::make_unique<const SynthesisReply>()) {
  for (int k = 0; k < std::max(1, threads); ++k) {
    _workers.push_back(std::make_unique<Worker>(book, *_synthesis));
  }
  if (streaming) _stream = std::make_unique<SpeechStreamServer>(book, threads);
}

PipelineStub::~PipelineStub() = default;

// The first worker gets its port and each later one is started on it, so all share one port. The
// first failure stops the sequence, and the streaming server starts only after every worker.
bool PipelineStub::start() {
  for (auto& worker : _workers) {
    if (!worker->start(_port)) return false;
    _port = worker->port();
  }
  return !_stream || _stream->start();
}

void PipelineStub::stop() {
  for (auto& worker : _workers) worker->stop();
  if (_stream) _stream->stop();
}

uint64_t PipelineStub::badRequests() const {
  uint64_t total = 0;
  for (const auto& worker : _workers) total += worker->badRequests();
  return total;
}

uint64_t PipelineStub::requests() const {
  uint64_t total = 0;
  for (const auto& worker : _workers) total += worker->requests();
  return total;
}

// Lists the workers' figures first, then the streaming server's.
std::vector<double> PipelineStub::cpuSeconds() const {
  std::vector<double> seconds;
  for (const auto& worker : _workers) seconds.push_back(worker->cpuSeconds());
  if (_stream) {
    for (const double s : _stream->cpuSeconds()) seconds.push_back(s);
  }
  return seconds;
}

// Builds a JSON fragment of object members ending in ", ", to be spliced into the daemon's
// configuration. The WebSocket URL and "streaming" are chosen only when both Engine::Streaming is
// asked for and the stub has a stream server; otherwise the fragment says "rest".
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

void reportStreamStub(const PipelineStub& stub) {
  if (stub.stream() == nullptr) return;
  const SpeechStreamServer::Counters c = stub.stream()->counters();
  std::printf(
      "         streaming stub: %llu connections (%llu upgraded, %llu open at the end), %llu "
      "phrases, %llu pings, %llu close frames\n",
      static_cast<unsigned long long>(c.accepted), static_cast<unsigned long long>(c.upgraded),
      static_cast<unsigned long long>(c.open), static_cast<unsigned long long>(c.phrases),
      static_cast<unsigned long long>(c.pings), static_cast<unsigned long long>(c.closes));
  // The second line appears only when the daemon broke the protocol or sent unmarked audio.
  if (c.violations > 0 || c.unmarked > 0) {
    std::printf(
        "         streaming stub: %llu protocol violations by the daemon, %llu phrases of "
        "audio without a mark\n",
        static_cast<unsigned long long>(c.violations), static_cast<unsigned long long>(c.unmarked));
  }
}

// Half the threads, rounded up, and at least one: 1→1, 2→1, 3→2, 8→4, 0→1.
int stubThreads(int threads) { return std::max(1, (threads + 1) / 2); }

}  // namespace LoadGen
