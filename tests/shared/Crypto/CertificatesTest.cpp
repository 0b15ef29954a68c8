#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/ILogger.h"
#include "shared/SmartBuffer.h"
#include "support/CapturingLogger.h"
#include "support/pki/TestPki.h"
#include "tests/shared/Crypto/ChildProcess.h"

namespace {

using TestPki::KeyType;
using TestPki::Leaf;
using TestPki::Pki;

// The store behind the lookups: one certificate entry "web" and one key entry "web-key".
bool certificateLookup(const char* name, std::string& pem) {
  if (std::string(name) != "web") return false;
  pem += TestPki::toPem(Pki::get().leaf(Leaf::kValid).certificate);
  return true;
}

bool privateKeyLookup(const char* name, std::string& pem) {
  if (std::string(name) != "web-key") return false;
  pem += TestPki::privateKey(Pki::get().rsaLeafKey, TestPki::KeyEncoding::kPkcs8Pem);
  return true;
}

// The module initialised with the lookups above, and a directory for reference files.
class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override { Crypto::initialize(&certificateLookup, &privateKeyLookup); }
  void TearDown() override {
    Crypto::deinitialize();
    Crypto::getOpenSslErrors();
  }

  const Pki& pki = Pki::get();
  TestPki::TempDir dir;
};

