/*
 * Converts between bytes and text forms: hexadecimal under the pair rule, Base64, the braced
 * identifier text, plus CRC-16, random bytes and SHA-256 digests. The hex conversions run in two
 * steps: countPairs validates and counts, then convertPairs writes only after the count is
 * accepted, so a refused text writes nothing. parseUuid reuses the same two steps group by group,
 * and formatUuid writes through the same group table. generateUuid reads the kernel's identifier,
 * passes it through parseUuid and formatUuid to get the braced form, and falls back to random
 * bytes.
 */
#include "shared/UtilsEncoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

// The one exception to "the runtime library never depends on the crypto module" (with the
// WebSocket accept key in Net/HttpHead.cpp): identifiers, random bytes and fingerprints belong
// with these encodings, but the generator and the digest behind them need OpenSSL, which only
// shared/Crypto includes. The two static libraries name each other in CMake for this.
#include "shared/Crypto/Digest.h"
#include "shared/Crypto/Random.h"

namespace Utils {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kKernelUuidPath = "/proc/sys/kernel/random/uuid";

// Value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The pair rule over exactly `length` characters: the number of digit pairs, 0 when invalid.
size_t countPairs(const char* text, size_t length) {
  if (text == nullptr || length == 0) return 0;
  size_t pairs = 0;
  size_t p = 0;
  for (;;) {
    // The length test comes first, so text[p + 1] is read only when two characters remain. A ':'
    // as the last character moves p to length, and this test then refuses the text.
    if (length - p < 2 || hexValue(text[p]) < 0 || hexValue(text[p + 1]) < 0) return 0;
    ++pairs;
    if (p + 2 == length) return pairs;
    // A ':' is skipped only between two pairs: "ab::cd" fails, because after the first skip the
    // next pair starts with ':'.
    p += text[p + 2] == ':' ? 3 : 2;
  }
}

// Converts a text that passed countPairs, skipping separators; writes exactly `pairs` bytes.
void convertPairs(const char* text, size_t pairs, uint8_t* out) {
  for (size_t i = 0; i < pairs; ++i) {
    if (*text == ':') ++text;
    // The pair is safe to combine without a check, because countPairs has already proved both
    // digits valid.
    out[i] = static_cast<uint8_t>(hexValue(text[0]) << 4 | hexValue(text[1]));
    text += 2;
  }
}

size_t convertHex(const char* text, size_t length, uint8_t* out, size_t outSize) {
  const size_t pairs = countPairs(text, length);
  // A refused text and a text with more pairs than outSize both return 0 before anything is
  // written.
  if (pairs == 0 || pairs > outSize) return 0;
  convertPairs(text, pairs, out);
  return pairs;
}

std::string toHex(const uint8_t* data, size_t length, char separator, const char* digits) {
  if (data == nullptr || length == 0) return {};
  const size_t step = separator != 0 ? 3 : 2;
  // Each byte after the first adds one separator: three bytes with ':' give 3 * 3 - 1 = 8
  // characters, as in "AB:CD:EF". Without a separator they give 3 * 2 - 0 = 6.
  std::string text(length * step - (step - 2), '\0');
  char* at = text.data();
  for (size_t i = 0; i < length; ++i) {
    if (i > 0 && separator != 0) *at++ = separator;
    *at++ = digits[data[i] >> 4];
    *at++ = digits[data[i] & 0x0F];
  }
  return text;
}

// Base64 symbol values; -1 outside the alphabet (including '=').
constexpr std::array<int8_t, 256> makeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = int8_t(i);
  return table;
}
// Built at compile time, so a decode costs one table lookup per symbol.
constexpr std::array<int8_t, 256> kBase64Values = makeBase64Table();

bool isBase64Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UUID groups: offset of the group from the start of parsing, digits, first byte.
struct UuidGroup {
  size_t offset;
  size_t digits;
  size_t firstByte;
};
// For example, the second group starts after the 8 digits and one separator, at offset 9. Its 4
// digits fill bytes 4 and 5. The offsets are relative to the first digit, which is after the brace
// when there is one.
constexpr UuidGroup kUuidGroups[] = {{0, 8, 0}, {9, 4, 4}, {14, 4, 6}, {19, 4, 8}, {24, 12, 10}};

std::string randomUuid() {
  uint8_t id[kUuidSize];
  fillRandomBytes(id, sizeof id);
  std::string text;
  formatUuid(id, text);
  return text;
}

}  // namespace

bool isHex(const char* text, size_t length) {
  if (text == nullptr || length == 0 || text[0] == '\0') return false;
  return countPairs(text, length) > 0;
}

size_t hexToBytes(const char* text, uint8_t* out) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  // length / 2 is the most pairs any text of that length can hold, so this bound never refuses a
  // valid text.
  return convertHex(text, length, out, length / 2);
}

