/*
 * Serves scripted HTTP/1.1 answers on LoopbackServer, which runs serve() on a thread of its own
 * for each connection. serve() parses each request's head and body (Content-Length or chunked)
 * through Reader, records it under _mutex and wakes waitForRequests(). It then takes a response
 * from answer(), which uses the handler when one is set and otherwise the queue filled by
 * enqueue(), and writes it with its optional delays, stall, raw bytes or chunked parts. Every
 * blocking read watches the server's wake descriptor, and sendAll is given it too, so stop() can
 * end connections. The rest parses WAV and SSML bodies and reports the first problem with a
 * recognition or synthesis request.
 */
#include "HttpStub.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "shared/UtilsText.h"

namespace TestSupport {
namespace {

// A head with no blank line within kMaxHead bytes ends the connection. So does a body, chunked or
// not, larger than kMaxBody.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decodes "%hh" and '+' as form-encoded queries use them: "a%20b+c" becomes "a b c". A '%' not
// followed by two hex digits is kept as it is.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Any status not listed gets the generic phrase "Status"; a response may set its own reason
// instead.
const char* phraseFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Little-endian read. The caller must first check that all four bytes (two for le16) lie inside b.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// Reads from a connection, giving up when the stub stops (its wake pipe becomes readable).
class Reader {
 public:
  Reader(int fd, int wakeFd) : _fd(fd), _wakeFd(wakeFd) {}

  // Ensures at least `count` bytes are buffered; false on end of stream, error or stop.
  bool need(size_t count) {
    while (_buffer.size() < count) {
      if (!readMore()) return false;
    }
    return true;
  }

  // Buffers until `delimiter` appears within `limit` bytes; returns its offset or npos.
  size_t until(const std::string& delimiter, size_t limit) {
    size_t searched = 0;
    while (true) {
      const size_t at = _buffer.find(delimiter, searched);
      if (at != std::string::npos) return at;
      // The limit is tested only after a failed search, so a delimiter beyond `limit` that came in
      // the same read is still found.
      if (_buffer.size() > limit) return std::string::npos;
      // The next search resumes delimiter.size() - 1 bytes before the end, so a delimiter split
      // across two reads is still found without rescanning everything. With 10 bytes buffered and
      // "\r\n\r\n" it resumes at offset 7.
      searched = _buffer.size() >= delimiter.size() ? _buffer.size() - delimiter.size() + 1 : 0;
      if (!readMore()) return std::string::npos;
    }
  }

  // Removes and returns the first `count` bytes. Callers make sure they are buffered first,
  // through need() or until().
  std::string take(size_t count) {
    std::string out = _buffer.substr(0, count);
    _buffer.erase(0, count);
    return out;
  }

  // Waits until the peer closes or the stub stops, discarding whatever arrives.
  void drainUntilClosed() {
    while (readMore()) _buffer.clear();
  }

 private:
  // Blocks until the socket or the wake descriptor is ready. A readable wake descriptor wins even
  // when data is also waiting. A zero-byte read (peer closed) and an error also return false.
  bool readMore() {
    pollfd fds[2] = {{_fd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      break;
    }
    if (fds[1].revents != 0) return false;
    char chunk[16384];
    const ssize_t got = ::recv(_fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    _buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int _fd;
  int _wakeFd;
  std::string _buffer;
};

// Sends everything unless the peer goes away or the stub stops (a client that stopped reading
// must not keep stop() from joining this connection's thread).
std::string chunk(const std::string& data) {
  // Frames one chunk as its hex size, CRLF, the data and CRLF: "hello" becomes "5\r\nhello\r\n".
  // Empty data would make the terminating chunk, which is why callers skip empty bodies and parts.
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

// Names match ignoring case, and the first match wins. An absent header gives the same empty
// string as an empty one; hasHeader() tells them apart.
std::string HttpStubRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return {};
}

bool HttpStubRequest::hasHeader(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& entry : headers) {
    if (lower(entry.first) == wanted) return true;
  }
  return false;
}

std::string HttpStubRequest::queryParam(const std::string& name) const {
  size_t start = 0;
  // The <= also tests an empty last piece, as after a trailing '&'. Names are decoded before
  // comparing, and the first match wins: for "language=en-US&format=simple", queryParam("format")
  // gives "simple". A name with no '=' returns an empty value, just as an absent one does.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return {};
}

HttpStubResponse HttpStubResponse::json(int status, std::string body) {
  HttpStubResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  response.body = std::move(body);
  return response;
}

HttpStubResponse HttpStubResponse::withStatus(int status, std::string body) {
  HttpStubResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// LoopbackServer passes each connection's number, which is stored in every request read from that
// connection.
HttpStub::HttpStub() : _server("HttpStub", [this](int fd, size_t number) { serve(fd, number); }) {}

HttpStub::~HttpStub() { stop(); }

std::string HttpStub::url() const { return "http://127.0.0.1:" + std::to_string(_server.port()); }

void HttpStub::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(_mutex);
  _handler = std::move(handler);
}

void HttpStub::enqueue(HttpStubResponse response) {
  std::lock_guard<std::mutex> lock(_mutex);
  _queue.push_back(std::move(response));
}

std::vector<HttpStubRequest> HttpStub::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

size_t HttpStub::requestCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests.size();
}

size_t HttpStub::connectionCount() const { return _server.connectionCount(); }

bool HttpStub::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _requests.size() >= count; });
}

