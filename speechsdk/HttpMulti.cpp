#include "speechsdk/HttpMulti.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shared/Platform.h"
#include "speechsdk/ProxyRoute.h"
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
// The longest wait for activity; libcurl's own timers and the lookups' limits shorten it.
constexpr int kPollMs = 1000;
// Addresses whose lookups the engine keeps for their cached answers.
constexpr size_t kKeptLookups = 64;
// libcurl's own connect limit, used for a lookup when a transfer sets neither limit.
constexpr long kDefaultLookupMs = 300000;

using Clock = HostLookup::Clock;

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
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Addresses only: nothing to wipe.
struct CurlPlainSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
using ResolveList = std::unique_ptr<curl_slist, CurlPlainSlistDeleter>;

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
  ~Transfer() { wipeSecret(proxy); }

  HttpMulti::TransferId id = 0;
  std::string url;
  std::string body;  // libcurl reads it in place
  HeaderList headers;
  long connectMs = 0;
  long totalMs = 0;
  Clock::time_point startedAt;  // the limits count from here
  std::string refusal;          // set: the transfer ends with TransportError and this text, unsent

  // guarded: moved out by cancel(), or by the completion; never touched while they run.
  HttpMulti::BodySink sink;
  HttpMulti::DoneHandler done;
  bool abortRequested = false;  // guarded
  bool cancelled = false;       // guarded: no callback starts any more

  // sdkHttp thread only.
  std::string host;  // that libcurl connects to (the proxy's or the URL's), without brackets
  std::string port;
  bool routed = false;    // the proxy decision below is libcurl's too (CURLOPT_PROXY)
  bool viaProxy = false;  // host and port are the proxy's
  std::string proxy;      // CURLOPT_PROXY: "" for none; may hold credentials, never logged
  std::shared_ptr<HostLookup> lookup;  // the host's, while the transfer lasts
  bool lookingUp = false;              // listed in State::lookingUp, waiting for the answer
  HostLookup::Ticket lookupTicket = HostLookup::kNoTicket;  // its place in the lookup's queue
  Clock::time_point lookupDeadline;
  uint64_t generation = 0;  // of the answer handed to libcurl; 0: none or a literal
  ResolveList resolve;      // the addresses, as CURLOPT_RESOLVE takes them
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
  // guarded by mutex: lookups that have answered since the last round (at most one per transfer)
  std::vector<std::pair<TransferId, HostLookup::Answer>> answers;
  TransferId runningCallback = 0;  // guarded by mutex: whose callback runs now

  // Set once at creation: how a lookup's callback reaches the engine, which may be gone by then.
  std::weak_ptr<State> self;

  // sdkHttp thread only.
  HostLookupKeeper lookups{kKeptLookups};
  std::vector<Transfer*> withBody;
  std::vector<Transfer*> lookingUp;  // transfers whose lookup has not answered
  std::vector<EasyHandle> idleHandles;

  bool onLoopThread() const { return std::this_thread::get_id() == loopThread.load(); }
  void wake() { curl_multi_wakeup(multi.get()); }

  void run();
  void begin(const std::shared_ptr<Transfer>& transfer);
  void lookUp(const std::shared_ptr<Transfer>& transfer);
  void resolved(TransferId id, const HostLookup::Answer& answer);
  void expireLookups(Clock::time_point now);
  void timedOut(Transfer& transfer, Clock::time_point now);
  int pollMs(Clock::time_point now) const;
  void hand(Transfer& transfer);
  bool setOptions(Transfer& transfer);
  void settle(TransferId id);
  void deliverBodies();
  void collectFinished();
  void readHead(Transfer& transfer);
  void forgetIfUnreachable(Transfer& transfer, CURLcode code);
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
    std::vector<std::pair<TransferId, HostLookup::Answer>> answered;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) break;
      started.swap(incoming);
      ids.swap(changed);
    }
    for (const auto& transfer : started) begin(transfer);
    for (TransferId id : ids) settle(id);
    {
      std::lock_guard<std::mutex> lock(mutex);  // also the answers given at once inside begin()
      answered.swap(answers);
    }
    for (const auto& [id, answer] : answered) resolved(id, answer);
    answered.clear();  // the endpoints go before the round waits
    expireLookups(Clock::now());
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi.get(), &running);
    if (performed != CURLM_OK) {
      VTL_LOGE(kSpeechSdkTag, "curl_multi_perform failed: %s", curl_multi_strerror(performed));
    }
    deliverBodies();
    collectFinished();
    const CURLMcode polled =
        curl_multi_poll(multi.get(), nullptr, 0, pollMs(Clock::now()), nullptr);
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
  // The name looked up is the one libcurl connects to: the proxy's when one applies.
  ProxyRoute route;
  bool routed = false;
  try {
    routed = proxyRouteOf(transfer->url, false, processEnvironment, &route);
  } catch (const std::exception& e) {
    Result result;
    result.error = std::string("the route could not be read: ") + e.what();
    finish(*transfer, std::move(result));
    return;
  }
  // A URL that names no host is libcurl's to refuse; it has nothing to look up.
  if (!routed) {
    hand(*transfer);
    return;
  }
  if (!route.error.empty()) {
    Result result;
    result.outcome = Outcome::ConnectFailed;
    result.error = std::move(route.error);
    finish(*transfer, std::move(result));
    return;
  }
  transfer->routed = true;
  transfer->viaProxy = route.viaProxy;
  transfer->host = std::move(route.host);
  transfer->port = std::move(route.port);
  transfer->proxy = std::move(route.proxy);
  lookUp(transfer);
}