TEST_F(CertificatesTest, ReferencesResolve) {
  const std::string leafPem = TestPki::toPem(pki.leaf(Leaf::kValid).certificate);
  const std::string file = dir.write("leaf.pem", TestPki::withCrLf(leafPem));
  const std::string withNul = dir.write("nul.pem", std::string("before\0after", 12));
  const std::string missing = dir.path() + "/missing.pem";

  struct Case {
    std::string reference;
    std::string resolved;
  };
  const Case cases[] = {
      {"@certstore://web", leafPem},
      {"@certstore://nothing", ""},
      {"@certstore://", ""},
      {"@file://" + file, leafPem},
      {"@" + file, leafPem},
      {"@file://" + missing, ""},
      {"@" + missing, ""},
      {"@" + withNul, "before"},
      {"@http://x", "@http://x"},
      {"https://example.test/cert.pem", "https://example.test/cert.pem"},
      {"@" + dir.path() + "/x://y", "@" + dir.path() + "/x://y"},
      {TestPki::withCrLf(leafPem), leafPem},
      {"a\r\rb\r\n", "a\r\rb\n"},
      {"", ""},
      {"@", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference.substr(0, 80));
    std::string text = c.reference;
    Crypto::resolveCertificateReference(text);
    EXPECT_EQ(text, c.resolved);
  }

  // Each kind of reference reaches its own lookup.
  std::string keyText = "@certstore://web";
  Crypto::resolvePrivateKeyReference(keyText);
  EXPECT_EQ(keyText, "");
  keyText = "@certstore://web-key";
  Crypto::resolvePrivateKeyReference(keyText);
  EXPECT_NE(keyText.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST_F(CertificatesTest, StoreReferencesWithoutLookupsResolveEmpty) {
  Crypto::deinitialize();
  Crypto::initialize(nullptr, nullptr);
  std::string text = "@certstore://web";
  Crypto::resolveCertificateReference(text);
  EXPECT_EQ(text, "");
  text = "@certstore://web-key";
  Crypto::resolvePrivateKeyReference(text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Crypto::loadCertificate("@certstore://web"), nullptr);
}

TEST_F(CertificatesTest, LoadCertificateTakesTheFirstThatParses) {
  X509* leaf = pki.leaf(Leaf::kValid).certificate;
  const std::string der = TestPki::toDer(leaf);
  const std::string derFile = dir.write("leaf.der", der);
  struct Case {
    const char* name;
    std::string reference;
    X509* expected;
  };
  const Case cases[] = {
      {"PEM text", TestPki::toPem(leaf), leaf},
      {"CR LF PEM", TestPki::withCrLf(TestPki::toPem(leaf)), leaf},
      {"bundle: first block", TestPki::chainBundle(), leaf},
      {"garbage before the bundle", TestPki::chainBundle(TestPki::BundleStyle::kGarbageBetween),
       leaf},
      {"store", "@certstore://web", leaf},
      {"DER file", "@" + derFile, nullptr},
      {"store miss", "@certstore://nothing", nullptr},
      {"not PEM", "certificate", nullptr},
      {"URL", "@http://x", nullptr},
      {"truncated block", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509* loaded = Crypto::loadCertificate(c.reference.c_str());
    if (c.expected == nullptr) {
      EXPECT_EQ(loaded, nullptr);
    } else {
      EXPECT_TRUE(TestPki::sameCertificate(loaded, c.expected));
    }
    Crypto::freeCertificate(loaded);
  }
  EXPECT_EQ(Crypto::loadCertificate(nullptr), nullptr);
  EXPECT_EQ(Crypto::loadCertificate(""), nullptr);
  // A failed parse leaves the library's reasons on the queue for the caller.
  EXPECT_EQ(Crypto::loadCertificate("certificate"), nullptr);
  EXPECT_FALSE(Crypto::getOpenSslErrors().empty());
  EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
}

// Every failure after the first check releases what the call stored and leaves null outputs.
TEST_F(CertificatesTest, LoadCertificateAndKeyRollsBack) {
  const TestPki::Credential leaf = pki.leaf(Leaf::kValid);
  const std::string certificatePem = TestPki::toPem(leaf.certificate);
  const std::string keyFile =
      dir.write("key.pem", TestPki::privateKey(leaf.key, TestPki::KeyEncoding::kTraditionalPem));
  const std::string encrypted =
      TestPki::privateKey(leaf.key, TestPki::KeyEncoding::kEncryptedPkcs8Pem);

  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
    bool wantPublic;
    bool wantPrivate;
    bool ok;
    const char* error;
  };
  const std::string keyReference = "@" + keyFile;
  const Case cases[] = {
      {"certificate and key", certificatePem.c_str(), keyReference.c_str(), true, true, true, ""},
      {"store entries", "@certstore://web", "@certstore://web-key", true, true, true, ""},
      {"no key reference", certificatePem.c_str(), nullptr, true, true, true, ""},
      {"empty key reference", certificatePem.c_str(), "", false, true, true, ""},
      {"no key output", certificatePem.c_str(), keyReference.c_str(), true, false, true, ""},
      {"bad certificate", "nonsense", keyReference.c_str(), true, true, false,
       "PEM_read_bio_X509() failed"},
      {"bad key", certificatePem.c_str(), "nonsense", true, true, false,
       "PEM_read_bio_PrivateKey() failed"},
      {"encrypted key", certificatePem.c_str(), encrypted.c_str(), true, true, false,
       "PEM_read_bio_PrivateKey() failed"},
      {"store miss for the key", certificatePem.c_str(), "@certstore://web", true, true, false,
       "PEM_read_bio_PrivateKey() failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error = "previous";
    const bool ok = Crypto::loadCertificateAndKey(c.certificate, c.key, &certificate,
                                                  c.wantPublic ? &publicKey : nullptr,
                                                  c.wantPrivate ? &privateKey : nullptr, error);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(error, "previous");
      EXPECT_TRUE(TestPki::sameCertificate(certificate, leaf.certificate));
      EXPECT_EQ(publicKey != nullptr, c.wantPublic);
      if (c.wantPublic) {
        EXPECT_TRUE(TestPki::sameKey(publicKey, leaf.key));
      }
      const bool keyLoaded = c.wantPrivate && c.key != nullptr && c.key[0] != '\0';
      EXPECT_EQ(privateKey != nullptr, keyLoaded);
      if (keyLoaded) {
        EXPECT_TRUE(TestPki::sameKey(privateKey, leaf.key));
      }
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(certificate, nullptr);
      EXPECT_EQ(publicKey, nullptr);
      EXPECT_EQ(privateKey, nullptr);
    }
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(publicKey);
    Crypto::freeKey(privateKey);
  }

  // An absent certificate reference touches nothing.
  X509* untouched = reinterpret_cast<X509*>(0x1);
  std::string error = "kept";
  EXPECT_FALSE(Crypto::loadCertificateAndKey(nullptr, keyReference.c_str(), &untouched, nullptr,
                                             nullptr, error));
  EXPECT_FALSE(Crypto::loadCertificateAndKey("", nullptr, &untouched, nullptr, nullptr, error));
  EXPECT_EQ(untouched, reinterpret_cast<X509*>(0x1));
  EXPECT_EQ(error, "kept");
}

TEST_F(CertificatesTest, PemRoundTrips) {
  for (const TestPki::Credential credential :
       {pki.leaf(Leaf::kValid, KeyType::kRsa), pki.leaf(Leaf::kValid, KeyType::kEc),
        pki.ed25519Leaf}) {
    const std::string certificatePem = Crypto::certificateToPem(credential.certificate);
    EXPECT_EQ(certificatePem, TestPki::toPem(credential.certificate));

    EVP_PKEY* publicKey = Crypto::getPublicKey(credential.certificate);
    const std::string publicPem = Crypto::publicKeyToPem(publicKey);
    EXPECT_EQ(publicPem, TestPki::publicKeyPem(credential.key));
    Crypto::freeKey(publicKey);

    const std::string privatePem = Crypto::privateKeyToPem(credential.key);
    EXPECT_EQ(privatePem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadCertificateAndKey(certificatePem.c_str(), privatePem.c_str(),
                                              &certificate, nullptr, &privateKey, error))
        << error;
    EXPECT_TRUE(TestPki::sameKey(privateKey, credential.key));
    EXPECT_EQ(Crypto::privateKeyToPem(privateKey), privatePem);
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(privateKey);
  }
  EXPECT_EQ(Crypto::certificateToPem(nullptr), "");
  EXPECT_EQ(Crypto::publicKeyToPem(nullptr), "");
  EXPECT_EQ(Crypto::privateKeyToPem(nullptr), "");
  EXPECT_EQ(Crypto::getPublicKey(nullptr), nullptr);
  Crypto::freeCertificate(nullptr);
  Crypto::freeKey(nullptr);
}

TEST_F(CertificatesTest, ValidityAtExactSeconds) {
  // Built right before the check: a second that passes in between moves no case across its
  // boundary (the notAfter case stays expired, the notBefore case stays valid).
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    time_t notBefore;
    time_t notAfter;
    int state;
  };
  const Case cases[] = {
      {"notAfter is now", now - 100, now, 2},
      {"notBefore is now", now, now + 100, 0},
      {"notBefore ahead", now + 100, now + 200, 1},
      {"long expired", now - 200, now - 100, 2},
      {"far future end", now - 100, now + 40LL * 365 * 86400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPki::CertificateSpec recipe;
    recipe.notBefore = c.notBefore;
    recipe.notAfter = c.notAfter;
    TestPki::CertificatePtr certificate = TestPki::build(recipe);
    EXPECT_EQ(Crypto::checkValidity(certificate.get()), c.state);
  }
  EXPECT_EQ(Crypto::checkValidity(pki.leaf(Leaf::kExpired).certificate), 2);
  EXPECT_EQ(Crypto::checkValidity(pki.leaf(Leaf::kNotYetValid).certificate), 1);
  EXPECT_EQ(Crypto::checkValidity(nullptr), 1);
}

TEST_F(CertificatesTest, TimesAsText) {
  TestPki::CertificateSpec recipe;
  recipe.notBefore = 1893553445;  // 2030-01-02 03:04:05 UTC
  recipe.notAfter = 2556100800;   // 2050-12-31 12:00:00 UTC, written as GeneralizedTime
  TestPki::CertificatePtr certificate = TestPki::build(recipe);
  std::string text = "previous";
  ASSERT_TRUE(Crypto::asn1TimeToText(TestPki::notBefore(certificate.get()), text));
  EXPECT_EQ(text, "Jan  2 03:04:05 2030 GMT");
  ASSERT_TRUE(Crypto::asn1TimeToText(TestPki::notAfter(certificate.get()), text));
  EXPECT_EQ(text, "Dec 31 12:00:00 2050 GMT");
  text = "previous";
  EXPECT_FALSE(Crypto::asn1TimeToText(nullptr, text));
  EXPECT_EQ(text, "previous");
}

TEST_F(CertificatesTest, SerialsAsHex) {
  std::string ab256;
  for (int i = 0; i < 256; ++i) ab256 += "AB";
  struct Case {
    const char* name;
    std::string serial;
    bool negative;
    const char* separator;
    std::string expected;
  };
  const Case cases[] = {
      {"zero", std::string(1, '\0'), false, ":", ""},
      {"two bytes with ':'", "\x0A\x1B", false, ":", "0A:1B"},
      {"empty separator", "\x0A\x1B", false, "", "0A1B"},
      {"null separator", "\x0A\x1B", false, nullptr, "0A1B"},
      {"first character only", "\x0A\x1B", false, "::", "0A:1B"},
      {"other separator", "\x0A\x1B\xFF", false, "-x", "0A-1B-FF"},
      {"leading zero bytes dropped", std::string("\0\0\x7F", 3), false, ":", "7F"},
      {"negative shows magnitude", "\x01\x02", true, ":", "01:02"},
      {"256 bytes", std::string(256, '\xAB'), false, nullptr, ab256},
      {"300 bytes", std::string(300, '\x5A'), false, ":", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPki::CertificateSpec recipe;
    recipe.serial = c.serial;
    recipe.negativeSerial = c.negative;
    TestPki::CertificatePtr certificate = TestPki::build(recipe);
    EXPECT_EQ(Crypto::getSerialHex(certificate.get(), c.separator), c.expected);
  }
  EXPECT_EQ(Crypto::getSerialHex(nullptr, ":"), "");
}

TEST_F(CertificatesTest, FingerprintMatchesTheOpensslTool) {
  X509* leaf = pki.leaf(Leaf::kValid).certificate;
  const std::string path = dir.write("leaf.pem", TestPki::toPem(leaf));
  const TestPki::CommandResult oracle =
      TestPki::runOpenssl("x509 -noout -fingerprint -sha1 -in " + path);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::string expected = oracle.output.substr(oracle.output.find('=') + 1, 59);

  const std::string withColons = Crypto::getFingerprint(leaf, ":");
  EXPECT_EQ(withColons, expected);
  std::string plain = Crypto::getFingerprint(leaf, nullptr);
  EXPECT_EQ(plain.size(), 40u);
  EXPECT_EQ(plain, Crypto::getFingerprint(leaf, ""));
  std::string stripped = expected;
  stripped.erase(std::remove(stripped.begin(), stripped.end(), ':'), stripped.end());
  EXPECT_EQ(plain, stripped);
  EXPECT_NE(Crypto::getFingerprint(pki.root.certificate, ":"), withColons);
  EXPECT_EQ(Crypto::getFingerprint(nullptr, ":"), "");
}

TEST_F(CertificatesTest, SubjectFields) {
  using TestPki::NameEntry;
  struct Case {
    const char* name;
    std::vector<NameEntry> subject;
    const char* field;
    std::string expected;
  };
  const Case cases[] = {
      {"value with '='", {{"O", "Org"}, {"CN", "a=b"}}, "CN", "a=b"},
      {"case-sensitive name", {{"O", "Org"}, {"CN", "a=b"}}, "cn", ""},
      {"'/' inside a value", {{"CN", "a/b"}}, "CN", "a/b"},
      {"a '/' cannot forge an entry", {{"O", "x/CN=bank.example"}}, "CN", ""},
      {"forged text stays in its entry", {{"O", "x/CN=bank.example"}}, "O", "x/CN=bank.example"},
      {"forged entry before the real one",
       {{"O", "x/CN=bank.example"}, {"CN", "real.example"}},
       "CN",
       "real.example"},
      {"first entry wins", {{"OU", "one"}, {"OU", "two"}}, "OU", "one"},
      {"absent", {{"CN", "host"}}, "O", ""},
      {"empty value", {{"O", "Org"}, {"OU", ""}}, "OU", ""},
      {"control bytes escaped", {{"CN", std::string("a\0b\nc", 5)}}, "CN", "a\\x00b\\x0Ac"},
      {"non-ASCII escaped", {{"CN", "caf\xC3\xA9"}}, "CN", "caf\\xC3\\xA9"},
      {"printable string type", {{"C", "DE", TestPki::kPrintableString}}, "C", "DE"},
      {"unnamed type by OID", {{"1.2.3.4.5", "x", TestPki::kUtf8String}}, "1.2.3.4.5", "x"},
      {"backslash before '/'", {{"CN", "a\\/b"}}, "CN", "a\\/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPki::CertificateSpec recipe;
    recipe.subject = c.subject;
    TestPki::CertificatePtr certificate = TestPki::build(recipe);
    EXPECT_EQ(Crypto::getSubjectField(certificate.get(), c.field), c.expected);
  }
  EXPECT_EQ(Crypto::getSubjectField(pki.leaf(Leaf::kValid).certificate, "CN"), "host.test");
  EXPECT_EQ(Crypto::getSubjectField(nullptr, "CN"), "");
  EXPECT_EQ(Crypto::getSubjectField(pki.root.certificate, nullptr), "");
}

TEST_F(CertificatesTest, SubjectFieldsOfHugeNames) {
  TestPki::CertificateSpec recipe;
  for (int i = 0; i < 1000; ++i) recipe.subject.push_back({"OU", "unit " + std::to_string(i)});
  recipe.subject.push_back({"CN", std::string(200 * 1024, 'v')});
  TestPki::CertificatePtr certificate = TestPki::build(recipe);
  EXPECT_EQ(Crypto::getSubjectField(certificate.get(), "OU"), "unit 0");
  EXPECT_EQ(Crypto::getSubjectField(certificate.get(), "CN"), std::string(200 * 1024, 'v'));
}

TEST_F(CertificatesTest, CaOrSelfIssued) {
  EXPECT_TRUE(Crypto::isCaOrSelfIssued(pki.root.certificate));
  EXPECT_TRUE(Crypto::isCaOrSelfIssued(pki.intermediate.certificate));
  EXPECT_TRUE(Crypto::isCaOrSelfIssued(pki.expiredIntermediate.certificate));
  EXPECT_TRUE(Crypto::isCaOrSelfIssued(pki.selfSignedLeaf.certificate));
  EXPECT_FALSE(Crypto::isCaOrSelfIssued(pki.leaf(Leaf::kValid).certificate));
  EXPECT_FALSE(Crypto::isCaOrSelfIssued(pki.leafIssuedByLeaf.certificate));
  EXPECT_FALSE(Crypto::isCaOrSelfIssued(nullptr));
}

TEST_F(CertificatesTest, CreateKeyPairReplacesBufferContents) {
  SmartBuffer<unsigned char> publicDer;
  SmartBuffer<unsigned char> privateDer;
  const unsigned char old[] = {1, 2, 3, 4};
  publicDer.append(old, sizeof old);
  privateDer.append(old, sizeof old);
  privateDer.fixed = true;

  EVP_PKEY* pair = Crypto::createKeyPair(publicDer, privateDer);
  ASSERT_NE(pair, nullptr);
  EXPECT_TRUE(TestPki::isRsaKey(pair));
  EXPECT_EQ(TestPki::keyBits(pair), 2048);
  EXPECT_FALSE(privateDer.fixed);

  const std::string expectedPublic = TestPki::publicKeyDer(pair);
  ASSERT_EQ(publicDer.size, expectedPublic.size());
  EXPECT_TRUE(std::equal(publicDer.data, publicDer.data + publicDer.size,
                         reinterpret_cast<const unsigned char*>(expectedPublic.data())));
  EVP_PKEY* decodedPublic = Crypto::publicKeyFromDer(publicDer.data, publicDer.size);
  EXPECT_TRUE(TestPki::sameKey(decodedPublic, pair));
  TestPki::KeyPtr decodedPrivate = TestPki::privateKeyFromDer(privateDer.data, privateDer.size);
  EXPECT_TRUE(TestPki::sameKey(decodedPrivate.get(), pair));

  // A second pair replaces the first in the same buffers.
  EVP_PKEY* second = Crypto::createKeyPair(publicDer, privateDer);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(TestPki::sameKey(second, pair));
  EVP_PKEY* secondPublic = Crypto::publicKeyFromDer(publicDer.data, publicDer.size);
  EXPECT_TRUE(TestPki::sameKey(secondPublic, second));

  Crypto::freeKey(secondPublic);
  Crypto::freeKey(second);
  Crypto::freeKey(decodedPublic);
  Crypto::freeKey(pair);
}

TEST_F(CertificatesTest, PublicKeyFromBadDer) {
  const std::string der = TestPki::publicKeyDer(pki.ecLeafKey);
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = Crypto::publicKeyFromDer(bytes, der.size());
  EXPECT_TRUE(TestPki::sameKey(key, pki.ecLeafKey));
  Crypto::freeKey(key);
  EXPECT_EQ(Crypto::publicKeyFromDer(bytes, der.size() - 1), nullptr);
  EXPECT_EQ(Crypto::publicKeyFromDer(bytes, 0), nullptr);
  EXPECT_EQ(Crypto::publicKeyFromDer(nullptr, 10), nullptr);
  EXPECT_EQ(Crypto::publicKeyFromDer(bytes, static_cast<size_t>(LONG_MAX) + 1), nullptr);
  const unsigned char garbage[] = {0x30, 0x82, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(Crypto::publicKeyFromDer(garbage, sizeof garbage), nullptr);
}

// With no callback the library's default one would ask for the password on the controlling
// terminal and wait there. The child gets a pseudo-terminal as its controlling terminal; loading
// an encrypted key must fail without writing a byte to it or waiting for one.
TEST(CertificatesPromptTest, EncryptedKeyNeverPrompts) {
  const TestPki::Credential leaf = Pki::get().leaf(Leaf::kValid);
  const std::string certificate = TestPki::toPem(leaf.certificate);
  const std::string encrypted =
      TestPki::privateKey(leaf.key, TestPki::KeyEncoding::kEncryptedPkcs8Pem);

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slavePath = ptsname(master);

  const int exitCode = runInChild(
      [&] {
        ASSERT_GE(setsid(), 0);
        const int slave = open(slavePath.c_str(), O_RDWR);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(ioctl(slave, TIOCSCTTY, 0), 0);
        X509* loaded = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        EXPECT_FALSE(Crypto::loadCertificateAndKey(certificate.c_str(), encrypted.c_str(), &loaded,
                                                   nullptr, &key, error));
        EXPECT_EQ(error, "PEM_read_bio_PrivateKey() failed");
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(key, nullptr);
        close(slave);
      },
      5000);
  EXPECT_EQ(exitCode, 0);

  pollfd readable{master, POLLIN, 0};
  char byte;
  const bool written = poll(&readable, 1, 0) > 0 && read(master, &byte, 1) > 0;
  EXPECT_FALSE(written);
  close(master);
}

}  // namespace
