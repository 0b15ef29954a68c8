/*
 * One-shot digests over the library's EVP interface: SHA-256 runs through a Digester, SHA-1
 * through a single EVP_Digest call, and both leave the library's error queue empty when they fail.
 */
#include "shared/Crypto/Digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/Digester.h"
#include "shared/ILogger.h"

namespace Crypto {

bool sha256(const void* data, size_t length, uint8_t out[kSha256Size]) {
  // One EVP path for every SHA-256 of the module: the digester's.
  Digester digester;
  // The size check makes sure the digest is exactly 32 bytes before memcpy copies that many.
  if (digester.begin() && digester.update(data, length) && digester.finish() &&
      digester.getSize() == kSha256Size) {
    std::memcpy(out, digester.getDigest(), kSha256Size);
    return true;
  }
  std::memset(out, 0, kSha256Size);
  ERR_clear_error();
  return false;
}

uint8_t* sha1(const void* data, size_t length, uint8_t out[kSha1Size]) {
  static const unsigned char kEmpty = 0;
  unsigned int written = 0;
  const int ok =
      EVP_Digest(length > 0 ? data : &kEmpty, length, out, &written, EVP_sha1(), nullptr);
  if (ok == 1 && written == kSha1Size) return out;

  char reason[256] = "no reason given";
  // Only the first queued error becomes text; ERR_clear_error drops the rest.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  VTL_LOGE("Crypto", "EVP_Digest(SHA1) failed: %s", reason);
  return nullptr;
}

}  // namespace Crypto
