#include "speechsdk/HttpMulti.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shared/Platform.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/Secret.h"
#include "speechsdk/SharedWhileHeld.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {
namespace {

namespace Speech = Microsoft::CognitiveServices::Speech;

// Body bytes that one round of libcurl may hand over before the sink sees them; a response
// that delivers more at once is refused rather than buffered without bound.
constexpr size_t kMaxPendingBody = 4 * 1024 * 1024;
// Easy handles kept for the next transfers (each a few kilobytes).
constexpr size_t kMaxIdleHandles = 64;
// The longest wait for activity; libcurl's own timers shorten it.
constexpr int kPollMs = 1000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      VTL_LOGE(kSpeechSdkTag, "curl_global_init failed: %s", curl_easy_strerror(rc));
    }
  });
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
// Header lines may hold the subscription key: they are wiped before they are freed.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      volatile char* p = item->data;
      while (*p != '\0') *p++ = '\0';
    }
    curl_slist_free_all(list);
  }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

using Outcome = HttpMulti::Outcome;

// The header lines as libcurl takes them; the strings are wiped once copied. Null (and the
// error set) when memory runs out.
HeaderList buildHeaders(std::vector<std::string>& lines, std::string& error) {
  HeaderList list;
  for (std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    wipeSecret(line);
    if (next == nullptr) {
      error = "out of memory building headers";
      for (std::string& rest : lines) wipeSecret(rest);
      return nullptr;
    }
    list.release();
    list.reset(next);
  }
  return list;
}

Outcome outcomeOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Outcome::Completed;
    case CURLE_OPERATION_TIMEDOUT:
      return Outcome::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Outcome::ConnectFailed;
    default:
      return Outcome::TransportError;
  }
}

// One transfer. The fields under "guarded" belong to State::mutex; the rest to the sdkHttp
// thread once start() has handed the transfer over.
struct Transfer {
  HttpMulti::TransferId id = 0;
  std::string url;
  std::string body;  // libcurl reads it in place
  HeaderList headers;
  long connectMs = 0;
  long totalMs = 0;
  std::string refusal;  // set: the transfer ends with TransportError and this text, unsent

  // guarded: moved out by cancel(), or by the completion; never touched while they run.
  HttpMulti::BodySink sink;
  HttpMulti::DoneHandler done;
  bool abortRequested = false;  // guarded
  bool cancelled = false;       // guarded: no callback starts any more

  // sdkHttp thread only.
  EasyHandle easy;
  bool added = false;                          // in the multi handle
  bool hasBody = false;                        // listed in *withBody
  std::vector<Transfer*>* withBody = nullptr;  // State::withBody
  std::string pending;                         // body bytes of the current round
  bool overflow = false;
  HttpMulti::Head head;
  bool headKnown = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

}  // namespace

struct HttpMulti::State {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;  // curl_multi_wakeup from any thread; else
                                                   // the sdkHttp thread only
  std::atomic<std::thread::id> loopThread{};

  mutable std::mutex mutex;
  std::condition_variable callbackEnded;
  bool stopping = false;                                                // guarded by mutex
  TransferId nextId = 1;                                                // guarded by mutex
  size_t admitted = 0;                                                  // guarded by mutex
  std::unordered_map<TransferId, std::shared_ptr<Transfer>> transfers;  // guarded by mutex
  std::vector<std::shared_ptr<Transfer>> incoming;  // guarded by mutex: not yet begun
  std::vector<TransferId> changed;  // guarded by mutex: aborted or cancelled since the last round
  TransferId runningCallback = 0;   // guarded by mutex: whose callback runs now

  // sdkHttp thread only.
  std::vector<Transfer*> withBody;
  std::vector<EasyHandle> idleHandles;

  bool onLoopThread() const { return std::this_thread::get_id() == loopThread.load(); }
  void wake() { curl_multi_wakeup(multi.get()); }

  void run();
  void begin(const std::shared_ptr<Transfer>& transfer);
  bool setOptions(Transfer& transfer);
  void settle(TransferId id);
  void deliverBodies();
  void collectFinished();
  void readHead(Transfer& transfer);
  Result resultOf(Transfer& transfer, CURLcode code);
  void finish(Transfer& transfer, Result result);
  void detach(Transfer& transfer);
  void endAll();
};

