/*
 * Tests turning raw HTTP head text into request fields (method, target, version) or response
 * fields (version, status, reason), each with lower-cased header names, a body and a parseError,
 * and then the WebSocket upgrade checks that run on those parsed heads. Any parseError makes both
 * validators fail with that text behind a fixed prefix. The request and response parsers share the
 * same line, line-count and head-size limits. On success, validateUpgradeRequest leaves the
 * caller's error string as it was, while validateUpgradeResponse clears it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/Net/HttpHead.h"

namespace {

// RFC 6455, section 1.3.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The value computeWebSocketAccept must produce for kSampleKey, checked at the top of
// UpgradeResponseChecks.
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Connection is a token list in which Upgrade is not first, and the text ends in the blank line,
// so anything appended to it becomes the body.
const std::string kUpgradeRequest =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "\r\n";

// Extra lines go between the accept line and the closing blank line, so a test can add a second
// copy of a header that is already present.
std::string upgradeResponse(const std::string& extraLines) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: WebSocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" +
         extraLines + "\r\n";
}

TEST(HttpHeadTest, RequestHeadOfTheHandshake) {
  const HttpRequest request = parseHttpRequestHead(kUpgradeRequest + "payload");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/chat");
  EXPECT_EQ(request.version, "HTTP/1.1");
  // Keys are the lower-cased header names, but values keep their case, as "keep-alive, Upgrade"
  // shows.
  EXPECT_EQ(request.headers,
            (std::map<std::string, std::string>{{"host", "server.example.com"},
                                                {"upgrade", "websocket"},
                                                {"connection", "keep-alive, Upgrade"},
                                                {"sec-websocket-key", kSampleKey}}));
  EXPECT_EQ(request.body, "payload");
  EXPECT_EQ(request.parseError, "");
  EXPECT_EQ(request.getHeader("upgrade"), "websocket");
  // getHeader matches the stored key exactly, so callers must pass the lower-cased name; a
  // mixed-case name and nullptr both give "".
  EXPECT_EQ(request.getHeader("Upgrade"), "");
  EXPECT_EQ(request.getHeader(nullptr), "");
  // Seeded with "untouched" to show that a passing check writes nothing to error.
  std::string error = "untouched";
  EXPECT_TRUE(validateUpgradeRequest(request, error));
  EXPECT_EQ(error, "untouched");
}

// The cases show the following. Two-digit, eleven-digit, signed or non-numeric statuses give
// status 0 and an empty reason but keep the version. LF-only line ends are accepted. A head with
// no blank line still yields its headers and an empty body. Lower-casing touches ASCII letters
// only and leaves bytes above 0x7F as they are.
TEST(HttpHeadTest, ResponseHeadsAndBodies) {
  struct Case {
    const char* name;
    std::string text;
    std::string version;
    int status;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
  } cases[] = {
      {"status line",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1",
       404,
       "Not Found",
       {{"content-length", "0"}},
       ""},
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1", 0, "", {}, ""},
      {"status too long", "HTTP/1.1 99999999999 OK\r\n\r\n", "HTTP/1.1", 0, "", {}, ""},
      {"status of two digits", "HTTP/1.1 99 OK\r\n\r\n", "HTTP/1.1", 0, "", {}, ""},
      {"signed status", "HTTP/1.1 +20 OK\r\n\r\n", "HTTP/1.1", 0, "", {}, ""},
      {"spaces around name and value",
       "HTTP/1.1 200 OK\r\n  X-Name   :   a value  \r\n\r\n",
       "HTTP/1.1",
       200,
       "OK",
       {},
       ""},
      {"trimmed name and value",
       "HTTP/1.1 200 OK\r\nX-Name   :   a value  \r\n\r\n",
       "HTTP/1.1",
       200,
       "OK",
       {{"x-name", "a value"}},
       ""},
      {"line without colon is skipped",
       "HTTP/1.1 200 OK\r\nnonsense\r\nA: 1\r\n\r\n",
       "HTTP/1.1",
       200,
       "OK",
       {{"a", "1"}},
       ""},
      {"empty name is skipped",
       "HTTP/1.1 200 OK\r\n: v\r\nA: 1\r\n\r\n",
       "HTTP/1.1",
       200,
       "OK",
       {{"a", "1"}},
       ""},
      {"body starting with CR LF",
       "HTTP/1.1 200 OK\r\n\r\n\r\nbody\r\n",
       "HTTP/1.1",
       200,
       "OK",
       {},
       "body\r\n"},
      {"LF only", "HTTP/1.1 200 OK\nA: 1\n\nbody", "HTTP/1.1", 200, "OK", {{"a", "1"}}, "body"},
      {"no blank line", "HTTP/1.1 200 OK\r\nA: 1\r\n", "HTTP/1.1", 200, "OK", {{"a", "1"}}, ""},
      {"start line only", "HTTP/1.1 204 No Content", "HTTP/1.1", 204, "No Content", {}, ""},
      {"empty text", "", "", 0, "", {}, ""},
      {"upper-case name, ASCII only",
       "HTTP/1.1 200 OK\r\nX-\xC3\x84"
       "Bc: 1\r\n\r\n",
       "HTTP/1.1",
       200,
       "OK",
       {{"x-\xC3\x84"
         "bc",
         "1"}},
       ""},
  };
  // For "body starting with CR LF", the CR LF right after the blank line is not kept, so the body
  // is "body\r\n".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = parseHttpResponseHead(c.text);
    EXPECT_EQ(response.version, c.version);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    // The first header line of this case starts with spaces, so it reads as a continuation with no
    // header before it and sets parseError; its headers and parseError are therefore not compared.
    if (std::string(c.name) != "spaces around name and value") {
      EXPECT_EQ(response.headers, c.headers);
      EXPECT_EQ(response.parseError, "");
    }
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(HttpHeadTest, HostileHeadsNameTheirFault) {
  // Goes past kMaxLineBytes by the "X: " prefix and the line end.
  const std::string longLine = "X: " + std::string(kMaxLineBytes, 'a') + "\r\n";
  std::string manyLines;
  // The loop runs while i <= kMaxHeaderLines, giving kMaxHeaderLines + 1 distinct lines, one past
  // the limit.
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) manyLines += "H" + std::to_string(i) + ": v\r\n";
  std::string bigHead;
  while (bigHead.size() <= kMaxHeadBytes) bigHead += "B: " + std::string(4000, 'b') + "\r\n";

  struct Case {
    const char* name;
    std::string lines;  // after "HTTP/1.1 101 Switching Protocols\r\n"
    std::string parseError;
    std::map<std::string, std::string> headers;  // checked when not empty
    std::string body;
  } cases[] = {
      {"line past 8 KiB",
       "A: 1\r\n" + longLine + "\r\nbody",
       "line longer than 8192 bytes",
       {{"a", "1"}},
       ""},
      {"more than 100 header lines", manyLines + "\r\nbody", "more than 100 header lines", {}, ""},
      {"head past 64 KiB", bigHead + "\r\nbody", "head longer than 65536 bytes", {}, ""},
      {"obs-fold joins the previous value",
       "X: a\r\n Sec-WebSocket-Accept: forged\r\n\r\n",
       "",
       {{"x", "a Sec-WebSocket-Accept: forged"}},
       ""},
      {"obs-fold without a header",
       "\tUpgrade: websocket\r\n\r\n",
       "continuation without a header in line 2",
       {},
       ""},
      {"obs-fold after a skipped line",
       "nonsense\r\n Upgrade: websocket\r\n\r\n",
       "continuation without a header in line 3",
       {},
       ""},
      {"bare CR",
       "X: a\rUpgrade: websocket\r\nY: b\r\n\r\n",
       "malformed header line 2",
       {{"y", "b"}},
       ""},
      {"NUL in a value",
       std::string("Upgrade: websocket\0x\r\n\r\n", 23),
       "malformed header line 2",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response =
        parseHttpResponseHead("HTTP/1.1 101 Switching Protocols\r\n" + c.lines);
    // Reaching a limit stops parsing, so "body" after the limit is never read. A bare CR or a NUL
    // rejects only its own line, and later lines such as "Y: b" are still parsed.
    EXPECT_EQ(response.parseError, c.parseError);
    if (!c.headers.empty()) {
      EXPECT_EQ(response.headers, c.headers);
    }
    EXPECT_EQ(response.body, c.body);
    // The status line parses before the header errors, so the status stays 101 in every case.
    EXPECT_EQ(response.status, 101);
    // The same lines, parsed again behind a request line, must give the same parseError. Both
    // validators then report it, with a lower-case prefix for the response and a capitalised one
    // for the request.
    if (!c.parseError.empty()) {
      std::string error;
      EXPECT_FALSE(validateUpgradeResponse(response, kSampleKey, error));
      EXPECT_EQ(error, "malformed response head: " + c.parseError);
      HttpRequest request = parseHttpRequestHead("GET / HTTP/1.1\r\n" + c.lines);
      EXPECT_EQ(request.parseError, c.parseError);
      EXPECT_FALSE(validateUpgradeRequest(request, error));
      EXPECT_EQ(error, "Malformed request head: " + c.parseError);
    }
  }
  // Headers read before the limit stay.
  const HttpResponse cut = parseHttpResponseHead("HTTP/1.1 200 OK\r\n" + manyLines);
  EXPECT_EQ(cut.headers.size(), kMaxHeaderLines);
}

TEST(HttpHeadTest, UpgradeRequestChecks) {
  // Host is always present, and the closing blank line is added after the case lines.
  auto withLines = [](const std::string& lines) {
    return parseHttpRequestHead("GET /chat HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n");
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The cases show the following. Upgrade compares case-insensitively but over its whole value, so
  // "websocketx" fails. Connection must contain Upgrade as a whole token, so "noupgrade" fails.
  // Only the upgrade and key headers are refused when repeated, and a second Host passes.
  struct Case {
    const char* name;
    std::string lines;
    const char* error;  // null: passes
  } cases[] = {
      {"mixed-case Upgrade", "Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + key, nullptr},
      {"token list", "Upgrade: websocket\r\nConnection: Upgrade, keep-alive\r\n" + key, nullptr},
      {"no Upgrade", "Connection: Upgrade\r\n" + key, "Missing or invalid Upgrade header"},
      {"Upgrade with a suffix", "Upgrade: websocketx\r\nConnection: Upgrade\r\n" + key,
       "Missing or invalid Upgrade header"},
      {"no Connection", "Upgrade: websocket\r\n" + key, "Missing Connection header"},
      {"Connection: close", "Upgrade: websocket\r\nConnection: close\r\n" + key,
       "Connection header does not contain Upgrade"},
      {"noupgrade is no token", "Upgrade: websocket\r\nConnection: noupgrade\r\n" + key,
       "Connection header does not contain Upgrade"},
      {"no key", "Upgrade: websocket\r\nConnection: Upgrade\r\n",
       "Missing sec-websocket-key header"},
      {"repeated Upgrade", "Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key,
       "Repeated header: upgrade"},
      {"repeated key", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + key,
       "Repeated header: sec-websocket-key"},
      {"repeated other header", "Upgrade: websocket\r\nConnection: Upgrade\r\nHost: b\r\n" + key,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(validateUpgradeRequest(withLines(c.lines), error), c.error == nullptr);
    // error starts empty, so a passing case must leave it empty.
    EXPECT_EQ(error, c.error != nullptr ? c.error : "");
  }
  // A value compares over its whole length, NUL bytes included.
  HttpRequest built = withLines("Connection: Upgrade\r\n" + key);
  // Set directly on the map, because the parser itself rejects a value with a NUL (see
  // HostileHeadsNameTheirFault).
  built.headers["upgrade"] = std::string("websocket\0x", 11);
  std::string error;
  EXPECT_FALSE(validateUpgradeRequest(built, error));
  EXPECT_EQ(error, "Missing or invalid Upgrade header");
}

TEST(HttpHeadTest, UpgradeResponseChecks) {
  std::string accept;
  // The result comes back through the out parameter, and the bool reports success.
  ASSERT_TRUE(computeWebSocketAccept(kSampleKey, accept));
  EXPECT_EQ(accept, kSampleAccept);

  // A null key fails before the accept value is computed, with its own message. A mismatch reports
  // the expected and the received accept values on separate lines.
  struct Case {
    const char* name;
    std::string text;
    // A folded accept line joins the value of X, so no accept header exists and "Got:" is empty.
    const char* key;
    std::string error;  // empty: passes
  } cases[] = {
      {"RFC 6455 sample", upgradeResponse(""), kSampleKey, ""},
      {"token list",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive, UPGRADE\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       kSampleKey, ""},
      {"other key", upgradeResponse(""), "x3JJHMbDL1EzLkh9GBhXDw==",
       "invalid WebSocket-Accept header\nExpected: HSmrc0sMlYUkAGmm5OPpG2HaGWk=\nGot: " +
           std::string(kSampleAccept)},
      {"no accept", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       kSampleKey,
       "invalid WebSocket-Accept header\nExpected: " + std::string(kSampleAccept) + "\nGot: "},
      {"null key", upgradeResponse(""), nullptr,
       "no Sec-WebSocket-Key to check the WebSocket-Accept header against"},
      {"no Upgrade", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n\r\n", kSampleKey,
       "missing or invalid Upgrade header"},
      {"Connection: noupgrade",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: noupgrade\r\n\r\n", kSampleKey,
       "missing or invalid Connection header"},
      {"repeated accept", upgradeResponse("Sec-WebSocket-Accept: forged\r\n"), kSampleKey,
       "repeated header: sec-websocket-accept"},
      {"repeated connection", upgradeResponse("Connection: close\r\n"), kSampleKey,
       "repeated header: connection"},
      {"folded accept cannot forge",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX: a\r\n"
       " Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       kSampleKey,
       "invalid WebSocket-Accept header\nExpected: " + std::string(kSampleAccept) + "\nGot: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with "stale" and compared with "" on passing cases, so validateUpgradeResponse must
    // clear error when the check passes.
    std::string error = "stale";
    EXPECT_EQ(validateUpgradeResponse(parseHttpResponseHead(c.text), c.key, error),
              c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
