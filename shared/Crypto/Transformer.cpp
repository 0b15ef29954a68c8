/*
 * Encrypts and decrypts messages with AES-256-CBC (padded) or ChaCha20 through one EVP cipher
 * context per object. The constructor copies the key and initialises the context without an IV.
 * Each message then sets its own IV with prepareIv or takeIv before its update and final calls, so
 * one object handles many messages in turn. Every message starts with a header: either the random
 * IV itself or, in pool mode after setIvPool, a two-byte offset into the caller's pool from which
 * the IV is read cyclically. direction is set only when construction fully succeeds; otherwise
 * transform logs and refuses.
 */
#include "shared/Crypto/Transformer.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/Random.h"
#include "shared/Crypto/SecureBuffer.h"
#include "shared/ILogger.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
// Also the headroom requiredOutputSize adds for CBC padding.
constexpr uint64_t kAesBlockSize = 16;

// Logs the library's reason once and leaves nothing of it on the thread's error queue.
void logConstructionFailure() {
  logOpenSslError(ERR_get_error());
  ERR_clear_error();
}

// Any other value leaves the context unallocated, so the object stays unusable.
const EVP_CIPHER* cipherFor(uint32_t algorithm) {
  switch (algorithm) {
    case Transformer::kAes256Cbc:
      return EVP_aes_256_cbc();
    case Transformer::kChaCha20:
      return EVP_chacha20();
    default:
      return nullptr;
  }
}

}  // namespace

Transformer::Transformer(uint32_t direction, uint32_t algorithm, const unsigned char* key,
                         uint64_t keyBits)
    : algorithm(algorithm), keyBits(keyBits) {
  // An unknown direction leaves the object unusable before the key is even copied.
  if (direction != kEncryptor && direction != kDecryptor) return;
  // Both ciphers read exactly 32 key bytes: a shorter key would be read past its end, a longer
  // one silently cut.
  if (key == nullptr || keyBits != kKeySize * 8) return;
  std::memcpy(this->key, key, kKeySize);

  const EVP_CIPHER* cipher = cipherFor(algorithm);
  if (cipher == nullptr) return;
  context = EVP_CIPHER_CTX_new();
  if (context == nullptr || EVP_CIPHER_CTX_reset(context) != 1) {
    logConstructionFailure();
    return;
  }
  // No IV here: each message supplies its own through prepareIv or takeIv, which reinitialise only
  // the IV on the same cipher and key.
  const int initialised = direction == kEncryptor
                              ? EVP_EncryptInit_ex(context, cipher, nullptr, this->key, nullptr)
                              : EVP_DecryptInit_ex(context, cipher, nullptr, this->key, nullptr);
  if (initialised != 1 ||
      (algorithm == kAes256Cbc && EVP_CIPHER_CTX_set_padding(context, 1) == 0)) {
    logConstructionFailure();
    return;
  }
  // Set last, so that every early return above leaves the object unusable.
  this->direction = direction;
}

Transformer::~Transformer() {
  EVP_CIPHER_CTX_free(context);  // wipes the key schedule it holds
  // The key copy and the last pool IV are wiped as well.
  cleanse(key, sizeof key);
  cleanse(ivScratch, sizeof ivScratch);
}

std::unique_ptr<Transformer> Transformer::create(uint32_t direction, uint32_t algorithm,
                                                 const unsigned char* key, uint64_t keyBits) {
  // A failed allocation gives a null pointer; a failed set-up still gives an object, which refuses
  // to transform.
  return std::unique_ptr<Transformer>(new (std::nothrow)
                                          Transformer(direction, algorithm, key, keyBits));
}

std::unique_ptr<Transformer> Transformer::createEncryptor(uint32_t algorithm,
                                                          const unsigned char* key,
                                                          uint64_t keyBits) {
  return create(kEncryptor, algorithm, key, keyBits);
}