void HttpStub::stop() { _server.stop(); }

HttpStubResponse HttpStub::answer(const HttpStubRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The handler is copied under the lock and called outside it. The handler can therefore call
    // setHandler() or enqueue() without deadlock, and other connections are not held up while it
    // runs. While a handler is set, queued responses are ignored. Without one, the queue is used
    // oldest first, and an empty queue answers 404.
    handler = _handler;
    if (!handler) {
      if (_queue.empty()) return HttpStubResponse::withStatus(404, "no scripted response\n");
      HttpStubResponse response = std::move(_queue.front());
      _queue.pop_front();
      return response;
    }
  }
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return HttpStubResponse::withStatus(500, std::string("stub handler threw: ") + e.what());
  }
}

void HttpStub::serve(int fd, size_t number) {
  Reader reader(fd, _server.wakeFd());
  // Serves requests one after another on the same connection. It stops when a read fails, a
  // request is malformed, the response asks to close, or the stub stops; then both directions are
  // shut down and the socket is closed.
  while (true) {
    const size_t headEnd = reader.until("\r\n\r\n", kMaxHead);
    if (headEnd == std::string::npos) break;
    const std::string head = reader.take(headEnd + 4);

    HttpStubRequest request;
    request.connection = number;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    // Splitting at the first and last space keeps spaces inside the target: "GET /a?b=1 HTTP/1.1"
    // gives method "GET", target "/a?b=1" and version "HTTP/1.1". A line with one space or none
    // ends the connection.
    const size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = requestLine.substr(sp2 + 1);
    const size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    size_t pos = lineEnd + 2;
    // head includes the final CRLFCRLF, so every header line's CRLF is found. Lines without a
    // colon are skipped, and each value is the text after the first colon, passed through
    // Utils::trim.
    while (pos < headEnd) {
      lineEnd = head.find("\r\n", pos);
      const std::string line = head.substr(pos, lineEnd - pos);
      pos = lineEnd + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      Utils::trim(value, " \t");
      request.headers.emplace_back(line.substr(0, colon), std::move(value));
    }

    bool ok = true;
    // Chunked framing takes precedence over Content-Length. With neither header, the body stays
    // empty.
    if (lower(request.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      while (ok) {
        // A size line must turn up within 64 buffered bytes. strtoul reads its hex digits and
        // stops at the first character that is not one.
        const size_t sizeEnd = reader.until("\r\n", 64);
        if (sizeEnd == std::string::npos) {
          ok = false;
          break;
        }
        const size_t size = std::strtoul(reader.take(sizeEnd + 2).c_str(), nullptr, 16);
        // Written as a subtraction so that a huge size cannot wrap a sum. body.size() never
        // exceeds kMaxBody, so the subtraction cannot wrap either. need(size + 2) also buffers the
        // CRLF after the data, which take(2) discards. A size of zero marks the last chunk.
        if (size > kMaxBody - request.body.size() || !reader.need(size + 2)) {
          ok = false;
          break;
        }
        request.body += reader.take(size);
        reader.take(2);
        if (size == 0) break;
      }
    } else if (request.hasHeader("Content-Length")) {
      // A value that is not a number parses as 0 and gives an empty body.
      const size_t size = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
      ok = size <= kMaxBody && reader.need(size);
      if (ok) request.body = reader.take(size);
    }
    if (!ok) break;

    {
      // Recorded before answering, so waitForRequests() sees even a request whose response stalls
      // or is never sent.
      std::lock_guard<std::mutex> lock(_mutex);
      _requests.push_back(request);
    }
    _changed.notify_all();

    const HttpStubResponse response = answer(request);
    // A stalled response sends nothing. It keeps the connection open, reading and discarding,
    // until the client closes or the stub stops.
    if (response.stall) {
      reader.drainUntilClosed();
      break;
    }
    // Raw bytes go out exactly as given, with no framing. The connection is then closed whether or
    // not they were all sent.
    if (!response.raw.empty()) {
      sendAll(fd, _server.wakeFd(), response.raw);
      break;
    }
    // When waitStopping returns true, the connection ends without a response.
    if (response.headerDelay.count() > 0 && _server.waitStopping(response.headerDelay)) break;

    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      (response.reason.empty() ? phraseFor(response.status) : response.reason) +
                      "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      // Content-Length covers the body and every part: a 10-byte body with parts "ab" and "cde"
      // gives 15.
      size_t total = response.body.size();
      for (const std::string& part : response.parts) total += part.size();
      out += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    // The client's Connection header must equal "close", ignoring case. A request from either side
    // closes the connection after this response.
    const bool closeAfter = response.close || lower(request.header("Connection")) == "close";
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    // The body goes out in the same send as the head. The empty check keeps an empty body from
    // becoming the terminating chunk.
    if (!response.body.empty()) out += response.chunked ? chunk(response.body) : response.body;
    if (!sendAll(fd, _server.wakeFd(), out)) break;
    bool sent = true;
    for (const std::string& part : response.parts) {
      // Each part first waits partDelay, so a body can arrive slowly. A true result from
      // waitStopping ends the connection.
      if (response.partDelay.count() > 0 && _server.waitStopping(response.partDelay)) {
        sent = false;
        break;
      }
      if (part.empty()) continue;
      if (!sendAll(fd, _server.wakeFd(), response.chunked ? chunk(part) : part)) {
        sent = false;
        break;
      }
    }
    // The terminating chunk is sent only when every part went out, so a response cut short stays
    // incomplete for the client.
    if (sent && response.chunked) sent = sendAll(fd, _server.wakeFd(), "0\r\n\r\n");
    if (!sent || closeAfter) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Sets valid only when a "fmt " chunk comes before a "data" chunk inside a RIFF/WAVE container.
// Other chunks are skipped.
WavInfo parseWav(const std::string& bytes) {
  WavInfo info;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return info;
  }
  size_t at = 12;
  bool haveFormat = false;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = le32(bytes, at + 4);
    const size_t body = at + 8;
    // Compared against the remaining length so that a huge declared size cannot overflow. The loop
    // guard keeps body within bytes.size().
    if (size > bytes.size() - body) return info;
    if (id == "fmt " && size >= 16) {
      info.format = le16(bytes, body);
      info.channels = le16(bytes, body + 2);
      info.sampleRate = le32(bytes, body + 4);
      info.bitsPerSample = le16(bytes, body + 14);
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) return info;
      // Samples are read as 16-bit little-endian pairs whatever bitsPerSample says. An odd last
      // byte is ignored.
      for (size_t i = 0; i + 1 < size; i += 2) {
        info.samples.push_back(static_cast<int16_t>(le16(bytes, body + i)));
      }
      info.valid = true;
      return info;
    }
    // A chunk of odd size is followed by a pad byte: a 3-byte chunk at 12 puts the next header at
    // 12 + 8 + 3 + 1 = 24.
    at = body + size + (size & 1);
  }
  return info;
}

