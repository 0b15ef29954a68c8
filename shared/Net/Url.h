#pragma once

// URL splitting for the transports the runtime library knows: scheme://host:port/path into its
// parts, and the scheme names mapped to transports. URLs are outside input: parseUrl refuses what
// it cannot split safely rather than guess.
//
// Thread safety: both functions act only on their arguments.

#include <string>

// Longest URL that parseUrl accepts.
constexpr size_t kMaxUrlLength = 8192;

// Splits url into scheme (before the first "://", when that text is a scheme: a letter, then
// letters, digits, '+', '-', '.'), host, port and path (from the first '/' after the authority,
// included). User information up to the authority's last '@' is dropped; "[::1]:7000" gives host
// ::1. Returns true when the URL is well formed.
// False with every output empty and port 0: longer than kMaxUrlLength, a control byte anywhere, a
// space in the authority, '[' without ']' or with bracket text that is no IPv6 address, a host
// longer than 253 bytes. False with port 0 but the other parts set: a port that is no decimal
// number up to 65535. An empty port ("host:") gives port 0 and true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, unsigned& port,
              std::string& path);

// "tcp" 0, "wss" 1, "quic" 2, any other text -1 (case-sensitive).
int transportFromScheme(const std::string& scheme);
