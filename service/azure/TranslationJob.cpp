#include "service/azure/TranslationJob.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "service/azure/AzureServices.h"
#include "service/azure/IPipeline.h"
#include "service/azure/JobGuard.h"
#include "service/azure/ReferenceCountedJsonObject.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"
#include "shared/UtilsJson.h"
#include "shared/UtilsTime.h"
#include "speechsdk/HostLookup.h"
#include "speechsdk/HttpMulti.h"
#include "speechsdk/ProxyRoute.h"
#include "speechsdk/Secret.h"

namespace AzureServices {

namespace {

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

// The job's easy handle, kept from one utterance to the next so that libcurl keeps its connection
// to the Translator open and reuses it (no new TCP and TLS set-up per utterance). Only the options
// are reset between requests (curl_easy_reset keeps the live connection and the DNS and TLS
// session caches, and no cookie engine is ever turned on); every request sets all of its own.
struct TranslatorConnection {
  std::unique_ptr<CURL, HandleDeleter> handle;
  // libcurl's text for the last failure (CURLOPT_ERRORBUFFER); it lives as long as the handle,
  // which may write to it until it is reset or cleaned up.
  char error[CURL_ERROR_SIZE] = {};
};

// The record of one transfer: the job's easy handle (borrowed), what the handle points to during
// the transfer, and the body received. Made at the start of a request and destroyed at its end.
struct TranslationRequest {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  CURL* handle = nullptr;
  char* error = nullptr;  // the connection's error buffer, CURL_ERROR_SIZE bytes
  SmartBuffer<unsigned char> response;
  IPipeline* pipeline = nullptr;  // asked isStopping() from the progress callback
  long status = 0;                // HTTP status of the last hop, 0 when none arrived
};

namespace {

using json = nlohmann::json;

constexpr const char* kTag = "Trans";
constexpr int64_t kDefaultTimeoutMs = 5000;
constexpr size_t kMaxLanguageCode = 63;
constexpr size_t kNotAsked = static_cast<size_t>(-1);

// A Translator that is down fails every utterance of every pipeline; a recogniser can hand on
// empty texts, and a stalled worker drops what follows: one limiter per line for the whole
// process keeps each to about a line a second, with the count of those left out.
LogLimiter failedLines;
LogLimiter noTextLines;
LogLimiter queueFullLines;

// Where `subtag` is among the subtags asked for (compared without regard to case, as the
// synthesis jobs compare), or kNotAsked.
size_t indexOfLanguage(const std::vector<std::string>& asked, const std::string& subtag) {
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string& a = asked[i];
    if (a.size() != subtag.size()) continue;
    bool same = true;
    for (size_t j = 0; same && j < a.size(); ++j) {
      same = std::tolower(static_cast<unsigned char>(a[j])) ==
             std::tolower(static_cast<unsigned char>(subtag[j]));
    }
    if (same) return i;
  }
  return kNotAsked;
}

// The "[pl=%s]" of log lines.
const char* pipelineName(Job* job) {
  IPipeline* pipeline = job->getPipeline();
  return pipeline != nullptr ? pipeline->getName() : "";
}

// The setting at a JSON pointer ("/settings/..."), or null when any step is missing.
const json* setting(const char* pointer) {
  const json::json_pointer path(pointer);
  return g_settings.contains(path) ? &std::as_const(g_settings)[path] : nullptr;
}

std::string stringSetting(const char* pointer) {
  const json* value = setting(pointer);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The subtag, percent-encoded: a valid code (A-Z, a-z, 0-9, '-') comes out unchanged.
std::string escapedSubtag(CURL* handle, const std::string& code) {
  const std::string subtag = Translator::primarySubtag(code);
  char* escaped = curl_easy_escape(handle, subtag.c_str(), static_cast<int>(subtag.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Ends a transfer in flight once the pipeline is stopping; libcurl calls it at least once a
// second, also while connecting or waiting for an answer.
int onProgress(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const IPipeline* pipeline = static_cast<TranslationRequest*>(request)->pipeline;
  return pipeline != nullptr && pipeline->isStopping() ? 1 : 0;
}

// The Translator's hosts: their lookups are kept for their cached answers between utterances
// (a configuration names one Translator; a few cover a change of it).
SpeechEngine::HostLookupKeeper& translatorLookups() {
  static SpeechEngine::HostLookupKeeper keeper(4);
  return keeper;
}

// How often a wait for a name lookup asks whether the pipeline is stopping.
constexpr std::chrono::milliseconds kStopAskedEvery{100};
// Limits beyond this are no limit for a lookup (and keep the clock's arithmetic in range).
constexpr int64_t kLongestLookupMs = int64_t{1} << 40;

// Reads the route of `url` from the environment (a proxy, unless no_proxy names the host), tells
// libcurl the same, looks the host that libcurl connects to (the proxy's, else the URL's) up
// through the process's shared lookup and gives libcurl the addresses (into `entries`, which must
// outlive the transfer), so that curl_easy_perform never looks a name up itself: the wait is
// bounded by what is left of the request's limit and by the pipeline's stop. CURLE_OK, or the
// failure as libcurl would have reported it (with its text in request.error). `lookup` and
// `generation` name the answer, for forget().
CURLcode resolveHost(TranslationRequest& request, const std::string& url, int64_t leftMs,
                     std::unique_ptr<curl_slist, SlistDeleter>& entries,
                     std::shared_ptr<SpeechEngine::HostLookup>& lookup, uint64_t& generation) {
  using Clock = SpeechEngine::HostLookup::Clock;
  SpeechEngine::ProxyRoute route;
  // A URL libcurl cannot read either: its own refusal says what is wrong.
  if (!SpeechEngine::proxyRouteOf(url, true, SpeechEngine::processEnvironment, &route)) {
    return CURLE_OK;
  }
  if (!route.error.empty()) {
    std::snprintf(request.error, CURL_ERROR_SIZE, "%s", route.error.c_str());
    return CURLE_COULDNT_CONNECT;
  }
  // The environment is read once, here.
  const CURLcode rc = SpeechEngine::useRoute(request.handle, route.proxy);
  SpeechEngine::wipeSecret(route.proxy);
  if (rc != CURLE_OK) return rc;
  const std::string& host = route.host;
  const std::string& port = route.port;
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline = leftMs > 0 && leftMs < kLongestLookupMs
                                         ? now + std::chrono::milliseconds(leftMs)
                                         : Clock::time_point::max();
  lookup = translatorLookups().of(host, port, now);
  const IPipeline* pipeline = request.pipeline;
  const std::optional<SpeechEngine::HostLookup::Answer> answer = lookup->resolveAndWait(
      now, deadline, [pipeline] { return pipeline != nullptr && pipeline->isStopping(); },
      kStopAskedEvery);
  if (!answer) {
    if (pipeline != nullptr && pipeline->isStopping()) return CURLE_ABORTED_BY_CALLBACK;
    std::snprintf(
        request.error, CURL_ERROR_SIZE, "Resolving timed out after %lld milliseconds",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now).count()));
    return CURLE_OPERATION_TIMEDOUT;
  }
  std::string entry;
  std::string error;
  if (!SpeechEngine::resolveEntryOf(host, port, *answer, &entry, &error, route.viaProxy)) {
    std::snprintf(request.error, CURL_ERROR_SIZE, "%s", error.c_str());
    return route.viaProxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
  }
  generation = answer->generation;
  if (entry.empty()) return CURLE_OK;  // a literal address: libcurl reads it itself
  entries.reset(curl_slist_append(nullptr, entry.c_str()));
  if (!entries) throw std::bad_alloc();
  return curl_easy_setopt(request.handle, CURLOPT_RESOLVE, entries.get());
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Performs the request, with its redirect hops, into `request`; the result of the last step.
// `body` must stay unchanged until the request is destroyed: libcurl uses it in place.
CURLcode performRequest(TranslationRequest& request, const std::string& baseUrl,
                        const std::string& body, const char* name, const std::string& pipetag) {
  CURL* handle = request.handle;
  const int64_t timeoutMs = Translator::requestTimeoutMs();
  const int64_t startMs = Utils::nowMs();

  // An empty value is sent as "Name;", which libcurl turns into an empty header ("Name: " alone
  // would remove the header instead).
  auto header = [&](const char* field, const std::string& value) {
    const std::string line = value.empty() ? std::string(field) + ";" : field + (": " + value);
    curl_slist* grown = curl_slist_append(request.headers.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(request.headers.release());
    request.headers.reset(grown);
  };
  header("Ocp-Apim-Subscription-Key",
         stringSetting("/settings/azure/authentication/translator/key"));
  header("Ocp-Apim-Subscription-Region",
         stringSetting("/settings/azure/authentication/translator/region"));
  header("Content-Type", "application/json");

  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST"));
  set(curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "https"));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  request.error[0] = '\0';
  set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, request.error));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers.get()));
  set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TranslationJob::writeResponseData));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request));
  set(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(TranslationJob::kMaxResponseBytes)));
  set(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress));
  set(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request));

  // Redirects stay with the origin: one lookup serves every hop.
  std::unique_ptr<curl_slist, SlistDeleter> addresses;
  std::shared_ptr<SpeechEngine::HostLookup> lookup;
  uint64_t generation = 0;
  if (rc == CURLE_OK) {
    const int64_t leftMs =
        timeoutMs > 0 ? std::max<int64_t>(1, timeoutMs - (Utils::nowMs() - startMs)) : 0;
    rc = resolveHost(request, baseUrl, leftMs, addresses, lookup, generation);
  }

  std::string url = baseUrl;
  // Whether the last step was a transfer of this request: only then does the handle's connect
  // time speak of the lookup's addresses (a step that found the limit used up tried none of them).
  bool transferred = false;
  for (int hop = 0; rc == CURLE_OK; ++hop) {
    transferred = false;
    if (request.pipeline != nullptr && request.pipeline->isStopping()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The time limit covers the whole request, every hop included.
    long limit = 0;
    if (timeoutMs > 0) {
      const int64_t left = timeoutMs - (Utils::nowMs() - startMs);
      if (left <= 0) {
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      limit = static_cast<long>(left);
    }
    set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit));
    set(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    if (rc != CURLE_OK) break;
    request.response.size = 0;
    request.status = 0;
    rc = curl_easy_perform(handle);
    transferred = true;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &request.status) != CURLE_OK) {
      request.status = 0;
    }
    if (rc != CURLE_OK || !isRedirect(request.status)) break;
    // Another origin could be another host or plain http: the key must not go there.
    char* location = nullptr;
    if (hop >= TranslationJob::kMaxRedirects ||
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr || !Translator::sameOrigin(baseUrl, location)) {
      VTL_LOGD(kTag, "[pl=%s] translation redirect not followed [pipetag=%s]", name,
               pipetag.c_str());
      break;
    }
    url = location;
  }
  // No connection could be made to the lookup's addresses: the next request looks the name up
  // again.
  if (generation != 0 && transferred && SpeechEngine::connectedToNone(handle, rc)) {
    lookup->forget(generation);
  }
  // The handle outlives the entries: it must not point at them any more.
  if (addresses) curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
  return rc;
}

