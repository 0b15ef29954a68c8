/*
 * Checks key derivation against the openssl command-line tool through OpenSslCli. deriveKey and
 * deriveKeyFromHex must match the tool's 32-byte PBKDF2-HMAC-SHA1 key at 15,000 rounds, and
 * isValidHexKey must accept only texts that deriveKeyFromHex derives. deriveByteStream is checked
 * against a frozen digest, a first round rebuilt by hand with the tool, its prefix property,
 * refused arguments and the optional certificate and key. The caller gets the keys and streams
 * that these functions allocate and frees them with delete[], as KeyHolder and stream() do here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OpenSslCli.h"
#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/Digest.h"
#include "shared/Crypto/KeyDerivation.h"
#include "shared/ILogger.h"
#include "support/CapturingLogger.h"
#include "support/pki/TestPki.h"

namespace {

// The derived key, freed on scope exit.
struct KeyHolder {
  unsigned char* key = nullptr;
  // delete[] on null does nothing, so a holder whose derivation failed is fine. A holder pointed
  // at a stack byte must be cleared before it leaves scope.
  ~KeyHolder() { delete[] key; }
};

TEST(KeyDerivationTest, KeysMatchTheCommandLineTool) {
  // The last text has 512 digits, which is 256 bytes, the longest that isValidHexKey accepts in
  // the table below.
  const std::vector<std::string> passwords = {
      "00",
      "0102030405060708",
      "DEADBEEFdeadbeef",
      std::string(128, 'F'),  // 64 bytes: longer than the SHA-1 block
      "A5" + std::string(510, '3'),
  };
  for (const std::string& hex : passwords) {
    SCOPED_TRACE(hex);
    std::string upper = hex;
    // The tool gets the upper-cased text while the module gets the text as written. A match for
    // "DEADBEEFdeadbeef" therefore shows that lower-case digits decode to the same bytes.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string expected = OpenSslCli::pbkdf2Hex(upper, 32, 15000);
    ASSERT_EQ(expected.size(), 64u);

    KeyHolder fromHex;
    ASSERT_TRUE(Crypto::deriveKeyFromHex(hex.c_str(), &fromHex.key));
    // Reading kDerivedKeySize bytes and matching 64 hex digits means kDerivedKeySize is 32.
    EXPECT_EQ(OpenSslCli::toHex(fromHex.key, Crypto::kDerivedKeySize), expected);

    const std::vector<uint8_t> bytes = OpenSslCli::fromHex(hex);
    unsigned char direct[Crypto::kDerivedKeySize] = {};
    // On success deriveKey returns the count of key bytes it wrote. Feeding it the decoded bytes
    // must give the same key as the hex path.
    ASSERT_EQ(Crypto::deriveKey(bytes.data(), static_cast<int>(bytes.size()), direct),
              Crypto::kDerivedKeySize);
    EXPECT_EQ(OpenSslCli::toHex(direct, sizeof direct), expected);
  }
}

TEST(KeyDerivationTest, DeriveKeyRefusesBadArguments) {
  const unsigned char password[4] = {1, 2, 3, 4};
  unsigned char out[Crypto::kDerivedKeySize] = {};
  // Each refusal returns 0 and, as the check after them shows, writes nothing to out.
  EXPECT_EQ(Crypto::deriveKey(password, -1, out), 0);
  EXPECT_EQ(Crypto::deriveKey(nullptr, 4, out), 0);
  EXPECT_EQ(Crypto::deriveKey(password, 4, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), std::string(sizeof out, '\0'));
  // No password at all is a password: the empty one.
  unsigned char empty[Crypto::kDerivedKeySize] = {};
  // A null password of length 0 and a real pointer with length 0 both give the key of the empty
  // password.
  EXPECT_EQ(Crypto::deriveKey(nullptr, 0, empty), Crypto::kDerivedKeySize);
  EXPECT_EQ(Crypto::deriveKey(password, 0, out), Crypto::kDerivedKeySize);
  EXPECT_EQ(OpenSslCli::toHex(empty, sizeof empty), OpenSslCli::toHex(out, sizeof out));
}

// One table for both hex functions: isValidHexKey accepts only what deriveKeyFromHex accepts.
TEST(KeyDerivationTest, HexKeyTexts) {
  struct Case {
    const char* label;
    const char* text;
    bool derives;
    bool valid;
  };
  // 512 digits decode to 256 bytes and pass both checks, and 513 digits are odd and fail both. 514
  // digits still derive but fail isValidHexKey, which the table allows because validity only has
  // to imply derivability.
  const std::string hex512(512, 'a');
  const std::string hex514(514, 'B');
  const std::string hex513(513, '1');
  const Case cases[] = {
      {"null", nullptr, false, false},
      {"empty", "", false, false},
      {"odd", "A", false, false},
      {"not hex", "GG", false, false},
      {"separated", "AB:CD:EF", false, false},
      {"separated even", "AB:CD:EF:01", false, false},
      {"space", "AB CD", false, false},
      {"mixed case", "abCD", true, true},
      {"512 digits", hex512.c_str(), true, true},
      {"513 digits", hex513.c_str(), false, false},
      {"514 digits", hex514.c_str(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CapturingLogger logger;
    ScopedGlobalLogger scoped(&logger);
    EXPECT_EQ(Crypto::isValidHexKey(c.text), c.valid);
    EXPECT_TRUE(!c.valid || c.derives) << "valid but not derivable";

    unsigned char sentinel = 0;
    KeyHolder holder;
    holder.key = &sentinel;  // a failure must set null, a success a new key
    const bool derived = Crypto::deriveKeyFromHex(c.text, &holder.key);
    EXPECT_EQ(derived, c.derives);
    EXPECT_NE(holder.key, &sentinel);
    // Clears a key still pointing at the stack byte, so that KeyHolder does not delete[] it.
    if (holder.key == &sentinel) holder.key = nullptr;
    const auto lines = logger.lines();
    if (c.derives) {
      EXPECT_NE(holder.key, nullptr);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(holder.key, nullptr);
      // Each refused text logs exactly one error line tagged "Crypto", and a derived one logs
      // nothing.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, ILogger::kError);
      EXPECT_EQ(lines[0].tag, "Crypto");
      EXPECT_EQ(lines[0].text, "crypto password size invalid");
    }
  }
  EXPECT_FALSE(Crypto::deriveKeyFromHex("ABCD", nullptr));
}

TEST(KeyDerivationTest, SameTextSameKeyAndCaseDoesNotMatter) {
  KeyHolder a, b, c;
  ASSERT_TRUE(Crypto::deriveKeyFromHex("00112233445566778899aabbccddeeff", &a.key));
  ASSERT_TRUE(Crypto::deriveKeyFromHex("00112233445566778899AABBCCDDEEFF", &b.key));
  // Only the last digit differs from the first text, and that must change the key. A change of
  // letter case, as in the second text, must not.
  ASSERT_TRUE(Crypto::deriveKeyFromHex("00112233445566778899AABBCCDDEEFE", &c.key));
  EXPECT_EQ(OpenSslCli::toHex(a.key, 32), OpenSslCli::toHex(b.key, 32));
  EXPECT_NE(OpenSslCli::toHex(a.key, 32), OpenSslCli::toHex(c.key, 32));
}

}  // namespace

namespace {

using Bytes = std::vector<uint8_t>;

// The stream, or nullopt when the derivation fails (then the out pointer must be null).
std::optional<Bytes> stream(const std::string& password, size_t size, const char* certificate,
                            const char* key) {
  unsigned char sentinel = 0;
  unsigned char* out = &sentinel;
  const bool ok =
      Crypto::deriveByteStream(reinterpret_cast<const unsigned char*>(password.data()),
                               static_cast<int>(password.size()), size, &out, certificate, key);
  EXPECT_NE(out, &sentinel);
  // A failure, or a success with size 0, may leave out null. Any other success must hand back a
  // real buffer.
  if (!ok || out == nullptr || out == &sentinel) {
    EXPECT_TRUE(!ok || size == 0) << "success without a stream";
    if (!ok) {
      EXPECT_EQ(out, nullptr);
    }
    // A success without a buffer yields an empty Bytes and a failure yields nullopt, so callers
    // can tell the two apart.
    return ok ? std::optional<Bytes>(Bytes()) : std::nullopt;
  }
  Bytes bytes(out, out + size);
  // The spare room behind the stream holds nothing of it.
  EXPECT_EQ(std::count(out + size, out + size + 1024, 0), 1024);
  // The caller owns the buffer, whose allocation holds at least size + 1024 bytes, as the count
  // above reads them.
  delete[] out;
  return bytes;
}

TEST(ByteStreamTest, GoldenVectorAndCommandLineCheck) {
  const std::string password = "vantreld byte stream";
  // 1100 bytes run past two full 496-byte rounds (992 bytes) and 108 bytes into a third.
  const std::optional<Bytes> bytes = stream(password, 1100, nullptr, nullptr);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 1100u);
  uint8_t digest[32];
  ASSERT_TRUE(Crypto::sha256(bytes->data(), bytes->size(), digest));
  // Frozen: streams derived by earlier builds must be derived again byte for byte.
  EXPECT_EQ(OpenSslCli::toHex(bytes->data(), 16), "B78B746795FA2C605EEE550615875ABF");
  EXPECT_EQ(OpenSslCli::toHex(digest, sizeof digest),
            "532D543CC11DB66026F523F5A52ED2AA67FB60AB19D6EE79999EF395AAC6140D");

  // The first round by hand with the command-line tool: the stream key is PBKDF2 of the password
  // (15,000 rounds), the block PBKDF2 of password and constant (10,000 rounds, 512 bytes), and the
  // first 496 stream bytes are the first 31 blocks of that block under AES-256-ECB.
  const std::string hexPassword =
      OpenSslCli::toHex(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  // The constant is 36 characters long, the count passed to toHex below, so all of it is appended
  // in hex.
  const std::string constant = "Qv7m-Lr2x-Kd9p-Wh4Tz-Bn8c-Js3f-Ye6Ga";
  const std::string key = OpenSslCli::pbkdf2Hex(hexPassword, 32, 15000);
  const std::string block = OpenSslCli::pbkdf2Hex(
      hexPassword + OpenSslCli::toHex(reinterpret_cast<const uint8_t*>(constant.data()), 36), 512,
      10000);
  ASSERT_EQ(block.size(), 1024u);
  TestPki::TempDir dir;
  // The first 992 digits are 496 bytes, which is 31 AES blocks of 16 bytes. The 32nd block of the
  // 512-byte output is left out.
  const Bytes blockBytes = OpenSslCli::fromHex(block.substr(0, 992));
  const std::string in = dir.write("block", std::string(blockBytes.begin(), blockBytes.end()));
  // -nopad keeps the output the size of the input, 496 bytes, and the 64-digit key gives the 32
  // bytes AES-256 needs.
  EXPECT_TRUE(OpenSslCli::run("enc -aes-256-ecb -nopad -K " + key + " -in " + in + " -out " +
                              dir.path() + "/round"));
  const Bytes round = OpenSslCli::readFile(dir.path() + "/round");
  ASSERT_EQ(round.size(), 496u);
  EXPECT_TRUE(std::equal(round.begin(), round.end(), bytes->begin()));
}

// Shorter streams are prefixes of longer ones, whatever the size's position in the rounds; ASan
// reports any write beyond the spare room.
TEST(ByteStreamTest, PrefixesAndSizes) {
  const std::optional<Bytes> full = stream("pw", 5000, nullptr, nullptr);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(stream("pw", 5000, nullptr, nullptr), full) << "same inputs, same bytes";
  // 1 and 100 lie inside the first 496-byte round, and 497 is one byte past it.
  for (const size_t size : {1, 100, 497}) {
    SCOPED_TRACE(size);
    const std::optional<Bytes> part = stream("pw", size, nullptr, nullptr);
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(std::equal(part->begin(), part->end(), full->begin()));
  }
  // Size 0 succeeds with no stream, which stream() turns into an empty Bytes.
  EXPECT_EQ(stream("pw", 0, nullptr, nullptr), Bytes()) << "true, with a null stream";
  EXPECT_NE(stream("pX", 100, nullptr, nullptr), Bytes(full->begin(), full->begin() + 100));
}

TEST(ByteStreamTest, RefusedArguments) {
  const unsigned char password[2] = {'p', 'w'};
  unsigned char* out = nullptr;
  EXPECT_FALSE(Crypto::deriveByteStream(password, -1, 16, &out, nullptr, nullptr));
  EXPECT_FALSE(Crypto::deriveByteStream(nullptr, 2, 16, &out, nullptr, nullptr));
  EXPECT_FALSE(Crypto::deriveByteStream(password, 2, 16, nullptr, nullptr, nullptr));
  // A size within 1000 of SIZE_MAX is refused. For such a size, size + 1024 (the spare room
  // stream() checks) does not fit in size_t.
  EXPECT_FALSE(Crypto::deriveByteStream(password, 2, SIZE_MAX - 1000, &out, nullptr, nullptr));
  EXPECT_EQ(out, nullptr);
}

// A certificate and key take part only together, from any kind of reference; a key that cannot be
// loaded or encoded fails the whole derivation instead of leaving the key out.
TEST(ByteStreamTest, CertificateAndKey) {
  const TestPki::Pki& pki = TestPki::Pki::get();
  // The RSA key is PKCS#8 PEM and the EC key is traditional PEM, so both encodings are exercised.
  const TestPki::Credential rsa = pki.leaf(TestPki::Leaf::kValid, TestPki::KeyType::kRsa);
  const TestPki::Credential ec = pki.leaf(TestPki::Leaf::kValid, TestPki::KeyType::kEc);
  const std::string rsaCertificate = TestPki::toPem(rsa.certificate);
  const std::string rsaKey = TestPki::privateKey(rsa.key, TestPki::KeyEncoding::kPkcs8Pem);
  const std::string ecCertificate = TestPki::toPem(ec.certificate);
  const std::string ecKey = TestPki::privateKey(ec.key, TestPki::KeyEncoding::kTraditionalPem);
  TestPki::TempDir dir;
  const std::string rsaCertificateFile = "@file://" + dir.write("rsa.pem", rsaCertificate);
  const std::string rsaKeyFile = "@" + dir.write("rsa.key", TestPki::withCrLf(rsaKey));

  const std::optional<Bytes> alone = stream("pw", 64, nullptr, nullptr);
  const std::optional<Bytes> withRsa = stream("pw", 64, rsaCertificate.c_str(), rsaKey.c_str());
  const std::optional<Bytes> withEc = stream("pw", 64, ecCertificate.c_str(), ecKey.c_str());
  ASSERT_TRUE(alone && withRsa && withEc);
  EXPECT_NE(withRsa, alone);
  EXPECT_NE(withEc, alone);
  EXPECT_NE(withEc, withRsa);
  EXPECT_EQ(stream("pw", 64, rsaCertificateFile.c_str(), rsaKeyFile.c_str()), withRsa)
      << "file references give the same material as the PEM text";

  // One reference missing: the other is ignored, even one that would not load.
  EXPECT_EQ(stream("pw", 64, rsaCertificate.c_str(), nullptr), alone);
  // An empty string counts as a missing reference, here for the certificate and on the next line
  // for the key.
  EXPECT_EQ(stream("pw", 64, "", rsaKey.c_str()), alone);
  EXPECT_EQ(stream("pw", 64, "@/nonexistent/cert.pem", ""), alone);

  const std::string encryptedKey =
      TestPki::privateKey(rsa.key, TestPki::KeyEncoding::kEncryptedPkcs8Pem);
  const std::string edCertificate = TestPki::toPem(pki.ed25519Leaf.certificate);
  const std::string edKey =
      TestPki::privateKey(pki.ed25519Leaf.key, TestPki::KeyEncoding::kPkcs8Pem);
  const struct {
    const char* label;
    const char* certificate;
    const char* key;
  } failing[] = {
      {"certificate not PEM", "not a certificate", rsaKey.c_str()},
      {"key file missing", rsaCertificate.c_str(), "@/nonexistent/key.pem"},
      {"key of another type", rsaCertificate.c_str(), rsaCertificate.c_str()},
      {"encrypted key", rsaCertificate.c_str(), encryptedKey.c_str()},
      {"Ed25519 key", edCertificate.c_str(), edKey.c_str()},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(stream("pw", 64, c.certificate, c.key), std::nullopt);
    EXPECT_EQ(Crypto::getOpenSslErrors(), std::vector<std::string>())
        << "the failure's library errors are dropped, not left for another call to report";
  }
}

}  // namespace
