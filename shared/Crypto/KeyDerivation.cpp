#include "shared/Crypto/KeyDerivation.h"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/SecureBuffer.h"
#include "shared/ILogger.h"
#include "shared/UtilsEncoding.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr int kSaltLength = sizeof kKeyDerivationSalt - 1;
static_assert(kSaltLength == 36);
constexpr size_t kMaxHexKeyLength = 513;

// The byte-stream constant mixed into the key material: 36 characters, kept as three pieces that
// each call puts together. Streams derived earlier must stay reproducible: never change them.
constexpr char kStreamPiece1[] = "Qv7m-Lr2x-Kd9p-W";
constexpr char kStreamPiece2[] = "h4Tz-Bn8c-Js3f-Y";
constexpr char kStreamPiece3[] = "e6Ga";
static_assert(sizeof kStreamPiece1 == 17 && sizeof kStreamPiece2 == 17 &&
              sizeof kStreamPiece3 == 5);
constexpr size_t kStreamConstantLength = 36;

constexpr int kStreamBlockIterations = 10000;
constexpr int kStreamBlockSize = 512;
// Each round encrypts one byte less than the block, so the cipher always holds some back.
constexpr int kStreamRoundInput = kStreamBlockSize - 1;
// Room behind the stream: a round writes at most 511 bytes beyond it, the final call 16 more.
constexpr size_t kStreamSpare = 1024;

// PBKDF2-HMAC-SHA1 with the module's salt; the arguments are checked by the callers.
bool pbkdf2(const unsigned char* password, int count, int iterations, unsigned char* out,
            int outSize) {
  static const unsigned char kEmpty = 0;
  return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(count > 0 ? password : &kEmpty),
                                count, reinterpret_cast<const unsigned char*>(kKeyDerivationSalt),
                                kSaltLength, iterations, outSize, out) == 1;
}

// DER encodings of a certificate and its private key, wiped and freed by the library's allocator.
class DerParts {
 public:
  DerParts() = default;
  DerParts(const DerParts&) = delete;
  DerParts& operator=(const DerParts&) = delete;
  ~DerParts() {
    OPENSSL_clear_free(certificate, certificateLength);
    OPENSSL_clear_free(key, keyLength);
  }

  // Loads both references and encodes them; false when anything fails.
  bool load(const char* certificateReference, const char* privateKeyReference) {
    X509* x509 = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (!loadCertificateAndKey(certificateReference, privateKeyReference, &x509, nullptr,
                               &privateKey, error)) {
      return false;
    }
    const bool encoded = x509 != nullptr && privateKey != nullptr && encodeCertificate(x509) &&
                         encodeKey(privateKey);
    freeKey(privateKey);
    freeCertificate(x509);
    return encoded;
  }

  size_t size() const { return certificateLength + keyLength; }

  // Appends both encodings at `to`; returns the position behind them.
  unsigned char* copyTo(unsigned char* to) const {
    if (certificateLength > 0) std::memcpy(to, certificate, certificateLength);
    if (keyLength > 0) std::memcpy(to + certificateLength, key, keyLength);
    return to + size();
  }

 private:
  bool encodeCertificate(X509* x509) {
    const int length = i2d_X509(x509, &certificate);
    if (length <= 0) return false;
    certificateLength = static_cast<size_t>(length);
    return true;
  }

  // The key pair with its parameters, type-specific DER; keys without such an encoder fail.
  bool encodeKey(EVP_PKEY* privateKey) {
    OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(privateKey, EVP_PKEY_KEYPAIR, "DER",
                                                              "type-specific", nullptr);
    if (encoder == nullptr) return false;
    size_t length = 0;
    const bool ok = OSSL_ENCODER_CTX_get_num_encoders(encoder) > 0 &&
                    OSSL_ENCODER_to_data(encoder, &key, &length) == 1 && key != nullptr &&
                    length > 0;
    OSSL_ENCODER_CTX_free(encoder);
    keyLength = key != nullptr ? length : 0;
    return ok;
  }

  unsigned char* certificate = nullptr;
  size_t certificateLength = 0;
  unsigned char* key = nullptr;
  size_t keyLength = 0;
};

