#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackServer.h"

namespace TestSupport {

// One request as the stub received it.
struct HttpStubRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without '?'
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;       // Content-Length or chunked body, decoded
  size_t connection = 0;  // 1-based number of the connection it came on

  // Case-insensitive; "" when absent (the first one when repeated).
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The percent-decoded value of a query parameter; "" when absent.
  std::string queryParam(const std::string& name) const;
};

// A scripted answer.
struct HttpStubResponse {
  int status = 200;
  std::string reason;  // "" picks the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Streaming: after `body`, each part is sent after partDelay. With chunked the body and parts
  // go as chunks; otherwise Content-Length announces the whole.
  std::vector<std::string> parts;
  std::chrono::milliseconds headerDelay{0};  // before the status line
  std::chrono::milliseconds partDelay{0};
  bool chunked = false;
  bool stall = false;  // answer nothing; keep the connection until the client or stub ends it
  bool close = false;  // "Connection: close", then close
  std::string raw;     // not empty: these bytes instead of an answer, then close

  static HttpStubResponse json(int status, std::string body);
  static HttpStubResponse withStatus(int status, std::string body = {});
};

// HttpStub: a small HTTP/1.1 server on 127.0.0.1 (port 0, chosen by the kernel) for tests that
// talk to an HTTP service. It keeps connections alive, answers each request from the handler
// or, without one, from the queue of scripted responses (404 when that is empty), and records
// every request before answering it.
//
// Threads: one accept thread and one thread per connection; every method may be called from
// any thread. Handlers run on connection threads and must not call stop(). stop() (also run by
// the destructor) ends delays and stalls at once, closes every connection and joins all threads.
class HttpStub {
 public:
  using Handler = std::function<HttpStubResponse(const HttpStubRequest&)>;

  HttpStub();
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  uint16_t port() const { return _server.port(); }
  std::string url() const;  // "http://127.0.0.1:<port>"

  void setHandler(Handler handler);
  void enqueue(HttpStubResponse response);

  std::vector<HttpStubRequest> requests() const;
  size_t requestCount() const;
  size_t connectionCount() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  struct Connection;
  void serve(int fd, size_t number);
  HttpStubResponse answer(const HttpStubRequest& request);

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  Handler _handler;                        // guarded by _mutex
  std::deque<HttpStubResponse> _queue;     // guarded by _mutex
  std::vector<HttpStubRequest> _requests;  // guarded by _mutex
  // Last: its connection threads use the members above and end before those go.
  LoopbackServer _server;
};

// A parsed RIFF/WAVE body, for checking what a client sent.
struct WavInfo {
  bool valid = false;
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  std::vector<int16_t> samples;  // 16-bit PCM data
};
WavInfo parseWav(const std::string& bytes);

// A parsed SSML body of the form <speak version='1.0' xml:lang='L'><voice name='V'>T</voice>
// </speak>, with the XML escapes of L, V and T undone. Not valid when the form differs, when
// language or voice is empty, or when T holds a raw '<' or an '&' that is not an escape.
struct SsmlInfo {
  bool valid = false;
  std::string language;
  std::string voice;
  std::string text;
};
SsmlInfo parseSsml(const std::string& body);

// The paths of the speech service's two REST endpoints.
inline constexpr const char* kRecognitionPath =
    "/speech/recognition/conversation/cognitiveservices/v1";
inline constexpr const char* kSynthesisPath = "/cognitiveservices/v1";

// What the service accepts on each endpoint: method, path, query, headers and body (a 16 kHz
// 16-bit mono PCM WAV; an SSML document). `key` is the subscription key the request must carry
// in "Ocp-Apim-Subscription-Key"; "" means it must carry none. Each returns "" when the request
// is acceptable, else the first thing that is wrong.
std::string checkRecognitionRequest(const HttpStubRequest& request, const std::string& key);
std::string checkSynthesisRequest(const HttpStubRequest& request, const std::string& key);

}  // namespace TestSupport
