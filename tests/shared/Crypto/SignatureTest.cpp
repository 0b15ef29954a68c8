/*
 * Exercises the Crypto signing and verification API with an RSA and an EC leaf credential from the
 * shared test PKI. The API is driven through Signer and Verifier objects fed data in pieces,
 * through the one-shot sign and verify functions, and against the openssl command-line tool. Each
 * test loops over signatories() and wraps each pass in SCOPED_TRACE, so a failure names the key
 * type. Failure tests pin the exact error text each step reports and check where a caller's error
 * string must stay as it was. The fixture calls Crypto::getOpenSslErrors() after every test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/Signature.h"
#include "shared/UtilsEncoding.h"
#include "support/pki/TestPki.h"

namespace {

using TestPki::KeyEncoding;
using TestPki::KeyType;
using TestPki::Leaf;
using TestPki::Pki;

// One signing identity: a label for traces, its key type, and the leaf certificate and unencrypted
// PKCS#8 private key as PEM text, kept as strings so their c_str() stays valid for the whole pass.
struct Signatory {
  const char* name;
  KeyType type;
  std::string certificatePem;
  std::string keyPem;
};

// Builds one Signatory per key type, RSA first, then EC, each from the valid leaf of the shared
// PKI, so every loop below runs its checks twice. The names are trace labels only; nothing here
// checks key sizes.
std::vector<Signatory> signatories() {
  std::vector<Signatory> list;
  for (KeyType type : {KeyType::kRsa, KeyType::kEc}) {
    const TestPki::Credential leaf = Pki::get().leaf(Leaf::kValid, type);
    list.push_back({type == KeyType::kRsa ? "RSA-2048" : "P-256", type,
                    TestPki::toPem(leaf.certificate),
                    TestPki::privateKey(leaf.key, KeyEncoding::kPkcs8Pem)});
  }
  return list;
}

// A function-local static byte gives the failing verify calls below a non-null one-byte signature
// buffer that lives as long as the program; its value plays no part in what they expect.
unsigned char& sentinelByte() {
  static unsigned char byte = 0x30;
  return byte;
}

// 64 bytes. That lets the first test split the data as 10, 0 and 54 bytes, and lets the second
// test alter index 5 inside it.
const std::string kData = "The quick brown fox jumps over the lazy dog, several times over.";

class SignatureTest : public ::testing::Test {
 protected:
  void TearDown() override { Crypto::getOpenSslErrors(); }
};

// The same data, signed once, must verify whether it reaches the verifier whole, byte by byte, or
// through the one-shot functions.
TEST_F(SignatureTest, SignaturesVerifyWhicheverWayTheDataArrives) {
  for (const Signatory& s : signatories()) {
    SCOPED_TRACE(s.name);
    Crypto::Signer signer;
    ASSERT_TRUE(signer.begin(s.certificatePem.c_str(), s.keyPem.c_str()));
    // begin keeps the certificate text exactly as it was given.
    EXPECT_EQ(signer.getCertificateText(), s.certificatePem);
    // The pieces are 10 bytes, an empty piece at offset 10, and the remaining 54. The empty update
    // must succeed and add nothing, or the signature would not match all 64 bytes below.
    ASSERT_TRUE(signer.update(kData.data(), 10));
    ASSERT_TRUE(signer.update(kData.data() + 10, 0));
    ASSERT_TRUE(signer.update(kData.data() + 10, kData.size() - 10));
    ASSERT_TRUE(signer.finish());
    ASSERT_GT(signer.getSignatureLength(), 0u);
    // Copies the signature out of the signer so the checks below work on their own bytes.
    const std::vector<unsigned char> signature(signer.getSignature(),
                                               signer.getSignature() + signer.getSignatureLength());
    // The hex form must equal Utils::bytesToHex over the raw bytes, so both accessors describe one
    // signature.
    EXPECT_EQ(signer.getSignatureHex(), Utils::bytesToHex(signature.data(), signature.size()));

    // A sentinel value shows that a successful verification leaves the error string as it was
    // rather than clearing it.
    std::string error = "untouched";
    EXPECT_TRUE(Crypto::verifyUsingCertificate(kData.data(), kData.size(), s.certificatePem.c_str(),
                                               signature.data(), signature.size(), error));
    EXPECT_EQ(error, "untouched");

    Crypto::Verifier verifier;
    ASSERT_TRUE(verifier.begin(s.certificatePem.c_str()));
    // 64 updates of one byte each check that the verifier accumulates data across calls.
    for (char c : kData) ASSERT_TRUE(verifier.update(&c, 1));
    EXPECT_TRUE(verifier.finish(signature.data(), signature.size()));

    // The one-shot signature verifies with the incremental verifier too.
    unsigned char* oneShot = nullptr;
    size_t oneShotLength = 0;
    ASSERT_TRUE(Crypto::signUsingCertificateReference(kData.data(), kData.size(),
                                                      s.certificatePem.c_str(), s.keyPem.c_str(),
                                                      &oneShot, &oneShotLength, error));
    // The one-shot call hands back a buffer the caller owns; unique_ptr<unsigned char[]> releases
    // it when the pass ends.
    std::unique_ptr<unsigned char[]> owned(oneShot);
    // The same verifier is begun again after a finished check, so begin must start a fresh state.
    ASSERT_TRUE(verifier.begin(s.certificatePem.c_str()));
    ASSERT_TRUE(verifier.update(kData.data(), kData.size()));
    EXPECT_TRUE(verifier.finish(oneShot, oneShotLength));
    EXPECT_EQ(error, "untouched");
  }
}

// Any change to the data, the signature or its length makes verification fail, yet none of these
// failures writes an error text.
TEST_F(SignatureTest, AlteredDataOrSignatureFailsWithTheTextUntouched) {
  for (const Signatory& s : signatories()) {
    SCOPED_TRACE(s.name);
    unsigned char* raw = nullptr;
    size_t length = 0;
    std::string error;
    ASSERT_TRUE(Crypto::signUsingCertificateReference(kData.data(), kData.size(),
                                                      s.certificatePem.c_str(), s.keyPem.c_str(),
                                                      &raw, &length, error));
    std::unique_ptr<unsigned char[]> signature(raw);
    // Only the public key is needed from here on, so the certificate is freed at once; the key
    // itself is freed after the last verifyUsingPublicKey call.
    X509* certificate = Crypto::loadCertificate(s.certificatePem.c_str());
    EVP_PKEY* publicKey = Crypto::getPublicKey(certificate);
    Crypto::freeCertificate(certificate);
    ASSERT_NE(publicKey, nullptr);

    std::string alteredData = kData;
    // Flipping the low bit of byte 5 turns the 'u' of "quick" (0x75) into 't' (0x74).
    alteredData[5] ^= 0x01;
    std::vector<unsigned char> alteredSignature(signature.get(), signature.get() + length);
    // Flips the top bit of the middle byte; for a 256-byte signature that is byte 128.
    alteredSignature[length / 2] ^= 0x80;

    error = "untouched";
    EXPECT_TRUE(Crypto::verifyUsingPublicKey(kData.data(), kData.size(), publicKey, signature.get(),
                                             length, error));
    EXPECT_FALSE(Crypto::verifyUsingPublicKey(alteredData.data(), alteredData.size(), publicKey,
                                              signature.get(), length, error));
    EXPECT_FALSE(Crypto::verifyUsingPublicKey(kData.data(), kData.size(), publicKey,
                                              alteredSignature.data(), length, error));
    // A signature one byte short must also fail through the certificate path.
    EXPECT_FALSE(Crypto::verifyUsingCertificate(
        kData.data(), kData.size(), s.certificatePem.c_str(), signature.get(), length - 1, error));
    // A null signature with length 0 fails as well.
    EXPECT_FALSE(
        Crypto::verifyUsingPublicKey(kData.data(), kData.size(), publicKey, nullptr, 0, error));
    // A signature that does not match is a plain false, not an error, so the sentinel survives all
    // four failures.
    EXPECT_EQ(error, "untouched");
    Crypto::freeKey(publicKey);

    Crypto::Verifier verifier;
    // update and finish both refuse while no begin has succeeded.
    EXPECT_FALSE(verifier.update(kData.data(), kData.size()));  // before begin
    EXPECT_FALSE(verifier.finish(signature.get(), length));
    ASSERT_TRUE(verifier.begin(s.certificatePem.c_str()));
    // After begin, update accepts the altered data; only finish rejects it.
    ASSERT_TRUE(verifier.update(alteredData.data(), alteredData.size()));
    EXPECT_FALSE(verifier.finish(signature.get(), length));
  }
}

// Cross-checks the module against the openssl tool over SHA-256, in both directions, for each key
// type.
TEST_F(SignatureTest, TheOpensslToolAndTheModuleAcceptEachOthersSignatures) {
  TestPki::TempDir dir;
  const std::string dataPath = dir.write("data.bin", kData);
  for (const Signatory& s : signatories()) {
    SCOPED_TRACE(s.name);
    // The same file names are overwritten on each pass, so the tool always sees the current
    // signatory's key.
    const std::string keyPath = dir.write("key.pem", s.keyPem);
    X509* certificate = Crypto::loadCertificate(s.certificatePem.c_str());
    EVP_PKEY* publicKey = Crypto::getPublicKey(certificate);
    const std::string publicPath = dir.write("pub.pem", Crypto::publicKeyToPem(publicKey));
    Crypto::freeKey(publicKey);
    Crypto::freeCertificate(certificate);

    Crypto::Signer signer;
    // A key argument starting with '@' is read as a file path, here the key file just written.
    ASSERT_TRUE(signer.begin(s.certificatePem.c_str(), ("@" + keyPath).c_str()));
    ASSERT_TRUE(signer.update(kData.data(), kData.size()));
    ASSERT_TRUE(signer.finish());
    // The raw signature bytes go to a file, because the tool reads the signature from a file.
    const std::string signaturePath =
        dir.write("module.sig", std::string(reinterpret_cast<const char*>(signer.getSignature()),
                                            signer.getSignatureLength()));
    // The tool verifies the module's signature with the public key alone, so the module must
    // produce the same SHA-256 signature encoding the tool expects. Success prints "Verified OK".
    const TestPki::CommandResult verified =
        TestPki::runOpenssl("dgst -sha256 -verify '" + publicPath + "' -signature '" +
                            signaturePath + "' '" + dataPath + "'");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;

    const std::string toolSignaturePath = dir.path() + "/tool.sig";
    const TestPki::CommandResult signedByTool = TestPki::runOpenssl(
        "dgst -sha256 -sign '" + keyPath + "' -out '" + toolSignaturePath + "' '" + dataPath + "'");
    ASSERT_EQ(signedByTool.exitCode, 0) << signedByTool.output;
    // Reads the tool's signature in binary mode so no byte is translated.
    std::ifstream in(toolSignaturePath, std::ios::binary);
    const std::string toolSignature((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_FALSE(toolSignature.empty());
    std::string error = "untouched";
    // The module must accept the tool's signature through the certificate it was given.
    EXPECT_TRUE(Crypto::verifyUsingCertificate(
        kData.data(), kData.size(), s.certificatePem.c_str(),
        reinterpret_cast<const unsigned char*>(toolSignature.data()), toolSignature.size(), error));
    EXPECT_EQ(error, "untouched");
  }
}

// Each failing step's text; outputs reset; the caller's text untouched where no text is due.
TEST_F(SignatureTest, FailuresGiveTheirTexts) {
  // Each failing step must report its own text. Outputs are reset where the step comes after
  // loading, and the caller's text is left as it was where no text is due.
  const Pki& pki = Pki::get();
  const TestPki::Credential leaf = pki.leaf(Leaf::kValid);
  const std::string certificatePem = TestPki::toPem(leaf.certificate);
  const std::string keyPem = TestPki::privateKey(leaf.key, KeyEncoding::kPkcs8Pem);
  const std::string encryptedKey = TestPki::privateKey(leaf.key, KeyEncoding::kEncryptedPkcs8Pem);
  const std::string ed25519Pem = TestPki::toPem(pki.ed25519Leaf.certificate);
  const std::string ed25519Key = TestPki::privateKey(pki.ed25519Leaf.key, KeyEncoding::kPkcs8Pem);

  // expectText false marks inputs that must be refused without writing any text; text is then
  // unused.
  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
    bool expectText;
    const char* text;
  };
  // A missing key and an empty key report the same text. An encrypted key fails as unparsable
  // because no password is ever given. Ed25519 loads but cannot start a SHA-256 digest signature.
  const Case cases[] = {
      {"no key", certificatePem.c_str(), nullptr, true,
       "signUsingCertificate(): cert or privateKey is nullptr"},
      {"empty key", certificatePem.c_str(), "", true,
       "signUsingCertificate(): cert or privateKey is nullptr"},
      {"unparsable certificate", "not pem", keyPem.c_str(), true, "PEM_read_bio_X509() failed"},
      {"unparsable key", certificatePem.c_str(), "not pem", true,
       "PEM_read_bio_PrivateKey() failed"},
      {"encrypted key", certificatePem.c_str(), encryptedKey.c_str(), true,
       "PEM_read_bio_PrivateKey() failed"},
      {"missing key file", certificatePem.c_str(), "@/nonexistent/key.pem", true,
       "PEM_read_bio_PrivateKey() failed"},
      {"Ed25519 does not sign SHA-256", ed25519Pem.c_str(), ed25519Key.c_str(), true,
       "EVP_DigestSignInit() failed"},
      {"null certificate reference", nullptr, keyPem.c_str(), false, nullptr},
      {"empty certificate reference", "", keyPem.c_str(), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every output starts at a value the call would not set: a pointer to a local byte, length 99,
    // and a sentinel text. That shows which outputs the failing call resets.
    unsigned char sentinel = 0;
    unsigned char* signature = &sentinel;
    size_t length = 99;
    std::string error = "untouched";
    EXPECT_FALSE(Crypto::signUsingCertificateReference(kData.data(), kData.size(), c.certificate,
                                                       c.key, &signature, &length, error));
    EXPECT_EQ(error, c.expectText ? c.text : "untouched");
    // Only failures in the EVP_ steps, which run after the certificate and key have loaded, are
    // required to leave the signature null and the length 0.
    if (c.expectText && std::string(c.text).rfind("EVP_", 0) == 0) {
      EXPECT_EQ(signature, nullptr);
      EXPECT_EQ(length, 0u);
    }

    // Signer must refuse the same inputs at begin. After that failed begin, update and finish must
    // refuse too.
    Crypto::Signer signer;
    EXPECT_FALSE(signer.begin(c.certificate, c.key));
    EXPECT_FALSE(signer.update(kData.data(), kData.size()));
    EXPECT_FALSE(signer.finish());
  }

  // The certificate takes no part, yet a null one is refused.
  unsigned char* signature = nullptr;
  size_t length = 0;
  std::string error;
  EXPECT_FALSE(Crypto::signUsingCertificate(kData.data(), kData.size(), nullptr, leaf.key,
                                            &signature, &length, error));
  EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
  // Null data with length 5 passes the certificate and key checks and fails at the digest update,
  // which also resets the signature pointer to null.
  EXPECT_FALSE(Crypto::signUsingCertificate(nullptr, 5, leaf.certificate, leaf.key, &signature,
                                            &length, error));
  EXPECT_EQ(error, "EVP_DigestSignUpdate() failed");
  EXPECT_EQ(signature, nullptr);

  EXPECT_FALSE(Crypto::verifyUsingCertificate(kData.data(), kData.size(), "not pem",
                                              &sentinelByte(), 1, error));
  EXPECT_EQ(error, "PEM_read_bio_X509() failed");
  // A null public key fails at the verify init step with its own text.
  EXPECT_FALSE(
      Crypto::verifyUsingPublicKey(kData.data(), kData.size(), nullptr, &sentinelByte(), 1, error));
  EXPECT_EQ(error, "EVP_DigestVerifyInit() failed");
  // An empty certificate reference fails without any text, as in the signing cases above.
  error = "untouched";
  EXPECT_FALSE(
      Crypto::verifyUsingCertificate(kData.data(), kData.size(), "", &sentinelByte(), 1, error));
  EXPECT_EQ(error, "untouched");

  Crypto::Verifier verifier;
  EXPECT_FALSE(verifier.begin("not pem"));
  // After two failed begins the verifier holds no state, so update still refuses.
  EXPECT_FALSE(verifier.begin(nullptr));
  EXPECT_FALSE(verifier.update(kData.data(), kData.size()));
}

// Reused objects release what earlier calls left (ASan's leak check is the judge).
TEST_F(SignatureTest, ReusedObjectsLeakNothing) {
  // Reuse of the same Signer and Verifier across passes must release each earlier pass's state.
  const TestPki::Credential leaf = Pki::get().leaf(Leaf::kValid, KeyType::kEc);
  const std::string certificatePem = TestPki::toPem(leaf.certificate);
  const std::string keyPem = TestPki::privateKey(leaf.key, KeyEncoding::kPkcs8Pem);
  Crypto::Signer signer;
  Crypto::Verifier verifier;
  // Three passes begin both objects again while they still hold the previous pass's key, context
  // and signature.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(signer.begin(certificatePem.c_str(), keyPem.c_str()));
    ASSERT_TRUE(signer.update(kData.data(), kData.size()));
    ASSERT_TRUE(signer.finish());
    // A second finish over the same data succeeds, and the verifier below checks the signature the
    // signer holds after it.
    ASSERT_TRUE(signer.finish());  // a second signature over the same data
    ASSERT_TRUE(verifier.begin(certificatePem.c_str()));
    ASSERT_TRUE(verifier.update(kData.data(), kData.size()));
    EXPECT_TRUE(verifier.finish(signer.getSignature(), signer.getSignatureLength()));
  }
  // reset drops the raw signature and its length but keeps the hex text and the certificate text
  // captured before it.
  const std::string hex = signer.getSignatureHex();
  signer.reset();
  EXPECT_EQ(signer.getSignature(), nullptr);
  EXPECT_EQ(signer.getSignatureLength(), 0u);
  EXPECT_EQ(signer.getSignatureHex(), hex);
  EXPECT_EQ(signer.getCertificateText(), certificatePem);
  // Both objects are left begun and unfinished, so their destructors must release what begin
  // acquired.
  ASSERT_TRUE(signer.begin(certificatePem.c_str(), keyPem.c_str()));  // left unfinished
  ASSERT_TRUE(verifier.begin(certificatePem.c_str()));
}

}  // namespace
