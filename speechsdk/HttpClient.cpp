#include "speechsdk/HttpClient.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

// Body bytes that one round of libcurl may hand over before the sink sees them; a response
// that delivers more at once is refused rather than buffered without bound.
constexpr size_t kMaxPendingBody = 4 * 1024 * 1024;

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

struct Transfer {
  std::string pending;  // body bytes received in the current round
  bool overflow = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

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
    transfer->pending.append(data, bytes);
  } catch (const std::exception&) {
    transfer->overflow = true;
    return 0;
  }
  return bytes;
}

}  // namespace

struct HttpClient::Handles {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
};

HttpClient::HttpClient() : _handles(std::make_unique<Handles>()) {
  initCurlOnce();
  _handles->multi.reset(curl_multi_init());
  _handles->easy.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

void HttpClient::abort() {
  _aborted.store(true, std::memory_order_release);
  if (_handles->multi) curl_multi_wakeup(_handles->multi.get());
}

void HttpClient::rearm() { _aborted.store(false, std::memory_order_release); }

HttpClient::Result HttpClient::post(const Request& request, const BodySink& sink) {
  Result result;
  CURLM* multi = _handles->multi.get();
  CURL* easy = _handles->easy.get();
  if (multi == nullptr || easy == nullptr) {
    result.error = "libcurl could not be initialised";
    return result;
  }
  if (_aborted.load(std::memory_order_acquire)) {
    result.outcome = Outcome::Aborted;
    return result;
  }

  Transfer transfer;
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  for (const std::string& header : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), header.c_str());
    if (next == nullptr) {
      result.error = "out of memory building headers";
      return result;
    }
    headers.release();
    headers.reset(next);
  }

  curl_easy_reset(easy);  // keeps the connection cache of the multi handle
  bool ok = true;
  const auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connectTimeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body : ""));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.bodySize : 0)));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyBytes));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer));
  if (!ok) {
    result.error = "libcurl refused an option";
    return result;
  }
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    result.error = "libcurl refused the transfer";
    return result;
  }

  Head head;
  bool headKnown = false;
  bool sinkRefused = false;
  bool aborted = false;
  CURLcode done = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (!transfer.pending.empty() && !sinkRefused) {
      if (!headKnown) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        const char* type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
          head.contentType = type;
        }
        headKnown = true;
      }
      sinkRefused = !sink(head, transfer.pending.data(), transfer.pending.size());
      transfer.pending.clear();
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || sinkRefused || mc != CURLM_OK) break;
    if (_aborted.load(std::memory_order_acquire)) {
      aborted = true;
      break;
    }
    if (running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    if (_aborted.load(std::memory_order_acquire)) {
      aborted = true;
      break;
    }
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_multi_remove_handle(multi, easy);
  // Options that point at this call's locals must not outlive it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (aborted) {
    result.outcome = Outcome::Aborted;
  } else if (sinkRefused) {
    result.outcome = Outcome::TransportError;
    result.error = "body refused";
  } else if (!finished) {
    result.outcome = Outcome::TransportError;
    result.error = "transfer did not complete";
  } else if (done == CURLE_OK) {
    result.outcome = Outcome::Completed;
  } else {
    result.error = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(done);
    if (transfer.overflow) result.error = "response arrived faster than it could be taken";
    switch (done) {
      case CURLE_OPERATION_TIMEDOUT:
        result.outcome = Outcome::Timeout;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        result.outcome = Outcome::ConnectFailed;
        break;
      default:
        result.outcome = Outcome::TransportError;
        break;
    }
  }
  return result;
}

}  // namespace SpeechEngine
