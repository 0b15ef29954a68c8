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

HttpClient::HttpClient() : _engine(HttpMulti::acquire()) {}

HttpClient::~HttpClient() = default;

void HttpClient::abort() {
  HttpMulti::TransferId current;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = true;
    current = _current;
  }
  if (current != 0) _engine->abort(current);
}

void HttpClient::rearm() {
  std::lock_guard<std::mutex> lock(_mutex);
  _aborted = false;
}

HttpClient::Result HttpClient::post(const Request& request, const BodySink& sink) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_aborted) {
      Result result;
      result.outcome = Outcome::Aborted;
      return result;
    }
  }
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

// Starts the transfer and makes it abortable; an abort() that came meanwhile ends it at once.
HttpMulti::TransferId HttpClient::start(const Request& request, const BodySink& sink,
                                        Waiter& waiter) {
  const HttpMulti::TransferId id = _engine->start(
      transferFor(request),
      [&sink](const Head& head, const char* data, size_t size) { return sink(head, data, size); },
      [&waiter](Result result) {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        waiter.result = std::move(result);
        waiter.ended.notify_all();
      });
  bool aborted;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _current = id;
    aborted = _aborted;
  }
  if (aborted) _engine->abort(id);
  return id;
}

HttpClient::Result HttpClient::wait(HttpMulti::TransferId id, Waiter& waiter) {
  Result result;
  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.ended.wait(lock, [&] { return waiter.result.has_value(); });
    result = std::move(*waiter.result);
  }
  _engine->cancel(id);  // returns once the completion has returned: waiter may then go
  std::lock_guard<std::mutex> lock(_mutex);
  _current = 0;
  return result;
}

}  // namespace SpeechEngine
