#include "shared/Crypto/KeyDerivation.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "shared/Crypto/SecureBuffer.h"
#include "shared/ILogger.h"
#include "shared/UtilsEncoding.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr int kSaltLength = sizeof kKeyDerivationSalt - 1;
static_assert(kSaltLength == 36);
constexpr size_t kMaxHexKeyLength = 513;

void logError(const char* text) {
  if (g_logger != nullptr && g_logger->shouldLog(ILogger::kError)) g_logger->e(kTag, "%s", text);
}

// PBKDF2-HMAC-SHA1 with the module's salt; the arguments are checked by the callers.
bool pbkdf2(const unsigned char* password, int count, int iterations, unsigned char* out,
            int outSize) {
  static const unsigned char kEmpty = 0;
  return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(count > 0 ? password : &kEmpty),
                                count,
                                reinterpret_cast<const unsigned char*>(kKeyDerivationSalt),
                                kSaltLength, iterations, outSize, out) == 1;
}

}  // namespace

int deriveKey(const unsigned char* password, int count, unsigned char* out) {
  if (count < 0 || (password == nullptr && count > 0) || out == nullptr) return 0;
  return pbkdf2(password, count, kKeyDerivationIterations, out, kDerivedKeySize) ? kDerivedKeySize
                                                                                   : 0;
}

bool deriveKeyFromHex(const char* hexKey, unsigned char** key) {
  if (key == nullptr) return false;
  *key = nullptr;
  const size_t length = hexKey != nullptr ? std::strlen(hexKey) : 0;
  if (length == 0 || length % 2 != 0 || length / 2 > static_cast<size_t>(INT_MAX)) {
    logError("crypto password size invalid");
    return false;
  }
  SecureBuffer decoded(length / 2);
  if (decoded.data() == nullptr ||
      Utils::hexToBytes(hexKey, decoded.data(), decoded.size()) != decoded.size()) {
    logError("crypto password size invalid");
    return false;
  }
  SecureBuffer derived(kDerivedKeySize);
  if (derived.data() == nullptr ||
      deriveKey(decoded.data(), static_cast<int>(decoded.size()), derived.data()) == 0) {
    logError("PBKDF2 algorithm failed");
    return false;
  }
  *key = derived.release();
  return true;
}

bool isValidHexKey(const char* text) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, kMaxHexKeyLength + 1);
  return length > 0 && length <= kMaxHexKeyLength && std::memchr(text, ':', length) == nullptr &&
         Utils::isHex(text, length);
}

}  // namespace Crypto
