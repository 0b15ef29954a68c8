// vtl_relay: the least a server must do to carry the same speech path as the daemon, for the load
// generator's comparison (vtl_loadgen --pipeline --compare relay).
//
// It reads the daemon's configuration file (listen port; recognition, synthesis and Translator
// addresses and keys), accepts clients on that port and speaks the same wire messages: op 1 (the
// pipeline definition: source language, targets with their indexes), op 6 and op 7 (the burst
// marks) and op 3 (audio) in; op 9 (final transcription, captions) and op 4 (synthesised audio,
// in messages of at most 32768 data bytes) out. For each utterance it makes the daemon's HTTP
// calls: the burst's audio upsampled to 16 kHz with the project's upsampler as a WAV body to the
// recognition interface, one Translator request for all targets, one synthesis request per target
// whose audio goes to the client as it arrives, then that target's caption.
//
// One thread: epoll for the clients and for libcurl's sockets (the multi interface's socket API,
// one connection cache for every request). No bounds beyond what the benchmark needs, no
// diagnostics, no recovery: it is a yardstick, not a service.
//
//   vtl_relay CONFIG.json

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speechsdk/AudioDsp.h"
#include "speechsdk/RestCommon.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every wire message starts with this header, as serveClient reads it and send writes it: byte 0
// (send writes 3), two zero bytes, the op in bytes 3–4, the tag in bytes 5–6 and the payload
// length in bytes 7–8, each big-endian, so one payload holds at most 65535 bytes.
constexpr size_t kHeaderBytes = 9;
// Keeps info, NUL and data inside the 16-bit length field; for example 70000 bytes of synthesised
// audio leave as three op 4 messages of 32768, 32768 and 4464 data bytes.
constexpr size_t kMaxOutputDataBytes = 32768;
// epoll tag of the listening socket; client ids count up from 1 and curl tags are kCurlTag plus a
// non-negative fd, so neither can equal all ones.
constexpr uint64_t kListenTag = ~uint64_t{0};
// Clients are keyed by a number that is never reused, so that a late HTTP answer for a client
// that has gone finds nothing.
constexpr uint64_t kCurlTag = uint64_t{1} << 62;

// Only the port must be present in the file; any missing string stays empty, and a missing host
// leaves a URL made of the fixed path alone.
struct Settings {
  uint16_t port = 0;
  std::string speechKey;
  std::string recognitionUrl;
  std::string synthesisUrl;
  std::string translatorUrl;
  std::string translatorKey;
  std::string translatorRegion;
};

// Gives an empty string when the path is absent or holds something other than a string, so a
// setting of the wrong type reads as missing.
std::string stringAt(const json& doc, const char* pointer) {
  const json::json_pointer path(pointer);
  if (!doc.contains(path) || !doc.at(path).is_string()) return {};
  return doc.at(path).get<std::string>();
}

// Parses with exceptions off, so a missing file or malformed JSON comes back as a discarded value
// and gives false rather than throwing.
bool readSettings(const char* path, Settings* settings) {
  std::ifstream file(path);
  const json doc = json::parse(file, nullptr, false);
  if (doc.is_discarded()) return false;
  const json::json_pointer port("/settings/networking/listenPort");
  if (!doc.contains(port) || !doc.at(port).is_number_integer()) return false;
  settings->port = static_cast<uint16_t>(doc.at(port).get<int>());
  settings->speechKey = stringAt(doc, "/settings/azure/authentication/speech/key");
  // Host plus a fixed path; recognize adds the language and format query for each request.
  settings->recognitionUrl = stringAt(doc, "/settings/azure/authentication/speech/hosts/stt") +
                             "/speech/recognition/conversation/cognitiveservices/v1";
  settings->synthesisUrl =
      stringAt(doc, "/settings/azure/authentication/speech/hosts/tts") + "/cognitiveservices/v1";
  settings->translatorUrl = stringAt(doc, "/settings/azure/authentication/translator/baseUrl");
  settings->translatorKey = stringAt(doc, "/settings/azure/authentication/translator/key");
  settings->translatorRegion = stringAt(doc, "/settings/azure/authentication/translator/region");
  return true;
}

