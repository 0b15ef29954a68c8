// Where a request goes first, read from the environment as libcurl reads it: the proxy's host and
// port when a proxy applies to the URL, else the URL's own, and what libcurl is told.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "speechsdk/ProxyRoute.h"

namespace {

using SpeechEngine::noProxyMatches;
using SpeechEngine::ProxyRoute;
using SpeechEngine::proxyRouteOf;

using Environment = std::map<std::string, std::string>;

ProxyRoute routeOf(const std::string& url, const Environment& environment,
                   bool defaultHttps = false) {
  ProxyRoute route;
  EXPECT_TRUE(proxyRouteOf(
      url, defaultHttps,
      [&environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
      },
      &route))
      << url;
  return route;
}

TEST(ProxyRouteTest, TheVariableOfTheSchemeThenAllProxyUnlessNoProxyNamesTheHost) {
  struct Case {
    const char* name;
    std::string url;
    Environment environment;
    std::string proxy;  // "" for direct
    std::string host;
    std::string port;
  };
  const std::string speech = "http://speech.cloud.test/stt";
  const std::string secure = "https://speech.cloud.test/stt";
  const std::vector<Case> cases = {
      {"nothing set", speech, {}, "", "speech.cloud.test", "80"},
      {"http_proxy",
       speech,
       {{"http_proxy", "http://proxy.corp:3128"}},
       "http://proxy.corp:3128",
       "proxy.corp",
       "3128"},
      {"never HTTP_PROXY",
       speech,
       {{"HTTP_PROXY", "http://proxy.corp:3128"}},
       "",
       "speech.cloud.test",
       "80"},
      {"http_proxy is not for https",
       secure,
       {{"http_proxy", "proxy.corp:3128"}},
       "",
       "speech.cloud.test",
       "443"},
      {"https_proxy",
       secure,
       {{"https_proxy", "proxy.corp:8443"}},
       "proxy.corp:8443",
       "proxy.corp",
       "8443"},
      {"HTTPS_PROXY",
       secure,
       {{"HTTPS_PROXY", "proxy.corp:8443"}},
       "proxy.corp:8443",
       "proxy.corp",
       "8443"},
      {"https_proxy before HTTPS_PROXY",
       secure,
       {{"https_proxy", "lower.corp:1"}, {"HTTPS_PROXY", "upper.corp:2"}},
       "lower.corp:1",
       "lower.corp",
       "1"},
      {"an empty variable is unset",
       secure,
       {{"https_proxy", ""}, {"HTTPS_PROXY", "upper.corp:2"}},
       "upper.corp:2",
       "upper.corp",
       "2"},
      {"all_proxy when the scheme's is unset",
       speech,
       {{"all_proxy", "all.corp:9"}},
       "all.corp:9",
       "all.corp",
       "9"},
      {"ALL_PROXY", secure, {{"ALL_PROXY", "all.corp:9"}}, "all.corp:9", "all.corp", "9"},
      {"the scheme's before all_proxy",
       speech,
       {{"http_proxy", "http.corp:1"}, {"all_proxy", "all.corp:2"}},
       "http.corp:1",
       "http.corp",
       "1"},
      {"no port: 1080", speech, {{"http_proxy", "proxy.corp"}}, "proxy.corp", "proxy.corp", "1080"},
      {"https proxy, no port: 443",
       speech,
       {{"http_proxy", "https://proxy.corp"}},
       "https://proxy.corp",
       "proxy.corp",
       "443"},
      {"credentials",
       speech,
       {{"http_proxy", "http://user:s3cret@proxy.corp:3128"}},
       "http://user:s3cret@proxy.corp:3128",
       "proxy.corp",
       "3128"},
      {"IPv6 proxy",
       speech,
       {{"http_proxy", "http://[::1]:3128"}},
       "http://[::1]:3128",
       "::1",
       "3128"},
      {"socks5h",
       speech,
       {{"http_proxy", "socks5h://socks.corp"}},
       "socks5h://socks.corp",
       "socks.corp",
       "1080"},
      {"no_proxy names the host",
       speech,
       {{"http_proxy", "proxy.corp:3128"}, {"no_proxy", "cloud.test"}},
       "",
       "speech.cloud.test",
       "80"},
      {"NO_PROXY",
       speech,
       {{"http_proxy", "proxy.corp:3128"}, {"NO_PROXY", "speech.cloud.test"}},
       "",
       "speech.cloud.test",
       "80"},
      {"no_proxy before NO_PROXY",
       speech,
       {{"http_proxy", "proxy.corp:3128"}, {"no_proxy", "other.test"}, {"NO_PROXY", "cloud.test"}},
       "proxy.corp:3128",
       "proxy.corp",
       "3128"},
      {"no_proxy *",
       secure,
       {{"https_proxy", "proxy.corp:3128"}, {"no_proxy", "*"}},
       "",
       "speech.cloud.test",
       "443"},
      {"no_proxy names another host",
       speech,
       {{"http_proxy", "proxy.corp:3128"}, {"no_proxy", "localhost,127.0.0.1"}},
       "proxy.corp:3128",
       "proxy.corp",
       "3128"},
      {"default scheme https",
       "speech.cloud.test/stt",
       {{"http_proxy", "http.corp:1"}, {"https_proxy", "https.corp:2"}},
       "https.corp:2",
       "https.corp",
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool defaultHttps = c.url.find("://") == std::string::npos;
    const ProxyRoute route = routeOf(c.url, c.environment, defaultHttps);
    EXPECT_EQ(route.error, "");
    EXPECT_EQ(route.viaProxy, !c.proxy.empty());
    EXPECT_EQ(route.proxy, c.proxy);
    EXPECT_EQ(route.host, c.host);
    EXPECT_EQ(route.port, c.port);
    EXPECT_FALSE(route.targetResolvedByClient);
  }
}

TEST(ProxyRouteTest, NoProxyMatchesNamesDomainsAndAddressesAsLibcurlDoes) {
  struct Case {
    std::string host;
    std::string list;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"cloud.test", "cloud.test", true},
      {"speech.cloud.test", "cloud.test", true},
      {"speech.cloud.test", ".cloud.test", true},
      {"speech.cloud.test", "cloud.test.", true},
      {"speech.cloud.test.", "cloud.test", true},
      {"SPEECH.Cloud.Test", "cloud.TEST", true},
      {"notcloud.test", "cloud.test", false},
      {"cloud.test.org", "cloud.test", false},
      {"test", "cloud.test", false},
      {"speech.cloud.test", "a.test, cloud.test", true},
      {"speech.cloud.test", "a.test cloud.test", true},
      {"speech.cloud.test", ",,cloud.test,", true},
      {"speech.cloud.test", " *", false},
      {"speech.cloud.test", "*,other", false},
      {"speech.cloud.test", "", false},
      {"127.0.0.5", "127.0.0.5", true},
      {"127.0.0.5", "127.0.0.0/8", true},
      {"127.0.0.5", "127.0.0.4/31", true},
      {"127.0.0.5", "127.0.0.4/32", false},
      {"127.0.0.5", "0.0.0.0/0", false},  // no bits: the address itself
      {"127.0.0.5", "127.0.0.5/40", false},
      {"127.0.0.5", "0.0.5", false},
      {"127.0.0.5", "127.0.0.5.", false},
      {"10.1.2.3", "localhost,10.0.0.0/8", true},
      {"::1", "::1", true},
      {"::1", "0:0::1", false},  // IPv6 hosts are matched as text
      {"::1", "::/0", false},
      {"::1", "[::1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " in '" + c.list + "'");
    EXPECT_EQ(noProxyMatches(c.host, c.list), c.matches);
  }
}

TEST(ProxyRouteTest, SettingsThatCannotBeUsedAndProxiesThatNeedTheTargetsAddress) {
  struct Case {
    std::string proxy;
    std::string error;
    bool targetResolvedByClient;
  };
  const std::vector<Case> cases = {
      {"socks4://socks.corp", "", true},
      {"socks://socks.corp", "", true},
      {"socks5://socks.corp", "", true},
      {"socks4a://socks.corp", "", false},
      {"socks5h://socks.corp", "", false},
      {"socks6://user:s3cret@socks.corp", "Unsupported proxy scheme: socks6", false},
      // libcurl guesses ftp from the name, and refuses it as a proxy.
      {"ftp.corp:21", "Unsupported proxy scheme: ftp", false},
      {"http://user:s3cret@[::1", "Unsupported proxy syntax", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    const ProxyRoute route = routeOf("http://speech.cloud.test/", {{"all_proxy", c.proxy}});
    EXPECT_TRUE(route.viaProxy);
    EXPECT_EQ(route.error, c.error);
    EXPECT_EQ(route.error.find("s3cret"), std::string::npos);
    EXPECT_EQ(route.targetResolvedByClient, c.targetResolvedByClient);
  }
  ProxyRoute route;
  EXPECT_FALSE(proxyRouteOf(
      "ftp://files.test/", false, [](const char*) -> const char* { return nullptr; }, &route));
}

}  // namespace
