#include "speechsdk/HttpClient.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace SpeechEngine {

// Where the engine's thread leaves the result for post().
struct HttpClient::Waiter {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<HttpClient::Result> result;  // guarded by mutex
};

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() = default;

void HttpClient::abort() { _slot.abort(); }

void HttpClient::rearm() { _slot.rearm(); }

HttpClient::Result HttpClient::post(const Request& request, const BodySink& sink) {
  Waiter waiter;
  const HttpMulti::TransferId id = start(request, sink, waiter);
  return wait(id, waiter);
}

HttpMulti::Request HttpClient::transferFor(const Request& request) {
  HttpMulti::Request transfer;
  transfer.url = request.url;
  transfer.headers = request.headers;  // wiped by the engine once taken
  if (request.body != nullptr) transfer.body.assign(request.body, request.bodySize);
  transfer.connectTimeout = request.connectTimeout;
  transfer.totalTimeout = request.totalTimeout;
  return transfer;
}

// An abort() before the request ends it unsent.
HttpMulti::TransferId HttpClient::start(const Request& request, const BodySink& sink,
                                        Waiter& waiter) {
  return _slot.start(
      transferFor(request),
      [&sink](const Head& head, const char* data, size_t size) { return sink(head, data, size); },
      [&waiter](Result result) {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        waiter.result = std::move(result);
        waiter.ended.notify_all();
      });
}

HttpClient::Result HttpClient::wait(HttpMulti::TransferId id, Waiter& waiter) {
  Result result;
  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.ended.wait(lock, [&] { return waiter.result.has_value(); });
    result = std::move(*waiter.result);
  }
  _slot.engine().cancel(id);  // returns once the completion has returned: waiter may then go
  return result;
}

}  // namespace SpeechEngine