// "de-DE" gives "de"; a code without a hyphen comes back whole, because find returns npos and
// substr(0, npos) takes everything.
std::string primarySubtag(const std::string& code) { return code.substr(0, code.find('-')); }

// Keeps letters, digits and "-_.~" and writes every other byte as %XX in upper-case hex: "en-US"
// passes unchanged, "a b" becomes "a%20b". hex holds '%', two digits and the NUL.
std::string urlEncode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

using SpeechEngine::xmlEscape;  // the daemon's own, so both do the same work

// idx is the tag written into bytes 5–6 of every op 4 and op 9 message sent for this target.
struct Target {
  std::string language;
  uint16_t idx = 0;
};

// in holds received bytes that do not yet form a whole message; out holds queued bytes the socket
// has not taken; writable stays true while out is empty, and then epoll watches only EPOLLIN.
struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool writable = true;
  std::string source = "en-US";
  std::vector<Target> targets;
  std::vector<int16_t> burst;  // the audio since op 6
};

// One HTTP request in flight and what to do with its answer.
struct Request {
  // Chooses what onData does with the body and which step answered takes next.
  enum class Kind { Recognition, Translation, Synthesis } kind;
  // Looked up again when data or the answer arrives; an id that is gone is ignored.
  uint64_t client = 0;
  size_t target = 0;    // synthesis: index into the client's targets
  std::string caption;  // synthesis: the translated text, sent as the caption after the audio
  // Must live until the transfer ends: CURLOPT_POSTFIELDS points at these bytes without copying
  // them.
  std::string body;
  // Collected for recognition and translation only; synthesis audio is forwarded as it arrives and
  // never stored.
  std::string response;
  // Freed in finishTransfers after the handle has left the multi handle.
  curl_slist* headers = nullptr;
  CURL* handle = nullptr;
};

// Each utterance runs a chain through one loop: op 7 starts recognize, answered sends the
// transcription and starts translate, the translation starts one synthesize per target, onData
// streams that audio, and the caption follows when the synthesis ends.
class Relay {
 public:
  explicit Relay(Settings settings) : _settings(std::move(settings)) {}

