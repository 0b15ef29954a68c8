/*
 * Checks the text and structured descriptions that Crypto builds for X509 certificates, using
 * certificates issued by the test PKI. One golden test pins the exact eight-line text, comparing
 * its fingerprint with the one the openssl command line prints. Other tests cover a self-signed
 * root, how repeated describeCertificate calls add to one descriptor, and the error texts. A final
 * table feeds unusual subject names through both description forms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/Crypto/CertificateDescription.h"
#include "shared/Crypto/CryptoCommon.h"
#include "support/pki/TestPki.h"

namespace {

using ConfigurationObjects::CertificateDescriptor;
using ConfigurationObjects::CertificateSubjectElement;
using TestPki::NameEntry;
using TestPki::Pki;

// Builds a certificate with the given subject, signed by the shared intermediate; every other
// field keeps the CertificateSpec defaults.
TestPki::CertificatePtr certificateNamed(std::vector<NameEntry> subject) {
  TestPki::CertificateSpec recipe;
  recipe.subject = std::move(subject);
  recipe.issuer = Pki::get().intermediate;
  return TestPki::build(recipe);
}

// Flattens subject or issuer elements into name/value pairs, keeping their order, so EXPECT_EQ can
// compare them with a literal list.
std::vector<std::pair<std::string, std::string>> pairs(
    const std::vector<CertificateSubjectElement>& elements) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CertificateSubjectElement& e : elements) out.emplace_back(e.name, e.value);
  return out;
}

class CertificateDescriptionTest : public ::testing::Test {
 protected:
  // Runs after every test and ignores the result, so OpenSSL errors a test leaves behind are read
  // out before the next test starts.
  void TearDown() override { Crypto::getOpenSslErrors(); }
};

TEST_F(CertificateDescriptionTest, GoldenText) {
  TestPki::CertificateSpec recipe;
  recipe.subject = {{"O", "Org"}, {"OU", "Unit"}, {"CN", "host"}};
  recipe.notBefore = 1700000000;
  recipe.notAfter = 1900000000;
  recipe.serial = "\x0A\x1B";
  recipe.issuer = Pki::get().intermediate;
  TestPki::CertificatePtr certificate = TestPki::build(recipe);

  // Writes the PEM to a temporary file so openssl can read it and describeCertificateReference can
  // load it through "@" plus the path.
  TestPki::TempDir dir;
  const std::string path = dir.write("host.pem", TestPki::toPem(certificate.get()));
  const TestPki::CommandResult cli =
      TestPki::runOpenssl("x509 -noout -fingerprint -sha1 -in '" + path + "'");
  ASSERT_EQ(cli.exitCode, 0) << cli.output;
  const size_t equals = cli.output.find('=');
  ASSERT_NE(equals, std::string::npos) << cli.output;
  // A SHA-1 fingerprint is 20 bytes, printed as 40 hex digits joined by 19 colons, so 59
  // characters after the '=' take it without the trailing newline.
  const std::string fingerprint = cli.output.substr(equals + 1, 59);

  const std::string expected =
      "subject..........: [/O=Org/OU=Unit/CN=host]\n"
      "issuer...........: [/O=Vantreld Test/CN=Vantreld Test Intermediate]\n"
      "selfSigned.......: [0]\n"
      "version..........: [3]\n"
      "notBefore........: [Nov 14 22:13:20 2023 GMT]\n"
      "notAfter.........: [Mar 17 17:46:40 2030 GMT]\n"
      "serial...........: [0A:1B]\n"
      "fingerprint......: [" +
      fingerprint + "]";
  EXPECT_EQ(Crypto::describeCertificateAsText(certificate.get()), expected);
  // The '@' prefix makes the reference a file path, and the text must match the one built from the
  // in-memory certificate.
  EXPECT_EQ(Crypto::describeCertificateReference(("@" + path).c_str()), expected);

  CertificateDescriptor descriptor;
  ASSERT_TRUE(Crypto::describeCertificate(certificate.get(), descriptor));
  EXPECT_EQ(descriptor.certificatePem, TestPki::toPem(certificate.get()));
  // The default recipe uses the EC leaf key as the subject key, so the descriptor's public key
  // must be that key's PEM.
  EXPECT_EQ(descriptor.publicKeyPem, TestPki::publicKeyPem(Pki::get().ecLeafKey));
  EXPECT_EQ(pairs(descriptor.issuerElements),
            (std::vector<std::pair<std::string, std::string>>{
                {"O", "Vantreld Test"}, {"CN", "Vantreld Test Intermediate"}}));
}

TEST_F(CertificateDescriptionTest, SelfSignedRoot) {
  const std::string text = Crypto::describeCertificateAsText(Pki::get().root.certificate);
  EXPECT_NE(text.find("\nselfSigned.......: [1]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nversion..........: [3]\n"), std::string::npos) << text;
  CertificateDescriptor descriptor;
  ASSERT_TRUE(Crypto::describeCertificate(Pki::get().root.certificate, descriptor));
  EXPECT_EQ(descriptor.subject, descriptor.issuer);
  EXPECT_EQ(descriptor.subject, "/O=Vantreld Test/CN=Vantreld Test Root");
}

TEST_F(CertificateDescriptionTest, ElementsAccumulateAcrossRuns) {
  TestPki::CertificatePtr host = certificateNamed({{"O", "Org"}, {"OU", "Unit"}, {"CN", "host"}});
  TestPki::CertificatePtr other = certificateNamed({{"CN", "a=b"}});
  CertificateDescriptor descriptor;
  ASSERT_TRUE(Crypto::describeCertificate(host.get(), descriptor));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs(descriptor.subjectElements),
            (Pairs{{"O", "Org"}, {"OU", "Unit"}, {"CN", "host"}}));
  EXPECT_EQ(Crypto::findSubjectElement(descriptor.subjectElements, "CN"), "host");
  // The lookup is case-sensitive, and an empty list or a null name gives an empty string rather
  // than failing.
  EXPECT_EQ(Crypto::findSubjectElement(descriptor.subjectElements, "cn"), "");
  EXPECT_EQ(Crypto::findSubjectElement({}, "CN"), "");
  EXPECT_EQ(Crypto::findSubjectElement(descriptor.subjectElements, nullptr), "");

  // Describing the same certificate again appends its elements a second time: subject goes from 3
  // to 6 and issuer from 2 to 4.
  ASSERT_TRUE(Crypto::describeCertificate(host.get(), descriptor));
  EXPECT_EQ(descriptor.subjectElements.size(), 6u);
  EXPECT_EQ(descriptor.issuerElements.size(), 4u);

  // Texts are replaced, lists appended to.
  ASSERT_TRUE(Crypto::describeCertificate(other.get(), descriptor));
  // The subject text is replaced by the new certificate's value, and the '=' inside the CN value
  // is kept as it stands.
  EXPECT_EQ(descriptor.subject, "/CN=a=b");
  ASSERT_EQ(descriptor.subjectElements.size(), 7u);
  EXPECT_EQ(descriptor.subjectElements.back().name, "CN");
  EXPECT_EQ(descriptor.subjectElements.back().value, "a=b");
  EXPECT_EQ(Crypto::findSubjectElement(descriptor.subjectElements, "CN"), "host");  // the first

  // A null certificate returns false before any field is written, so the preset subject must
  // survive.
  CertificateDescriptor untouched;
  untouched.subject = "kept";
  EXPECT_FALSE(Crypto::describeCertificate(nullptr, untouched));
  EXPECT_EQ(untouched.subject, "kept");
}

TEST_F(CertificateDescriptionTest, ErrorTexts) {
  // describeCertificateAsText reports a null certificate as text rather than returning an empty
  // string.
  EXPECT_EQ(Crypto::describeCertificateAsText(nullptr), "null certificate");
  // A reference without '@' is parsed as PEM text, and a missing file gives the same parse error
  // as bad PEM.
  EXPECT_EQ(Crypto::describeCertificateReference("not PEM at all"), "PEM_read_bio_X509() failed");
  EXPECT_EQ(Crypto::describeCertificateReference("@/nonexistent/cert.pem"),
            "PEM_read_bio_X509() failed");
  EXPECT_EQ(Crypto::describeCertificateReference(nullptr), "");
  EXPECT_EQ(Crypto::describeCertificateReference(""), "");
}

// Hostile subjects: a description never crashes, never shows an entry the certificate does not
// have, and is always eight lines.
TEST_F(CertificateDescriptionTest, HostileNames) {
  // 1000 OU entries and no CN, so the CN lookup is expected to be empty and the last entry must
  // still appear in the subject text.
  std::vector<NameEntry> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({"OU", "unit" + std::to_string(i)});
  struct Case {
    const char* name;
    std::vector<NameEntry> subject;
    size_t elements;
    std::string firstCn;         // findSubjectElement(CN)
    std::string subjectSnippet;  // found in the subject text ("" : subject empty)
  };
  // Each case lists the subject entries to build, how many elements must be parsed, the expected
  // first CN, and a piece the subject text must contain. Control bytes must come out as \xNN
  // escapes. The 1100 KB value still counts as one element, but both the subject text and the CN
  // lookup come back empty.
  const std::vector<Case> cases = {
      {"'/' forging an entry",
       {{"O", "Org"}, {"CN", "evil/CN=bank.example"}},
       2,
       "evil/CN=bank.example",
       "/O=Org/CN=evil"},
      {"NUL and newline",
       {{"CN", std::string("a\0b\nc\r\x7f", 7)}},
       1,
       "a\\x00b\\x0Ac\\x0D\\x7F",
       "/CN=a\\x00b\\x0Ac"},
      {"200 KB value",
       {{"CN", std::string(200 * 1024, 'v')}},
       1,
       std::string(200 * 1024, 'v'),
       "/CN=vvvv"},
      {"1,000 entries", thousand, 1000, "", "/OU=unit999"},
      {"over the one-line limit", {{"CN", std::string(1100 * 1024, 'w')}}, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPki::CertificatePtr certificate = certificateNamed(c.subject);
    CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::describeCertificate(certificate.get(), descriptor));
    EXPECT_EQ(descriptor.subjectElements.size(), c.elements);
    EXPECT_EQ(Crypto::findSubjectElement(descriptor.subjectElements, "CN"), c.firstCn);
    // An empty snippet marks the over-limit case, where the whole subject text must be empty.
    if (c.subjectSnippet.empty()) {
      EXPECT_EQ(descriptor.subject, "");
    } else {
      EXPECT_NE(descriptor.subject.find(c.subjectSnippet), std::string::npos);
    }
    const std::string text = Crypto::describeCertificateAsText(certificate.get());
    // Eight lines joined by seven newlines, with no newline after the last line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
    // The 20-character "fingerprint......: [" prefix, the 59-character fingerprint and the closing
    // ']' must end the text exactly, so no value can spill past that line.
    EXPECT_EQ(text.rfind("fingerprint......: [") + 20 + 59 + 1, text.size());
  }
}

}  // namespace