std::unique_ptr<Transformer> Transformer::createDecryptor(uint32_t algorithm,
                                                          const unsigned char* key,
                                                          uint64_t keyBits) {
  return create(kDecryptor, algorithm, key, keyBits);
}

bool Transformer::setIvPool(const unsigned char* pool, uint64_t size) {
  // Clearing the pool returns to random IVs carried whole in the header.
  if (pool == nullptr || size == 0) {
    ivPool = nullptr;
    ivPoolSize = 0;
    return true;
  }
  // Pool IVs come from at most 65,536 offsets, so they can repeat under one key; a ChaCha20
  // encryptor is therefore refused a pool, while a decryptor may take one.
  if (size < kMinPoolSize || (direction == kEncryptor && algorithm == kChaCha20)) return false;
  ivPool = pool;
  ivPoolSize = size;
  return true;
}

uint64_t Transformer::requiredOutputSize(uint64_t inputLength) const {
  const uint64_t padding = algorithm == kAes256Cbc ? kAesBlockSize : 0;
  if (direction == kDecryptor) {
    // Example for AES: decrypting input of header plus 48 bytes asks for 64 output bytes; input no
    // longer than the header asks for 16.
    return (inputLength > headerLength() ? inputLength - headerLength() : 0) + padding;
  }
  // Example for AES: encrypting 100 bytes asks for the header plus 116.
  return headerLength() + inputLength + padding;
}

void Transformer::ivFromPool(uint64_t offset) {
  // Reads the IV from offset on, wrapping to the pool start: with a 100-byte pool, offset 95 and a
  // 16-byte IV, bytes 95 to 99 and then 0 to 10 are used.
  for (size_t i = 0; i < kIvSize; ++i) ivScratch[i] = ivPool[(offset + i) % ivPoolSize];
}

bool Transformer::prepareIv(unsigned char* header) {
  const unsigned char* iv = header;
  if (isPoolMode()) {
    unsigned char drawn[2];
    if (randomBytes(drawn, sizeof drawn) != 1) return false;
    // Two random bytes give 0 to 65535, reduced modulo the pool size: drawn bytes 0x01 and 0x2C
    // make 300, which in a 256-byte pool gives offset 44.
    const uint64_t offset = ((uint64_t{drawn[0]} << 8) | drawn[1]) % ivPoolSize;
    // Big-endian in the first two header bytes; takeIv reads them in the same order.
    header[0] = static_cast<unsigned char>(offset >> 8);
    header[1] = static_cast<unsigned char>(offset);
    ivFromPool(offset);
    iv = ivScratch;
  } else if (randomBytes(header, kIvSize) != 1) {
    return false;
  }
  return EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv) == 1;
}

bool Transformer::takeIv(const unsigned char* header) {
  const unsigned char* iv = header;
  if (isPoolMode()) {
    const uint64_t offset = (uint64_t{header[0]} << 8) | header[1];
    // An offset equal to the pool size wraps to its start; beyond it the message is foreign.
    if (offset > ivPoolSize) return false;
    ivFromPool(offset);
    iv = ivScratch;
  }
  return EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv) == 1;
}

// Clears the library's error queue so one failed message does not linger for the next; 0 is the
// failure result.
uint64_t Transformer::failMessage() {
  ERR_clear_error();
  return 0;
}

uint64_t Transformer::encryptSources(const Source* sources, size_t count, unsigned char* output) {
  if (direction != kEncryptor) {
    VTL_LOGF(kTag, "encryptSources called but this is a decryptor!");
    return 0;
  }
  if ((sources == nullptr && count > 0) || output == nullptr) return 0;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (sources[i].data == nullptr && sources[i].length > 0) return 0;
    total += sources[i].length;
  }
  // The sum is checked before the header is written, so a refused call leaves the output
  // untouched.
  if (total > kMaxInputLength) return 0;

  if (!prepareIv(output)) return failMessage();
  uint64_t written = headerLength();
  for (size_t i = 0; i < count; ++i) {
    // Empty pieces are skipped, so a null pointer with length 0 never reaches the library.
    if (sources[i].length == 0) continue;
    int produced = 0;
    if (EVP_EncryptUpdate(context, output + written, &produced, sources[i].data,
                          static_cast<int>(sources[i].length)) != 1) {
      return failMessage();
    }
    written += static_cast<uint64_t>(produced);
  }
  int produced = 0;
  // For CBC this flushes the buffered partial block plus padding; for ChaCha20 it adds nothing.
  if (EVP_EncryptFinal_ex(context, output + written, &produced) != 1) return failMessage();
  return written + static_cast<uint64_t>(produced);
}

