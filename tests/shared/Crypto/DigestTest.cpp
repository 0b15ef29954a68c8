/*
 * Checks the SHA-256 Digester, the one-shot sha256 and digestFile helpers and the MD5 functions
 * against fixed vectors and against TestPki::libraryDigestHex, which uses a separate library. A
 * Digester runs begin, any number of update calls, then finish, after which getDigest, getSize and
 * getHexText read the result. Calls out of that order return false and leave an earlier result
 * alone. Data is fed in uneven pieces, so the result must not depend on where the pieces break.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "shared/Crypto/Digest.h"
#include "shared/Crypto/Digester.h"
#include "shared/Crypto/Md5.h"
#include "shared/UtilsEncoding.h"
#include "support/pki/TestPki.h"

namespace {

constexpr const char* kSha256OfNothing =
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// Bytes that are not all alike, so a chunk read twice or skipped changes the digest.
std::string patterned(size_t length) {
  std::string bytes(length, '\0');
  // Since 131 is odd, i * 131 alone would repeat every 256 bytes. The i / 251 term shifts the
  // pattern after every 251 bytes: byte 1 is 131 but byte 257 is 132.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

TEST(DigesterTest, IncrementalDigestMatchesOneShotAndLibrary) {
  Crypto::Digester digester;
  ASSERT_TRUE(digester.begin());
  ASSERT_TRUE(digester.finish());
  EXPECT_EQ(digester.getSize(), 32u);
  EXPECT_STREQ(digester.getHexText(), kSha256OfNothing);

  const std::string data = patterned(5000);
  ASSERT_TRUE(digester.begin());
  // 5000 bytes in 777-byte steps make six full pieces, and then a last one of 5000 - 4662 = 338
  // bytes, which std::min picks.
  for (size_t offset = 0; offset < data.size(); offset += 777) {
    ASSERT_TRUE(digester.update(data.data() + offset, std::min<size_t>(777, data.size() - offset)));
  }
  // An empty update must succeed even with a null pointer and must leave the digest unchanged.
  ASSERT_TRUE(digester.update(nullptr, 0));
  ASSERT_TRUE(digester.finish());
  const std::string expected = TestPki::libraryDigestHex("SHA256", data);
  EXPECT_EQ(digester.getHexText(), expected);
  EXPECT_EQ(Utils::bytesToHex(digester.getDigest(), digester.getSize()), expected);

  uint8_t oneShot[Crypto::kSha256Size];
  ASSERT_TRUE(Crypto::sha256(data.data(), data.size(), oneShot));
  EXPECT_EQ(Utils::bytesToHex(oneShot, sizeof oneShot), expected);
  ASSERT_TRUE(Crypto::sha256(nullptr, 0, oneShot));
  EXPECT_EQ(Utils::bytesToHex(oneShot, sizeof oneShot), kSha256OfNothing);
}

TEST(DigesterTest, CallsOutOfOrderFailWithoutHarm) {
  Crypto::Digester digester;
  EXPECT_FALSE(digester.update("x", 1));  // before begin
  EXPECT_FALSE(digester.finish());
  EXPECT_EQ(digester.getDigest(), nullptr);

  ASSERT_TRUE(digester.begin());
  // A null pointer with a nonzero length is refused without ending the digest. The next update
  // still works, and the result is the plain digest of "abc", so the refused call fed nothing in.
  EXPECT_FALSE(digester.update(nullptr, 3));
  ASSERT_TRUE(digester.update("abc", 3));
  ASSERT_TRUE(digester.finish());
  const std::string abc = digester.getHexText();
  EXPECT_EQ(abc, TestPki::libraryDigestHex("SHA256", "abc"));
  // The digest is over: neither more data nor a second finish can change it.
  EXPECT_FALSE(digester.update("d", 1));
  EXPECT_FALSE(digester.finish());
  EXPECT_EQ(digester.getHexText(), abc);

  // reset clears what getDigest and getSize report, while the hex text of the last finish stays
  // readable.
  digester.reset();
  EXPECT_EQ(digester.getSize(), 0u);
  EXPECT_EQ(digester.getDigest(), nullptr);
  EXPECT_EQ(digester.getHexText(), abc);  // kept by reset

  // begin over a begun digest starts afresh (and leaks nothing, checked under ASan).
  ASSERT_TRUE(digester.begin());
  ASSERT_TRUE(digester.update("zzz", 3));
  // The second begin drops "zzz", so finishing gives the digest of no input.
  ASSERT_TRUE(digester.begin());
  ASSERT_TRUE(digester.finish());
  EXPECT_STREQ(digester.getHexText(), kSha256OfNothing);
}

TEST(DigestFileTest, ChunkBoundariesAndUnreadableFiles) {
  TestPki::TempDir dir;
  // The sizes sit on 2048 and one byte either side of it, plus 0, 4096 and 10000. This covers
  // files that end exactly on a multiple of 2048 bytes, just before one and just after one.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{4096},
                      size_t{10000}}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    const std::string path = dir.write("f" + std::to_string(size), content);
    EXPECT_EQ(Crypto::digestFile(path.c_str()), TestPki::libraryDigestHex("SHA256", content));
  }
  // Each failure comes back as the empty string: a missing file, a directory (which opens but
  // cannot be read) and a null path.
  EXPECT_EQ(Crypto::digestFile((dir.path() + "/missing").c_str()), "");
  EXPECT_EQ(Crypto::digestFile(dir.path().c_str()), "");  // opens, then fails to read
  EXPECT_EQ(Crypto::digestFile(nullptr), "");
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Crypto::md5Hex(c.input, std::string(c.input).size()), c.digest);
  }
  EXPECT_EQ(Crypto::md5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

// Every padding case (55, 56, 63, 64 and 65 bytes among them) against the library's MD5, whole
// and fed in uneven pieces.
TEST(Md5Test, EveryLengthUpTo130MatchesTheLibrary) {
  const std::string data = patterned(130);
  for (size_t length = 0; length <= 130; ++length) {
    SCOPED_TRACE(length);
    const std::string expected = TestPki::libraryDigestHex("MD5", data.substr(0, length));
    EXPECT_EQ(Crypto::md5Hex(data.data(), length), expected);

    Crypto::Md5Context context;
    Crypto::md5Init(&context);
    // Seven-byte pieces cross the 64-byte block edge in mid-piece. For length 65 the last piece
    // starts at offset 63 and carries bytes 63 and 64 across the edge.
    for (size_t offset = 0; offset < length; offset += 7) {
      Crypto::md5Update(&context, data.data() + offset, std::min<size_t>(7, length - offset));
    }
    Crypto::md5Final(&context);
    EXPECT_EQ(Utils::bytesToHex(context.digest, sizeof context.digest), expected);
  }
}

}  // namespace
