/*
 * Checks isCertVerifiedByCollection and buildVerifyStore against test PKI chains, reading the
 * debug log that TrustFixture captures. In the collection form, certificates loaded from PEM
 * become trust anchors next to the cached PKI root, and expired certificates are tolerated with
 * one debug line each. In the store-and-stack form, the caller builds a store from its own
 * collection, pushes the peer's chain onto the untrusted stack, and frees both after verification.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/Crypto/CertificateCollection.h"
#include "tests/shared/Crypto/TrustFixture.h"

namespace {

using TestPki::KeyType;
using TestPki::Leaf;

// Formats the error text expected when X509_verify_cert returns 0, for example verifyText(20,
// "unable to get local issuer certificate").
std::string verifyText(int code, const char* message) {
  return "X509_verify_cert returned 0, errorCode=" + std::to_string(code) + ", msg=" + message;
}

class CertificateVerificationTest : public TrustFixture {
 protected:
  // A collection read from the PEM of the given certificates (null for none).
  static Crypto::CertificateCollection* collectionOf(std::initializer_list<X509*> certificates) {
    // An empty list gives a new empty collection instead of loading an empty PEM bundle.
    if (certificates.size() == 0) return new Crypto::CertificateCollection();
    return Crypto::loadCertificateCollection(TestPki::bundle(certificates).c_str());
  }

  // The debug lines of accepted failures, in order.
  std::vector<std::string> acceptedFailures() {
    std::vector<std::string> accepted;
    for (const std::string& line : takeLines()) {
      // rfind at position 0 is a prefix test; substr(2) drops the two-character "D " log level.
      if (line.rfind("D verifyCallback accepted", 0) == 0) accepted.push_back(line.substr(2));
    }
    return accepted;
  }
};

// Trust ends at the PKI's root (the only cached root) or at a certificate of the collection
// itself; tolerated failures are logged.
TEST_F(CertificateVerificationTest, VerificationTable) {
  X509* intermediate = pki.intermediate.certificate;
  struct Case {
    const char* name;
    X509* certificate;
    std::vector<X509*> collection;
    const char* host;
    bool verified;
    std::string error;
    std::vector<std::string> accepted;
  };
  // A null host skips the host name check, while an empty host fails when the host is set. Expired
  // certificates at depth 0 or 1 pass and log one accepted line, but a not-yet-valid one fails. A
  // root placed in the collection anchors its own leaf.
  const std::vector<Case> cases = {
      {"leaf and intermediate",
       pki.leaf(Leaf::kValid).certificate,
       {intermediate},
       nullptr,
       true,
       "",
       {}},
      {"EC leaf for its host",
       pki.leaf(Leaf::kValid, KeyType::kEc).certificate,
       {intermediate},
       "host.test",
       true,
       "",
       {}},
      {"another host",
       pki.leaf(Leaf::kValid).certificate,
       {intermediate},
       "other.test",
       false,
       verifyText(62, "hostname mismatch"),
       {}},
      {"wrong-host leaf",
       pki.leaf(Leaf::kWrongHost).certificate,
       {intermediate},
       "host.test",
       false,
       verifyText(62, "hostname mismatch"),
       {}},
      {"empty host never passes",
       pki.leaf(Leaf::kValid).certificate,
       {intermediate},
       "",
       false,
       "X509_VERIFY_PARAM_set1_host failed",
       {}},
      {"no intermediate",
       pki.leaf(Leaf::kValid).certificate,
       {},
       nullptr,
       false,
       verifyText(20, "unable to get local issuer certificate"),
       {}},
      {"expired leaf",
       pki.leaf(Leaf::kExpired).certificate,
       {intermediate},
       nullptr,
       true,
       "",
       {"verifyCallback accepted errorCode=10 at depth=0, msg=certificate has expired"}},
      {"expired intermediate",
       pki.leafOfExpiredIntermediate.certificate,
       {pki.expiredIntermediate.certificate},
       "host.test",
       true,
       "",
       {"verifyCallback accepted errorCode=10 at depth=1, msg=certificate has expired"}},
      {"not yet valid",
       pki.leaf(Leaf::kNotYetValid).certificate,
       {intermediate},
       nullptr,
       false,
       verifyText(9, "certificate is not yet valid"),
       {}},
      {"self-signed leaf in its own collection",
       pki.selfSignedLeaf.certificate,
       {pki.selfSignedLeaf.certificate},
       "host.test",
       true,
       "",
       {}},
      {"self-signed leaf, other collection",
       pki.selfSignedLeaf.certificate,
       {intermediate},
       nullptr,
       false,
       verifyText(18, "self-signed certificate"),
       {}},
      {"issued by a leaf",
       pki.leafIssuedByLeaf.certificate,
       {pki.leaf(Leaf::kValid, KeyType::kEc).certificate, intermediate},
       nullptr,
       false,
       verifyText(79, "invalid CA certificate"),
       {}},
      {"a collection is trusted: its CA anchors",
       pki.attackerLeaf.certificate,
       {pki.attackerRoot.certificate},
       "host.test",
       true,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crypto::CertificateCollection collection;
    for (X509* certificate : c.collection) {
      Crypto::CertificateCollection* one = collectionOf({certificate});
      ASSERT_NE(one, nullptr);
      // Each certificate is loaded from its own PEM and its pointer moved into the case's
      // collection. The vector is cleared first so deleteCertificateCollection does not get that
      // pointer.
      collection.certificates.push_back(one->certificates[0]);
      one->certificates.clear();
      Crypto::deleteCertificateCollection(one);
    }
    logger.clear();
    // Presetting "stale" shows that every call overwrites the error text, with an empty string on
    // success.
    std::string error = "stale";
    EXPECT_EQ(Crypto::isCertVerifiedByCollection(c.certificate, &collection, &error, nullptr,
                                                 nullptr, c.host),
              c.verified);
    EXPECT_EQ(error, c.error);
    // The logger is cleared before each call, so only lines from this verification are compared.
    EXPECT_EQ(acceptedFailures(), c.accepted);
  }
}

TEST_F(CertificateVerificationTest, NullCollectionAndNullText) {
  std::string error = "stale";
  EXPECT_FALSE(
      Crypto::isCertVerifiedByCollection(pki.leaf(Leaf::kValid).certificate, nullptr, &error));
  // With neither a collection nor a store, the result is false and the error text is cleared, not
  // filled in.
  EXPECT_EQ(error, "");
  Crypto::CertificateCollection* chain = collectionOf({pki.intermediate.certificate});
  EXPECT_TRUE(
      Crypto::isCertVerifiedByCollection(pki.leaf(Leaf::kValid).certificate, chain, nullptr));
  EXPECT_FALSE(
      Crypto::isCertVerifiedByCollection(pki.leaf(Leaf::kNotYetValid).certificate, chain, nullptr));
  // A null certificate makes X509_verify_cert return -1, so only the prefix of that text is
  // checked.
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(nullptr, chain, &error));
  EXPECT_EQ(error.rfind("X509_verify_cert returned -1, errorCode=69", 0), 0u) << error;
  Crypto::deleteCertificateCollection(chain);

  X509_STORE* store = nullptr;
  stack_st_X509* untrusted = nullptr;
  // A null collection returns 0 and leaves both output pointers null.
  EXPECT_EQ(Crypto::buildVerifyStore(nullptr, &error, &store, &untrusted), 0);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(untrusted, nullptr);
}

// The store-and-stack form: the caller's own trust (the collection) in the store, the peer's
// certificates on the untrusted stack, and whatever the caller sets on the store.
TEST_F(CertificateVerificationTest, StoreAndStackForm) {
  // An empty collection still yields a store holding the cached root, which is checked below.
  Crypto::CertificateCollection* own = new Crypto::CertificateCollection();
  X509_STORE* store = nullptr;
  stack_st_X509* untrusted = nullptr;
  std::string error;
  ASSERT_EQ(Crypto::buildVerifyStore(own, &error, &store, &untrusted), 1);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(untrusted, nullptr);
  EXPECT_EQ(TestPki::storeCertificates(store).size(), 1u);  // the cached root

  struct Case {
    const char* name;
    X509* certificate;
    std::vector<X509*> peerChain;
    bool serverPurpose;
    bool verified;
    std::string error;
  };
  // The same leaf/root pair that verifies in the collection form fails here with code 19, because
  // certificates on the untrusted stack never anchor trust. The last two cases set the TLS server
  // purpose, which rejects a leaf with the wrong extended key usage.
  const std::vector<Case> cases = {
      {"peer chain to our root",
       pki.leaf(Leaf::kValid).certificate,
       {pki.intermediate.certificate},
       false,
       true,
       ""},
      {"attacker root on the untrusted stack",
       pki.attackerLeaf.certificate,
       {pki.attackerRoot.certificate},
       false,
       false,
       verifyText(19, "self-signed certificate in certificate chain")},
      {"TLS server purpose",
       pki.leaf(Leaf::kValid).certificate,
       {pki.intermediate.certificate},
       true,
       true,
       ""},
      {"wrong extended key usage",
       pki.leaf(Leaf::kWrongUsage).certificate,
       {pki.intermediate.certificate},
       true,
       false,
       verifyText(26, "unsuitable certificate purpose")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509_STORE* caseStore = nullptr;
    stack_st_X509* peer = nullptr;
    // Each case gets a fresh store and stack so pushed certificates and purpose settings do not
    // leak into the next case.
    ASSERT_EQ(Crypto::buildVerifyStore(own, &error, &caseStore, &peer), 1);
    for (X509* certificate : c.peerChain) TestPki::pushCertificate(peer, certificate);
    if (c.serverPurpose) TestPki::setTlsServerPurpose(caseStore);
    logger.clear();
    error = "stale";
    // The collection is null here, so verification uses only the supplied store and stack, as the
    // first log line confirms.
    EXPECT_EQ(Crypto::isCertVerifiedByCollection(c.certificate, nullptr, &error, caseStore, peer),
              c.verified);
    EXPECT_EQ(error, c.error);
    const std::vector<std::string> lines = takeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "D isCertVerifiedByCollection using provided store and stack");
    // The caller keeps both.
    TestPki::freeStack(peer);
    // The function does not free the store or the stack, so the test frees the stack and hands the
    // store to StorePtr to release it.
    TestPki::StorePtr released(caseStore);
  }
  // The store and stack from the first buildVerifyStore call are freed last, then the collection
  // they were built from.
  TestPki::freeStack(untrusted);
  TestPki::StorePtr released(store);
  Crypto::deleteCertificateCollection(own);
}

}  // namespace
