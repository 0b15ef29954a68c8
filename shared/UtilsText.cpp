/*
 * Text helpers for bounded formatting, strict integer parsing, trimming, replacing,
 * case-insensitive search, key=value extraction, tokenizing, sanitizing, UTF-8-aware truncation,
 * masking and bit rendering. Character classes are plain ASCII tests, so results do not depend on
 * the process locale. Failures come back as results (-1, false, a default, the empty text, null)
 * rather than exceptions. The only state kept between calls is the per-thread buffer of
 * byteToBinary.
 */
#include "shared/UtilsText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Utils {

namespace {

// ASCII only: the POSIX locale's notion, whatever locale the process has set.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The same six bytes isspace accepts in the C locale.
inline bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a lead byte such as
// 0xC3 gives 0xC0.
inline bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Splits text at runs of any of the delimiter characters, skipping empty tokens, and hands each
// token to emit in order of appearance.
template <typename Emit>
void forEachToken(std::string_view text, std::string_view delimiters, Emit&& emit) {
  // Runs of delimiters never produce empty tokens: "a,,b," split at "," emits "a" then "b".
  size_t pos = text.find_first_not_of(delimiters);
  while (pos != std::string_view::npos) {
    size_t end = text.find_first_of(delimiters, pos);
    if (end == std::string_view::npos) end = text.size();
    emit(text.substr(pos, end - pos));
    pos = text.find_first_not_of(delimiters, end);
  }
}

}  // namespace

// Returns -1 when the output was cut or vsnprintf failed, yet the buffer is always terminated:
// size 4 with "hello" leaves "hel" and returns -1.
int safeSnprintf(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0 || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(buffer, size, format, args);
  va_end(args);
  if (written < 0 || static_cast<size_t>(written) >= size) {
    buffer[size - 1] = '\0';
    return -1;
  }
  return written;
}

// strtol skips leading white space and takes a sign, but any trailing byte fails: "12 " is
// refused. The range check matters where long is 64-bit.
bool parseInt32(const char* text, int32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0') return false;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool parseUInt32(const char* text, uint32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  while (isAsciiSpace(*text)) ++text;
  // strtoul would accept "-1" and return ULONG_MAX: refuse any sign but '+'.
  if (*text == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0') return false;
  // With a 64-bit unsigned long, "4294967296" parses without ERANGE and is refused only here.
  if (value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The default also covers a null text and out-of-range values.
int parseInt(const char* text, int defaultValue) {
  int32_t value = 0;
  return parseInt32(text, &value) ? value : defaultValue;
}

uint32_t parseUInt(const char* text, uint32_t defaultValue) {
  uint32_t value = 0;
  return parseUInt32(text, &value) ? value : defaultValue;
}

// When every character is in the set, find_last_not_of gives npos and the whole text is erased.
std::string& trimRight(std::string& text, const char* set) {
  if (set == nullptr) return text;
  const size_t last = text.find_last_not_of(set);
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string& trimLeft(std::string& text, const char* set) {
  if (set == nullptr) return text;
  const size_t first = text.find_first_not_of(set);
  text.erase(0, first == std::string::npos ? text.size() : first);
  return text;
}

std::string& trim(std::string& text, const char* set) {
  return trimLeft(trimRight(text, set), set);
}

// Each scan resumes past the inserted text, so a replacement is never matched again: "aaa" with
// "aa" to "b" gives "ba".
std::string replaceAll(std::string&& text, const std::string& from, const std::string& to) {
  if (from.empty()) return std::move(text);
  size_t pos = text.find(from);
  if (pos == std::string::npos) return std::move(text);
  if (from.size() == to.size()) {
    for (; pos != std::string::npos; pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
    return std::move(text);
  }
  // Lengths differ: build the result in one pass instead of shifting the tail per occurrence.
  // Scanning resumes after each occurrence, so replaced text is never scanned again.
  std::string result;
  result.reserve(text.size());
  size_t copied = 0;
  for (; pos != std::string::npos; pos = text.find(from, pos + from.size())) {
    result.append(text, copied, pos - copied).append(to);
    copied = pos + from.size();
  }
  result.append(text, copied, std::string::npos);
  return result;
}

// Only a CR directly followed by LF is dropped; a lone CR stays: "a\r\r\nb" becomes "a\r\nb".
void normalizeLineEndings(std::string& text) {
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
    text[out++] = text[in];
  }
  text.resize(out);
}

const char* findCaseInsensitive(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  if (*needle == '\0') return haystack;
  for (const char* start = haystack; *start != '\0'; ++start) {
    const char* h = start;
    const char* n = needle;
    while (*h != '\0' && *n != '\0' && asciiLower(*h) == asciiLower(*n)) {
      ++h;
      ++n;
    }
    if (*n == '\0') return start;
    if (*h == '\0') return nullptr;  // the rest of the haystack is shorter than the needle
  }
  return nullptr;
}

// The key matches anywhere, even inside a longer word, and only its first occurrence is tried.
// *found is true once the key appears, even when no '=' follows. The value is not terminated; its
// length is returned and is silently cut at outSize. Quotes allow spaces and have no escapes:
// "Name = 'a b'; x=1" with key "name" writes "a b" and returns 3.
size_t extractKeyValue(const char* text, const char* key, char* out, size_t outSize, bool* found) {
  if (found != nullptr) *found = false;
  if (text == nullptr || key == nullptr) return 0;
  const char* p = findCaseInsensitive(text, key);
  if (found != nullptr) *found = (p != nullptr);
  if (p == nullptr) return 0;
  p += strlen(key);
  while (isAsciiSpace(*p)) ++p;
  if (*p != '=') return 0;
  ++p;
  while (isAsciiSpace(*p)) ++p;
  if (*p == '\0' || out == nullptr || outSize == 0) return 0;

  size_t count = 0;
  if (*p == '"' || *p == '\'') {
    const char quote = *p++;
    while (count < outSize && p[count] != '\0' && p[count] != quote) {
      out[count] = p[count];
      ++count;
    }
    return count;
  }
  while (count < outSize && p[count] != '\0' && !isAsciiSpace(p[count]) && p[count] != ';' &&
         p[count] != ',') {
    out[count] = p[count];
    ++count;
  }
  return count;
}

// With reverse the tokens come last-first; the tokens themselves are unchanged.
std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse) {
  std::vector<std::string> tokens;
  // Like strtok_r on a C copy: the text ends at its first NUL.
  const std::string_view view(text.c_str());
  const std::string_view delims(delimiters != nullptr ? delimiters : "");
  forEachToken(view, delims, [&](std::string_view token) { tokens.emplace_back(token); });
  if (reverse) std::reverse(tokens.begin(), tokens.end());
  return tokens;
}

// Only leading spaces are removed: " a , b" gives "a " and "b"; an item made only of spaces is
// dropped.
std::vector<std::string> splitCommaList(const char* text) {
  std::vector<std::string> items;
  if (text == nullptr) return items;
  forEachToken(std::string_view(text), ",", [&](std::string_view token) {
    const size_t first = token.find_first_not_of(' ');
    if (first != std::string_view::npos) items.emplace_back(token.substr(first));
  });
  return items;
}

// Compares with strcmp, so each text counts only up to its first NUL.
bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (strcmp(x.c_str(), y.c_str()) == 0) return true;
    }
  }
  return false;
}

