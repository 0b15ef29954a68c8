/*
 * Fills buffers with random bytes from a replaceable generator, RAND_bytes by default. The
 * generator is held in an atomic function pointer, so tests can swap it while other threads draw.
 * When the generator fails, fill takes OpenSSL's error off the queue, logs, and fills the buffer
 * through getrandom instead. The fixed-width helpers call fill on a single value.
 */
#include "shared/Crypto/Random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/ILogger.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";

std::atomic<internal::RandomGenerator> g_generator{&RAND_bytes};

// Fills the buffer from the kernel's generator; false when it cannot.
bool fillFromKernel(unsigned char* buffer, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped; an
    // interrupted call is retried.
    const ssize_t got = getrandom(buffer + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

int fill(unsigned char* buffer, int count) {
  if (count < 0 || (buffer == nullptr && count > 0)) return 0;
  // A zero count succeeds without calling the generator, even with a null buffer.
  if (count == 0) return 1;
  if (g_generator.load(std::memory_order_acquire)(buffer, count) == 1) return 1;

  // Take the library's reason off this thread's error queue, whether or not it is logged.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  VTL_LOGF(kTag, "RAND_bytes() failed for %d bytes; using getrandom()", count);
  if (code != 0) logOpenSslError(code);
  if (fillFromKernel(buffer, static_cast<size_t>(count))) return 1;

  // errno is saved before logging, which could change it.
  const int error = errno;
  VTL_LOGF(kTag, "getrandom() failed for %d bytes: %s", count, std::strerror(error));
  return 0;
}

template <typename T>
T randomValue() {
  T value = 0;
  fill(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

}  // namespace

int randomBytes(unsigned char* buffer, int count) { return fill(buffer, count); }

uint16_t randomU16() { return randomValue<uint16_t>(); }
uint32_t randomU32() { return randomValue<uint32_t>(); }
uint64_t randomU64() { return randomValue<uint64_t>(); }

namespace internal {
RandomGenerator setRandomGenerator(RandomGenerator generator) {
  // A null argument installs RAND_bytes again, so fill never calls a null pointer.
  return g_generator.exchange(generator != nullptr ? generator : &RAND_bytes,
                              std::memory_order_acq_rel);
}
}  // namespace internal

}  // namespace Crypto