// What went wrong with a request, for the operator: libcurl's own text (a refused certificate, a
// refused connection, a time-out) or the HTTP status of an answer that was not 2xx. The key is
// never part of it: should a text ever echo it, it is blotted out.
std::string failureReason(const TranslationRequest& request, CURLcode rc, const std::string& key) {
  std::string reason;
  if (rc != CURLE_OK) {
    reason = request.error[0] != '\0' ? request.error : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  } else {
    reason = "HTTP status " + std::to_string(request.status);
  }
  if (!key.empty()) {
    static constexpr std::string_view kBlot = "[key]";
    for (size_t at = reason.find(key); at != std::string::npos;
         at = reason.find(key, at + kBlot.size())) {
      reason.replace(at, key.size(), kBlot);
    }
  }
  return echoedText(reason.data(), reason.size());
}

}  // namespace

namespace Translator {

std::string primarySubtag(const std::string& code) {
  const std::string bounded = code.substr(0, kMaxLanguageCode);
  return bounded.substr(0, bounded.find('-'));
}

bool sameOrigin(const std::string& from, const std::string& to) {
  // scheme, host and port of a URL, with https as the default scheme.
  auto origin = [](const std::string& text, std::string out[3]) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
      return false;
    }
    const CURLUPart parts[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    for (int i = 0; i < 3; ++i) {
      char* value = nullptr;
      const unsigned flags = parts[i] == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
      if (curl_url_get(url.get(), parts[i], &value, flags) != CURLUE_OK) return false;
      out[i] = value;
      curl_free(value);
    }
    for (char& c : out[0]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : out[1]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
  };
  std::string a[3];
  std::string b[3];
  return origin(from, a) && origin(to, b) && a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

int64_t requestTimeoutMs() {
  const json* value = setting("/settings/azure/translation/requestTimeoutMs");
  if (value == nullptr || !value->is_number()) return kDefaultTimeoutMs;
  int64_t ms = kDefaultTimeoutMs;
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    ms = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else if (value->is_number_integer()) {
    ms = value->get<int64_t>();
  } else {
    const double d = value->get<double>();
    if (!(d >= 0)) return kDefaultTimeoutMs;  // negative (a JSON number is never NaN)
    ms = d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
  }
  return ms < 0 ? kDefaultTimeoutMs : ms;
}

}  // namespace Translator

TranslationJob::TranslationJob() {
  setType(2);
  setId("TranslationJob");
  _taskExecutor.maxQueueDepth = kMaxQueuedUtterances;
}

TranslationJob::~TranslationJob() {
  // The worker ends before the handle it uses goes.
  _taskExecutor.stop();
  _connection.reset();
}

bool TranslationJob::globalInit() {
  const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed: %s\n", curl_easy_strerror(rc));
    return false;
  }
  return true;
}

