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
  if (digester.begin() && digester.update(data, length) && digester.finish() &&
      digester.getSize() == kSha256Size) {
    std::memcpy(out, digester.getDigest(), kSha256Size);
    return true;
  }
  std::memset(out, 0, kSha256Size);
  ERR_clear_error();
  return false;
}

}  // namespace Crypto
