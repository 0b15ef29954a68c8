#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speechsdk/HttpMulti.h"

namespace SpeechEngine {

// HttpClient: HTTP POSTs to the speech service, one at a time, each waited for. The transfers
// run on the layer's one HTTP engine (HttpMulti), so they share its connection cache and keep
// its rules: TLS verification on, no redirects followed, http and https only, header lines
// wiped, a connect and a total time limit per request.
//
// Threads: post() and rearm() on one thread at a time (the owner's); abort() from any thread,
// at any time: it makes the post() in progress, or the next one, return Aborted at once. The
// sink runs on the engine's thread while post() waits; it must not block.
class HttpClient {
 public:
  struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    const char* body = nullptr;        // copied into the transfer
    size_t bodySize = 0;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{30000};
  };

  using Head = HttpMulti::Head;
  using Outcome = HttpMulti::Outcome;
  using Result = HttpMulti::Result;

  // Receives the response body as it arrives, outside libcurl's callbacks; returns false to end
  // the transfer (the result is then TransportError with error "body refused").
  using BodySink = std::function<bool(const Head& head, const char* data, size_t size)>;

  // Throws Speech::SpeechException when the HTTP engine cannot start.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result post(const Request& request, const BodySink& sink);
  void abort();
  void rearm();

 private:
  struct Waiter;
  // The steps of post().
  static HttpMulti::Request transferFor(const Request& request);
  HttpMulti::TransferId start(const Request& request, const BodySink& sink, Waiter& waiter);
  Result wait(HttpMulti::TransferId id, Waiter& waiter);

  HttpTransferSlot _slot;
};

}  // namespace SpeechEngine
