// libFuzzer target: HTTP request and response heads and the WebSocket upgrade checks. Beyond
// crashes it checks the shape every caller relies on: names lower-case and free of ':', CR, LF and
// NUL, values trimmed, nothing longer than the input, the limits kept, and no head with a parse
// error or a forged accept value ever passing a check.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/Net/HttpHead.h"

namespace {

// The key passed to validateUpgradeResponse; only the fixed accept value required below may pass
// with it.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Characters that must not start or end a trimmed name or value.
constexpr std::string_view kTrimSet = " \t\r\n";

// Aborting makes libFuzzer record the input as a crash.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Each name and value is cut from the input, so together they cannot be longer than inputSize.
void checkHeaders(const std::map<std::string, std::string>& headers,
                  const std::vector<std::string>& repeated, size_t inputSize) {
  require(headers.size() <= kMaxHeaderLines, "header count");
  for (const auto& [name, value] : headers) {
    require(!name.empty(), "name not empty");
    require(name.size() + value.size() <= inputSize, "header fits in the input");
    for (const char c : name) {
      require(!(c >= 'A' && c <= 'Z'), "name lower-case");
      require(c != ':' && c != '\r' && c != '\n' && c != '\0', "name bytes");
    }
    // front() and back() are safe because an empty name already failed above.
    require(kTrimSet.find(name.front()) == std::string_view::npos &&
                kTrimSet.find(name.back()) == std::string_view::npos,
            "name trimmed");
    // The length 3 keeps the NUL in the set; a plain literal would end before it.
    require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "value bytes");
    require(value.empty() || (kTrimSet.find(value.front()) == std::string_view::npos &&
                              kTrimSet.find(value.back()) == std::string_view::npos),
            "value trimmed");
  }
  // Every name reported as repeated must be a key of headers, and a map holds each key at most
  // once.
  for (const std::string& name : repeated) require(headers.count(name) == 1, "repeated is known");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with an explicit size, so embedded NUL bytes reach the parsers.
  const std::string text(reinterpret_cast<const char*>(data), size);

  const HttpRequest request = parseHttpRequestHead(text);
  require(request.method.size() + request.target.size() + request.version.size() <= size,
          "start line fits");
  require(request.body.size() <= size, "request body fits");
  // A limit stop is recognised only by the wording of parseError: it contains " longer than " or
  // starts with "more than ".
  const bool limitHit = request.parseError.find(" longer than ") != std::string::npos ||
                        request.parseError.find("more than ") == 0;
  require(!limitHit || request.body.empty(), "no body after a limit stopped the parse");
  checkHeaders(request.headers, request.repeatedHeaders, size);
  std::string error;
  const bool requestOk = validateUpgradeRequest(request, error);
  // Any head with a parse error is refused, whatever its headers say.
  require(!requestOk || request.parseError.empty(), "malformed request never passes");
  require(requestOk || !error.empty(), "a refusal has a reason");

  const HttpResponse response = parseHttpResponseHead(text);
  require(response.status >= 0 && response.status <= 999, "status of three digits");
  require(response.version.size() + response.reason.size() <= size, "status line fits");
  require(response.body.size() <= size, "response body fits");
  // The same text is parsed as a request and as a response, and the parts they share must come out
  // the same.
  require(response.headers == request.headers && response.body == request.body &&
              response.parseError == request.parseError,
          "both parsers read the same head");
  checkHeaders(response.headers, response.repeatedHeaders, size);
  // error still holds the request's reason, so acceptance has to clear it for the check below to
  // pass.
  const bool responseOk = validateUpgradeResponse(response, kKey, error);
  require(!responseOk || error.empty(), "acceptance clears the error");
  require(
      !responseOk || (response.parseError.empty() &&
                      response.getHeader("sec-websocket-accept") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
      "only the right accept value passes");
  // A null key is refused for any head, including one that would otherwise pass.
  require(!validateUpgradeResponse(response, nullptr, error), "a null key never passes");
  return 0;
}
