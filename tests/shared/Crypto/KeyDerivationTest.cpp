#include "shared/Crypto/KeyDerivation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OpenSslCli.h"
#include "shared/ILogger.h"
#include "support/CapturingLogger.h"

namespace {

// The derived key, freed on scope exit.
struct KeyHolder {
  unsigned char* key = nullptr;
  ~KeyHolder() { delete[] key; }
};

TEST(KeyDerivationTest, KeysMatchTheCommandLineTool) {
  const std::vector<std::string> passwords = {
      "00", "0102030405060708", "DEADBEEFdeadbeef",
      std::string(128, 'F'),  // 64 bytes: longer than the SHA-1 block
      "A5" + std::string(510, '3'),
  };
  for (const std::string& hex : passwords) {
    SCOPED_TRACE(hex);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string expected = OpenSslCli::pbkdf2Hex(upper, 32, 15000);
    ASSERT_EQ(expected.size(), 64u);

    KeyHolder fromHex;
    ASSERT_TRUE(Crypto::deriveKeyFromHex(hex.c_str(), &fromHex.key));
    EXPECT_EQ(OpenSslCli::toHex(fromHex.key, Crypto::kDerivedKeySize), expected);

    const std::vector<uint8_t> bytes = OpenSslCli::fromHex(hex);
    unsigned char direct[Crypto::kDerivedKeySize] = {};
    ASSERT_EQ(Crypto::deriveKey(bytes.data(), static_cast<int>(bytes.size()), direct),
              Crypto::kDerivedKeySize);
    EXPECT_EQ(OpenSslCli::toHex(direct, sizeof direct), expected);
  }
}

TEST(KeyDerivationTest, DeriveKeyRefusesBadArguments) {
  const unsigned char password[4] = {1, 2, 3, 4};
  unsigned char out[Crypto::kDerivedKeySize] = {};
  EXPECT_EQ(Crypto::deriveKey(password, -1, out), 0);
  EXPECT_EQ(Crypto::deriveKey(nullptr, 4, out), 0);
  EXPECT_EQ(Crypto::deriveKey(password, 4, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
            std::string(sizeof out, '\0'));
  // No password at all is a password: the empty one.
  unsigned char empty[Crypto::kDerivedKeySize] = {};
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
    if (holder.key == &sentinel) holder.key = nullptr;
    const auto lines = logger.lines();
    if (c.derives) {
      EXPECT_NE(holder.key, nullptr);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(holder.key, nullptr);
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
  ASSERT_TRUE(Crypto::deriveKeyFromHex("00112233445566778899AABBCCDDEEFE", &c.key));
  EXPECT_EQ(OpenSslCli::toHex(a.key, 32), OpenSslCli::toHex(b.key, 32));
  EXPECT_NE(OpenSslCli::toHex(a.key, 32), OpenSslCli::toHex(c.key, 32));
}

}  // namespace
