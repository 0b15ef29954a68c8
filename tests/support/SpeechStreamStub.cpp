#include "SpeechStreamStub.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

namespace TestSupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stub's own reading of the client's framing, independent of the client's encoder.
struct ClientMessage {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool parseHeaders(const std::string& text, ClientMessage* out) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out->headers[lower(line.substr(0, colon))] = value;
  }
  return true;
}

bool isHex32(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string serviceMessage(const std::string& path, const std::string& requestId,
                           const std::string& body) {
  return "X-RequestId:" + requestId +
         "\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path + "\r\n\r\n" + body;
}

std::string queryLanguage(const std::string& target) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind("language=", 0) == 0) return pair.substr(9);
    at = end + 1;
  }
  return "";
}

}  // namespace

struct SpeechStreamStub::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  Script script;                             // guarded by mutex
  size_t faultsLeft = 0;                     // guarded by mutex: of script.faultyConnections
  std::vector<ConnectionRecord> records;     // guarded by mutex
  std::map<std::string, std::string> audio;  // guarded by mutex: per language
  std::map<std::string, size_t> utterances;  // guarded by mutex: per language
  std::vector<std::string> violations;       // guarded by mutex
  std::vector<int> openSockets;              // guarded by mutex: native handles
  std::vector<std::thread> threads;          // guarded by mutex

  void violation(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (violations.size() < 100) violations.push_back(what);
  }

  Script currentScript() {
    std::lock_guard<std::mutex> lock(mutex);
    return script;
  }

  // The script a new connection runs: its fault only while the script's count lasts.
  Script scriptForConnection(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    Script s = script;
    if (s.fault != Fault::None && s.faultyConnections != 0) {
      if (faultsLeft == 0) {
        s.fault = Fault::None;
      } else {
        --faultsLeft;
      }
    }
    records[index].faulty = s.fault != Fault::None;
    return s;
  }

  // A silent peer: neither reads nor writes, and returns once the client has closed its side
  // (or the stub stops).
  void waitForClientClose(int fd) {
    while (!stopping.load()) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
  }

  std::string phrase(const Script& s, const std::string& language, size_t n) const {
    if (s.phrase) return s.phrase(language, n);
    return language + " utterance " + std::to_string(n);
  }

  void acceptLoop() {
    while (!stopping.load()) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping.load()) return;
      std::lock_guard<std::mutex> lock(mutex);
      const size_t index = records.size();
      records.emplace_back();
      openSockets.push_back(socket.native_handle());
      threads.emplace_back([this, index, s = std::move(socket)]() mutable {
        try {
          serve(std::move(s), index);
        } catch (const std::exception&) {
          // The client went away in the middle of something: the record says so.
        }
        std::lock_guard<std::mutex> lock(mutex);
        records[index].ended = true;
      });
    }
  }

  // One connection, synchronously on its own thread.
  void serve(tcp::socket socket, size_t index) {
    // Declared before the guard: the guard forgets the descriptor before the socket closes it,
    // so stop() never shuts down a descriptor that was reused meanwhile.
    std::optional<websocket::stream<tcp::socket>> ws;
    struct Forget {
      Impl& impl;
      int fd;
      ~Forget() {
        std::lock_guard<std::mutex> lock(impl.mutex);
        std::erase(impl.openSockets, fd);
      }
    } forget{*this, socket.native_handle()};
    const Script s = scriptForConnection(index);
    if (s.fault == Fault::CloseAtOnce) return;  // the socket closes as serve() returns
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    const std::string target(request.target());
    const std::string language = queryLanguage(target);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ConnectionRecord& record = records[index];
      record.language = language;
      record.target = target;
      record.connectionId = std::string(request["X-ConnectionId"]);
      record.keyMatched = s.expectedKey.empty() ||
                          std::string(request["Ocp-Apim-Subscription-Key"]) == s.expectedKey;
    }
    if (!isHex32(std::string(request["X-ConnectionId"]))) {
      violation("handshake without a 32-digit X-ConnectionId");
    }
    if (!s.expectedKey.empty() &&
        std::string(request["Ocp-Apim-Subscription-Key"]) != s.expectedKey) {
      http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
      refusal.body() = "wrong key";
      refusal.prepare_payload();
      http::write(socket, refusal);
      return;
    }
    if (s.fault == Fault::Refuse) {
      http::response<http::string_body> refusal{static_cast<http::status>(s.refuseStatus),
                                                request.version()};
      refusal.body() = "refused";
      if (!s.retryAfter.empty()) refusal.set(http::field::retry_after, s.retryAfter);
      refusal.prepare_payload();
      http::write(socket, refusal);
      return;
    }
    ws.emplace(std::move(socket));
    ws->read_message_max(1 << 20);
    ws->accept(request);
    if (s.fault == Fault::CloseAfterUpgrade) return;  // the socket closes as serve() returns
    Conversation conversation(*this, *ws, s, language, index);
    conversation.run();
  }

  struct Conversation {
    Conversation(Impl& impl, websocket::stream<tcp::socket>& socket, const Script& s,
                 std::string lang, size_t i)
        : stub(impl), ws(socket), script(s), language(std::move(lang)), index(i) {}

    Impl& stub;
    websocket::stream<tcp::socket>& ws;
    const Script& script;
    std::string language;
    size_t index;

    bool sawConfig = false;
    std::string turnId;       // "" between turns
    std::string endedTurnId;  // the turn that turn.end closed
    bool closeAtNextTurn = false;
    size_t phrasesHere = 0;
    uint32_t sampleRate = 8000;
    bool inSpeech = false;
    int speechMs = 0;
    int quietMs = 0;
    size_t hypothesesSent = 0;
    std::vector<int16_t> carry;  // samples short of one 10-ms block
    uint64_t turnSamples = 0;    // samples of this turn heard so far
    uint64_t speechStart = 0;    // sample where the current speech began
    uint64_t speechEnd = 0;      // sample after its last loud block
    bool silent = false;         // GoSilent took effect

    uint64_t ticks(uint64_t samples) const { return samples * 10000000u / sampleRate; }

    void send(const std::string& path, const std::string& body) {
      if (script.fault == Fault::Stall) return;
      ws.text(true);
      ws.write(asio::buffer(serviceMessage(path, turnId.empty() ? endedTurnId : turnId, body)));
    }

    void record(const std::string& path) {
      std::lock_guard<std::mutex> lock(stub.mutex);
      stub.records[index].paths.push_back(path);
    }

    void checkCommon(const ClientMessage& m, const char* what) {
      for (const char* name : {"path", "x-requestid", "x-timestamp", "content-type"}) {
        if (m.headers.count(name) == 0) {
          stub.violation(std::string(what) + " without header " + name);
        }
      }
      auto id = m.headers.find("x-requestid");
      if (id != m.headers.end() && !isHex32(id->second)) {
        stub.violation(std::string(what) + " with a malformed X-RequestId");
      }
      auto ts = m.headers.find("x-timestamp");
      if (ts != m.headers.end() && (ts->second.size() < 20 || ts->second.back() != 'Z')) {
        stub.violation(std::string(what) + " with a malformed X-Timestamp");
      }
    }

    void run() {
      beast::flat_buffer buffer;
      for (;;) {
        buffer.consume(buffer.size());
        if (silent) {
          // Not even a read: a read would answer the client's pings.
          stub.waitForClientClose(ws.next_layer().native_handle());
          return;
        }
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) return;
        const std::string data = beast::buffers_to_string(buffer.data());
        if (ws.got_text()) {
          if (!text(data)) return;
        } else {
          if (!binary(data)) return;
        }
      }
    }

    bool text(const std::string& data) {
      ClientMessage m;
      const size_t blank = data.find("\r\n\r\n");
      if (blank == std::string::npos || !parseHeaders(data.substr(0, blank + 2), &m)) {
        stub.violation("text message that does not parse");
        return true;
      }
      m.body = data.substr(blank + 4);
      checkCommon(m, "text message");
      record(m.headers["path"]);
      if (m.headers["path"] == "speech.config") {
        if (sawConfig) stub.violation("speech.config sent twice on one connection");
        sawConfig = true;
        if (nlohmann::json::parse(m.body, nullptr, false).is_discarded()) {
          stub.violation("speech.config body is not JSON");
        }
        if (m.headers["content-type"].rfind("application/json", 0) != 0) {
          stub.violation("speech.config without a JSON content type");
        }
      }
      return true;
    }

    bool binary(const std::string& data) {
      if (data.size() < 2) {
        stub.violation("binary message shorter than two bytes");
        return true;
      }
      const size_t length = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
      ClientMessage m;
      if (2 + length > data.size() || !parseHeaders(data.substr(2, length), &m)) {
        stub.violation("binary message with a broken header");
        return true;
      }
      m.body = data.substr(2 + length);
      checkCommon(m, "audio message");
      record(m.headers["path"]);
      if (!sawConfig) stub.violation("audio before speech.config");
      if (m.headers["path"] != "audio") stub.violation("binary message whose Path is not audio");
      if (m.headers["content-type"] != "audio/x-wav") {
        stub.violation("audio message whose Content-Type is not audio/x-wav");
      }
      const std::string id = m.headers["x-requestid"];
      if (turnId.empty() && !endedTurnId.empty() && id == endedTurnId) {
        // Sent before the client saw turn.end: the stub still hears it (it counts as audio
        // that reached the service, and what it says is still answered).
        heard(m.body);
        return m.body.empty() || listen(m.body);
      }
      if (id != turnId) {
        if (!turnId.empty()) stub.violation("audio of a new turn before turn.end");
        if (closeAtNextTurn) {
          // The service ends the connection here: this turn was never started.
          beast::error_code ignored;
          ws.close(websocket::close_code::normal, ignored);
          return false;
        }
        if (m.body.size() < 44 || m.body.compare(0, 4, "RIFF") != 0 ||
            m.body.compare(8, 4, "WAVE") != 0) {
          stub.violation("first audio of a turn without a WAV header");
        } else {
          std::memcpy(&sampleRate, m.body.data() + 24, 4);
          m.body.erase(0, 44);
        }
        turnId = id;
        turnSamples = 0;
        send("turn.start", R"({"context":{"serviceTag":"stub"}})");
      }
      if (m.body.empty()) return endOfAudio();
      heard(m.body);
      return listen(m.body);
    }

    void heard(const std::string& pcm) {
      std::lock_guard<std::mutex> lock(stub.mutex);
      stub.audio[language] += pcm;
      stub.records[index].audio += pcm;
    }

    bool endOfAudio() {
      if (inSpeech) phrase();
      send("speech.endDetected", R"({"Offset":0})");
      send("turn.end", "{}");
      endedTurnId = turnId;
      turnId.clear();
      return true;
    }

    // Utterance end-pointing on the audio's energy, in 10-ms blocks.
    bool listen(const std::string& bytes) {
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        carry.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                             (static_cast<uint8_t>(bytes[i + 1]) << 8)));
      }
      const size_t block = sampleRate / 100;
      size_t at = 0;
      for (; at + block <= carry.size(); at += block) {
        double energy = 0;
        for (size_t k = 0; k < block; ++k) energy += double(carry[at + k]) * carry[at + k];
        const bool loud = std::sqrt(energy / block) > 300;
        turnSamples += block;
        if (!block_(loud)) return false;
      }
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
      return true;
    }

    bool block_(bool loud) {
      if (loud) {
        quietMs = 0;
        speechEnd = turnSamples;
        if (!inSpeech) {
          inSpeech = true;
          speechStart = turnSamples - sampleRate / 100;
          speechMs = 0;
          hypothesesSent = 0;
          send("speech.startDetected", R"({"Offset":0})");
        }
        speechMs += 10;
        if (speechMs % 100 == 0 && hypothesesSent < script.hypothesesPerUtterance) {
          ++hypothesesSent;
          size_t n;
          {
            std::lock_guard<std::mutex> lock(stub.mutex);
            n = stub.utterances[language] + 1;
          }
          send("speech.hypothesis",
               nlohmann::json{{"Text", stub.phrase(script, language, n) + " (" +
                                           std::to_string(hypothesesSent) + ")"},
                              {"Offset", 0},
                              {"Duration", speechMs * 10000}}
                   .dump());
          if (script.fault == Fault::DropMidTurn) {
            ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
            return false;
          }
        }
        return true;
      }
      if (!inSpeech) return true;
      quietMs += 10;
      if (quietMs < script.quietToEnd.count()) return true;
      phrase();
      if (script.fault == Fault::GoSilent && phrasesHere >= script.closeAfterPhrases) {
        silent = true;
      }
      if (script.fault == Fault::CloseBetweenTurns && phrasesHere >= script.closeAfterPhrases) {
        send("turn.end", "{}");
        endedTurnId = turnId;
        turnId.clear();
        closeAtNextTurn = true;
      }
      return true;
    }

    void phrase() {
      inSpeech = false;
      quietMs = 0;
      size_t n;
      {
        std::lock_guard<std::mutex> lock(stub.mutex);
        n = ++stub.utterances[language];
      }
      ++phrasesHere;
      if (script.fault == Fault::Garbage) {
        ws.text(true);
        ws.write(asio::buffer(std::string("Path:speech.phrase\r\nnot a message")));
        return;
      }
      if (script.fault == Fault::Oversized) {
        ws.text(true);
        ws.write(asio::buffer(
            serviceMessage("speech.phrase", turnId, std::string(1 << 20, ' ') + "{}")));
        return;
      }
      nlohmann::json body = {{"RecognitionStatus", script.status},
                             {"Offset", script.zeroOffsets ? 0 : ticks(speechStart)},
                             {"Duration", ticks(speechEnd) - ticks(speechStart)}};
      if (script.status == "Success") body["DisplayText"] = stub.phrase(script, language, n);
      std::string text = body.dump();
      if (script.fault == Fault::DeepPhrase) {
        // Well-formed and within the message size limit, but far deeper than any real answer.
        text.back() = ',';
        text += R"("x":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
      }
      send("speech.endDetected", R"({"Offset":0})");
      send("speech.phrase", text);
    }
  };
};

