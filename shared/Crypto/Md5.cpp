/*
 * Computes MD5 digests incrementally. md5Init sets the byte counter and the four state words.
 * md5Update copies input into a 64-byte buffer and runs md5Transform on each block as it fills.
 * md5Final appends padding and the bit length through md5Update, then writes the state out
 * little-endian. The context carries all state between these calls, so they must run in that order
 * on one context; md5Hex runs the whole sequence on a context of its own on the stack.
 */
#include "shared/Crypto/Md5.h"

#include <cstring>

#include "shared/UtilsEncoding.h"

namespace Crypto {
namespace {

// floor(abs(sin(i + 1)) * 2^32), RFC 1321 section 3.4.
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts per step.
constexpr uint8_t kShifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

uint32_t rotateLeft(uint32_t value, unsigned bits) {
  // kShifts holds only values from 4 to 23, so both shift counts stay between 9 and 28 and neither
  // reaches 32.
  return (value << bits) | (value >> (32 - bits));
}

uint32_t loadLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void storeLittleEndian(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void md5Init(Md5Context* context) {
  context->byteCount = 0;
  std::memcpy(context->state, kInitialState, sizeof kInitialState);
}

void md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t words[16];
  // Message words are read little-endian, as MD5 defines, so the digest does not depend on the
  // machine's byte order.
  for (int i = 0; i < 16; ++i) words[i] = loadLittleEndian(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned step = 0; step < 64; ++step) {
    uint32_t f;
    unsigned index;
    if (step < 16) {
      f = (b & c) | (~b & d);
      index = step;
    } else if (step < 32) {
      f = (d & b) | (~d & c);
      // Each round of 16 steps reads the words in its own order; step 17, for example, reads
      // words[(85 + 1) % 16], which is words[6].
      index = (5 * step + 1) % 16;
    } else if (step < 48) {
      f = b ^ c ^ d;
      index = (3 * step + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      index = (7 * step) % 16;
    }
    const uint32_t rotated = rotateLeft(a + f + kSines[step] + words[index], kShifts[step]);
    // The four variables rotate: the new b is b plus the rotated sum, and the old b, c and d move
    // to c, d and a.
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5Update(Md5Context* context, const void* data, size_t length) {
  if (data == nullptr) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The count of buffered bytes follows from the old total, so it is taken before the total grows.
  // With 60 bytes buffered and 10 added, 4 bytes complete a block for md5Transform and 6 stay
  // buffered.
  size_t used = static_cast<size_t>(context->byteCount % 64);
  context->byteCount += length;
  while (length > 0) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(context->buffer + used, bytes, take);
    used += take;
    bytes += take;
    length -= take;
    if (used == 64) {
      md5Transform(context->state, context->buffer);
      used = 0;
    }
  }
}

void md5Final(Md5Context* context) {
  uint8_t bitCount[8];
  // The bit count is taken before padding raises byteCount.
  const uint64_t bits = context->byteCount * 8;
  for (int i = 0; i < 8; ++i) bitCount[i] = static_cast<uint8_t>(bits >> (8 * i));

  static const uint8_t kPadding[64] = {0x80};
  const size_t used = static_cast<size_t>(context->byteCount % 64);
  // The padding makes the total end 8 bytes short of a block boundary. 10 bytes used gives 46
  // bytes of padding, and 60 used gives 60. 56 used gives the largest, 64, which kPadding just
  // covers. The padding is 0x80 followed by zeros.
  md5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  md5Update(context, bitCount, sizeof bitCount);
  for (int i = 0; i < 4; ++i) storeLittleEndian(context->state[i], context->digest + 4 * i);
}

std::string md5Hex(const void* data, size_t length) {
  Md5Context context;
  md5Init(&context);
  md5Update(&context, data, length);
  md5Final(&context);
  return Utils::bytesToHex(context.digest, sizeof context.digest);
}

}  // namespace Crypto