// Asks the shared lookup for the transfer's host; its answer comes back as an event of a round
// (at once when it is cached or a literal address).
void HttpMulti::State::lookUp(const std::shared_ptr<Transfer>& transfer) {
  long limit = kDefaultLookupMs;
  if (transfer->connectMs > 0) limit = transfer->connectMs;
  if (transfer->totalMs > 0) limit = std::min(limit, transfer->totalMs);
  transfer->lookupDeadline = transfer->startedAt + std::chrono::milliseconds(limit);
  const TransferId id = transfer->id;
  std::weak_ptr<State> engine = self;
  try {
    const Clock::time_point now = Clock::now();
    transfer->lookup = lookups.of(transfer->host, transfer->port, now);
    lookingUp.push_back(transfer.get());
    transfer->lookingUp = true;
    // Runs on the lookup's thread (or here): it only hands the answer over and wakes the round.
    const auto answered = [engine, id](const HostLookup::Answer& answer) {
      const std::shared_ptr<State> state = engine.lock();
      if (!state) return;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) return;
        state->answers.emplace_back(id, answer);
      }
      state->wake();
    };
    transfer->lookupTicket = transfer->lookup->resolve(now, answered);
  } catch (const std::exception& e) {
    Result result;
    result.error = std::string("the name lookup could not start: ") + e.what();
    finish(*transfer, std::move(result));
  }
}

// A lookup's answer: the transfer goes to libcurl with the addresses, or ends. An answer for a
// transfer that has ended (its limit, an abort, a cancellation) is dropped.
void HttpMulti::State::resolved(TransferId id, const HostLookup::Answer& answer) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = transfers.find(id);
    if (found == transfers.end() || found->second->cancelled) return;
    transfer = found->second;
  }
  if (!transfer->lookingUp) return;
  std::erase(lookingUp, transfer.get());
  transfer->lookingUp = false;
  Result result;
  const Clock::time_point now = Clock::now();
  if (now >= transfer->lookupDeadline) {  // came too late for its transfer's limit
    timedOut(*transfer, now);
    return;
  }
  std::string entry;
  if (!resolveEntryOf(transfer->host, transfer->port, answer, &entry, &result.error,
                      transfer->viaProxy)) {
    result.outcome = Outcome::ConnectFailed;
    finish(*transfer, std::move(result));
    return;
  }
  transfer->generation = answer.generation;
  if (!entry.empty()) {
    transfer->resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!transfer->resolve) {
      result.outcome = Outcome::TransportError;
      result.error = "out of memory building the addresses";
      finish(*transfer, std::move(result));
      return;
    }
  }
  hand(*transfer);
}

// Transfers whose lookup has outlived their limit end now, as libcurl's own resolver would.
void HttpMulti::State::expireLookups(Clock::time_point now) {
  std::vector<Transfer*> expired;
  for (Transfer* transfer : lookingUp) {
    if (now >= transfer->lookupDeadline) expired.push_back(transfer);
  }
  for (Transfer* transfer : expired) timedOut(*transfer, now);  // detach() takes it off the list
}

// Ends a transfer whose lookup passed its limit, in libcurl's words for it.
void HttpMulti::State::timedOut(Transfer& transfer, Clock::time_point now) {
  Result result;
  result.outcome = Outcome::Timeout;
  result.error =
      "Resolving timed out after " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.startedAt).count()) +
      " milliseconds";
  finish(transfer, std::move(result));
}