size_t hexToBytes(const char* text, uint8_t* out, size_t outSize) {
  if (text == nullptr) return 0;
  return convertHex(text, std::strlen(text), out, outSize);
}

size_t hexToBytesN(const char* text, size_t length, uint8_t* out) {
  return convertHex(text, length, out, length / 2);
}

size_t hexToBytesN(const char* text, size_t length, uint8_t* out, size_t outSize) {
  return convertHex(text, length, out, outSize);
}

std::string bytesToHex(const uint8_t* data, size_t length) {
  return toHex(data, length, 0, kUpperDigits);
}

std::string bytesToHexWithSeparator(const uint8_t* data, size_t length, char separator) {
  return toHex(data, length, separator, kUpperDigits);
}

std::string twoBytesToHex(const uint8_t* data) { return toHex(data, 2, 0, kUpperDigits); }

std::string base64Encode(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  // The string starts full of '=', so the padding of a short last group stays in place. Four bytes
  // give (4 + 2) / 3 * 4 = 8 characters, ending in "==".
  std::string text((length + 2) / 3 * 4, '=');
  char* at = text.data();
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *at++ = kBase64Alphabet[group >> 18];
    *at++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *at++ = kBase64Alphabet[(group >> 6) & 0x3F];
    *at++ = kBase64Alphabet[group & 0x3F];
  }
  if (const size_t rest = length - i; rest > 0) {
    uint32_t group = uint32_t(data[i]) << 16;
    if (rest == 2) group |= uint32_t(data[i + 1]) << 8;
    *at++ = kBase64Alphabet[group >> 18];
    *at++ = kBase64Alphabet[(group >> 12) & 0x3F];
    // With one byte left, only two symbols are written and both '=' remain. With two bytes left,
    // three are written.
    if (rest == 2) *at = kBase64Alphabet[(group >> 6) & 0x3F];
  }
  return text;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  std::string symbols;
  symbols.reserve(text.size());
  for (const char c : text) {
    if (!isBase64Space(c)) symbols.push_back(c);
  }
  if (symbols.empty()) return true;
  if (symbols.size() % 4 != 0) return false;

  const size_t length = symbols.size();
  // padding counts one or two trailing '=', so the reserve is exact. For example, 8 symbols ending
  // "==" give 6 - 2 = 4 bytes.
  const size_t padding = symbols[length - 1] != '=' ? 0 : symbols[length - 2] == '=' ? 2 : 1;
  out.reserve(3 * (length / 4) - padding);

  for (size_t g = 0; g < length; g += 4) {
    const char* s = symbols.data() + g;
    const bool last = g + 4 == length;
    // '=' may appear only in the last two places of the last group, and a '=' in place three
    // requires one in place four.
    if (s[0] == '=' || s[1] == '=') return false;
    if (!last && (s[2] == '=' || s[3] == '=')) return false;
    if (s[2] == '=' && s[3] != '=') return false;
    const int a = kBase64Values[static_cast<unsigned char>(s[0])];
    const int b = kBase64Values[static_cast<unsigned char>(s[1])];
    // A '=' counts as value 0 for the group but produces no output byte below.
    const int c = s[2] == '=' ? 0 : kBase64Values[static_cast<unsigned char>(s[2])];
    const int d = s[3] == '=' ? 0 : kBase64Values[static_cast<unsigned char>(s[3])];
    if (a < 0 || b < 0 || c < 0 || d < 0) return false;
    const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (s[2] != '=') out.push_back(static_cast<uint8_t>(group >> 8));
    if (s[3] != '=') out.push_back(static_cast<uint8_t>(group));
  }
  return true;
}

bool base64DecodeToString(const std::string& text, std::string& out) {
  std::vector<uint8_t> bytes;
  if (!base64Decode(text, bytes)) {
    out.clear();
    return false;
  }
  out.assign(bytes.begin(), bytes.end());
  return true;
}

uint16_t crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    // This is the table-free form: each step folds one byte into the high byte. It then applies
    // the polynomial's x^12, x^5 and x^0 terms by shifting that value.
    uint8_t x = static_cast<uint8_t>((crc >> 8) ^ data[i]);
    x ^= x >> 4;
    crc = static_cast<uint16_t>((crc << 8) ^ (uint16_t(x) << 12) ^ (uint16_t(x) << 5) ^ x);
  }
  return crc;
}