SpeechStreamStub::SpeechStreamStub() : SpeechStreamStub(Script{}) {}

SpeechStreamStub::SpeechStreamStub(Script script) : _impl(std::make_unique<Impl>()) {
  _impl->script = std::move(script);
  _impl->faultsLeft = _impl->script.faultyConnections;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  _impl->acceptor.open(endpoint.protocol());
  _impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  _impl->acceptor.bind(endpoint);
  _impl->acceptor.listen(512);
  _impl->port = _impl->acceptor.local_endpoint().port();
  _impl->acceptThread = std::thread([impl = _impl.get()] { impl->acceptLoop(); });
}

SpeechStreamStub::~SpeechStreamStub() { stop(); }

void SpeechStreamStub::stop() {
  if (_impl->stopping.exchange(true)) return;
  ::shutdown(_impl->acceptor.native_handle(), SHUT_RDWR);
  if (_impl->acceptThread.joinable()) _impl->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(_impl->mutex);
    for (int fd : _impl->openSockets) ::shutdown(fd, SHUT_RDWR);
    threads.swap(_impl->threads);
  }
  for (std::thread& thread : threads) thread.join();
}

void SpeechStreamStub::cutOpenConnections() {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  for (int fd : _impl->openSockets) ::shutdown(fd, SHUT_RDWR);
}

std::string SpeechStreamStub::url() const {
  return "http://127.0.0.1:" + std::to_string(_impl->port);
}

void SpeechStreamStub::setScript(Script script) {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  _impl->script = std::move(script);
  _impl->faultsLeft = _impl->script.faultyConnections;
}

std::vector<SpeechStreamStub::ConnectionRecord> SpeechStreamStub::connections() const {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  return _impl->records;
}

size_t SpeechStreamStub::connectionCount() const {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  return _impl->records.size();
}

size_t SpeechStreamStub::endedConnections() const {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  size_t ended = 0;
  for (const ConnectionRecord& record : _impl->records) ended += record.ended ? 1 : 0;
  return ended;
}

std::string SpeechStreamStub::audio(const std::string& language) const {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  auto found = _impl->audio.find(language);
  return found == _impl->audio.end() ? std::string() : found->second;
}

std::vector<std::string> SpeechStreamStub::violations() const {
  std::lock_guard<std::mutex> lock(_impl->mutex);
  return _impl->violations;
}

std::string SpeechStreamStub::phraseText(const std::string& language, size_t n) const {
  const Script s = _impl->currentScript();
  return _impl->phrase(s, language, n);
}

}  // namespace TestSupport