namespace {

// Undoes the five XML escapes; false on a raw '<' or an '&' that starts none of them.
bool xmlUnescape(const std::string& text, std::string& out) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') return false;
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, std::strlen(entity), entity) == 0) {
        out.push_back(c);
        // Advances one less than the entity's length because the loop's ++i steps past its last
        // character. "a &amp; b" becomes "a & b", while "&nbsp;" rejects the whole text.
        i += std::strlen(entity) - 1;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// Reads `prefix`, then a value up to `end`, from `at`; false when the form differs.
bool readBetween(const std::string& body, size_t& at, const char* prefix, const char* end,
                 std::string& value) {
  const size_t prefixLength = std::strlen(prefix);
  if (body.compare(at, prefixLength, prefix) != 0) return false;
  at += prefixLength;
  const size_t stop = body.find(end, at);
  if (stop == std::string::npos) return false;
  value = body.substr(at, stop - at);
  // `at` is left on the end delimiter, not past it, so the next prefix must begin with that
  // delimiter. This is why the later prefixes in parseSsml start with a quote.
  at = stop;
  return true;
}

// An empty result means no problem. With an empty `key` the request passes only when it has no key
// header at all; otherwise the header must equal `key` exactly.
std::string checkKey(const HttpStubRequest& request, const std::string& key) {
  if (key.empty()) {
    return request.hasHeader("Ocp-Apim-Subscription-Key") ? "a key header although none is set"
                                                          : "";
  }
  return request.header("Ocp-Apim-Subscription-Key") == key ? "" : "missing or wrong key header";
}

}  // namespace

