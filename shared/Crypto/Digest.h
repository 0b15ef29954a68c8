#pragma once

#include <cstddef>
#include <cstdint>

// One-shot SHA-256 for the runtime library, which may not include OpenSSL itself.
// Reentrant; may be called from any thread.
namespace Crypto {

constexpr size_t kSha256Size = 32;
constexpr size_t kSha1Size = 20;

// Writes the SHA-256 digest of `length` bytes at `data` to `out`. Returns false (and logs at
// error level, tag "Crypto") when the library fails; `out` is then all zero.
bool sha256(const void* data, size_t length, uint8_t out[kSha256Size]);

// Writes the 20-byte SHA-1 digest of `length` bytes at `data` to `out` and returns `out`, or
// returns null (and logs at error level, tag "Crypto") when the library fails. For protocols that
// prescribe SHA-1, such as the WebSocket accept key; never for anything that must resist forgery.
uint8_t* sha1(const void* data, size_t length, uint8_t out[kSha1Size]);

}  // namespace Crypto
