#include <gtest/gtest.h>

#include <string>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/ILogger.h"
#include "support/CapturingLogger.h"

namespace {

TEST(CryptoCommonTest, TraceCallbackLogsOnlyWrittenText) {
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  const std::string long2000(2000, 'x');
  const std::string withNul("abc\0def\n", 8);

  struct Case {
    const char* name;
    const char* buffer;
    size_t count;
    int category;
    int command;
    bool logged;
    const char* tag;
    std::string text;
  };
  const Case cases[] = {
      {"begin command", "text\n", 5, 3, 0, false, "", ""},
      {"end command", "text\n", 5, 3, 2, false, "", ""},
      {"zero count", "text\n", 0, 3, 1, false, "", ""},
      {"one line feed removed", "line\n", 5, 7, 1, true, "OSSL-07", "line"},
      {"only one line feed removed", "line\n\n", 6, 12, 1, true, "OSSL-12", "line\n"},
      {"empty text", "", 1, 0, 1, true, "OSSL-00", ""},
      {"null buffer", nullptr, 4, 1, 1, true, "OSSL-01", ""},
      {"long text cut", long2000.c_str(), long2000.size(), 5, 1, true, "OSSL-05",
       std::string(1022, 'x')},
      {"stops before NUL", withNul.data(), withNul.size(), 2, 1, true, "OSSL-02", "abc"},
      {"bounded by count", "abcdef", 3, 2, 1, true, "OSSL-02", "abc"},
      {"wide category", "t", 1, 123456, 1, true, "OSSL-123456", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    EXPECT_EQ(Crypto::openSslTraceCallback(c.buffer, c.count, c.category, c.command, nullptr),
              c.count);
    const auto lines = logger.take();
    if (!c.logged) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::kDebug);
    EXPECT_EQ(lines[0].tag, c.tag);
    EXPECT_EQ(lines[0].text, c.text);
  }
}

TEST(CryptoCommonTest, TraceCallbackRespectsLogLevel) {
  CapturingLogger logger;
  logger.setMaxLevel(ILogger::kInfo);
  ScopedGlobalLogger installed(&logger);
  EXPECT_EQ(Crypto::openSslTraceCallback("x\n", 2, 1, 1, nullptr), 2u);
  EXPECT_TRUE(logger.lines().empty());
  ScopedGlobalLogger none(nullptr);
  EXPECT_EQ(Crypto::openSslTraceCallback("x\n", 2, 1, 1, nullptr), 2u);
}

TEST(CryptoCommonTest, NoPasswordCallbackRefusesWithoutWriting) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_LT(Crypto::noPasswordCallback(buffer, sizeof buffer, 0, nullptr), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(std::string(buffer + 1, 3), "bcd");
  EXPECT_LT(Crypto::noPasswordCallback(nullptr, 0, 1, nullptr), 0);
}

TEST(CryptoCommonTest, VersionAndEmptyErrorQueue) {
  EXPECT_NE(Crypto::getOpenSslVersion().find("OpenSSL 3."), std::string::npos);
  Crypto::getOpenSslErrors();  // whatever an earlier test left
  EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
}

TEST(CryptoCommonTest, LogOpenSslErrorWritesTheLibraryText) {
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  // 0x0A000086: the library's code for "wrong version number" in its SSL error space; any
  // non-zero code gets a text of the form error:XXXXXXXX:...
  Crypto::logOpenSslError(0x0A000086UL);
  auto lines = logger.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ILogger::kError);
  EXPECT_EQ(lines[0].tag, "Crypto");
  EXPECT_EQ(lines[0].text.rfind("error:0A000086:", 0), 0u) << lines[0].text;

  logger.setMaxLevel(ILogger::kFatal);
  Crypto::logOpenSslError(0x0A000086UL);
  EXPECT_TRUE(logger.lines().empty());
}

}  // namespace
