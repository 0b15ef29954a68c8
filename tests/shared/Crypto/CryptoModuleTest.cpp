#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/Crypto/Digest.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"
#include "support/CapturingLogger.h"
#include "support/pki/TestPki.h"
#include "tests/shared/Crypto/ChildProcess.h"

// Everything here changes process-wide library state (providers, FIPS mode, the environment), so
// each test body runs in a child process of its own.
namespace {

// Runs the body in a child process; its failed expectations show in the output and fail here.
void expectInChild(const std::function<void()>& body) {
  EXPECT_EQ(runInChild(body), 0) << "the child process reported failures or did not finish";
}

// Keeps every line whole, however long (the module path may run to 4,096 characters).
class WholeLineLogger : public ILogger {
 public:
  std::vector<CapturingLogger::Line> take() { return std::exchange(lines_, {}); }
  const std::vector<CapturingLogger::Line>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  void log(int level, const char* tag, const char* format, va_list args) override
      __attribute__((format(printf, 4, 0))) {
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    lines_.push_back({level, tag, text});
  }

  std::vector<CapturingLogger::Line> lines_;
};

constexpr const char* kMac =
    "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:"
    "F9";
constexpr const char* kMacUpper =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:"
    "F9";

const char* const kVariables[] = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

int countSet() {
  int set = 0;
  for (const char* name : kVariables) set += getenv(name) != nullptr ? 1 : 0;
  return set;
}

void setAll() {
  // Values the library would act on if they were still there when it initialises.
  for (const char* name : kVariables) setenv(name, "/nonexistent/vantreld-test", 1);
}

std::string expectedConfiguration(const std::string& modulePath) {
  return "openssl_conf = openssl_init\n"
         "config_diagnostics = 1\n"
         "[openssl_init]\n"
         "providers = provider_sect\n"
         "[provider_sect]\n"
         "fips = fips_sect\n"
         "[fips_sect]\n"
         "activate = 1\n"
         "conditional-errors = 1\n"
         "security-checks = 1\n"
         "module = " +
         modulePath +
         "\n"
         "module-mac = " +
         kMacUpper + "\n";
}

// The library still digests and draws random numbers, and the random source needed no fallback.
void expectCryptoStillWorks(WholeLineLogger& logger) {
  logger.clear();
  uint8_t digest[Crypto::kSha256Size];
  EXPECT_TRUE(Crypto::sha256("abc", 3, digest));
  EXPECT_EQ(digest[0], 0xBA);
  EXPECT_EQ(digest[31], 0xAD);
  unsigned char bytes[32] = {};
  EXPECT_EQ(Crypto::randomBytes(bytes, sizeof bytes), 1);
  EXPECT_TRUE(logger.lines().empty()) << logger.lines()[0].text;
}

TEST(CryptoModuleTest, InitializeCleansTheEnvironmentOncePerRound) {
  expectInChild([] {
    EXPECT_FALSE(Crypto::isInitialized());
    EXPECT_EQ(Crypto::rootCaLocations, nullptr);
    setAll();
    EXPECT_TRUE(Crypto::initialize(nullptr, nullptr));
    EXPECT_TRUE(Crypto::isInitialized());
    EXPECT_EQ(countSet(), 0);
    ASSERT_NE(Crypto::rootCaLocations, nullptr);
    EXPECT_TRUE(Crypto::rootCaLocations->empty());

    setAll();
    EXPECT_TRUE(Crypto::initialize(nullptr, nullptr));
    EXPECT_EQ(countSet(), 10);  // the second call does nothing

    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isInitialized());
    EXPECT_EQ(Crypto::rootCaLocations, nullptr);
    EXPECT_TRUE(Crypto::initialize(nullptr, nullptr));
    EXPECT_EQ(countSet(), 0);
    Crypto::deinitialize();
  });
}

struct FipsCase {
  const char* name;
  std::string directory;  // "\x01null" stands for a null directory
  std::string modulePath;
  bool digestFirst;
};