bool parseUuid(const char* text, uint8_t out[kUuidSize]) {
  // out is cleared first, and the groups are parsed into a local id that is copied only on
  // success. Any failure therefore leaves 16 zero bytes.
  std::memset(out, 0, kUuidSize);
  if (text == nullptr) return false;
  // The scan stops at kUuidTextLength + 1 characters, so a long or unterminated text is never read
  // far past the limit.
  const size_t length = strnlen(text, kUuidTextLength + 1);
  if (length != kUuidTextLength && length != kUuidTextLength - 2) return false;
  const char* start = text;
  if (text[0] == '{') {
    if (length != kUuidTextLength || text[kUuidTextLength - 1] != '}') return false;
    ++start;
  }
  uint8_t id[kUuidSize];
  for (const UuidGroup& group : kUuidGroups) {
    // A group with ':' inside passes the pair rule but yields fewer bytes than it stands for.
    const size_t wanted = group.digits / 2;
    // For example, "ab:cd:ef" over 8 characters counts 3 pairs instead of 4 and is refused.
    if (countPairs(start + group.offset, group.digits) != wanted) return false;
    convertPairs(start + group.offset, wanted, id + group.firstByte);
  }
  std::memcpy(out, id, kUuidSize);
  return true;
}

bool formatUuid(const uint8_t id[kUuidSize], std::string& out) {
  // Filling the string with '-' leaves the separators in place. Digits are written at 1 + offset,
  // past the opening brace.
  out.assign(kUuidTextLength, '-');
  out.front() = '{';
  out.back() = '}';
  for (const UuidGroup& group : kUuidGroups) {
    char* at = out.data() + 1 + group.offset;
    for (size_t i = 0; i < group.digits / 2; ++i) {
      const uint8_t byte = id[group.firstByte + i];
      *at++ = kLowerDigits[byte >> 4];
      *at++ = kLowerDigits[byte & 0x0F];
    }
  }
  return true;
}

std::string generateUuid() { return internal::generateUuidFrom(kKernelUuidPath); }

bool uuidFromText(const char* text, uint8_t out[kUuidSize]) { return parseUuid(text, out); }

bool uuidToText(const uint8_t id[kUuidSize], std::string& out) { return formatUuid(id, out); }

bool isNullUuid(const uint8_t id[kUuidSize]) {
  static constexpr uint8_t kNull[kUuidSize] = {};
  return std::memcmp(id, kNull, kUuidSize) == 0;
}

int compareUuid(const uint8_t a[kUuidSize], const uint8_t b[kUuidSize]) {
  return std::memcmp(a, b, kUuidSize);
}

void fillRandomBytes(uint8_t* buffer, size_t length) {
  // Whole bytes straight from the generator (every value 0-255 occurs), in as few calls as the
  // generator's int count allows: one call costs about as much for 16 bytes as for 2.
  constexpr size_t kChunk = size_t{1} << 20;
  for (size_t done = 0; done < length;) {
    const size_t count = std::min(kChunk, length - done);
    // count is at most kChunk (2^20), so it fits the generator's int length.
    if (Crypto::randomBytes(buffer + done, static_cast<int>(count)) != 1) {
      // Both the library and the kernel failed (and said so in the log): give defined bytes.
      std::memset(buffer + done, 0, count);
    }
    done += count;
  }
}

void invertBytes(uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(~data[i]);
}

std::string sha256Hex(const std::string& text) {
  uint8_t digest[Crypto::kSha256Size];
  // A failed digest returns an empty string rather than 64 digits.
  if (!Crypto::sha256(text.data(), text.size(), digest)) return {};
  return bytesToHex(digest, sizeof digest);
}

std::string identityFingerprint(const std::string& a, const std::string& b, const std::string& c) {
  std::string joined;
  joined.reserve(a.size() + b.size() + c.size() + 2);
  // The '|' characters separate the three fields within the single digest input.
  joined.append(a).append(1, '|').append(b).append(1, '|').append(c);
  return sha256Hex(joined);
}

namespace internal {

std::string generateUuidFrom(const char* kernelUuidPath) {
  // Plain system calls rather than stdio: this runs once per recognised utterance.
  char text[64] = {};
  const int fd = ::open(kernelUuidPath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got;
    do {
      // One byte is kept free so the text can always be terminated.
      got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // A failed read (got == -1) or end of file leaves an empty text, and this leads to the random
    // fallback.
    text[got > 0 ? got : 0] = '\0';
    // The kernel's line ends with a newline, and cutting it leaves the 36 characters parseUuid
    // accepts.
    text[std::strcspn(text, "\r\n")] = '\0';
  }
  uint8_t id[kUuidSize];
  // Parsing and then formatting converts the kernel's unbraced text into the braced lower-case
  // form. A malformed file takes the same fallback as an unreadable one.
  if (text[0] != '\0' && parseUuid(text, id)) {
    std::string result;
    formatUuid(id, result);
    return result;
  }
  return randomUuid();
}

}  // namespace internal

}  // namespace Utils
