/*
 * Parses HTTP/1.x heads received as text and checks the WebSocket opening handshake in both
 * directions. Both parse functions run the shared parseHead into a Head whose start-line words are
 * views into the caller's text, then copy everything into an HttpRequest or HttpResponse.
 * parseHead never throws on bad input: it stops at a limit or skips a bad line, recording only the
 * first reason in parseError. The validators reject any head with a parseError or a repeated key
 * header before looking at values. computeWebSocketAccept supplies the expected value for the
 * client's check.
 */
#include "shared/Net/HttpHead.h"

#include <algorithm>
#include <string_view>

// SHA-1 for the accept key comes from the crypto module, the only code that includes OpenSSL: the
// same exception to the layering as the identifiers and fingerprints of UtilsEncoding.cpp.
#include "shared/Crypto/Digest.h"
#include "shared/UtilsEncoding.h"

namespace {

constexpr std::string_view kTrimSet = " \t\r\n";
constexpr std::string_view kWordSeparators = " \t";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Empty or all-whitespace text gives an empty view; spaces, tabs, CR and LF are cut from both
// ends.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kTrimSet);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimSet);
  return text.substr(first, last - first + 1);
}

// Only ASCII letters change, so the comparisons do not depend on the locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// True when the comma-separated list holds `token`, ignoring ASCII case.
bool hasToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade", the text is split at the comma and " Upgrade" trims to "Upgrade",
  // which matches "upgrade". A list without a comma is compared whole once, and an empty list
  // never matches a non-empty token.
  while (true) {
    const size_t comma = list.find(',');
    if (equalsIgnoreCase(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Cuts the next whitespace-separated word off the front of `line`.
std::string_view nextWord(std::string_view& line) {
  const size_t start = line.find_first_not_of(kWordSeparators);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  // find_first_of gives npos for the last word, which std::min turns into the rest of the line.
  const size_t end = std::min(line.find_first_of(kWordSeparators), line.size());
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

// What request and response heads share: the start line cut into two words and the rest, the
// header map and the body, with the limits and the malformed-line rules applied.
struct Head {
  // The three start-line views point into the text given to parseHead and are valid only while
  // that text is.
  std::string_view firstWord;
  std::string_view secondWord;
  std::string_view rest;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string parseError;
  // Each lower-case name appears at most once, however often it repeats.
  std::vector<std::string> repeatedHeaders;

  void fail(std::string reason) {
    if (parseError.empty()) parseError = std::move(reason);
  }
};

// An empty text leaves every field empty, parseError included.
void parseHead(std::string_view text, Head& head) {
  if (text.empty()) return;
  size_t position = 0;
  // Cuts the next line (without its LF); false when the limits stop the parse.
  auto nextLine = [&](std::string_view& line, size_t& next) {
    const size_t lf = text.find('\n', position);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    // Both limits are checked before a line is taken. A line over kMaxLineBytes, or one whose end
    // lies past kMaxHeadBytes from the start of text, stops the parse and keeps what was read so
    // far.
    if (end - position > kMaxLineBytes) {
      head.fail("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
    if (end > kMaxHeadBytes) {
      head.fail("head longer than " + std::to_string(kMaxHeadBytes) + " bytes");
      return false;
    }
    line = text.substr(position, end - position);
    // Without a final LF the line runs to the end of text, and next becomes text.size(), which
    // ends the loop.
    next = lf == std::string_view::npos ? text.size() : lf + 1;
    return true;
  };

  std::string_view line;
  size_t next = 0;
  if (!nextLine(line, next)) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "GET /chat HTTP/1.1" gives "GET", "/chat" and rest "HTTP/1.1"; a one-word line leaves
  // secondWord and rest empty.
  head.firstWord = nextWord(line);
  head.secondWord = nextWord(line);
  const size_t restStart = line.find_first_not_of(kTrimSet);
  head.rest = restStart == std::string_view::npos ? std::string_view{} : line.substr(restStart);
  position = next;

  size_t headerLines = 0;
  std::string* previousValue = nullptr;  // the value an obs-fold line continues
  while (position < text.size()) {
    if (!nextLine(line, next)) return;
    position = next;
    // An empty line or a lone CR ends the head; position is already past its LF, so what remains
    // is the body, which is neither parsed nor bounded.
    if (line.empty() || line == "\r") {
      std::string_view body = text.substr(position);
      if (!body.empty() && body.front() == '\r') body.remove_prefix(1);
      if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
      head.body = body;
      return;
    }
    // Only header lines are counted, so the 101st one fails the head.
    if (++headerLines > kMaxHeaderLines) {
      head.fail("more than " + std::to_string(kMaxHeaderLines) + " header lines");
      return;
    }
    // line cannot be empty here, since an empty line ended the head above.
    if (line.back() == '\r') line.remove_suffix(1);
    const std::string lineNumber = std::to_string(headerLines + 1);
    // A CR or NUL inside a line is how one header hides another from a reader that splits
    // differently: never take such a line.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      head.fail("malformed header line " + lineNumber);
      // The reset keeps a fold line after the rejected one from attaching to the header before it.
      previousValue = nullptr;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // obs-fold: the continuation of the previous value, never a header of its own.
      if (previousValue == nullptr) {
        // Also reached when the previous line was rejected, had no colon or had an empty name,
        // since each of those leaves previousValue null.
        head.fail("continuation without a header in line " + lineNumber);
        continue;
      }
      const std::string_view folded = trimmed(line);
      if (!folded.empty()) {
        // Folded text joins the value with one space: "a" followed by a fold " b" gives "a b".
        if (!previousValue->empty()) previousValue->push_back(' ');
        previousValue->append(folded);
      }
      continue;
    }
    previousValue = nullptr;
    const size_t colon = line.find(':');
    // A line without a colon, or with an empty name, is skipped without an error.
    if (colon == std::string_view::npos) continue;
    const std::string_view nameText = trimmed(line.substr(0, colon));
    if (nameText.empty()) continue;
    std::string name(nameText);
    std::transform(name.begin(), name.end(), name.begin(), asciiLower);
    // try_emplace keeps an existing entry, and std::map nodes do not move on later inserts, so
    // previousValue stays valid through the loop.
    auto [entry, inserted] = head.headers.try_emplace(name);
    if (!inserted && std::find(head.repeatedHeaders.begin(), head.repeatedHeaders.end(), name) ==
                         head.repeatedHeaders.end()) {
      head.repeatedHeaders.push_back(name);
    }
    // Assigning over the entry makes the last occurrence win, which is why repeatedHeaders records
    // the name.
    entry->second = trimmed(line.substr(colon + 1));
    previousValue = &entry->second;
  }
}

std::string headerValue(const std::map<std::string, std::string>& headers, const char* name) {
  if (name == nullptr) return {};
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

bool isRepeated(const std::vector<std::string>& repeated, std::string_view name) {
  return std::find(repeated.begin(), repeated.end(), name) != repeated.end();
}

}  // namespace

std::string HttpRequest::getHeader(const char* name) const { return headerValue(headers, name); }

std::string HttpResponse::getHeader(const char* name) const { return headerValue(headers, name); }

HttpRequest parseHttpRequestHead(const std::string& text) {
  Head head;
  parseHead(text, head);
  HttpRequest request;
  request.method = head.firstWord;
  request.target = head.secondWord;
  request.version = head.rest;
  request.headers = std::move(head.headers);
  request.body = std::move(head.body);
  request.parseError = std::move(head.parseError);
  request.repeatedHeaders = std::move(head.repeatedHeaders);
  return request;
}

HttpResponse parseHttpResponseHead(const std::string& text) {
  Head head;
  parseHead(text, head);
  HttpResponse response;
  response.version = head.firstWord;
  const std::string_view status = head.secondWord;
  // "101" gives 1*100 + 0*10 + 1 = 101, while "1O1" or "1010" leave status 0 and reason empty.
  if (status.size() == 3 &&
      std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    response.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    response.reason = head.rest;
  }
  response.headers = std::move(head.headers);
  response.body = std::move(head.body);
  response.parseError = std::move(head.parseError);
  response.repeatedHeaders = std::move(head.repeatedHeaders);
  return response;
}

bool validateUpgradeRequest(const HttpRequest& request, std::string& error) {
  if (!request.parseError.empty()) {
    error = "Malformed request head: " + request.parseError;
    return false;
  }
  // Repetition is checked before values, because with last-wins storage a second Upgrade or key
  // would otherwise hide the first.
  for (const char* name : {"upgrade", "sec-websocket-key"}) {
    if (isRepeated(request.repeatedHeaders, name)) {
      error = std::string("Repeated header: ") + name;
      return false;
    }
  }
  const auto upgrade = request.headers.find("upgrade");
  // The Upgrade value must equal "websocket" in any case as a whole, whereas Connection may list
  // other tokens.
  if (upgrade == request.headers.end() || !equalsIgnoreCase(upgrade->second, "websocket")) {
    error = "Missing or invalid Upgrade header";
    return false;
  }
  const auto connection = request.headers.find("connection");
  if (connection == request.headers.end()) {
    error = "Missing Connection header";
    return false;
  }
  if (!hasToken(connection->second, "upgrade")) {
    error = "Connection header does not contain Upgrade";
    return false;
  }
  // Only the key's presence is checked here; its value is what the client later feeds to
  // computeWebSocketAccept.
  if (request.headers.find("sec-websocket-key") == request.headers.end()) {
    error = "Missing sec-websocket-key header";
    return false;
  }
  return true;
}

bool computeWebSocketAccept(const std::string& key, std::string& accept) {
  std::string input = key;
  // The key is appended to as received, without decoding.
  input.append(kWebSocketGuid);
  uint8_t digest[Crypto::kSha1Size];
  // A null return from Crypto::sha1 is taken as failure, and accept is left unchanged.
  if (Crypto::sha1(input.data(), input.size(), digest) == nullptr) return false;
  accept = Utils::base64Encode(digest, sizeof digest);
  return true;
}

bool validateUpgradeResponse(const HttpResponse& response, const char* key, std::string& error) {
  // Clearing first means error is empty on the true path; every false path sets it.
  error.clear();
  if (!response.parseError.empty()) {
    error = "malformed response head: " + response.parseError;
    return false;
  }
  for (const char* name : {"upgrade", "connection", "sec-websocket-accept"}) {
    if (isRepeated(response.repeatedHeaders, name)) {
      error = std::string("repeated header: ") + name;
      return false;
    }
  }
  const std::string upgrade = response.getHeader("upgrade");
  if (upgrade.empty() || !equalsIgnoreCase(upgrade, "websocket")) {
    error = "missing or invalid Upgrade header";
    return false;
  }
  // An absent Connection header reads as empty, which hasToken never matches.
  if (!hasToken(response.getHeader("connection"), "upgrade")) {
    error = "missing or invalid Connection header";
    return false;
  }
  if (key == nullptr) {
    error = "no Sec-WebSocket-Key to check the WebSocket-Accept header against";
    return false;
  }
  std::string expected;
  if (!computeWebSocketAccept(key, expected)) {
    error = "cannot compute the expected WebSocket-Accept value";
    return false;
  }
  const std::string received = response.getHeader("sec-websocket-accept");
  // The comparison is exact and case-sensitive because the value is Base64; an absent header reads
  // as empty and fails.
  if (!received.empty() && received == expected) return true;
  error = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + received;
  return false;
}