// A failed attempt (Debian ships no FIPS module) logs the module path and the whole generated
// configuration, then the failing step, and leaves the process able to digest and draw random
// numbers, whether or not the library had fetched anything before.
TEST(CryptoModuleTest, FailedFipsAttemptKeepsCryptoWorking) {
  const std::string longDirectory(5000, 'd');
  const FipsCase cases[] = {
      {"null directory, cold", "\x01null", "/vmk-fips.so", false},
      {"backslashes, after a digest", "C:\\fips\\mod", "C:/fips/mod/vmk-fips.so", true},
      {"cut to 4096", longDirectory, std::string(4096, 'd') + "/vmk-fips.so", false},
      {"missing directory, after a digest", "/nonexistent/fips", "/nonexistent/fips/vmk-fips.so",
       true},
  };
  for (const FipsCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      WholeLineLogger logger;
      ScopedGlobalLogger installed(&logger);
      Crypto::initialize(nullptr, nullptr);
      if (c.digestFirst) {
        uint8_t digest[Crypto::kSha256Size];
        ASSERT_TRUE(Crypto::sha256("x", 1, digest));
      }
      const char* directory = c.directory == "\x01null" ? nullptr : c.directory.c_str();
      EXPECT_FALSE(Crypto::loadFipsModule(directory, kMac, nullptr, nullptr));
      EXPECT_FALSE(Crypto::isFipsActive());

      const auto lines = logger.take();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].level, ILogger::kInfo);
      EXPECT_EQ(lines[0].tag, "Crypto");
      EXPECT_EQ(lines[0].text, "loading fips module '" + c.modulePath + "'\n" +
                                   expectedConfiguration(c.modulePath));
      EXPECT_EQ(lines[1].level, ILogger::kFatal);
      EXPECT_EQ(lines[1].text, "OSSL_PROVIDER_load (fips) failed");

      expectCryptoStillWorks(logger);
      EXPECT_FALSE(Crypto::loadFipsModule(directory, kMac, nullptr, nullptr));
      EXPECT_TRUE(logger.lines().empty());
      Crypto::deinitialize();
    });
  }
}

TEST(CryptoModuleTest, FipsAttemptNeedsInitializeAndHappensOnce) {
  expectInChild([] {
    WholeLineLogger logger;
    ScopedGlobalLogger installed(&logger);
    EXPECT_FALSE(Crypto::loadFipsModule("/opt/fips", kMac, nullptr, nullptr));
    EXPECT_TRUE(logger.lines().empty());

    // The refused call did not use up the attempt.
    Crypto::initialize(nullptr, nullptr);
    EXPECT_FALSE(Crypto::loadFipsModule("/opt/fips", kMac, nullptr, nullptr));
    EXPECT_FALSE(logger.take().empty());

    // Not even a new round of initialisation gives a second attempt.
    Crypto::deinitialize();
    Crypto::initialize(nullptr, nullptr);
    EXPECT_FALSE(Crypto::loadFipsModule("/opt/fips", kMac, nullptr, nullptr));
    EXPECT_TRUE(logger.lines().empty());
    Crypto::deinitialize();
  });
}