// Works per byte: a two-byte UTF-8 character becomes two underscores.
std::string sanitizeIdentifier(const std::string& text) {
  std::string result(text);
  for (char& c : result) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return result;
}

std::string sanitizePrintable(const char* text) {
  if (text == nullptr) return std::string();
  std::string result(text);
  for (char& c : result) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The space is the only printable white-space byte; the others are below 0x20.
    if (u <= 0x20 || u >= 0x7F || c == ',' || c == '/' || c == ';' || c == '\\') c = '_';
  }
  return result;
}

// The loop drops whole characters until n < dstSize, so room for a terminator is left even when
// terminate is false. "aé" (61 C3 A9) into 3 bytes: n is 3, stepping back from A9 reaches lead C3
// at 1, so only "a" is copied.
char* copyUtf8Truncated(char* dst, const char* src, size_t dstSize, bool terminate) {
  if (dst == nullptr || dstSize == 0) return dst;
  if (src == nullptr) src = "";
  size_t n = strlen(src);
  while (n >= dstSize) {
    // Drop the last whole character: step back over its continuation bytes to its lead byte.
    size_t i = n - 1;
    while (i > 0 && isContinuationByte(src[i])) --i;
    // A text made only of continuation bytes back to its start is cut to nothing.
    n = (i == 0 && isContinuationByte(src[0])) ? 0 : i;
  }
  memcpy(dst, src, n);
  if (terminate) dst[n] = '\0';
  return dst;
}

// Shows the first 2 characters below length 8, else the first 4, and also the last 4 from length
// 16: "abcde" becomes "ab***".
std::string maskText(const std::string& text) {
  const size_t length = text.size();
  if (length <= 1) return text;
  std::string result(length, '*');
  const size_t head = length < 8 ? 2 : 4;
  result.replace(0, head, text, 0, head);
  if (length >= 16) result.replace(length - 4, 4, text, length - 4, 4);
  return result;
}

// The result lives in a per-thread buffer that the next call on the same thread overwrites; 0x05
// gives "00000101".
const char* byteToBinary(uint8_t value) {
  thread_local char buffer[9];
  for (int bit = 0; bit < 8; ++bit) buffer[bit] = (value & (0x80 >> bit)) ? '1' : '0';
  buffer[8] = '\0';
  return buffer;
}

std::string bytesToBinary(const uint8_t* data, size_t length) {
  std::string result;
  if (data == nullptr || length == 0) return result;
  // 8 digits per byte plus one space between neighbours: 3 bytes take 26 characters.
  result.reserve(length * 9 - 1);
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) result.push_back(' ');
    result.append(byteToBinary(data[i]), 8);
  }
  return result;
}

}  // namespace Utils