void TranslationJob::forgetLogLimits() {
  failedLines.reset();
  noTextLines.reset();
  queueFullLines.reset();
}

void TranslationJob::setLanguage(const char* code) { _language = code != nullptr ? code : ""; }

void TranslationJob::addTargetLanguage(const char* code) {
  _targetLanguages.emplace_back(code != nullptr ? code : "");
}

void TranslationJob::start() {
  setState(kStarted);
  _taskExecutor.name = "transJob";
  _taskExecutor.start(0);
}

void TranslationJob::stop() {
  _taskExecutor.stop();
  // The worker has ended: nothing uses the handle any more. A stopped job keeps no connection open.
  _connection.reset();
  if (getState() != kFailed) setState(kStopped);
}

int64_t TranslationJob::pushString(const char* text, const char* /*language*/, const char* pipetag,
                                   ReferenceCountedJsonObject* /*record*/) {
  const char* name = pipelineName(this);
  if (text == nullptr || text[0] == '\0') {
    VTL_LOGW_LIMITED(noTextLines, kTag, "[pl=%s] No text to translate", name);
    return -1;
  }
  VTL_LOGD(kTag, "[pl=%s] Received '%s' for translation", name, text);
  // The Translator refuses a request that names no language to translate into, and nothing would
  // use its answer: a pipeline without targets asks nothing.
  if (_targetLanguages.empty()) {
    VTL_LOGD(kTag, "[pl=%s] no target languages - nothing to translate [pipetag=%s]", name,
             pipetag != nullptr ? pipetag : "");
    return static_cast<int64_t>(std::strlen(text));
  }
  const bool queued = _taskExecutor.submit(
      "pushString",
      [this, text = std::string(text), pipetag = std::string(pipetag != nullptr ? pipetag : "")] {
        guardJob(*this, "pushString", [&] { translateText(text, pipetag); });
      },
      TaskExecutor::FLAG_BOUNDED, 0, -1);
  // A stopped executor drops the utterance silently; a full queue is worth a line.
  if (!queued && _taskExecutor.running.load()) {
    VTL_LOGW_LIMITED(queueFullLines, kTag,
                     "[pl=%s] translation queue full - utterance dropped [pipetag=%s]", name,
                     pipetag != nullptr ? pipetag : "");
  }
  return static_cast<int64_t>(std::strlen(text));
}