// Bad arguments are refused before anything is logged or loaded, and the attempt is used up.
TEST(CryptoModuleTest, FipsAttemptRefusesBadArguments) {
  const std::string shortMac(kMacUpper, 92);
  std::string badSeparator = kMacUpper;
  badSeparator[2] = '-';
  std::string notHex = kMacUpper;
  notHex[0] = 'G';
  struct Case {
    const char* name;
    const char* directory;
    const char* mac;
    const char* line;
  };
  const Case cases[] = {
      {"null MAC", "/opt/fips", nullptr, "loadFipsModule: invalid module-mac"},
      {"empty MAC", "/opt/fips", "", "loadFipsModule: invalid module-mac"},
      {"31 pairs", "/opt/fips", shortMac.c_str(), "loadFipsModule: invalid module-mac"},
      {"wrong separator", "/opt/fips", badSeparator.c_str(), "loadFipsModule: invalid module-mac"},
      {"not hex", "/opt/fips", notHex.c_str(), "loadFipsModule: invalid module-mac"},
      {"newline", "/opt/fips\nactivate = 0", kMac, "loadFipsModule: invalid module directory"},
      {"carriage return", "/opt/fips\r", kMac, "loadFipsModule: invalid module directory"},
      {"tab", "/opt/\tfips", kMac, "loadFipsModule: invalid module directory"},
      {"DEL", "/opt/fips\x7f", kMac, "loadFipsModule: invalid module directory"},
      {"variable", "/opt/$ENV::HOME", kMac, "loadFipsModule: invalid module directory"},
      {"comment", "/opt/fips # x", kMac, "loadFipsModule: invalid module directory"},
      {"double quote", "/opt/\"fips\"", kMac, "loadFipsModule: invalid module directory"},
      {"single quote", "/opt/'fips'", kMac, "loadFipsModule: invalid module directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      WholeLineLogger logger;
      ScopedGlobalLogger installed(&logger);
      Crypto::initialize(nullptr, nullptr);
      EXPECT_FALSE(Crypto::loadFipsModule(c.directory, c.mac, nullptr, nullptr));
      const auto lines = logger.take();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, ILogger::kFatal);
      EXPECT_EQ(lines[0].text, c.line);
      EXPECT_FALSE(Crypto::loadFipsModule("/opt/fips", kMac, nullptr, nullptr));
      EXPECT_TRUE(logger.take().empty());
      // Nothing was loaded: the library still activates its default provider
      // itself.
      expectCryptoStillWorks(logger);
      Crypto::deinitialize();
    });
  }
}

struct TlsCase {
  const char* name;
  const char* curves;
  const char* suites;
  std::vector<std::string> expectedSuites;  // empty: no context
  const char* line;
};

// FIPS-mode contexts cannot be made for real here, so FIPS mode is switched on by hand after a
// failed attempt has stored the TLS settings.
TEST(CryptoModuleTest, FipsModeTlsContexts) {
  const TlsCase cases[] = {
      {"defaults for null",
       nullptr,
       nullptr,
       {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"},
       nullptr},
      {"defaults for empty", "", "", {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"}, nullptr},
      {"given suites", "secp384r1", "TLS_AES_128_GCM_SHA256", {"TLS_AES_128_GCM_SHA256"}, nullptr},
      {"unknown curve", "nosuchcurve", nullptr, {}, "SSL_CTX_set1_curves_list failed"},
      {"unknown suite", nullptr, "TLS_NO_SUCH_SUITE", {}, "SSL_CTX_set_ciphersuites failed"},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&c] {
      WholeLineLogger logger;
      ScopedGlobalLogger installed(&logger);
      Crypto::initialize(nullptr, nullptr);
      EXPECT_FALSE(Crypto::loadFipsModule(nullptr, kMac, c.curves, c.suites));
      logger.clear();
      Crypto::fipsActive = true;
      SSL_CTX* context = Crypto::createSslContext(TestPki::tlsMethod());
      if (c.expectedSuites.empty()) {
        EXPECT_EQ(context, nullptr);
        const auto lines = logger.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ILogger::kError);
        EXPECT_EQ(lines[0].tag, "Crypto");
        EXPECT_EQ(lines[0].text, c.line);
      } else {
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(TestPki::minProtocolVersion(context), 0x304);
        EXPECT_EQ(TestPki::tls13CipherSuites(context), c.expectedSuites);
        EXPECT_TRUE(logger.lines().empty());
      }
      TestPki::freeSslContext(context);

      // Outside FIPS mode the context keeps the library's defaults.
      Crypto::deinitialize();
      EXPECT_FALSE(Crypto::isFipsActive());
      SSL_CTX* plain = Crypto::createSslContext(TestPki::tlsMethod());
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(TestPki::minProtocolVersion(plain), 0);
      EXPECT_EQ(TestPki::tls13CipherSuites(plain).size(), 3u);
      TestPki::freeSslContext(plain);
    });
  }
  EXPECT_EQ(Crypto::createSslContext(nullptr), nullptr);
  EXPECT_FALSE(Crypto::getOpenSslErrors().empty());
}

}  // namespace
