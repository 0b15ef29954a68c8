/*
 * Imitates the Translator REST service on top of HttpStub. Scripted responses are queued by
 * enqueue() and handed out in order by answer(); once the queue is empty, answer() parses the
 * request with translatorSourceText and queryParams and replies through translatorBody.
 * checkTranslatorRequest lets a test check the exact request form it expects.
 */
#include "TranslatorStub.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace TestSupport {
namespace {

using json = nlohmann::json;

std::string lower(std::string text) {
  // Header names are compared after lower-casing, so they match regardless of case.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string translatorBody(const std::vector<Translation>& translations) {
  json list = json::array();
  // For {("de","de:hi")} the body is [{"translations":[{"text":"de:hi","to":"de"}]}].
  for (const auto& [to, text] : translations) list.push_back({{"text", text}, {"to", to}});
  return json::array({{{"translations", list}}}).dump();
}

bool translatorSourceText(const std::string& body, std::string* text) {
  // Parsing with exceptions disabled turns malformed JSON into a discarded value, which the
  // is_array() check then rejects.
  const json document = json::parse(body, nullptr, false);
  // Only a one-element array holding an object with the single key "Text" is accepted, and that
  // key's value must be a string.
  if (!document.is_array() || document.size() != 1 || !document[0].is_object() ||
      document[0].size() != 1) {
    return false;
  }
  const auto found = document[0].find("Text");
  if (found == document[0].end() || !found->is_string()) return false;
  *text = found->get<std::string>();
  return true;
}

std::vector<std::string> queryParams(const HttpStubRequest& request, const std::string& name) {
  std::vector<std::string> values;
  size_t start = 0;
  // Using <= lets an empty final part, as after a trailing '&', be examined and then ends the
  // loop. "to=de&to=fr" gives {"de","fr"}.
  while (start <= request.query.size()) {
    size_t end = request.query.find('&', start);
    if (end == std::string::npos) end = request.query.size();
    // One parameter at a time, decoded as HttpStub decodes its queries.
    HttpStubRequest single;
    single.query = request.query.substr(start, end - start);
    if (single.query.find('=') != std::string::npos &&
        (!single.queryParam(name).empty() || single.query.rfind(name + "=", 0) == 0)) {
      values.push_back(single.queryParam(name));
    }
    start = end + 1;
  }
  return values;
}

std::string checkTranslatorRequest(const HttpStubRequest& request, const std::string& key,
                                   const std::string& region) {
  if (request.method != "POST") return "method " + request.method;
  if (request.path != kTranslatorPath) return "path " + request.path;
  // The three headers in this order, each exactly once.
  const char* const names[] = {"Ocp-Apim-Subscription-Key", "Ocp-Apim-Subscription-Region",
                               "Content-Type"};
  size_t next = 0;
  for (const auto& [name, value] : request.headers) {
    // Other headers are ignored. A known name must be the next one expected, so a repeat or a
    // later name arriving early fails at once. For example, Content-Type first gives i=2, next=0.
    for (size_t i = 0; i < 3; ++i) {
      if (lower(name) != lower(names[i])) continue;
      if (i != next) return std::string(names[i]) + " out of order or repeated";
      ++next;
    }
  }
  // Here `next` is at most 3 and names the first expected header that never arrived.
  if (next != 3) return std::string(names[next]) + " missing";
  if (request.header("Ocp-Apim-Subscription-Key") != key) return "wrong subscription key";
  if (request.header("Ocp-Apim-Subscription-Region") != region) {
    return "region '" + request.header("Ocp-Apim-Subscription-Region") + "'";
  }
  if (request.header("Content-Type") != "application/json") {
    return "Content-Type '" + request.header("Content-Type") + "'";
  }
  std::string text;
  if (!translatorSourceText(request.body, &text)) return "body '" + request.body + "'";
  return {};
}

TranslatorStub::TranslatorStub() {
  _http.setHandler([this](const HttpStubRequest& request) { return answer(request); });
}

std::string TranslatorStub::baseUrl() const {
  return _http.url() + kTranslatorPath + kTranslatorQuery;
}

void TranslatorStub::enqueue(HttpStubResponse response) {
  std::lock_guard<std::mutex> lock(_mutex);
  _script.push_back(std::move(response));
}

HttpStubResponse TranslatorStub::translations(const std::vector<Translation>& translations) {
  return HttpStubResponse::json(200, translatorBody(translations));
}

HttpStubResponse TranslatorStub::redirect(int status, const std::string& location) {
  HttpStubResponse response = HttpStubResponse::withStatus(status);
  response.headers.emplace_back("Location", location);
  return response;
}

HttpStubResponse TranslatorStub::answer(const HttpStubRequest& request) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The lock is held only while taking the front response, so building the default translation
    // does not block enqueue().
    if (!_script.empty()) {
      HttpStubResponse response = std::move(_script.front());
      _script.pop_front();
      return response;
    }
  }
  std::string text;
  if (request.path != kTranslatorPath) return HttpStubResponse::withStatus(404);
  if (!translatorSourceText(request.body, &text)) return HttpStubResponse::withStatus(400);
  std::vector<Translation> out;
  // With the query to=de&to=fr and the text "hi", the answer holds "de:hi" and "fr:hi", in that
  // order.
  for (const std::string& to : queryParams(request, "to")) out.emplace_back(to, to + ":" + text);
  return translations(out);
}

}  // namespace TestSupport
