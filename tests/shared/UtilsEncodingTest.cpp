/*
 * Checks the Utils encoding helpers against tables of inputs and expected results: hex parsing and
 * printing with ':' separators, base64 encoding and strict decoding, CRC-16, identifier parsing,
 * formatting, comparison and generation, random bytes, byte inversion and SHA-256. Most tests loop
 * over a local array of rows under SCOPED_TRACE, so a failing row names its input. Outputs are
 * first filled with a marker (0xEE, 0xAA, "stale", {1,2,3}), so the checks also show what a call
 * leaves untouched, replaces or clears. The UuidSourceTest fixture writes a temporary file and
 * passes its path to generateUuidFrom as the source to read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "shared/UtilsEncoding.h"

namespace {

// Copies every char, so a std::string with embedded NULs (such as the CRC row of 256 zeros) keeps
// them. A string literal passed here is cut at its first NUL when it becomes a std::string.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// True when `text` has the braced lower-case identifier shape.
bool isUuidText(const std::string& text) {
  // 38 is two braces, 32 hex digits and 4 dashes. Counting from index 1, the dashes at 9, 14, 19
  // and 24 split the digits 8-4-4-4-12. Upper-case hex fails, so generated text must be lower
  // case.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = text[i];
    // The cast to unsigned char keeps isdigit defined for chars with the high bit set.
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// isHex accepts digits in pairs, optionally with a single ':' between pairs. It refuses an odd
// digit count, a colon inside a pair, a leading, trailing or doubled colon, a non-hex digit and
// empty text. Each row is fed to both isHex and hexToBytes, so the two agree on what is valid.
TEST(UtilsEncodingTest, PairRule) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"AB", true},   {"ABCD", true}, {"AB:CD", true},  {"AB:CDEF", true}, {"0aFf", true},
      {"A", false},   {"ABC", false}, {"AB:", false},   {"AB::CD", false}, {"GG", false},
      {":AB", false}, {"A:B", false}, {"AB CD", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utils::isHex(c.text, std::strlen(c.text)), c.valid);
    // This hexToBytes form takes no size. Eight bytes hold the output of every row; the largest is
    // 3 bytes for "AB:CDEF".
    uint8_t out[8] = {};
    EXPECT_EQ(Utils::hexToBytes(c.text, out) > 0, c.valid);
  }
  EXPECT_FALSE(Utils::isHex(nullptr, 2));
  EXPECT_FALSE(Utils::isHex("AB", 0));
  EXPECT_TRUE(Utils::isHex("ABCG", 2));                            // only the given length counts
  EXPECT_FALSE(Utils::isHex(std::string("AB\0D", 4).c_str(), 4));  // a NUL is no digit
}

// Conversion skips separators and returns the number of bytes written; refused text writes
// nothing, and the bounded forms never write past the room they are given.
TEST(UtilsEncodingTest, HexConversion) {
  struct Case {
    const char* text;
    size_t length;              // characters converted
    size_t outSize;             // room given to the bounded form
    std::vector<uint8_t> want;  // empty: refused
  };
  // Some rows convert only part of their text. "0AFF10" with length 4 converts "0AFF". "0A:FF:10"
  // with length 5 ends after "0A:FF", giving 2 bytes, but length 6 ends on a ':' and is refused.
  // Three bytes into room for 2, or five bytes ("0011223344") into room for 4, are refused
  // outright rather than cut short.
  const Case cases[] = {
      {"0aFF", 4, 8, {0x0A, 0xFF}},
      {"0aF", 3, 8, {}},
      {"0A:FF:10", 8, 8, {0x0A, 0xFF, 0x10}},
      {"0AFF10", 4, 8, {0x0A, 0xFF}},
      {"0A:FF:10", 5, 8, {0x0A, 0xFF}},
      {"0A:FF:10", 6, 8, {}},
      {"0A:FF:10", 8, 3, {0x0A, 0xFF, 0x10}},
      {"0A:FF:10", 8, 2, {}},
      {"0011223344", 10, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.length) + " into " + std::to_string(c.outSize));
    std::array<uint8_t, 8> out;
    // The 0xEE fill lets the check below catch any byte written past the returned count, including
    // partial output from a refused row.
    out.fill(0xEE);
    const size_t written = Utils::hexToBytesN(c.text, c.length, out.data(), c.outSize);
    EXPECT_EQ(written, c.want.size());
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), out.begin()));
    EXPECT_TRUE(
        std::all_of(out.begin() + c.want.size(), out.end(), [](uint8_t b) { return b == 0xEE; }));

    // The unbounded forms are compared only when the whole string is converted. They run only when
    // outSize is at least length/2, so rows refused merely for lack of room are skipped; without a
    // bound, 10 characters into 4 bytes would succeed.
    if (c.length == std::strlen(c.text)) {
      std::array<uint8_t, 8> whole;
      whole.fill(0xEE);
      EXPECT_EQ(Utils::hexToBytes(c.text, whole.data(), c.outSize), c.want.size());
      if (c.outSize >= c.length / 2) {
        EXPECT_EQ(Utils::hexToBytes(c.text, whole.data()), c.want.size());
        EXPECT_EQ(Utils::hexToBytesN(c.text, c.length, whole.data()), c.want.size());
      }
    }
  }
  uint8_t out[4];
  // Null and empty text both convert to zero bytes.
  EXPECT_EQ(Utils::hexToBytes(nullptr, out), 0u);
  EXPECT_EQ(Utils::hexToBytes("", out), 0u);
}

TEST(UtilsEncodingTest, HexOutput) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9C};
  // Output digits are upper case. A separator of 0 means none, and a single byte gets no trailing
  // separator.
  EXPECT_EQ(Utils::bytesToHex(bytes, 4), "0AFF009C");
  EXPECT_EQ(Utils::bytesToHex(bytes, 0), "");
  EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 2, ':'), "0A:FF");
  EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 2, 0), "0AFF");
  EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 1, ':'), "0A");
  EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 0, ':'), "");
  EXPECT_EQ(Utils::twoBytesToHex(bytes + 2), "009C");

  // What the separator form writes converts back to the same bytes.
  std::vector<uint8_t> all(256);
  // 256 bytes cover every value. isHex then proves the separator output obeys the pair rule, and
  // the bounded hexToBytes restores all 256 bytes.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = Utils::bytesToHexWithSeparator(all.data(), all.size(), ':');
  ASSERT_TRUE(Utils::isHex(text.c_str(), text.size()));
  std::vector<uint8_t> back(all.size());
  EXPECT_EQ(Utils::hexToBytes(text.c_str(), back.data(), back.size()), all.size());
  EXPECT_EQ(back, all);
}

// Test vectors of RFC 4648, section 10.
TEST(UtilsEncodingTest, Base64Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    const auto bytes = bytesOf(plain);
    EXPECT_EQ(Utils::base64Encode(bytes.data(), bytes.size()), encoded);
    // Both outputs start non-empty (0x55, "stale"), so a decoder that appended instead of
    // replacing would fail the comparison.
    std::vector<uint8_t> decoded{0x55};
    EXPECT_TRUE(Utils::base64Decode(encoded, decoded));
    EXPECT_EQ(decoded, bytes);
    std::string text = "stale";
    EXPECT_TRUE(Utils::base64DecodeToString(encoded, text));
    EXPECT_EQ(text, plain);
  }

  // Every byte value and every tail length survives a round trip.
  std::vector<uint8_t> all(256 + 2);
  // The bytes count down from 255. Lengths 256, 257 and 258 leave tails of 1, 2 and 0 bytes after
  // the last full group of three.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  for (size_t length : {256u, 257u, 258u}) {
    const std::string encoded = Utils::base64Encode(all.data(), length);
    // Output is padded to whole groups: for 256 bytes, (256 + 2) / 3 * 4 = 86 * 4 = 344
    // characters.
    EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(Utils::base64Decode(encoded, decoded));
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), all.begin(), all.begin() + length));
    EXPECT_EQ(decoded.size(), length);
  }
}

// Whitespace anywhere is skipped. A length that is not a multiple of four, a misplaced or extra
// '=', a character outside the standard alphabet (including '-' and '_'), and data after padding
// all fail.
TEST(UtilsEncodingTest, Base64DecodingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* decoded;  // what out holds afterwards
  };
  const Case cases[] = {
      {"YW Jj", true, "abc"},     {" Y\tW\r\nJ\vj\f", true, "abc"},
      {" \n ", true, ""},         {"YQ", false, ""},
      {"Y===", false, ""},        {"=AAA", false, ""},
      {"YQ=a", false, ""},        {"Y!==", false, ""},
      {"YQ==YQ==", false, ""},    {"YWJjYQ==YWJj", false, "abc"},
      {"YWJjYW=j", false, "abc"}, {"YWJj====", false, "abc"},
      {"YWJj-_ab", false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The rows expect that, on failure, the vector keeps only the bytes of full unpadded groups
    // before the faulty one. For example, "YWJjYQ==YWJj" keeps "abc" and drops the padded "YQ=="
    // group, while the string form ends empty.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(Utils::base64Decode(c.text, out), c.ok);
    EXPECT_EQ(out, bytesOf(c.decoded));
    std::string text = "stale";
    EXPECT_EQ(Utils::base64DecodeToString(c.text, text), c.ok);
    EXPECT_EQ(text, c.ok ? c.decoded : "");
  }
}

// CRC-16/CCITT-FALSE; the first row is the catalogue's check value.
TEST(UtilsEncodingTest, Crc16Vectors) {
  // Empty input yields 0xFFFF, the starting value, because no byte is folded in.
  const std::pair<std::string, uint16_t> vectors[] = {
      {"123456789", 0x29B1},
      {"", 0xFFFF},
      {"A", 0xB915},
      {std::string(256, '\0'), 0x41E8},
      {"\xFF\xFF\xFF\xFF", 0x1D0F},
      {"The quick brown fox jumps over the lazy dog", 0x8FDD},
  };
  for (const auto& [text, crc] : vectors) {
    // The trace shows the size rather than the text, since rows may be empty or hold NULs.
    SCOPED_TRACE(text.size());
    const auto bytes = bytesOf(text);
    EXPECT_EQ(Utils::crc16(bytes.data(), bytes.size()), crc);
  }
}

TEST(UtilsEncodingTest, UuidParseAndFormat) {
  // Both formatUuid and uuidToText produce braced, lower-case text.
  const uint8_t zero[16] = {};
  std::string text = "stale";
  EXPECT_TRUE(Utils::formatUuid(zero, text));
  EXPECT_EQ(text, "{00000000-0000-0000-0000-000000000000}");

  // Bytes print in storage order, so 0x01,0x23,0x45,0x67 become the first group "01234567".
  const uint8_t id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  EXPECT_TRUE(Utils::uuidToText(id, text));
  EXPECT_EQ(text, "{01234567-89ab-cdef-f0e1-d2c3b4a59687}");

  struct Case {
    const char* text;
    bool ok;
  };
  // parseUuid accepts braces or none and hex in either case. Unbraced text is 36 characters, and
  // any character may sit at the four separator positions. Unbraced text of 38 characters also
  // parses, ignoring its last two. A separator inside a group, a wrong length, a bad digit or
  // empty text fails.
  const Case cases[] = {
      {"{01234567-89ab-cdef-f0e1-d2c3b4a59687}", true},
      {"01234567-89AB-CDEF-F0E1-D2C3B4A59687", true},
      {"01234567x89ab_cdef.f0e1 d2c3b4a59687", true},    // any separator character
      {"01234567-89ab-cdef-f0e1-d2c3b4a59687??", true},  // 38 unbraced: last two ignored
      {"{01234567-89ab-cdef-f0e1-d2c3b4a596}", false},   // braced but 36 long
      {"{01234567-89ab-cdef-f0e1-d2c3b4a59687x", false},
      {"01234567-89ab-cdef-f0e1-d2c3b4a5968", false},
      {"01234567-89ab-cdef-f0e1-d2c3b4a596870", false},
      {"0123456g-89ab-cdef-f0e1-d2c3b4a59687", false},
      {"01:23:45-89ab-cdef-f0e1-d2c3b4a59687", false},  // separators leave the group short
      {"01234567-89ab-cdef-f0e1-d2c3b4:a5:96", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(Utils::parseUuid(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(Utils::compareUuid(out, id), 0);
    } else {
      // On failure the 0xAA-filled output is zeroed, not left as it was.
      EXPECT_TRUE(Utils::isNullUuid(out));
    }
    uint8_t forwarded[16];
    // uuidFromText must accept and refuse exactly the rows that parseUuid does.
    EXPECT_EQ(Utils::uuidFromText(c.text, forwarded), c.ok);
  }

  uint8_t out[16];
  EXPECT_FALSE(Utils::parseUuid(nullptr, out));
  // An all-zero identifier parses successfully, so isNullUuid on the output cannot tell success
  // from failure; only the return value can.
  for (const char* nullText :
       {"{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000"}) {
    std::memset(out, 0xAA, sizeof out);
    EXPECT_TRUE(Utils::parseUuid(nullText, out));
    EXPECT_TRUE(Utils::isNullUuid(out));
  }
  EXPECT_FALSE(Utils::isNullUuid(id));
  uint8_t larger[16];
  std::memcpy(larger, id, 16);
  // Raising the last byte from 0x87 to 0x88 makes the copy larger. Only the sign of compareUuid is
  // checked.
  larger[15] = 0x88;
  EXPECT_LT(Utils::compareUuid(id, larger), 0);
  EXPECT_GT(Utils::compareUuid(larger, id), 0);
}

TEST(UtilsEncodingTest, GeneratedUuidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Every one of the 1000 identifiers must have the braced shape, and the set size proves none
    // repeats.
    const std::string id = Utils::generateUuid();
    ASSERT_TRUE(isUuidText(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The kernel's identifier is used when its file reads well; otherwise random bytes.
class UuidSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/uuidsource-XXXXXX";
    // mkstemp creates the file with a unique name. The descriptor is closed so write() can reopen
    // the file by name, and TearDown removes it.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::string& content) {
    // Mode "w" truncates, so each call replaces the file's whole content.
    FILE* file = std::fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(content.c_str(), file);
    std::fclose(file);
  }

  std::string path_;
};

TEST_F(UuidSourceTest, UsesTheKernelIdentifierBracedAndLowerCased) {
  // The file holds upper-case text with a trailing newline. The result must be braced, lower case
  // and without the newline.
  write("0123ABCD-89AB-4DEF-8E01-D2C3B4A59687\n");
  EXPECT_EQ(Utils::internal::generateUuidFrom(path_.c_str()),
            "{0123abcd-89ab-4def-8e01-d2c3b4a59687}");
}

TEST_F(UuidSourceTest, FallsBackOnRandomBytesOverTheWholeRange) {
  write("not an identifier\n");
  // Three sources that cannot supply an identifier: unusable content, a missing file and an empty
  // path.
  const std::string sources[] = {path_, path_ + ".missing", ""};
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(isUuidText(Utils::internal::generateUuidFrom(source.c_str())));
  }

  // 2000 identifiers give 32000 random bytes: every value 0-255 shows up, 255 included.
  std::set<std::string> seen;
  std::array<bool, 256> values{};
  for (int i = 0; i < 2000; ++i) {
    // Alternates between the bad-content file and the missing file. Each result is parsed back
    // into its 16 bytes to mark which values occurred.
    const std::string id = Utils::internal::generateUuidFrom(sources[i % 2].c_str());
    ASSERT_TRUE(isUuidText(id)) << id;
    seen.insert(id);
    uint8_t bytes[16];
    ASSERT_TRUE(Utils::parseUuid(id.c_str(), bytes));
    for (uint8_t b : bytes) values[b] = true;
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](bool v) { return v; }));
}

TEST(UtilsEncodingTest, RandomBytesCoverTheWholeRange) {
  // 32768 random bytes must hit all 256 values.
  std::vector<uint8_t> buffer(1 << 15);
  Utils::fillRandomBytes(buffer.data(), buffer.size());
  std::array<bool, 256> values{};
  for (uint8_t b : buffer) values[b] = true;
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](bool v) { return v; }));
}

TEST(UtilsEncodingTest, InvertBytes) {
  uint8_t bytes[] = {0x00, 0xFF, 0x5A, 0x81};
  // Each byte is flipped bit by bit: 0x5A becomes 0xA5 and 0x81 becomes 0x7E. A length of 0
  // changes nothing.
  Utils::invertBytes(bytes, sizeof bytes);
  EXPECT_EQ(Utils::bytesToHex(bytes, sizeof bytes), "FF00A57E");
  Utils::invertBytes(bytes, 0);
  EXPECT_EQ(Utils::bytesToHex(bytes, sizeof bytes), "FF00A57E");
}

// FIPS 180-2 examples.
TEST(UtilsEncodingTest, Sha256AndFingerprint) {
  // sha256Hex returns upper-case hex of the digest.
  EXPECT_EQ(Utils::sha256Hex(""),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(Utils::sha256Hex("abc"),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(Utils::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");

  const std::string fingerprint = Utils::identityFingerprint("a", "b", "c");
  // identityFingerprint joins its three arguments with '|' and hashes the result.
  EXPECT_EQ(fingerprint, Utils::sha256Hex("a|b|c"));
  EXPECT_EQ(fingerprint, "A52DD81BFD5E4E66D96B9F598382F6CBF8C5C3897654E6AE9055E03620FCF38E");
}

}  // namespace