// Fills `stream` (outSize + kStreamSpare bytes) by AES-256-ECB rounds over the block, each round's
// output becoming the start of the next round's input. False when the cipher fails.
bool runStreamRounds(const unsigned char* streamKey, unsigned char* block, unsigned char* stream,
                     size_t outSize) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, streamKey, nullptr) == 1;
  size_t produced = 0;
  while (ok && produced < outSize) {
    int written = 0;
    ok = EVP_EncryptUpdate(context, stream + produced, &written, block, kStreamRoundInput) == 1 &&
         written > 0 && written <= kStreamBlockSize;
    if (!ok) break;
    std::memcpy(block, stream + produced, static_cast<size_t>(written));
    produced += static_cast<size_t>(written);
  }
  int written = 0;
  ok = ok && EVP_EncryptFinal_ex(context, stream + produced, &written) == 1;
  EVP_CIPHER_CTX_free(context);  // wipes the key schedule
  return ok;
}

// Fills the first outSize bytes of `stream` (outSize + kStreamSpare bytes) and wipes the rest.
bool fillStream(const unsigned char* password, int count, const char* certificateReference,
                const char* privateKeyReference, SecureBuffer& stream, size_t outSize) {
  SecureBuffer streamKey(kDerivedKeySize);
  SecureBuffer block(kStreamBlockSize);
  if (streamKey.data() == nullptr || block.data() == nullptr) return false;
  std::memset(stream.data(), 0, stream.size());
  if (!pbkdf2(password, count, kKeyDerivationIterations, streamKey.data(), kDerivedKeySize)) {
    return false;
  }

  DerParts der;
  const bool withCertificate = certificateReference != nullptr && certificateReference[0] != '\0' &&
                               privateKeyReference != nullptr && privateKeyReference[0] != '\0';
  if (withCertificate && !der.load(certificateReference, privateKeyReference)) return false;

  // Key material: the password, the constant, then the certificate's and the key's DER.
  const size_t materialLength = static_cast<size_t>(count) + kStreamConstantLength + der.size();
  if (materialLength > static_cast<size_t>(INT_MAX)) return false;
  SecureBuffer material(materialLength);
  if (material.data() == nullptr) return false;
  unsigned char* at = material.data();
  if (count > 0) std::memcpy(at, password, static_cast<size_t>(count));
  at += count;
  for (const char* piece : {kStreamPiece1, kStreamPiece2, kStreamPiece3}) {
    const size_t length = std::strlen(piece);
    std::memcpy(at, piece, length);
    at += length;
  }
  der.copyTo(at);

  if (!pbkdf2(material.data(), static_cast<int>(materialLength), kStreamBlockIterations,
              block.data(), kStreamBlockSize) ||
      !runStreamRounds(streamKey.data(), block.data(), stream.data(), outSize)) {
    return false;
  }
  // Only the stream is handed out; the bytes the last round wrote beyond it are wiped.
  cleanse(stream.data() + outSize, kStreamSpare);
  return true;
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
    VTL_LOGE(kTag, "crypto password size invalid");
    return false;
  }
  SecureBuffer decoded(length / 2);
  if (decoded.data() == nullptr ||
      Utils::hexToBytes(hexKey, decoded.data(), decoded.size()) != decoded.size()) {
    VTL_LOGE(kTag, "crypto password size invalid");
    return false;
  }
  SecureBuffer derived(kDerivedKeySize);
  if (derived.data() == nullptr ||
      deriveKey(decoded.data(), static_cast<int>(decoded.size()), derived.data()) == 0) {
    VTL_LOGE(kTag, "PBKDF2 algorithm failed");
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

bool deriveByteStream(const unsigned char* password, int count, size_t outSize, unsigned char** out,
                      const char* certificateReference, const char* privateKeyReference) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (count < 0 || (password == nullptr && count > 0) || outSize > SIZE_MAX - kStreamSpare) {
    return false;
  }
  SecureBuffer stream(outSize + kStreamSpare);
  if (stream.data() == nullptr) return false;
  // Failure is reported by the result alone: what the library queued on the way is dropped, so
  // that it is not taken later for the reason of another call's failure.
  ERR_set_mark();
  if (!fillStream(password, count, certificateReference, privateKeyReference, stream, outSize)) {
    ERR_pop_to_mark();
    return false;
  }
  ERR_clear_last_mark();
  if (outSize > 0) *out = stream.release();
  return true;
}

}  // namespace Crypto