SsmlInfo parseSsml(const std::string& body) {
  SsmlInfo info;
  std::string language;
  std::string voice;
  std::string text;
  size_t at = 0;
  const char* kEnd = "</voice></speak>";
  // Only this exact layout is accepted, with single quotes and no whitespace. The text ends at the
  // first closing pair, and that pair must end the body, so text that contains it is rejected.
  if (!readBetween(body, at, "<speak version='1.0' xml:lang='", "'", language) ||
      !readBetween(body, at, "'><voice name='", "'", voice) ||
      !readBetween(body, at, "'>", kEnd, text) || at + std::strlen(kEnd) != body.size()) {
    return info;
  }
  // Unescaping also rejects a raw '<' in any part. Language and voice must be non-empty; the text
  // may be empty.
  if (!xmlUnescape(language, info.language) || !xmlUnescape(voice, info.voice) ||
      !xmlUnescape(text, info.text) || info.language.empty() || info.voice.empty()) {
    return info;
  }
  info.valid = true;
  return info;
}

std::string checkRecognitionRequest(const HttpStubRequest& request, const std::string& key) {
  // Checks run in a fixed order, and the first failure is returned as a short description. An
  // empty result means the request is acceptable.
  if (request.method != "POST") return "method " + request.method;
  if (request.path != kRecognitionPath) return "path " + request.path;
  if (request.queryParam("language").empty()) return "no language";
  if (request.queryParam("format") != "simple") return "format is not simple";
  const std::string profanity = request.queryParam("profanity");
  // Only three exact values pass. A missing parameter is reported as ''.
  if (profanity != "masked" && profanity != "removed" && profanity != "raw") {
    return "profanity '" + profanity + "'";
  }
  if (request.header("Content-Type") != "audio/wav; codecs=audio/pcm; samplerate=16000") {
    return "Content-Type '" + request.header("Content-Type") + "'";
  }
  const std::string keyProblem = checkKey(request, key);
  if (!keyProblem.empty()) return keyProblem;
  const WavInfo wav = parseWav(request.body);
  if (!wav.valid) return "body is not a WAV";
  // Requires 16 kHz, 16-bit, mono PCM (format 1) with at least one sample.
  if (wav.format != 1 || wav.channels != 1 || wav.bitsPerSample != 16 || wav.sampleRate != 16000) {
    return "WAV is not 16 kHz 16-bit mono PCM";
  }
  if (wav.samples.empty()) return "WAV holds no audio";
  return "";
}

std::string checkSynthesisRequest(const HttpStubRequest& request, const std::string& key) {
  if (request.method != "POST") return "method " + request.method;
  if (request.path != kSynthesisPath) return "path " + request.path;
  if (request.header("Content-Type") != "application/ssml+xml") {
    return "Content-Type '" + request.header("Content-Type") + "'";
  }
  if (request.header("X-Microsoft-OutputFormat") != "riff-8khz-16bit-mono-pcm") {
    return "X-Microsoft-OutputFormat '" + request.header("X-Microsoft-OutputFormat") + "'";
  }
  if (request.header("User-Agent").empty()) return "no User-Agent";
  const std::string keyProblem = checkKey(request, key);
  if (!keyProblem.empty()) return keyProblem;
  // Only the form of the SSML is checked here; its language, voice and text are not compared.
  if (!parseSsml(request.body).valid) return "body is not the expected SSML";
  return "";
}

}  // namespace TestSupport