  // Builds epoll, then the listener, then the curl multi handle whose socket and timer callbacks
  // feed the same epoll set; on failure errno is left for main's perror. SO_REUSEADDR lets a
  // restart bind while old connections linger.
  bool start() {
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_epoll < 0 || _listen < 0) return false;
    const int one = 1;
    setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(_settings.port);
    if (bind(_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(_listen, 4096) != 0) {
      return false;
    }
    if (!watch(_listen, EPOLLIN, kListenTag, EPOLL_CTL_ADD)) return false;
    _multi = curl_multi_init();
    if (_multi == nullptr) return false;
    curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &Relay::onCurlSocket);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &Relay::onCurlTimer);
    curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_MAXCONNECTS, 4096L);
    return true;
  }

  // Runs until epoll_wait fails with an error other than EINTR. Each round waits until curl's
  // deadline (or forever with none), dispatches events by tag, fires the curl timeout if due, then
  // collects finished transfers.
  void run() {
    std::vector<epoll_event> events(512);
    char buffer[65536];
    for (;;) {
      int waitMs = -1;
      if (_curlDeadline != Clock::time_point::max()) {
        // Rounded up so the wait never ends before the deadline: 2.3 ms left waits 3 ms instead of
        // 2 ms.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(_curlDeadline - Clock::now());
        waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), waitMs);
      if (ready < 0 && errno != EINTR) return;
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<size_t>(i)];
        const uint64_t tag = event.data.u64;
        if (tag == kListenTag) {
          accept();
        } else if (tag & kCurlTag) {
          int mask = 0;
          if (event.events & EPOLLIN) mask |= CURL_CSELECT_IN;
          if (event.events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
          if (event.events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
          int running = 0;
          // Stripping the tag bit gives back the socket's fd.
          curl_multi_socket_action(_multi, static_cast<curl_socket_t>(tag & ~kCurlTag), mask,
                                   &running);
        } else {
          serveClient(tag, event.events, buffer, sizeof buffer);
        }
      }
      if (_curlDeadline != Clock::time_point::max() && Clock::now() >= _curlDeadline) {
        // Cleared before the call, because curl may set a new deadline through onCurlTimer during
        // it.
        _curlDeadline = Clock::time_point::max();
        int running = 0;
        curl_multi_socket_action(_multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      // Socket actions and timeouts can both complete transfers, so finished ones are collected
      // after every round.
      finishTransfers();
    }
  }

 private:
  // The tag stored in data.u64 is what run uses to tell the listener, curl sockets and clients
  // apart.
  bool watch(int fd, uint32_t events, uint64_t tag, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(_epoll, op, fd, &event) == 0;
  }

  // known is the pointer curl_multi_assign attached to the socket: null means curl's first report
  // of it, so it is added to epoll and marked; later reports only modify the interest.
  static int onCurlSocket(CURL*, curl_socket_t socket, int what, void* self, void* known) {
    auto* relay = static_cast<Relay*>(self);
    const uint64_t tag = kCurlTag | static_cast<uint64_t>(socket);
    if (what == CURL_POLL_REMOVE) {
      // The assignment is cleared so that a new socket reusing the fd number is added afresh
      // instead of modified.
      epoll_ctl(relay->_epoll, EPOLL_CTL_DEL, socket, nullptr);
      curl_multi_assign(relay->_multi, socket, nullptr);
      return 0;
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    if (known == nullptr) {
      relay->watch(socket, events, tag, EPOLL_CTL_ADD);
      curl_multi_assign(relay->_multi, socket, relay);
    } else {
      relay->watch(socket, events, tag, EPOLL_CTL_MOD);
    }
    return 0;
  }

  // A negative timeout means no timer; 0 sets the deadline to now, so the next epoll_wait returns
  // at once.
  static int onCurlTimer(CURLM*, long timeoutMs, void* self) {
    static_cast<Relay*>(self)->_curlDeadline =
        timeoutMs < 0 ? Clock::time_point::max()
                      : Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  void accept() {
    // The listener is non-blocking, so the loop takes every pending connection and stops when
    // accept4 fails with nothing left.
    for (int fd; (fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      const int one = 1;
      // TCP_NODELAY keeps small op 9 and op 4 messages from waiting on Nagle's algorithm.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const uint64_t id = ++_lastClient;
      Client& client = _clients[id];
      client.fd = fd;
      if (!watch(fd, EPOLLIN, id, EPOLL_CTL_ADD)) dropClient(id);
    }
  }

  // Closing the fd takes it out of epoll; erasing invalidates every Client reference, so callers
  // must not touch theirs afterwards.
  void dropClient(uint64_t id) {
    const auto found = _clients.find(id);
    if (found == _clients.end()) return;
    close(found->second.fd);
    _clients.erase(found);
  }

  // Flushes first on EPOLLOUT (false means the client was dropped), reads until the socket is
  // drained, then handles every whole message; a zero read (peer closed) or any other error drops
  // the client.
  void serveClient(uint64_t id, uint32_t events, char* buffer, size_t size) {
    auto found = _clients.find(id);
    if (found == _clients.end()) return;
    Client& client = found->second;
    if ((events & EPOLLOUT) && !flush(id, client)) return;
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    for (;;) {
      const ssize_t got = recv(client.fd, buffer, size, 0);
      if (got > 0) {
        client.in.append(buffer, static_cast<size_t>(got));
        // A short read means the socket is very likely empty, which saves a recv that would only
        // return EAGAIN.
        if (static_cast<size_t>(got) < size) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      dropClient(id);
      return;
    }
    size_t at = 0;
    while (client.in.size() - at >= kHeaderBytes) {
      const auto* h = reinterpret_cast<const uint8_t*>(client.in.data() + at);
      const size_t length = static_cast<size_t>((h[7] << 8) | h[8]);
      // A partial message stays in the buffer: with 114 bytes buffered and a header saying 100,
      // one message is handled and 5 bytes remain.
      if (client.in.size() - at < kHeaderBytes + length) break;
      const int op = (h[3] << 8) | h[4];
      handleMessage(id, client, op, client.in.data() + at + kHeaderBytes, length);
      at += kHeaderBytes + length;
    }
    // One erase after the loop instead of one per message.
    client.in.erase(0, at);
  }

  // Op 1 replaces the targets and keeps the old source when none is given; op 6 starts a burst; op
  // 3 appends samples; op 7 sends a non-empty burst to recognition; every other op is ignored.
  void handleMessage(uint64_t id, Client& client, int op, const char* payload, size_t length) {
    switch (op) {
      case 1: {
        const json definition = json::parse(payload, payload + length, nullptr, false);
        if (!definition.is_object()) return;
        if (definition.contains("source") && definition["source"].is_string()) {
          client.source = definition["source"].get<std::string>();
        }
        client.targets.clear();
        if (definition.contains("targets") && definition["targets"].is_array()) {
          for (const json& t : definition["targets"]) {
            if (!t.is_object() || !t.contains("language") || !t["language"].is_string()) continue;
            Target target;
            target.language = t["language"].get<std::string>();
            if (t.contains("idx") && t["idx"].is_number_integer()) target.idx = t["idx"];
            client.targets.push_back(std::move(target));
          }
        }
        break;
      }
      case 6:
        client.burst.clear();
        break;
      case 3: {
        // The op 3 payload is a NUL-terminated info string followed by samples; without a NUL the
        // frame is dropped.
        const void* nul = std::memchr(payload, 0, length);
        if (nul == nullptr) return;
        const size_t skip = static_cast<size_t>(static_cast<const char*>(nul) - payload) + 1;
        // An odd trailing byte is dropped: 9 bytes after the NUL give 4 samples.
        const size_t samples = (length - skip) / 2;
        const size_t old = client.burst.size();
        client.burst.resize(old + samples);
        std::memcpy(client.burst.data() + old, payload + skip, samples * 2);
        break;
      }
      case 7:
        // recognize copies the burst into the request body, so clearing it straight away is safe.
        if (!client.burst.empty()) recognize(id, client);
        client.burst.clear();
        break;
      default:
        break;
    }
  }

  // The burst is upsampled by two and wrapped as a 16 kHz WAV: 160 samples become 320 and the
  // header declares 640 data bytes.
  void recognize(uint64_t id, Client& client) {
    const std::vector<int16_t> wide =
        SpeechEngine::upsampleByTwo(client.burst.data(), client.burst.size());
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::Recognition;
    request->client = id;
    SpeechEngine::appendWavHeader(request->body, 16000, static_cast<uint32_t>(wide.size() * 2));
    SpeechEngine::appendPcm(request->body, wide.data(), wide.size());
    const std::string url = _settings.recognitionUrl + "?language=" + urlEncode(client.source) +
                            "&format=simple&profanity=masked";
    startRequest(std::move(request), url,
                 {"Content-Type: audio/wav; codecs=audio/pcm; samplerate=16000",
                  "Accept: application/json", "Ocp-Apim-Subscription-Key: " + _settings.speechKey});
  }

  // One request for all targets: the text is JSON-escaped through dump, and a &to= is added per
  // target in target order.
  void translate(uint64_t id, const Client& client, const std::string& text) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::Translation;
    request->client = id;
    request->body = "[{\"Text\":" + json(text).dump() + "}]";
    std::string url = _settings.translatorUrl + "&from=" + primarySubtag(client.source);
    for (const Target& target : client.targets) url += "&to=" + primarySubtag(target.language);
    startRequest(std::move(request), url,
                 {"Ocp-Apim-Subscription-Key: " + _settings.translatorKey,
                  "Ocp-Apim-Subscription-Region: " + _settings.translatorRegion,
                  "Content-Type: application/json"});
  }

  // The voice name is the target language plus "-Neural"; the output format asks for 8 kHz 16-bit
  // mono RIFF, and the caption text waits in the request until the audio has finished.
  void synthesize(uint64_t id, const Client& client, size_t target, const std::string& text) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::Synthesis;
    request->client = id;
    request->target = target;
    request->caption = text;
    const std::string& language = client.targets[target].language;
    request->body = "<speak version='1.0' xml:lang='" + xmlEscape(language) + "'><voice name='" +
                    xmlEscape(language) + "-Neural'>" + xmlEscape(text) + "</voice></speak>";
    startRequest(
        std::move(request), _settings.synthesisUrl,
        {"Content-Type: application/ssml+xml", "X-Microsoft-OutputFormat: riff-8khz-16bit-mono-pcm",
         "Ocp-Apim-Subscription-Key: " + _settings.speechKey});
  }

  // libcurl's write callback passes a size of 1, so the last argument is the byte count; returning
  // it accepts all the data, even when the client is gone, so the transfer still ends normally.
  // Being static, it reaches the clients through g_relay.
  static size_t onData(char* data, size_t, size_t size, void* context) {
    auto* request = static_cast<Request*>(context);
    if (request->kind != Request::Kind::Synthesis) {
      request->response.append(data, size);
      return size;
    }
    // Synthesised audio goes to the client as it arrives.
    Relay* relay = g_relay;
    const auto found = relay->_clients.find(request->client);
    if (found == relay->_clients.end()) return size;
    // A later op 1 may have changed the targets while the request was in flight.
    if (request->target >= found->second.targets.size()) return size;
    const Target& target = found->second.targets[request->target];
    relay->send(request->client, found->second, 4, target.idx, target.language, data, size);
    return size;
  }

  // Reuses an idle easy handle when one exists, resetting its options. The empty "Expect:" header
  // stops libcurl waiting for 100-continue before a POST body. The request travels as WRITEDATA
  // and PRIVATE until finishTransfers takes it back.
  void startRequest(std::unique_ptr<Request> request, const std::string& url,
                    const std::vector<std::string>& headers) {
    CURL* handle = nullptr;
    if (_idleHandles.empty()) {
      handle = curl_easy_init();
    } else {
      handle = _idleHandles.back();
      _idleHandles.pop_back();
      curl_easy_reset(handle);
    }
    for (const std::string& h : headers)
      request->headers = curl_slist_append(request->headers, h.c_str());
    request->headers = curl_slist_append(request->headers, "User-Agent: vtl-relay/1.0");
    request->headers = curl_slist_append(request->headers, "Expect:");
    request->handle = handle;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request->headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request->body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request->body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Relay::onData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, request.get());
    curl_easy_setopt(handle, CURLOPT_PRIVATE, request.get());
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    curl_multi_add_handle(_multi, handle);
    request.release();  // owned through the handle until finishTransfers
  }

  // Only CURLE_OK with status 200 continues the chain; any other result drops the request and ends
  // that utterance's chain. The handle goes back to the idle pool and its header list is freed
  // once it has left the multi handle.
  void finishTransfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(_multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      Request* raw = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIVATE, &raw);
      std::unique_ptr<Request> request(raw);
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      const bool ok = message->data.result == CURLE_OK && status == 200;
      curl_multi_remove_handle(_multi, handle);
      _idleHandles.push_back(handle);
      curl_slist_free_all(request->headers);
      if (ok) answered(*request);
    }
  }

  // Each answer takes the next step for a client that still exists; the client is looked up by id
  // because a late answer may belong to one that has gone.
  void answered(const Request& request) {
    const auto found = _clients.find(request.client);
    if (found == _clients.end()) return;
    Client& client = found->second;
    switch (request.kind) {
      case Request::Kind::Recognition: {
        const json doc = json::parse(request.response, nullptr, false);
        if (!doc.is_object() || doc.value("RecognitionStatus", "") != "Success") return;
        const std::string text = doc.value("DisplayText", "");
        const json output = {
            {"type", "text"},   {"subtype", "transcription"},    {"text", text},
            {"stage", "final"}, {"languageCode", client.source}, {"processor", "microsoft"}};
        const std::string bytes = output.dump();
        send(request.client, client, 9, 0, {}, bytes.data(), bytes.size());
        // send may have dropped the client when its flush failed, leaving the reference dangling,
        // so the id is checked again before translating.
        if (_clients.count(request.client) && !client.targets.empty()) {
          translate(request.client, client, text);
        }
        break;
      }
      case Request::Kind::Translation: {
        const json doc = json::parse(request.response, nullptr, false);
        if (!doc.is_array() || doc.empty() || !doc[0].is_object()) return;
        const json& list = doc[0].value("translations", json::array());
        // Each target takes the first item whose "to" matches its primary subtag; a target with no
        // match gets no audio and no caption, and two targets sharing a subtag share one item.
        for (size_t t = 0; t < client.targets.size(); ++t) {
          const std::string to = primarySubtag(client.targets[t].language);
          for (const json& item : list) {
            if (item.is_object() && item.value("to", "") == to) {
              synthesize(request.client, client, t, item.value("text", ""));
              break;
            }
          }
        }
        break;
      }
      case Request::Kind::Synthesis: {
        // A later op 1 may have shrunk the targets while the synthesis ran.
        if (request.target >= client.targets.size()) return;
        const Target& target = client.targets[request.target];
        const std::string& text = request.caption;
        const json caption = {
            {"caption", {{"languageCode", target.language}, {"processor", "microsoft"}}},
            {"subtype", "caption"},
            {"text", text},
            {"type", "text"}};
        const std::string bytes = caption.dump();
        send(request.client, client, 9, target.idx, target.language, bytes.data(), bytes.size());
        break;
      }
    }
  }

  // Queues one output, cut into messages of at most kMaxOutputDataBytes data bytes, and writes
  // what the socket takes.
  void send(uint64_t id, Client& client, uint16_t op, uint16_t tag, const std::string& info,
            const char* data, size_t size) {
    // A do-while, so an empty payload still sends one message with the header, info and NUL; with
    // info "de-DE" and a full chunk the length is 5 + 1 + 32768 = 32774.
    do {
      const size_t chunk = std::min(size, kMaxOutputDataBytes);
      const size_t length = info.size() + 1 + chunk;
      const char header[kHeaderBytes] = {3,
                                         0,
                                         0,
                                         static_cast<char>(op >> 8),
                                         static_cast<char>(op & 0xFF),
                                         static_cast<char>(tag >> 8),
                                         static_cast<char>(tag & 0xFF),
                                         static_cast<char>(length >> 8),
                                         static_cast<char>(length & 0xFF)};
      client.out.append(header, kHeaderBytes);
      client.out.append(info);
      client.out.push_back('\0');
      client.out.append(data, chunk);
      data += chunk;
      size -= chunk;
    } while (size > 0);
    // While not writable, the bytes wait in out for EPOLLOUT in serveClient.
    if (client.writable) flush(id, client);
  }

  // False when the client has gone.
  bool flush(uint64_t id, Client& client) {
    // Writes until done or until the socket would block; epoll interest changes only when out
    // turns empty or non-empty, which saves an epoll_ctl on every call.
    size_t at = 0;
    while (at < client.out.size()) {
      const ssize_t sent =
          ::send(client.fd, client.out.data() + at, client.out.size() - at, MSG_NOSIGNAL);
      if (sent > 0) {
        at += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      dropClient(id);
      return false;
    }
    client.out.erase(0, at);
    const bool writable = client.out.empty();
    if (writable != client.writable) {
      client.writable = writable;
      watch(client.fd, writable ? EPOLLIN : (EPOLLIN | EPOLLOUT), id, EPOLL_CTL_MOD);
    }
    return true;
  }

 public:
  // Public and static because onData gets only the request as context; main sets it before start.
  static Relay* g_relay;

 private:
  Settings _settings;
  int _epoll = -1;
  int _listen = -1;
  CURLM* _multi = nullptr;
  // max means curl has no timer pending.
  Clock::time_point _curlDeadline = Clock::time_point::max();
  // Ids start at 1 and are never reused.
  uint64_t _lastClient = 0;
  std::unordered_map<uint64_t, Client> _clients;
  // Filled by finishTransfers and drawn from by startRequest.
  std::vector<CURL*> _idleHandles;
};

Relay* Relay::g_relay = nullptr;

}  // namespace

// Exits 2 on wrong usage and 1 when the configuration cannot be read or start fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  Settings settings;
  if (!readSettings(argv[1], &settings)) {
    std::fprintf(stderr, "cannot read the configuration %s\n", argv[1]);
    return 1;
  }
  // With SIGPIPE ignored, writes to a closed peer, libcurl's sockets included, fail with an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The relay keeps nothing that outlives a request: SIGTERM ends it at once, with status 0, which
  // is how the load generator tells a server that ended in order from one that died.
  signal(SIGTERM, [](int) { _exit(0); });
  // Global libcurl setup must come before the first handle, which start creates.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Relay relay(std::move(settings));
  Relay::g_relay = &relay;
  if (!relay.start()) {
    std::perror("vtl_relay");
    return 1;
  }
  // run returns only when epoll_wait fails.
  relay.run();
  return 0;
}
