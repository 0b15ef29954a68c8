#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SpeechEngine {

// HttpClient: HTTP POSTs to the speech service through libcurl, one at a time.
//
// One client keeps its connections open between requests (keep-alive). TLS peer and host
// verification are always on; redirects are never followed (a redirect is reported as the
// status it is), so a key header never travels to another host; only http and https are
// spoken. Every request has a connect and a total time limit.
//
// Threads: post() and rearm() on one thread at a time (the owner's); abort() from any thread,
// at any time: it makes the post() in progress, or the next one, return Aborted at once.
class HttpClient {
 public:
  struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    const char* body = nullptr;
    size_t bodySize = 0;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{30000};
  };

  struct Head {
    long status = 0;
    std::string contentType;
  };

  enum class Outcome { Completed, Aborted, Timeout, ConnectFailed, TransportError };

  struct Result {
    Outcome outcome = Outcome::TransportError;
    long status = 0;    // HTTP status, 0 when none was received
    std::string error;  // libcurl's description when the transfer failed
  };

  // Receives the response body as it arrives, outside libcurl's callbacks; returns false to end
  // the transfer (the result is then TransportError with error "body refused").
  using BodySink = std::function<bool(const Head& head, const char* data, size_t size)>;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result post(const Request& request, const BodySink& sink);
  void abort();
  void rearm();

 private:
  struct Handles;
  std::unique_ptr<Handles> _handles;
  std::atomic<bool> _aborted{false};
};

}  // namespace SpeechEngine
