/*
 * Runs the text helpers from UtilsText.h against tables of inputs, each under SCOPED_TRACE so that
 * a failure names its input. The tests cover bounded formatting, strict parsing into signed and
 * unsigned 32-bit ranges, in-place trimming and replacement, case-blind search, key=value
 * extraction, tokenizing, list splitting, sanitizing, UTF-8-aware truncation, masking and binary
 * rendering. Buffers are first filled with 'x' or '#' so a test can see that a helper wrote
 * nothing past its stated size. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/UtilsText.h"

namespace {

TEST(UtilsTextTest, SafeSnprintfReportsTruncationAndAlwaysTerminates) {
  // Eight bytes of 'x' leave a visible byte past each shorter size, so buffer[4] shows whether the
  // size-4 call overran.
  char buffer[8];
  memset(buffer, 'x', sizeof(buffer));
  // Size 4 holds "abc" plus its NUL, so "abcd" is cut and -1 reports the cut; a call that fits
  // returns the length written, as the size-5 call shows.
  EXPECT_EQ(Utils::safeSnprintf(buffer, 4, "%s", "abcd"), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'x') << "wrote beyond size";

  EXPECT_EQ(Utils::safeSnprintf(buffer, 5, "%s", "abcd"), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(Utils::safeSnprintf(buffer, sizeof(buffer), "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(buffer, "42-x");

  memset(buffer, 'x', sizeof(buffer));
  // Size 0 must leave even the first byte alone, so no terminator is written either.
  EXPECT_EQ(Utils::safeSnprintf(buffer, 0, "%s", "a"), -1);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Utils::safeSnprintf(nullptr, 4, "%s", "a"), -1);
}

// Leading whitespace and a plus sign are accepted, but trailing text, a hex prefix, a bare sign,
// overflow past either 32-bit edge and null all fall back to the default. The int minimum is
// spelled -2147483647 - 1 so the expression stays within int.
TEST(UtilsTextTest, ParseIntAcceptsOnlyAWholeInRangeNumber) {
  constexpr int kDefault = -7;
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},
      {"  42", 42},
      {"\t\n17", 17},
      {"+7", 7},
      {"-2147483648", -2147483647 - 1},
      {"2147483647", 2147483647},
      {"2147483648", kDefault},
      {"-2147483649", kDefault},
      {"99999999999999999999999", kDefault},
      {"42 ", kDefault},
      {"4x2", kDefault},
      {"0x10", kDefault},
      {"", kDefault},
      {"   ", kDefault},
      {"+", kDefault},
      {"-", kDefault},
      {nullptr, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(Utils::parseInt(c.text, kDefault), c.expected);
  }
}

// A minus sign is refused even on zero (" -0"), and values that fit 64 bits but not 32, such as
// 18446744073709551615, still give the default.
TEST(UtilsTextTest, ParseUIntRefusesNegativesAndOverflow) {
  constexpr uint32_t kDefault = 99;
  const struct {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"4294967295", 4294967295u},
      {"+7", 7},
      {" \t\v\f\r\n12", 12},
      {"0", 0},
      {"-1", kDefault},
      {" -0", kDefault},
      {"4294967296", kDefault},
      {"18446744073709551615", kDefault},
      {"18446744073709551616", kDefault},
      {"12 ", kDefault},
      {"", kDefault},
      {nullptr, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(Utils::parseUInt(c.text, kDefault), c.expected);
  }
}

// A failed parse leaves the output at its prior 5, and a null output pointer makes even a valid
// "1" fail.
TEST(UtilsTextTest, ParseWritesOutputOnlyOnSuccess) {
  int32_t signedOut = 5;
  EXPECT_FALSE(Utils::parseInt32("12a", &signedOut));
  EXPECT_EQ(signedOut, 5);
  EXPECT_FALSE(Utils::parseInt32("1", nullptr));
  EXPECT_TRUE(Utils::parseInt32("-12", &signedOut));
  EXPECT_EQ(signedOut, -12);

  uint32_t unsignedOut = 5;
  EXPECT_FALSE(Utils::parseUInt32("-3", &unsignedOut));
  EXPECT_EQ(unsignedOut, 5u);
  EXPECT_TRUE(Utils::parseUInt32("3", &unsignedOut));
  EXPECT_EQ(unsignedOut, 3u);
}

// An all-blank text trims to empty. trim is also checked to return a reference to its own
// argument.
TEST(UtilsTextTest, Trimming) {
  const struct {
    const char* text;
    const char* right;
    const char* left;
    const char* both;
  } cases[] = {
      {"   ", "", "", ""},          {"", "", "", ""},
      {"abc", "abc", "abc", "abc"}, {" \ta b\t ", " \ta b", "a b\t ", "a b"},
      {"\t\tx", "\t\tx", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string right = c.text, left = c.text, both = c.text;
    EXPECT_EQ(Utils::trimRight(right, " \t"), c.right);
    EXPECT_EQ(Utils::trimLeft(left, " \t"), c.left);
    std::string& same = Utils::trim(both, " \t");
    EXPECT_EQ(both, c.both);
    EXPECT_EQ(&same, &both) << "trim works in place";
  }
}

// Scanning resumes after each inserted text: "aaa" with a to aa gives six a's, and in "xyxyx" the
// match at 0 becomes z and the scan restarts at index 3, so the overlapping xyx at 2 is never
// taken, giving "zyx".
TEST(UtilsTextTest, ReplaceAllNeverRescansReplacedText) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"a-b-c", "-", "", "abc"},
      {"xyxyx", "xyx", "z", "zyx"},
      {"abc", "d", "e", "abc"},
      {"", "a", "b", ""},
      {"abc", "", "zz", "abc"},  // an empty pattern leaves the text unchanged (and returns)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.from + " -> " + c.to);
    EXPECT_EQ(Utils::replaceAll(std::string(c.text), c.from, c.to), c.expected);
  }
}

// Only a \r directly followed by \n is joined: in "\r\r\n" the first \r stays, and "\n\r" is kept
// as it is.
TEST(UtilsTextTest, NormalizeLineEndingsJoinsOnlyCrLfPairs) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"}, {"\r\r\n", "\r\n"},   {"a\rb", "a\rb"},
      {"\n\r", "\n\r"},         {"\r\n\r\n", "\n\n"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    Utils::normalizeLineEndings(text);
    // The failure names the row by its position in the table, since these texts are control
    // characters.
    EXPECT_EQ(text, c.expected) << "index " << (&c - cases);
  }
}

TEST(UtilsTextTest, FindCaseInsensitive) {
  const char* haystack = "Content-Type: Text";
  // "TYPE" is found at offset 8, just past "Content-", and "text" at 14, after ": ". An empty
  // needle matches at the start.
  EXPECT_EQ(Utils::findCaseInsensitive(haystack, "TYPE"), haystack + 8);
  EXPECT_EQ(Utils::findCaseInsensitive(haystack, "text"), haystack + 14);
  EXPECT_EQ(Utils::findCaseInsensitive(haystack, ""), haystack);
  EXPECT_EQ(Utils::findCaseInsensitive(haystack, "texts"), nullptr);
  EXPECT_EQ(Utils::findCaseInsensitive("", "a"), nullptr);
  // A partial match must not hide a later full one.
  const char* overlapping = "aaB";
  // The match attempt at offset 0 fails on B, and the search retries from 1, so it returns offset
  // 1 rather than null.
  EXPECT_EQ(Utils::findCaseInsensitive(overlapping, "ab"), overlapping + 1);
}

// The key is matched without regard to case. A quoted value keeps its spaces and an unclosed quote
// runs to the end, while an unquoted value stops at a comma, semicolon or tab. When no '=' follows
// the match, as in "mode: 1" or inside "keyword", the key counts as found with an empty value.
TEST(UtilsTextTest, ExtractKeyValue) {
  const struct {
    const char* text;
    const char* key;
    size_t outSize;
    bool found;
    const char* value;
  } cases[] = {
      {"MODE = 'fast lane', x=1", "mode", 32, true, "fast lane"},
      {"MODE = 'fast lane', x=1", "mode", 4, true, "fast"},
      {"mode: 1", "mode", 32, true, ""},
      {"a=1; b = \"two words\"", "B", 32, true, "two words"},
      {"a=1;b=2", "a", 32, true, "1"},
      {"a=1, b=2", "b", 32, true, "2"},
      {"a=x\tb", "a", 32, true, "x"},
      {"key='unterminated", "key", 32, true, "unterminated"},
      {"key='", "key", 32, true, ""},
      {"key=  ", "key", 32, true, ""},
      {"key=abc", "key", 0, true, ""},
      {"key=\"abc\"", "key", 0, true, ""},
      {"other=1", "key", 32, false, ""},
      // Only the first occurrence counts, also inside a longer word.
      {"monkey=1 key=2", "key", 32, true, "1"},
      {"keyword key=2", "key", 32, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " [" + c.key + "] size " + std::to_string(c.outSize));
    char out[32];
    memset(out, '#', sizeof(out));
    // found starts opposite to the expected answer, so the check proves the call wrote it.
    bool found = !c.found;
    const size_t n = Utils::extractKeyValue(c.text, c.key, out, c.outSize, &found);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(std::string(out, n), c.value);
    // The value is read by the returned length, and the '#' right after it shows that no NUL is
    // written; outSize 4 yields the four bytes "fast".
    if (n < sizeof(out)) {
      EXPECT_EQ(out[n], '#') << "the value is not terminated";
    }
  }
}

// Empty tokens between or around delimiters are dropped. Passing true gives the same tokens in
// reverse order.
TEST(UtilsTextTest, Tokenize) {
  const struct {
    std::string text;
    const char* delimiters;
    std::vector<std::string> forward;
  } cases[] = {
      {"/a//b/", "/", {"a", "b"}},
      {"", "/", {}},
      {"///", "/", {}},
      {"a b,c", " ,", {"a", "b", "c"}},
      {"abc", "/", {"abc"}},
      {std::string("a/b\0/c", 6), "/", {"a", "b"}},  // the text ends at its first NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utils::tokenize(c.text, c.delimiters, false), c.forward);
    const std::vector<std::string> reversed(c.forward.rbegin(), c.forward.rend());
    EXPECT_EQ(Utils::tokenize(c.text, c.delimiters, true), reversed);
  }
}

// Only leading spaces are stripped, so " a , b ,c" keeps "a " and "b " with their trailing spaces.
// Empty items are dropped, and null gives an empty list.
TEST(UtilsTextTest, SplitCommaList) {
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {", ,x", {"x"}},  {" a , b ,c", {"a ", "b ", "c"}},
      {"\ta", {"\ta"}},  // only spaces are stripped
      {"", {}},         {nullptr, {}},
      {",,,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(Utils::splitCommaList(c.text), c.expected);
  }
}

TEST(UtilsTextTest, Intersects) {
  using List = std::vector<std::string>;
  EXPECT_TRUE(Utils::intersects(List{"a", "b"}, List{"c", "b"}));
  // Matching is exact and case-sensitive, and an empty list on either side never intersects.
  EXPECT_FALSE(Utils::intersects(List{"a", "b"}, List{"c", "B"}));
  EXPECT_FALSE(Utils::intersects(List{}, List{"a"}));
  EXPECT_FALSE(Utils::intersects(List{"a"}, List{}));
  // Compared up to the first NUL, as C strings.
  EXPECT_TRUE(Utils::intersects(List{std::string("a\0x", 3)}, List{"a"}));
}

TEST(UtilsTextTest, Sanitizers) {
  // Each byte outside letters, digits, '-' and '_' becomes '_', so the two-byte é and the space
  // before it yield three underscores in a row.
  EXPECT_EQ(Utils::sanitizeIdentifier("my app/1.0 \xC3\xA9-x_Y"), "my_app_1_0___-x_Y");
  EXPECT_EQ(Utils::sanitizeIdentifier(""), "");
  // Space, comma, slash, semicolon, backslash, tab, DEL and the high byte 0xC3 each become '_',
  // while '~' and '!' are kept.
  EXPECT_EQ(Utils::sanitizePrintable("a b,c/d;e\\f\tg\x7F\xC3h~!"), "a_b_c_d_e_f_g__h~!");
  EXPECT_EQ(Utils::sanitizePrintable(""), "");
  EXPECT_EQ(Utils::sanitizePrintable(nullptr), "");
}

// With terminate set, dstSize includes the NUL. Size 3 leaves two text bytes, too few for 'a' plus
// the two-byte é, so only "a" is kept. Size 6 leaves five, so just one three-byte euro sign fits.
TEST(UtilsTextTest, CopyUtf8TruncatedNeverSplitsACharacter) {
  const struct {
    const char* src;
    size_t dstSize;
    const char* expected;
  } cases[] = {
      {"a\xC3\xA9", 3, "a"},          // a + two-byte character does not fit with a NUL
      {"a\xC3\xA9", 4, "a\xC3\xA9"},  // fits exactly
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 4, ""},  // a four-byte character alone needs five bytes
      {"abcdef", 4, "abc"},
      {"\x80\x80\x80", 2, ""},  // only continuation bytes
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.dstSize));
    char dst[16];
    memset(dst, '#', sizeof(dst));
    EXPECT_EQ(Utils::copyUtf8Truncated(dst, c.src, c.dstSize, true), dst);
    EXPECT_STREQ(dst, c.expected);
    // dst[dstSize] is the first byte the call may not touch.
    EXPECT_EQ(dst[c.dstSize], '#') << "wrote beyond dstSize";
  }

  char dst[4];
  memset(dst, '#', sizeof(dst));
  // Without terminate, size 4 still writes only "abc" and leaves the fourth byte as '#'.
  Utils::copyUtf8Truncated(dst, "abcdef", 4, false);
  EXPECT_EQ(std::string(dst, 4), "abc#") << "no terminator without terminate";
  // dst[0] still holds 'a' from the previous call, so any write at size 0 would show.
  Utils::copyUtf8Truncated(dst, "zz", 0, true);
  EXPECT_EQ(dst[0], 'a') << "dstSize 0 writes nothing";
}

// Up to 2 characters stay unchanged, 3 to 7 keep the first two, 8 to 15 keep the first four, and
// 16 or more also keep the last four. For example, 16 letters give abcd, eight stars, then mnop.
TEST(UtilsTextTest, MaskTextByLength) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"ab", "ab"},
      {"abc", "ab*"},
      {"abcdefg", "ab*****"},
      {"abcdefgh", "abcd****"},
      {"abcdefghijklmno", "abcd***********"},
      {"abcdefghijklmnop", "abcd********mnop"},
      {"0123456789abcdefXYZW", "0123************XYZW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utils::maskText(c.text), c.expected);
  }
}

TEST(UtilsTextTest, BitPatterns) {
  // The pattern reads from the most significant bit, so 0x41 gives 01000001.
  EXPECT_STREQ(Utils::byteToBinary(0x41), "01000001");
  EXPECT_STREQ(Utils::byteToBinary(0xFF), "11111111");
  const uint8_t bytes[] = {0x80, 0x01};
  // Bytes are joined with single spaces, and zero bytes give the empty string.
  EXPECT_EQ(Utils::bytesToBinary(bytes, 2), "10000000 00000001");
  EXPECT_EQ(Utils::bytesToBinary(bytes, 0), "");
}

TEST(UtilsTextTest, ByteToBinaryBufferIsPerThread) {
  // Invariant: a pattern returned to one thread is not overwritten by calls on another thread.
  const char* mine = Utils::byteToBinary(0x0F);
  std::string other;
  std::thread([&] {
    other = Utils::byteToBinary(0xF0);
    Utils::bytesToBinary(reinterpret_cast<const uint8_t*>("\xAA\x55"), 2);
  }).join();
  EXPECT_EQ(other, "11110000");
  // mine is read only after the other thread's calls, so an unchanged "00001111" shows they did
  // not reuse its buffer.
  EXPECT_STREQ(mine, "00001111");
}

}  // namespace