// How long a round may wait: until the nearest lookup limit, at most kPollMs.
int HttpMulti::State::pollMs(Clock::time_point now) const {
  Clock::duration wait = std::chrono::milliseconds(kPollMs);
  for (const Transfer* transfer : lookingUp) {
    wait = std::min(wait, transfer->lookupDeadline - now);
  }
  if (wait <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

// The transfer goes to libcurl, with what is left of its limits.
void HttpMulti::State::hand(Transfer& transfer) {
  Result result;
  const long spent = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.startedAt)
          .count());
  const auto left = [spent](long limit) {
    return limit <= 0 ? limit : std::max(1L, limit - std::max(0L, spent));
  };
  transfer.connectMs = left(transfer.connectMs);
  transfer.totalMs = left(transfer.totalMs);
  transfer.withBody = &withBody;
  if (!idleHandles.empty()) {
    transfer.easy = std::move(idleHandles.back());
    idleHandles.pop_back();
  } else {
    transfer.easy.reset(curl_easy_init());
  }
  if (!transfer.easy) {
    result.error = "libcurl could not make a transfer";
  } else if (!setOptions(transfer)) {
    result.error = "libcurl refused an option";
  } else if (curl_multi_add_handle(multi.get(), transfer.easy.get()) != CURLM_OK) {
    result.error = "libcurl refused the transfer";
  } else {
    transfer.added = true;
    return;
  }
  finish(transfer, std::move(result));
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
  if (transfer.resolve) set(curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer.resolve.get()));
  // The environment was read once, for the lookup.
  if (transfer.routed) set(useRoute(easy, transfer.proxy));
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
    forgetIfUnreachable(*transfer, code);
    finish(*transfer, resultOf(*transfer, code));
  }
}

// No connection could be made to the lookup's addresses (refused, or the connect limit passed
// before any was made): the next transfer looks the name up again.
void HttpMulti::State::forgetIfUnreachable(Transfer& transfer, CURLcode code) {
  if (transfer.generation == 0 || !transfer.lookup) return;
  if (connectedToNone(transfer.easy.get(), code)) transfer.lookup->forget(transfer.generation);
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
  if (transfer.lookingUp) {
    std::erase(lookingUp, &transfer);
    transfer.lookingUp = false;
    transfer.lookup->leave(transfer.lookupTicket);  // nothing of it waits on a lookup that hangs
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
    answers.clear();
    admitted = 0;
  }
  for (auto& [id, transfer] : left) detach(*transfer);
  withBody.clear();
  lookingUp.clear();
  idleHandles.clear();
}

std::shared_ptr<HttpMulti> HttpMulti::acquire() {
  static SharedWhileHeld<HttpMulti> shared;
  return shared.acquire([] { return create(); });
}

std::shared_ptr<HttpMulti> HttpMulti::create() {
  initCurlOnce();
  auto state = std::make_shared<State>();
  state->self = state;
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
  transfer->startedAt = Clock::now();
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

bool urlPartsOf(const std::string& url, unsigned flags, bool defaultPort, std::string* scheme,
                std::string* host, std::string* port) {
  initCurlOnce();
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return false;
#ifdef CURLU_PUNYCODE  // the name as libcurl looks it up: an international name in ASCII
  constexpr unsigned kHostFlags = CURLU_PUNYCODE;
#else
  constexpr unsigned kHostFlags = 0;
#endif
  const auto part = [&parsed](CURLUPart which, unsigned partFlags, std::string* out) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, partFlags) != CURLUE_OK || value == nullptr) {
      return false;
    }
    try {
      *out = value;
    } catch (...) {
      curl_free(value);
      return false;
    }
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, 0, scheme) || !part(CURLUPART_HOST, kHostFlags, host)) return false;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!part(CURLUPART_PORT, defaultPort ? CURLU_DEFAULT_PORT : 0, port)) {
    if (defaultPort) return false;
    port->clear();
  }
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return !host->empty();
}

bool hostAndPortOf(const std::string& url, bool defaultHttps, std::string* host, std::string* port,
                   std::string* scheme) {
  std::string urlScheme;
  if (!urlPartsOf(url, defaultHttps ? CURLU_DEFAULT_SCHEME : CURLU_GUESS_SCHEME, true, &urlScheme,
                  host, port) ||
      (urlScheme != "http" && urlScheme != "https")) {
    return false;
  }
  if (scheme != nullptr) *scheme = urlScheme;
  return true;
}

bool resolveEntryOf(const std::string& host, const std::string& port,
                    const HostLookup::Answer& answer, std::string* entry, std::string* error,
                    bool isProxy) {
  entry->clear();
  const std::string unresolved = isProxy ? "Could not resolve proxy: " : "Could not resolve host: ";
  if (!answer.endpoints) {
    *error = unresolved + host + " (" + answer.error + ")";
    return false;
  }
  if (answer.generation == 0) return true;  // a literal address
  std::string addresses;
  for (const auto& endpoint : *answer.endpoints) {
    const boost::asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().scope_id() != 0) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  if (addresses.empty()) {
    *error = unresolved + host + " (no usable address)";
    return false;
  }
  *entry = host + ":" + port + ":" + addresses;
  return true;
}

bool connectedToNone(CURL* easy, CURLcode code) {
  if (code == CURLE_COULDNT_CONNECT) return true;
  if (code != CURLE_OPERATION_TIMEDOUT) return false;
  curl_off_t connected = 0;
  return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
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
