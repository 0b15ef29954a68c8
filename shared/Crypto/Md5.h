#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// MD5 (RFC 1321), the module's own, for checksums that a file format or a peer prescribes. MD5
// is broken: it serves no security use (no integrity against an attacker, no signatures, no
// passwords). No state is shared: every function may run on any thread, one context per thread.
namespace Crypto {

struct Md5Context {
  uint64_t byteCount = 0;
  uint32_t state[4] = {};
  uint8_t buffer[64] = {};
  uint8_t digest[16] = {};
};

// Zero bytes counted and the four initial words of RFC 1321.
void md5Init(Md5Context* context);
// Adds bytes; every full 64-byte block is transformed as it fills. Null data with a non-zero
// length adds nothing.
void md5Update(Md5Context* context, const void* data, size_t length);
// The 64 steps of RFC 1321 over one 64-byte block.
void md5Transform(uint32_t state[4], const uint8_t block[64]);
// Padding and bit count, then the state little-endian into context->digest.
void md5Final(Md5Context* context);

// The MD5 of `length` bytes at `data` as 32 upper-case hex digits.
std::string md5Hex(const void* data, size_t length);

}  // namespace Crypto
