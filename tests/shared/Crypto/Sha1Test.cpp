/*
 * Checks Crypto::sha1 against standard test vectors by comparing the uppercase hex of each digest,
 * and checks that it returns the output buffer it was given.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/Crypto/Digest.h"
#include "shared/UtilsEncoding.h"

namespace {

// FIPS 180 test vectors.
TEST(Sha1Test, MatchesTheStandardVectors) {
  // A million 'a' bytes spans many 64-byte blocks.
  const std::string million(1000000, 'a');
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {million, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    uint8_t out[Crypto::kSha1Size];
    ASSERT_EQ(Crypto::sha1(c.input.data(), c.input.size(), out), out);
    EXPECT_EQ(Utils::bytesToHex(out, sizeof out), c.digest);
  }
  uint8_t out[Crypto::kSha1Size];
  // A null pointer with zero length hashes as the empty input.
  const uint8_t* empty = Crypto::sha1(nullptr, 0, out);
  ASSERT_EQ(empty, out);
  EXPECT_EQ(Utils::bytesToHex(empty, sizeof out), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

}  // namespace
