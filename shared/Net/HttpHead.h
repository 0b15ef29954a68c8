#pragma once

// HTTP/1.x head parsing and the two checks of the WebSocket opening handshake (RFC 6455): the
// server's check of a client's upgrade request and the client's check of the server's response.
// They work on complete texts the caller has received; they do no input or output.
//
// Heads are outside input. Parsing is bounded (kMaxHeadBytes of head, kMaxLineBytes in one line,
// kMaxHeaderLines header lines) and never fails: what cannot be read is named in parseError, which
// both validators check first, so a head that was cut or had malformed lines is never accepted.
//
// Thread safety: plain values and free functions; any thread may call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxLineBytes = 8 * 1024;
constexpr size_t kMaxHeaderLines = 100;

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names to trimmed values
  std::string body;                            // everything after the head
  std::string parseError;                      // empty when the head is well formed
  std::vector<std::string> repeatedHeaders;    // names that occurred more than once (last wins)

  // The value stored under exactly this (lower-case) name; empty when absent or name is null.
  std::string getHeader(const char* name) const;
};

struct HttpResponse {
  std::string version;
  int32_t status = 0;  // 0 unless exactly three digits
  std::string reason;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string parseError;
  std::vector<std::string> repeatedHeaders;

  std::string getHeader(const char* name) const;
};

HttpRequest parseHttpRequestHead(const std::string& text);
HttpResponse parseHttpResponseHead(const std::string& text);

// True when request is a WebSocket upgrade request; otherwise false with the reason in error.
bool validateUpgradeRequest(const HttpRequest& request, std::string& error);
// True when response accepts exactly the Sec-WebSocket-Key `key` that the client sent; otherwise
// false with the reason in error.
bool validateUpgradeResponse(const HttpResponse& response, const char* key, std::string& error);

// The Sec-WebSocket-Accept value of key (Base64 of the SHA-1 of key and the RFC 6455 GUID);
// false when the digest cannot be computed.
bool computeWebSocketAccept(const std::string& key, std::string& accept);
