/*
 * Checks parseUrl, which splits a URL into scheme, host, port and path, and transportFromScheme,
 * which maps a scheme to a transport number. A bad port makes parseUrl return false but still
 * keeps the other parts. A URL that is refused whole leaves every output empty or zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/Net/Url.h"

namespace {

TEST(UrlTest, SplitsAndRefuses) {
  const std::string longest = "tcp://h/" + std::string(kMaxUrlLength - 8, 'p');
  // A 253-character host is accepted and a 254-character one is refused whole.
  const std::string host253(253, 'a');
  const std::string host254(254, 'a');
  struct Case {
    std::string url;
    bool ok;
    const char* scheme;
    std::string host;
    unsigned port;
    std::string path;
  } cases[] = {
      {"tcp://10.1.2.3:7000/a/b", true, "tcp", "10.1.2.3", 7000, "/a/b"},
      {"10.1.2.3", true, "", "10.1.2.3", 0, ""},
      {"wss://host/", true, "wss", "host", 0, "/"},
      {"", true, "", "", 0, ""},
      {"host:", true, "", "host", 0, ""},
      {"host:65535", true, "", "host", 65535, ""},
      {"host:0", true, "", "host", 0, ""},
      {"tcp://[::1]:7000", true, "tcp", "::1", 7000, ""},
      {"[::1]:7000", true, "", "::1", 7000, ""},
      {"[2001:db8::1]/x", true, "", "2001:db8::1", 0, "/x"},
      {"tcp://u:p@10.1.2.3:80/x", true, "tcp", "10.1.2.3", 80, "/x"},
      {"u:p@10.1.2.3:80", true, "", "10.1.2.3", 80, ""},
      {"a@b@host:5", true, "", "host", 5, ""},
      {"tcp://h/p@evil:1", true, "tcp", "h", 0, "/p@evil:1"},
      {"svc+v1.x-y://h", true, "svc+v1.x-y", "h", 0, ""},
      {"10.1.2.3/x://y", true, "", "10.1.2.3", 0, "/x://y"},
      {"1tcp://h", true, "", "1tcp", 0, "//h"},
      {"://h", true, "", "", 0, "//h"},
      {"tcp://" + host253 + ":1", true, "tcp", host253, 1, ""},
      {longest, true, "tcp", "h", 0, longest.substr(7)},
      // A port that is no number up to 65535: the rest is kept, the answer is false.
      {"tcp://h:70000/p", false, "tcp", "h", 0, "/p"},
      {"h:abc", false, "", "h", 0, ""},
      {"h:-1", false, "", "h", 0, ""},
      {"h:+80", false, "", "h", 0, ""},
      {"h:99999999999999999999", false, "", "h", 0, ""},
      {"::1:80", false, "", "", 0, ""},
      // Refused whole.
      {longest + "p", false, "", "", 0, ""},
      {"tcp://h\r\nX: y/", false, "", "", 0, ""},
      {"tcp://h/a\tb", false, "", "", 0, ""},
      {std::string("tcp://h\0x", 9), false, "", "", 0, ""},
      {"tcp://h/\x7f", false, "", "", 0, ""},
      {"tcp://h st:80/", false, "", "", 0, ""},
      {"tcp://[::1:80/", false, "", "", 0, ""},
      {"tcp://[nope]:80", false, "", "", 0, ""},
      {"tcp://[10.1.2.3]:80", false, "", "", 0, ""},
      {"tcp://[::1]x", false, "", "", 0, ""},
      {"tcp://" + host254, false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    // URLs longer than 80 characters are shortened to 80 plus "..." so the traces of the long
    // cases stay readable.
    SCOPED_TRACE(c.url.size() > 80 ? c.url.substr(0, 80) + "..." : c.url);
    // The outputs start as "old" and 99, so a case passes only if parseUrl writes every output,
    // even when it returns false.
    std::string scheme = "old", host = "old", path = "old";
    unsigned port = 99;
    EXPECT_EQ(parseUrl(c.url, scheme, host, port, path), c.ok);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

TEST(UrlTest, TransportsByScheme) {
  struct Case {
    const char* scheme;
    int transport;
  } cases[] = {{"tcp", 0}, {"wss", 1}, {"quic", 2}, {"TCP", -1}, {"", -1}, {"tcp ", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    // The match is exact: "TCP", "" and "tcp " all give -1, so there is no case folding and no
    // trimming.
    EXPECT_EQ(transportFromScheme(c.scheme), c.transport);
  }
}

}  // namespace