uint64_t Transformer::transform(const unsigned char* input, uint64_t inputLength,
                                uint64_t prefixLength, unsigned char* output) {
  if (direction == kUnusable) {
    VTL_LOGF(kTag, "no crypto");
    return 0;
  }
  if ((input == nullptr && inputLength > 0) || output == nullptr) return 0;
  return direction == kEncryptor ? encrypt(input, inputLength, prefixLength, output)
                                 : decrypt(input, inputLength, prefixLength, output);
}

uint64_t Transformer::encrypt(const unsigned char* input, uint64_t inputLength,
                              uint64_t prefixLength, unsigned char* output) {
  // Example: 40 input bytes with an 8-byte prefix give the header, 8 clear bytes and, for AES, 48
  // cipher bytes from the other 32.
  if (prefixLength > inputLength || inputLength - prefixLength > kMaxInputLength) return 0;
  if (!prepareIv(output)) return failMessage();
  const uint64_t header = headerLength();
  // The prefix travels in clear between the header and the ciphertext; decrypt copies it back to
  // the front of its output.
  if (prefixLength > 0) std::memcpy(output + header, input, prefixLength);
  uint64_t written = header + prefixLength;

  int produced = 0;
  const uint64_t remaining = inputLength - prefixLength;
  // With nothing left to encrypt the update is skipped; final still emits one full padding block
  // for AES.
  if (remaining > 0 && EVP_EncryptUpdate(context, output + written, &produced, input + prefixLength,
                                         static_cast<int>(remaining)) != 1) {
    return failMessage();
  }
  written += static_cast<uint64_t>(produced);
  if (EVP_EncryptFinal_ex(context, output + written, &produced) != 1) return failMessage();
  return written + static_cast<uint64_t>(produced);
}

uint64_t Transformer::decrypt(const unsigned char* input, uint64_t inputLength,
                              uint64_t prefixLength, unsigned char* output) {
  const uint64_t header = headerLength();
  const uint64_t minimum = algorithm == kAes256Cbc ? kAesBlockSize : 0;
  // Each subtraction is tested before the next uses it, so none wraps below zero; CBC ciphertext
  // must hold at least one block, so header plus prefix plus 15 bytes is refused.
  if (inputLength < header || inputLength - header < prefixLength ||
      inputLength - header - prefixLength < minimum) {
    return 0;
  }
  const uint64_t cipherLength = inputLength - header - prefixLength;
  if (cipherLength > kMaxInputLength) return 0;
  // The IV or pool offset is read from the start of the input.
  if (!takeIv(input)) return failMessage();
  if (prefixLength > 0) std::memcpy(output, input + header, prefixLength);
  uint64_t written = prefixLength;

  int produced = 0;
  if (cipherLength > 0 &&
      EVP_DecryptUpdate(context, output + written, &produced, input + header + prefixLength,
                        static_cast<int>(cipherLength)) != 1) {
    return failMessage();
  }
  written += static_cast<uint64_t>(produced);
  // Bad padding from a wrong key or a damaged message fails here; output may already hold
  // decrypted bytes, but 0 is returned.
  if (EVP_DecryptFinal_ex(context, output + written, &produced) != 1) return failMessage();
  return written + static_cast<uint64_t>(produced);
}

}  // namespace Crypto
