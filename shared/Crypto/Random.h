#pragma once

#include <cstdint>

// Random numbers of the crypto module, from OpenSSL's generator. None of these needs the module's
// initialisation, and all may be called from any thread at the same time: they keep no state.
//
// The generator's result is always checked. When it fails, a fatal line (tag "Crypto") is logged
// and the bytes come from the kernel's getrandom(2) instead, so a value is never silently zero.
namespace Crypto {

// Fills `count` bytes of `buffer`. Returns 1 on success (from the generator or its fallback), 0
// when both failed or the arguments are invalid (negative count, null buffer with a count).
int randomBytes(unsigned char* buffer, int count);

// Values of the given width, filled by one generator call in the machine's byte order.
uint16_t randomU16();
uint32_t randomU32();
uint64_t randomU64();

namespace internal {
// The generator behind the functions above; RAND_bytes unless a test replaces it.
using RandomGenerator = int (*)(unsigned char* buffer, int count);
// Installs `generator` (null restores RAND_bytes) and returns the previous one. For tests only.
RandomGenerator setRandomGenerator(RandomGenerator generator);
}  // namespace internal

}  // namespace Crypto