size_t TranslationJob::writeResponseData(char* data, size_t size, size_t count, void* request) {
  auto* r = static_cast<TranslationRequest*>(request);
  const size_t bytes = size * count;
  // Refusing bytes (returning less than given) fails the transfer.
  if (bytes > kMaxResponseBytes - r->response.size) return 0;
  try {
    r->response.append(reinterpret_cast<unsigned char*>(data), bytes);
  } catch (...) {
    return 0;  // no exception may cross libcurl
  }
  return bytes;
}

std::vector<std::string> TranslationJob::askedLanguages() const {
  // Each language once, however many targets share it.
  std::vector<std::string> asked;
  for (const std::string& target : _targetLanguages) {
    std::string subtag = Translator::primarySubtag(target);
    if (indexOfLanguage(asked, subtag) == kNotAsked) asked.push_back(std::move(subtag));
  }
  return asked;
}

void TranslationJob::translateText(const std::string& text, const std::string& pipetag) {
  IPipeline* pipeline = getPipeline();
  const char* name = pipelineName(this);
  // Teardown must stay bounded: once the pipeline is stopping no new request starts.
  if (pipeline != nullptr && pipeline->isStopping()) return;

  std::string response;
  std::vector<std::string> asked;  // the primary subtags asked for, each once
  {
    if (!_connection) _connection = std::make_unique<TranslatorConnection>();
    if (!_connection->handle) {
      _connection->handle.reset(curl_easy_init());
      if (!_connection->handle) throw std::runtime_error("curl_easy_init failed");
    } else {
      // Nothing of the last request's options carries over: its headers, body, callbacks' data
      // and URL pointed into that request's record, which is gone.
      curl_easy_reset(_connection->handle.get());
    }
    TranslationRequest request;
    request.pipeline = pipeline;
    request.handle = _connection->handle.get();
    request.error = _connection->error;

    std::string url = stringSetting("/settings/azure/authentication/translator/baseUrl");
    url += "&from=" + escapedSubtag(request.handle, _language);
    asked = askedLanguages();
    for (const std::string& subtag : asked) url += "&to=" + escapedSubtag(request.handle, subtag);
    // The text as the contents of a JSON string; invalid UTF-8 becomes U+FFFD rather than an
    // exception.
    const std::string body =
        "[{\"Text\":" + json(text).dump(-1, ' ', false, json::error_handler_t::replace) + "}]";

    addCounter(kTextBytesWritten, text.size());
    addCounter(kCharsWritten, countCharacters(text.c_str()));
    startStopwatch();
    VTL_LOGD(kTag, "[pl=%s] translating [pipetag=%s][srcLang=%s] '%s'", name, pipetag.c_str(),
             _language.c_str(), text.c_str());
    const CURLcode rc = performRequest(request, url, body, name, pipetag);
    stopStopwatch(1);
    VTL_LOGD(kTag, "[pl=%s] [TIMING] translation took %lums [pipetag=%s][srcLang=%s] '%s'", name,
             static_cast<unsigned long>(getLastElapsedMs()), pipetag.c_str(), _language.c_str(),
             text.c_str());
    // Only a whole 2xx answer counts: error bodies are not read.
    if (rc != CURLE_OK || request.status < 200 || request.status > 299) {
      // A transfer that the pipeline's stop cut short is no fault of the Translator's. Anything
      // else (a refused certificate or connection, a 5xx) loses this utterance's translation and
      // likely the next ones': worth a warning, limited, since every utterance repeats it.
      if (pipeline == nullptr || !pipeline->isStopping()) {
        const std::string reason = failureReason(
            request, rc, stringSetting("/settings/azure/authentication/translator/key"));
        VTL_LOGW_LIMITED(failedLines, kTag, "[pl=%s] translation failed [pipetag=%s]: %s", name,
                         pipetag.c_str(), reason.c_str());
      }
      VTL_LOGD(kTag,
               "[pl=%s] translation failure [pipetag=%s][srcLang=%s][src='%s'][res=%d]"
               "[status=%ld]",
               name, pipetag.c_str(), _language.c_str(), text.c_str(), static_cast<int>(rc),
               request.status);
      return;
    }
    response.assign(reinterpret_cast<const char*>(request.response.data), request.response.size);
    VTL_LOGD(kTag, "[pl=%s] TRANSLATED [pipetag=%s][srcLang=%s][src='%s']: [%s]", name,
             pipetag.c_str(), _language.c_str(), text.c_str(), response.c_str());
  }
  forwardTranslations(response, text, pipetag, asked);
}

