/*
 * Tests loading TLS credentials into OpenSSL SSL_CTX objects, then completes handshakes with them.
 * Credentials come through useCertificateChain with PEM text or an '@' file reference, and through
 * usePkcs12 and parsePkcs12 with PKCS#12 data. Each handshake pairs a server context loaded this
 * way with a client context that trusts only the cached root CAs. The fixture builds on
 * TrustFixture, from which it takes pki and dir, and keeps the valid leaf's certificate and key
 * text for every test. ContextPtr frees each context through TestPki::freeSslContext when it
 * leaves scope.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/Crypto/RootCaCache.h"
#include "shared/Crypto/TlsCredentials.h"
#include "tests/shared/Crypto/TrustFixture.h"

namespace {

using TestPki::KeyEncoding;
using TestPki::KeyType;
using TestPki::Leaf;
using TestPki::Pkcs12Kind;

// Deleter that lets std::unique_ptr release an SSL_CTX through the test support's free function.
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { TestPki::freeSslContext(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// Uses EXPECT_NE rather than ASSERT_NE because gtest's ASSERT macros only work in functions
// returning void. A null context still reaches the caller, whose next use then fails visibly.
ContextPtr newContext() {
  ContextPtr context(Crypto::createSslContext(TestPki::tlsMethod()));
  EXPECT_NE(context, nullptr);
  return context;
}

// Wraps string bytes in the module's ByteArray for the PKCS#12 calls, which take a ByteArray
// reference.
std::unique_ptr<ByteArray> bytesOf(const std::string& data) {
  return std::make_unique<ByteArray>(data.data(), data.size());
}

class TlsCredentialsTest : public TrustFixture {
 protected:
  // A client that trusts only the cached roots.
  ContextPtr newClient() {
    ContextPtr client = newContext();
    // Adds the cached roots to this client's certificate store only, so the client trusts no other
    // roots.
    Crypto::appendCachedCaCertificates(TestPki::certificateStore(client.get()));
    return client;
  }

  // Checks the extra chain certificates a context holds, in order. The count is asserted first so
  // the loop never indexes past either vector.
  static void expectChain(SSL_CTX* context, std::vector<X509*> expected) {
    const std::vector<X509*> extras = TestPki::extraChainCertificates(context);
    ASSERT_EQ(extras.size(), expected.size());
    for (size_t i = 0; i < extras.size(); ++i) {
      EXPECT_TRUE(TestPki::sameCertificate(extras[i], expected[i])) << i;
    }
  }

  // These members are initialized after the TrustFixture base, so pki is already available to
  // them.
  const TestPki::Credential leaf = pki.leaf(Leaf::kValid);
  const std::string leafPem = TestPki::toPem(leaf.certificate);
  const std::string keyPem = TestPki::privateKey(leaf.key, KeyEncoding::kPkcs8Pem);
};

// Each way of giving a chain must load the leaf as the context's certificate and the rest as extra
// chain certificates, without touching the error text.
TEST_F(TlsCredentialsTest, CertificateChainFromReferences) {
  X509* intermediate = pki.intermediate.certificate;
  X509* root = pki.root.certificate;
  const std::string chainFile = dir.write("chain.pem", TestPki::chainBundle());
  struct Case {
    const char* name;
    std::string certificate;
    const char* key;
    std::vector<X509*> extras;
  };
  // A copy of the leaf inside the bundle must not appear among the extras. A null key loads the
  // chain with no key; an empty key string counts as no key too.
  const std::vector<Case> cases = {
      {"one certificate", leafPem, keyPem.c_str(), {}},
      {"leaf, intermediate, root", TestPki::chainBundle(), keyPem.c_str(), {intermediate, root}},
      {"bundle file", "@" + chainFile, keyPem.c_str(), {intermediate, root}},
      {"garbage between blocks",
       TestPki::chainBundle(TestPki::BundleStyle::kGarbageBetween),
       keyPem.c_str(),
       {intermediate, root}},
      {"the leaf again inside the bundle",
       TestPki::bundle({leaf.certificate, intermediate, leaf.certificate, root}),
       keyPem.c_str(),
       {intermediate, root}},
      {"no key", TestPki::chainBundle(), nullptr, {intermediate, root}},
      {"empty key", leafPem, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr context = newContext();
    std::string error = "untouched";
    ASSERT_TRUE(Crypto::useCertificateChain(context.get(), c.certificate.c_str(), c.key, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(
        TestPki::sameCertificate(TestPki::contextCertificate(context.get()), leaf.certificate));
    // A key must be loaded exactly when the key argument is non-null and not empty.
    EXPECT_EQ(TestPki::contextKey(context.get()) != nullptr, c.key != nullptr && c.key[0] != 0);
    expectChain(context.get(), c.extras);
  }
}

// Each bad input fails at a named step and writes that step's text.
TEST_F(TlsCredentialsTest, CertificateChainFailures) {
  const std::string encrypted = TestPki::privateKey(leaf.key, KeyEncoding::kEncryptedPkcs8Pem);
  const std::string ecKey = TestPki::privateKey(pki.ecLeafKey, KeyEncoding::kPkcs8Pem);
  const std::string otherRsaKey = TestPki::privateKey(pki.root.key, KeyEncoding::kPkcs8Pem);
  struct Case {
    const char* name;
    bool withContext;
    std::string certificate;
    std::string key;
    const char* error;
  };
  // An EC key with the RSA leaf fails at the pairing check, while another RSA key fails earlier,
  // when the context takes the key. With a null context, the certificate is still parsed and the
  // failure comes when it is handed to the context.
  const std::vector<Case> cases = {
      {"key of another type", true, leafPem, ecKey, "SSL_CTX_check_private_key() failed"},
      {"another RSA key", true, leafPem, otherRsaKey, "SSL_CTX_use_PrivateKey() failed"},
      {"encrypted key", true, leafPem, encrypted, "PEM_read_bio_PrivateKey() failed"},
      {"unparsable key", true, leafPem, "not a key", "PEM_read_bio_PrivateKey() failed"},
      {"unparsable certificate", true, "not pem", keyPem, "PEM_read_bio_X509() failed"},
      {"missing file", true, "@" + dir.path() + "/missing.pem", keyPem,
       "PEM_read_bio_X509() failed"},
      {"null context", false, leafPem, keyPem, "SSL_CTX_use_certificate() failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // withContext false passes a null SSL_CTX.
    ContextPtr context = c.withContext ? newContext() : nullptr;
    std::string error;
    EXPECT_FALSE(
        Crypto::useCertificateChain(context.get(), c.certificate.c_str(), c.key.c_str(), error));
    EXPECT_EQ(error, c.error);
  }
  // A null or empty certificate argument fails without writing any text.
  ContextPtr context = newContext();
  std::string error = "untouched";
  EXPECT_FALSE(Crypto::useCertificateChain(context.get(), nullptr, keyPem.c_str(), error));
  EXPECT_FALSE(Crypto::useCertificateChain(context.get(), "", keyPem.c_str(), error));
  EXPECT_EQ(error, "untouched");
}

// usePkcs12 must load the leaf and chain from good data and report a named step on every kind of
// bad data.
TEST_F(TlsCredentialsTest, Pkcs12IntoAContext) {
  const std::string full = TestPki::pkcs12(Pkcs12Kind::kFull);
  const std::string legacy = TestPki::pkcs12(Pkcs12Kind::kLegacy);
  struct Case {
    const char* name;
    std::string data;
    const char* password;
    const char* error;  // null: success
  };
  // A null password matches an empty password but not "pw". Data with no key, or with a key and an
  // unrelated certificate, fails when the certificate is handed to the context.
  std::vector<Case> cases = {
      {"full", full, "pw", nullptr},
      {"empty password", TestPki::pkcs12(Pkcs12Kind::kEmptyPassword), "", nullptr},
      {"empty password given as null", TestPki::pkcs12(Pkcs12Kind::kEmptyPassword), nullptr,
       nullptr},
      {"wrong password", full, "wrong", "PKCS12_parse() failed"},
      {"null password", full, nullptr, "PKCS12_parse() failed"},
      {"not PKCS#12", "definitely not DER", "pw", "d2i_PKCS12_bio() failed"},
      {"truncated", full.substr(0, full.size() / 2), "pw", "d2i_PKCS12_bio() failed"},
      {"empty", "", "pw", "d2i_PKCS12_bio() failed"},
      // Without a key the library hands the certificate out only with the other certificates.
      {"certificate only", TestPki::pkcs12(Pkcs12Kind::kCertificateOnly), "pw",
       "SSL_CTX_use_certificate() failed"},
      {"key with an unrelated certificate", TestPki::pkcs12(Pkcs12Kind::kUnrelatedCaList), "pw",
       "SSL_CTX_use_certificate() failed"},
  };
  // The legacy file depends on the openssl tool producing it. If it is empty the test records a
  // failure but still runs the other cases.
  if (!legacy.empty()) {
    cases.push_back({"legacy protection", legacy, "pw", "PKCS12_parse() failed"});
  } else {
    ADD_FAILURE() << "the openssl tool made no legacy PKCS#12 file";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr context = newContext();
    std::string error;
    EXPECT_EQ(Crypto::usePkcs12(context.get(), *bytesOf(c.data), c.password, error),
              c.error == nullptr);
    // error starts empty, so on success this checks that nothing was written.
    EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
    if (c.error == nullptr) {
      EXPECT_TRUE(
          TestPki::sameCertificate(TestPki::contextCertificate(context.get()), leaf.certificate));
      // After a good load the context holds the intermediate, then the root, as extra chain
      // certificates.
      expectChain(context.get(), {pki.intermediate.certificate, pki.root.certificate});
    }
  }

  // Data the library must never be handed: no bytes, or more than an int can count.
  ContextPtr context = newContext();
  std::string error;
  // An empty ByteArray is refused with the same text as damaged data.
  ByteArray none;
  EXPECT_FALSE(Crypto::usePkcs12(context.get(), none, "pw", error));
  EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
  ByteArray huge(full.data(), full.size());
  const size_t realSize = huge.size;
  // The size is set to INT_MAX + 1 (2147483648) while the buffer stays small. The call must refuse
  // it with the same text instead of reading that far.
  huge.size = static_cast<size_t>(INT_MAX) + 1;
  error.clear();
  EXPECT_FALSE(Crypto::usePkcs12(context.get(), huge, "pw", error));
  EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
  // The size is put back so the object ends holding the size its data really has.
  huge.size = realSize;
}

// parsePkcs12 returns a certificate and key only when they belong together. On any failure both
// outputs come back null.
TEST_F(TlsCredentialsTest, ParsePkcs12NeverPairsAKeyWithAStrangersCertificate) {
  X509* sentinelCertificate = pki.root.certificate;  // stands for whatever the caller held
  EVP_PKEY* sentinelKey = pki.root.key;
  struct Case {
    const char* name;
    std::string data;
    const char* password;
    const char* error;  // null: success
    X509* certificate;  // expected on success
    bool key;
  };
  // With no key, the last certificate in the data is returned. A key with an unrelated certificate
  // fails at X509_check_private_key and returns neither. Three damaged bytes fail at the DER read.
  const std::vector<Case> cases = {
      {"full", TestPki::pkcs12(Pkcs12Kind::kFull), "pw", nullptr, leaf.certificate, true},
      {"certificate only: the last certificate", TestPki::pkcs12(Pkcs12Kind::kCertificateOnly),
       "pw", nullptr, leaf.certificate, false},
      {"key with an unrelated certificate", TestPki::pkcs12(Pkcs12Kind::kUnrelatedCaList), "pw",
       "X509_check_private_key() failed", nullptr, false},
      {"wrong password", TestPki::pkcs12(Pkcs12Kind::kFull), "nope", "PKCS12_parse() failed",
       nullptr, false},
      {"damaged", "\x30\x82\x01", "pw", "d2i_PKCS12_bio() failed", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at the root's certificate and key, so a call that returns null shows it
    // overwrote them without freeing them.
    X509* certificate = sentinelCertificate;
    EVP_PKEY* key = sentinelKey;
    std::string error;
    EXPECT_EQ(Crypto::parsePkcs12(*bytesOf(c.data), c.password, &certificate, &key, error),
              c.error == nullptr);
    EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
    if (c.certificate != nullptr) {
      EXPECT_TRUE(TestPki::sameCertificate(certificate, c.certificate));
    } else {
      EXPECT_EQ(certificate, nullptr);
    }
    EXPECT_EQ(key != nullptr, c.key);
    if (c.key) {
      EXPECT_TRUE(TestPki::sameKey(key, leaf.key));
    }
    // Whatever the call returned is released each pass, null included.
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);
  }
  // The sentinels were never freed (ASan would report a use after free here).
  EXPECT_TRUE(TestPki::sameCertificate(sentinelCertificate, pki.root.certificate));
}

// A server with either credential source, a client that trusts only the cached root and checks
// the host "host.test": the chain reaches the client whole, and each flawed leaf fails with its
// own code.
TEST_F(TlsCredentialsTest, Handshakes) {
  // Builds the server's PEM chain: the leaf alone, or the leaf followed by the intermediate.
  const auto chainOf = [&](X509* certificate, bool withIntermediate) {
    return withIntermediate ? TestPki::bundle({certificate, pki.intermediate.certificate})
                            : TestPki::bundle({certificate});
  };
  struct Case {
    const char* name;
    Leaf kind;
    KeyType type;
    bool withIntermediate;
    bool completed;
    long verifyResult;
  };
  // The client has only the root, so a server that omits the intermediate cannot be verified. The
  // flawed leaves each expect their own verify code.
  const Case cases[] = {
      {"RSA leaf", Leaf::kValid, KeyType::kRsa, true, true, 0},
      {"EC leaf", Leaf::kValid, KeyType::kEc, true, true, 0},
      {"wrong host", Leaf::kWrongHost, KeyType::kRsa, true, false, 62},
      {"wrong extended key usage", Leaf::kWrongUsage, KeyType::kEc, true, false, 26},
      {"expired", Leaf::kExpired, KeyType::kRsa, true, false, 10},
      {"no intermediate", Leaf::kValid, KeyType::kRsa, false, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestPki::Credential server = pki.leaf(c.kind, c.type);
    ContextPtr serverContext = newContext();
    std::string error;
    ASSERT_TRUE(Crypto::useCertificateChain(
        serverContext.get(), chainOf(server.certificate, c.withIntermediate).c_str(),
        TestPki::privateKey(server.key, KeyEncoding::kPkcs8Pem).c_str(), error))
        << error;
    ContextPtr client = newClient();
    // The client checks the name host.test; the wrong-host leaf fails on this.
    const TestPki::HandshakeResult result =
        TestPki::handshake(serverContext.get(), client.get(), "host.test");
    EXPECT_EQ(result.completed, c.completed);
    EXPECT_EQ(result.verifyResult, c.verifyResult);
    if (c.completed) {
      // A completed PEM handshake gives the client two certificates: the leaf and the intermediate
      // it was sent.
      EXPECT_EQ(result.peerChainLength, 2);
    }
  }

  // The PKCS#12 source is checked once with the full data and its password.
  ContextPtr pkcs12Server = newContext();
  std::string error;
  ASSERT_TRUE(Crypto::usePkcs12(pkcs12Server.get(), *bytesOf(TestPki::pkcs12(Pkcs12Kind::kFull)),
                                "pw", error));
  ContextPtr client = newClient();
  const TestPki::HandshakeResult result =
      TestPki::handshake(pkcs12Server.get(), client.get(), "host.test");
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.verifyResult, 0);
  EXPECT_EQ(result.peerChainLength, 3);  // leaf, intermediate and root from the data
}

}  // namespace
