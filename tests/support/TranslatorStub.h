#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpStub.h"

namespace TestSupport {

// The path the Translator stub serves, and the query that a configured base URL carries.
inline constexpr const char* kTranslatorPath = "/translate";
inline constexpr const char* kTranslatorQuery = "?api-version=3.0";

// One translation as the Translator returns it: the language and the text.
using Translation = std::pair<std::string, std::string>;

// A Translator answer body: [{"translations":[{"text":...,"to":...},...]}].
std::string translatorBody(const std::vector<Translation>& translations);

// The source text of a Translator request body ([{"Text":"..."}]); false when the body is not
// exactly that form.
bool translatorSourceText(const std::string& body, std::string* text);

// Every value of a query parameter, in order, percent-decoded.
std::vector<std::string> queryParams(const HttpStubRequest& request, const std::string& name);

// What the Translator accepts: POST to kTranslatorPath, the subscription headers with `key` and
// `region` (both sent, also when empty) followed by "Content-Type: application/json", in this
// order, and a body of the form above. "" when the request is acceptable, else the first thing
// that is wrong. The key never appears in the returned text.
std::string checkTranslatorRequest(const HttpStubRequest& request, const std::string& key,
                                   const std::string& region);

// TranslatorStub: the Translator REST service on a loopback port, on HttpStub. Each request
// takes the next scripted answer; with none queued the stub translates: for every "to"
// parameter, in order, the text "<to>:<source text>" (a request it cannot read gets 400).
// Scripted answers are HttpStubResponses, so statuses, delays, stalls and redirects (a 3xx with
// a Location header, see redirect()) come from HttpStub.
//
// Threads: as HttpStub; every method may be called from any thread.
class TranslatorStub {
 public:
  TranslatorStub();
  // Stops the HTTP side first: its handlers use the script.
  ~TranslatorStub() { _http.stop(); }
  TranslatorStub(const TranslatorStub&) = delete;
  TranslatorStub& operator=(const TranslatorStub&) = delete;

  // "http://127.0.0.1:<port>/translate?api-version=3.0", the value for translator.baseUrl.
  std::string baseUrl() const;
  std::string url() const { return _http.url(); }
  uint16_t port() const { return _http.port(); }

  void enqueue(HttpStubResponse response);
  // A 200 answer carrying these translations.
  static HttpStubResponse translations(const std::vector<Translation>& translations);
  // A redirect to `location` with `status` (301, 302, 307, 308).
  static HttpStubResponse redirect(int status, const std::string& location);

  std::vector<HttpStubRequest> requests() const { return _http.requests(); }
  size_t requestCount() const { return _http.requestCount(); }
  // Connections accepted so far (a client that keeps its connection alive makes one).
  size_t connectionCount() const { return _http.connectionCount(); }
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return _http.waitForRequests(count, timeout);
  }
  void stop() { _http.stop(); }

 private:
  HttpStubResponse answer(const HttpStubRequest& request);

  HttpStub _http;
  mutable std::mutex _mutex;
  std::deque<HttpStubResponse> _script;  // guarded by _mutex
};

}  // namespace TestSupport
