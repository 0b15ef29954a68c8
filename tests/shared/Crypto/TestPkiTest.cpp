/*
 * Checks the shared test PKI itself rather than the module. The openssl command-line tool verifies
 * each kind of leaf against the root and intermediate, and the helper encodings are inspected for
 * their markers: PEM bundles, CRLF conversion, encrypted and traditional key PEM, and PKCS#12
 * files. Both tests write files into a TempDir and judge by the tool's exit code and printed
 * output.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/pki/TestPki.h"

namespace {

using TestPki::KeyType;
using TestPki::Leaf;
using TestPki::Pki;

// Checks the PKI against the openssl tool, which the tests use only as an oracle: the leaves fail
// verification for exactly the reason each was made for.
TEST(TestPkiTest, OpensslVerifyAgreesWithTheLeaves) {
  const Pki& pki = Pki::get();
  TestPki::TempDir dir;
  const std::string root = dir.write("root.pem", TestPki::toPem(pki.root.certificate));
  const std::string intermediate =
      dir.write("intermediate.pem", TestPki::toPem(pki.intermediate.certificate));

  struct Case {
    const char* name;
    Leaf kind;
    const char* extra;
    int error;  // 0: verifies
  };
  // A nonzero code must appear as "error N at 0 depth", so the failure belongs to the leaf itself
  // and not to a CA above it.
  const Case cases[] = {
      {"valid", Leaf::kValid, "-purpose sslserver -verify_hostname host.test", 0},
      {"expired", Leaf::kExpired, "", 10},
      {"not yet valid", Leaf::kNotYetValid, "", 9},
      {"wrong usage", Leaf::kWrongUsage, "-purpose sslserver", 26},
      {"wrong host", Leaf::kWrongHost, "-verify_hostname host.test", 62},
  };
  // Every case runs for both key types, so each of the five leaf kinds exists as RSA and as EC.
  for (KeyType keyType : {KeyType::kRsa, KeyType::kEc}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keyType == KeyType::kRsa ? " RSA" : " EC"));
      // leaf.pem is rewritten on each pass; the root and intermediate files stay the same.
      const std::string leaf =
          dir.write("leaf.pem", TestPki::toPem(pki.leaf(c.kind, keyType).certificate));
      const TestPki::CommandResult result = TestPki::runOpenssl(
          "verify -CAfile " + root + " -untrusted " + intermediate + " " + c.extra + " " + leaf);
      if (c.error == 0) {
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find(": OK"), std::string::npos) << result.output;
      } else {
        EXPECT_NE(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("error " + std::to_string(c.error) + " at 0 depth"),
                  std::string::npos)
            << result.output;
      }
    }
  }

  const std::string ed25519 = dir.write("ed.pem", TestPki::toPem(pki.ed25519Leaf.certificate));
  // The Ed25519 leaf chains to the same root and intermediate and must verify without extra
  // checks.
  EXPECT_EQ(
      TestPki::runOpenssl("verify -CAfile " + root + " -untrusted " + intermediate + " " + ed25519)
          .exitCode,
      0);
  // Only the real root's key can vouch for the attacker's chain, whatever its names say.
  const std::string attacker =
      dir.write("attacker.pem", TestPki::toPem(pki.attackerLeaf.certificate));
  // Only the root file is given here, with no -untrusted file.
  EXPECT_NE(TestPki::runOpenssl("verify -CAfile " + root + " " + attacker).exitCode, 0);
}

TEST(TestPkiTest, EncodingsAndPkcs12) {
  const Pki& pki = Pki::get();
  const std::string bundle = TestPki::chainBundle();
  // rfind with position 0 only matches at the start, so this checks that the bundle begins with a
  // certificate block.
  EXPECT_EQ(bundle.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // Counts END markers by searching again from one past each hit.
  const auto endMarkers = [](const std::string& text) {
    int count = 0;
    for (size_t at = text.find("-----END CERTIFICATE-----"); at != std::string::npos;
         at = text.find("-----END CERTIFICATE-----", at + 1)) {
      ++count;
    }
    return count;
  };
  // The plain bundle ends three certificate blocks.
  EXPECT_EQ(endMarkers(bundle), 3);
  // kNoEndMarker drops one of the three END markers, and kNoFinalNewline drops the last newline.
  EXPECT_EQ(endMarkers(TestPki::chainBundle(TestPki::BundleStyle::kNoEndMarker)), 2);
  EXPECT_NE(TestPki::chainBundle(TestPki::BundleStyle::kNoFinalNewline).back(), '\n');
  EXPECT_NE(TestPki::withCrLf("a\nb\n"), "a\nb\n");
  EXPECT_EQ(TestPki::withCrLf("a\nb\n"), "a\r\nb\r\n");

  const std::string encrypted =
      TestPki::privateKey(pki.rsaLeafKey, TestPki::KeyEncoding::kEncryptedPkcs8Pem);
  EXPECT_NE(encrypted.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_NE(TestPki::privateKey(pki.rsaLeafKey, TestPki::KeyEncoding::kTraditionalPem)
                .find("BEGIN RSA PRIVATE KEY"),
            std::string::npos);

  TestPki::TempDir dir;
  // The PKCS#12 helpers use the password "pw"; -nokeys -info lists the certificates without
  // writing any key.
  const std::string p12 = dir.write("full.p12", TestPki::pkcs12(TestPki::Pkcs12Kind::kFull));
  const TestPki::CommandResult full =
      TestPki::runOpenssl("pkcs12 -in " + p12 + " -passin pass:pw -nokeys -info");
  EXPECT_EQ(full.exitCode, 0) << full.output;
  EXPECT_NE(full.output.find("BEGIN CERTIFICATE"), std::string::npos);
  const std::string legacy = TestPki::pkcs12(TestPki::Pkcs12Kind::kLegacy);
  ASSERT_FALSE(legacy.empty());
  const TestPki::CommandResult legacyInfo = TestPki::runOpenssl(
      "pkcs12 -legacy -in " + dir.write("legacy.p12", legacy) + " -passin pass:pw -nokeys -info");
  // The legacy file must be protected with RC2, which the tool reports under -info when given
  // -legacy.
  EXPECT_NE(legacyInfo.output.find("RC2"), std::string::npos) << legacyInfo.output;
}

}  // namespace