void TranslationJob::forwardTranslations(const std::string& response, const std::string& text,
                                         const std::string& pipetag,
                                         const std::vector<std::string>& asked) {
  IPipeline* pipeline = getPipeline();
  const char* name = pipelineName(this);
  auto notUsable = [&] {
    VTL_LOGD(kTag, "[pl=%s] translation response not usable [pipetag=%s]", name, pipetag.c_str());
  };
  // Parsed without exceptions and with a bound on its nesting: whatever the service sends is
  // checked, never trusted. An answer nested too deep is as unusable as one that is not JSON.
  const json document = Utils::parseJsonBounded(response, Utils::kMaxAnswerDepth);
  if (document.is_discarded() || !document.is_array() || document.empty() ||
      !document[0].is_object()) {
    notUsable();
    return;
  }
  const auto list = document[0].find("translations");
  if (list == document[0].end() || !list->is_array()) {
    notUsable();
    return;
  }
  // One translation per language asked for, the first that comes: each target speaks and
  // captions once per utterance, whatever the answer holds. The rest is counted and ignored.
  std::vector<bool> answered(asked.size(), false);
  size_t left = asked.size();
  size_t ignored = 0;
  bool unusable = false;
  for (auto element = list->begin(); element != list->end(); ++element) {
    if (left == 0) {
      ignored += static_cast<size_t>(list->end() - element);
      break;
    }
    const json::const_iterator to = element->is_object() ? element->find("to") : element->end();
    const json::const_iterator translated =
        element->is_object() ? element->find("text") : element->end();
    if (!element->is_object() || to == element->end() || translated == element->end() ||
        !to->is_string() || !translated->is_string()) {
      unusable = true;
      continue;
    }
    const std::string& language = to->get_ref<const std::string&>();
    const std::string& translation = translated->get_ref<const std::string&>();
    const size_t slot = indexOfLanguage(asked, Translator::primarySubtag(language));
    if (slot == kNotAsked || answered[slot]) {
      ++ignored;
      continue;
    }
    answered[slot] = true;
    --left;

    // The job's reference; each caption that a target queues holds its own.
    ReferenceHolder<ReferenceCountedJsonObject> record(pipeline->createJsonObject());
    record->json()["translation"] = {
        {"source", {{"languageCode", _language}, {"text", text}, {"processor", "microsoft"}}}};
    addCounter(kTextBytesRead, std::strlen(translation.c_str()));
    addCounter(kCharsRead, countCharacters(translation.c_str()));
    forwardString(translation.c_str(), language.c_str(), pipetag.c_str(), record.get());
  }
  if (unusable) notUsable();
  if (ignored != 0) {
    VTL_LOGD(kTag,
             "[pl=%s] translations ignored [pipetag=%s]: %zu for languages not asked for or "
             "answered already",
             name, pipetag.c_str(), ignored);
  }
}

}  // namespace AzureServices