namespace {

// A C callback: nothing may throw out of it; a short count makes libcurl end the transfer
// with CURLE_WRITE_ERROR.
size_t onBodyBytes(char* data, size_t size, size_t count, void* userData) noexcept {
  auto* transfer = static_cast<Transfer*>(userData);
  const size_t bytes = size * count;
  if (transfer->pending.size() + bytes > kMaxPendingBody) {
    transfer->overflow = true;
    return 0;
  }
  try {
    if (!transfer->hasBody) {
      transfer->withBody->push_back(transfer);
      transfer->hasBody = true;
    }
    transfer->pending.append(data, bytes);
  } catch (const std::exception&) {
    transfer->overflow = true;
    return 0;
  }
  return bytes;
}

}  // namespace

void HttpMulti::State::run() {
  setThreadName("sdkHttp");
  loopThread.store(std::this_thread::get_id());
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> started;
    std::vector<TransferId> ids;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) break;
      started.swap(incoming);
      ids.swap(changed);
    }
    for (const auto& transfer : started) begin(transfer);
    for (TransferId id : ids) settle(id);
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi.get(), &running);
    if (performed != CURLM_OK) {
      VTL_LOGE(kSpeechSdkTag, "curl_multi_perform failed: %s", curl_multi_strerror(performed));
    }
    deliverBodies();
    collectFinished();
    const CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    if (polled != CURLM_OK) {
      VTL_LOGE(kSpeechSdkTag, "curl_multi_poll failed: %s", curl_multi_strerror(polled));
    }
  }
  endAll();
}

void HttpMulti::State::begin(const std::shared_ptr<Transfer>& transfer) {
  bool aborted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (transfer->cancelled) return;  // settle() forgets it
    aborted = transfer->abortRequested;
  }
  if (aborted || !transfer->refusal.empty()) {  // ends unsent
    Result result;
    if (aborted) {
      result.outcome = Outcome::Aborted;
    } else {
      result.error = transfer->refusal;
    }
    finish(*transfer, std::move(result));
    return;
  }
  transfer->withBody = &withBody;
  if (!idleHandles.empty()) {
    transfer->easy = std::move(idleHandles.back());
    idleHandles.pop_back();
  } else {
    transfer->easy.reset(curl_easy_init());
  }
  Result result;
  if (!transfer->easy) {
    result.error = "libcurl could not make a transfer";
  } else if (!setOptions(*transfer)) {
    result.error = "libcurl refused an option";
  } else if (curl_multi_add_handle(multi.get(), transfer->easy.get()) != CURLM_OK) {
    result.error = "libcurl refused the transfer";
  } else {
    transfer->added = true;
    return;
  }
  finish(*transfer, std::move(result));
}

bool HttpMulti::State::setOptions(Transfer& transfer) {
  CURL* easy = transfer.easy.get();
  bool ok = true;
  const auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, transfer.connectMs));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, transfer.totalMs));
  set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(transfer.body.size())));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get()));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyBytes));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer));
  return ok;
}

// An abort or a cancellation that the round has not acted on yet.
void HttpMulti::State::settle(TransferId id) {
  std::shared_ptr<Transfer> transfer;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = transfers.find(id);
    if (found == transfers.end()) return;  // ended meanwhile
    transfer = found->second;
    cancelled = transfer->cancelled;
    if (cancelled) {
      transfers.erase(found);
      if (transfer->refusal.empty()) --admitted;
    }
  }
  if (cancelled) {
    detach(*transfer);
    return;
  }
  Result result;
  result.outcome = Outcome::Aborted;
  finish(*transfer, std::move(result));
}

void HttpMulti::State::readHead(Transfer& transfer) {
  transfer.headKnown = true;
  CURL* easy = transfer.easy.get();
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.head.status) != CURLE_OK) {
    transfer.head.status = 0;
  }
  const char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    transfer.head.contentType = type;
  }
}

void HttpMulti::State::deliverBodies() {
  std::vector<Transfer*> ready;
  ready.swap(withBody);
  for (Transfer* transfer : ready) {
    transfer->hasBody = false;
    if (transfer->pending.empty()) continue;
    if (!transfer->headKnown) readHead(*transfer);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (transfer->cancelled || !transfer->sink) {
        transfer->pending.clear();
        continue;
      }
      runningCallback = transfer->id;
    }
    bool taken = false;
    try {
      taken = transfer->sink(transfer->head, transfer->pending.data(), transfer->pending.size());
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "HTTP body sink threw: %s", e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "HTTP body sink threw");
    }
    transfer->pending.clear();
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex);
      runningCallback = 0;
      cancelled = transfer->cancelled;
    }
    callbackEnded.notify_all();
    if (!taken && !cancelled) {
      Result result;
      result.error = "body refused";
      if (curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &result.status) !=
          CURLE_OK) {
        result.status = transfer->head.status;
      }
      finish(*transfer, std::move(result));  // its settle() later finds nothing
    }
  }
}

void HttpMulti::State::collectFinished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer) != CURLE_OK ||
        transfer == nullptr) {
      VTL_LOGE(kSpeechSdkTag, "a finished HTTP transfer is not known");
      curl_multi_remove_handle(multi.get(), message->easy_handle);
      continue;
    }
    const CURLcode code = message->data.result;  // message is invalid after the removal
    finish(*transfer, resultOf(*transfer, code));
  }
}

HttpMulti::Result HttpMulti::State::resultOf(Transfer& transfer, CURLcode code) {
  Result result;
  result.outcome = outcomeOf(code);
  if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK) {
    result.status = 0;
  }
  if (code != CURLE_OK) {
    result.error = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(code);
    if (transfer.overflow) result.error = "response arrived faster than it could be taken";
  }
  return result;
}

// Ends a transfer: out of libcurl, out of the table, then its completion (unless cancelled).
void HttpMulti::State::finish(Transfer& transfer, Result result) {
  detach(transfer);
  std::shared_ptr<Transfer> keep;  // the table's reference, released after the callbacks
  BodySink sink;
  DoneHandler done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = transfers.find(transfer.id);
    if (found == transfers.end()) return;  // cancelled and forgotten
    keep = std::move(found->second);
    transfers.erase(found);
    if (transfer.refusal.empty()) --admitted;
    if (transfer.cancelled) return;
    sink = std::move(transfer.sink);
    done = std::move(transfer.done);
    runningCallback = transfer.id;
  }
  sink = nullptr;
  try {
    if (done) done(std::move(result));
  } catch (const std::exception& e) {
    VTL_LOGE(kSpeechSdkTag, "HTTP completion threw: %s", e.what());
  } catch (...) {
    VTL_LOGE(kSpeechSdkTag, "HTTP completion threw");
  }
  done = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    runningCallback = 0;
  }
  callbackEnded.notify_all();
}

// Takes the transfer out of libcurl and keeps its easy handle for another transfer.
void HttpMulti::State::detach(Transfer& transfer) {
  if (transfer.added) {
    curl_multi_remove_handle(multi.get(), transfer.easy.get());
    transfer.added = false;
  }
  if (transfer.hasBody) {
    std::erase(withBody, &transfer);
    transfer.hasBody = false;
  }
  if (transfer.easy) {
    curl_easy_reset(transfer.easy.get());  // no option may point at the transfer any more
    if (idleHandles.size() < kMaxIdleHandles) idleHandles.push_back(std::move(transfer.easy));
    transfer.easy.reset();
  }
}

// The thread ends: every transfer left goes without its callbacks (their owners are gone).
void HttpMulti::State::endAll() {
  std::unordered_map<TransferId, std::shared_ptr<Transfer>> left;
  {
    std::lock_guard<std::mutex> lock(mutex);
    left.swap(transfers);
    incoming.clear();
    admitted = 0;
  }
  for (auto& [id, transfer] : left) detach(*transfer);
  withBody.clear();
  idleHandles.clear();
}

std::shared_ptr<HttpMulti> HttpMulti::acquire() {
  static SharedWhileHeld<HttpMulti> shared;
  return shared.acquire([] { return create(); });
}

std::shared_ptr<HttpMulti> HttpMulti::create() {
  initCurlOnce();
  auto state = std::make_shared<State>();
  state->multi.reset(curl_multi_init());
  if (!state->multi ||
      curl_multi_setopt(state->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections) !=
          CURLM_OK ||
      curl_multi_setopt(state->multi.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections) !=
          CURLM_OK) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure,
                                  "libcurl could not be initialised");
  }
  return std::shared_ptr<HttpMulti>(new HttpMulti(std::move(state)));
}

HttpMulti::HttpMulti(std::shared_ptr<State> state) : _state(std::move(state)) {
  std::shared_ptr<State> shared = _state;
  try {
    _thread = std::thread([shared] { shared->run(); });
  } catch (const std::system_error& e) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::OutOfResources,
                                  std::string("HTTP thread could not start: ") + e.what());
  }
}

HttpMulti::~HttpMulti() {
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->stopping = true;
  }
  _state->wake();
  if (_state->onLoopThread()) {
    _thread.detach();  // released inside a callback: the loop ends once it returns
  } else if (_thread.joinable()) {
    _thread.join();
  }
}

HttpMulti::TransferId HttpMulti::start(Request request, BodySink sink, DoneHandler done,
                                       bool aborted) {
  auto transfer = std::make_shared<Transfer>();
  transfer->url = std::move(request.url);
  transfer->headers = buildHeaders(request.headers, transfer->refusal);
  transfer->connectMs = static_cast<long>(request.connectTimeout.count());
  transfer->totalMs = static_cast<long>(request.totalTimeout.count());
  transfer->sink = std::move(sink);
  transfer->done = std::move(done);
  transfer->abortRequested = aborted;
  TransferId id;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    id = _state->nextId++;
    transfer->id = id;
    if (transfer->refusal.empty()) {
      if (_state->admitted >= kMaxTransfers) {
        transfer->refusal = "too many transfers";
      } else {
        ++_state->admitted;
      }
    }
    if (transfer->refusal.empty()) transfer->body = std::move(request.body);
    _state->transfers.emplace(id, transfer);
    _state->incoming.push_back(std::move(transfer));
  }
  _state->wake();
  return id;
}

void HttpMulti::abort(TransferId id) {
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    const auto found = _state->transfers.find(id);
    if (found == _state->transfers.end() || found->second->abortRequested) return;
    found->second->abortRequested = true;
    _state->changed.push_back(id);
  }
  _state->wake();
}

void HttpMulti::cancel(TransferId id) {
  const bool onLoop = _state->onLoopThread();
  bool wake = false;
  BodySink sink;
  DoneHandler done;
  {
    std::unique_lock<std::mutex> lock(_state->mutex);
    const auto found = _state->transfers.find(id);
    std::shared_ptr<Transfer> transfer;
    if (found != _state->transfers.end()) {
      transfer = found->second;
      if (!transfer->cancelled) {
        transfer->cancelled = true;
        _state->changed.push_back(id);
        wake = true;
      }
    }
    if (onLoop) {
      if (_state->runningCallback == id) {  // its own callback: the loop drops the rest
        lock.unlock();
        if (wake) _state->wake();
        return;
      }
    } else {
      _state->callbackEnded.wait(lock, [&] { return _state->runningCallback != id; });
    }
    if (transfer) {
      sink = std::move(transfer->sink);
      done = std::move(transfer->done);
    }
  }
  if (wake) _state->wake();
  // sink and done are destroyed here, outside the lock.
}

HttpTransferSlot::HttpTransferSlot() : _engine(HttpMulti::acquire()) {}

HttpTransferSlot::~HttpTransferSlot() {
  HttpMulti::TransferId current;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    current = _current;
  }
  if (current != 0) _engine->cancel(current);
}

HttpMulti::TransferId HttpTransferSlot::start(HttpMulti::Request request, HttpMulti::BodySink sink,
                                              HttpMulti::DoneHandler done) {
  bool abortedBefore;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    abortedBefore = _aborted;
  }
  const HttpMulti::TransferId id =
      _engine->start(std::move(request), std::move(sink), std::move(done), abortedBefore);
  bool abortedMeanwhile;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _current = id;
    abortedMeanwhile = _aborted && !abortedBefore;
  }
  if (abortedMeanwhile) _engine->abort(id);
  return id;
}

void HttpTransferSlot::abort() {
  HttpMulti::TransferId current;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = true;
    current = _current;
  }
  if (current != 0) _engine->abort(current);
}

void HttpTransferSlot::rearm() {
  std::lock_guard<std::mutex> lock(_mutex);
  _aborted = false;
}

size_t HttpMulti::transferCount() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->transfers.size();
}

}  // namespace SpeechEngine
