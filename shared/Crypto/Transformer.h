#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Crypto {

// Transformer: encrypts or decrypts self-contained messages with one 256-bit key, AES-256-CBC
// (PKCS#7 padding) or ChaCha20. Each message is
//
//   header | clear prefix | ciphertext
//
// where the header is the 16-byte IV itself (IV-header mode) or, in pool mode, a 2-byte big-endian
// offset into an IV pool that both sides hold (the IV is the 16 pool bytes from there, wrapping to
// the start of the pool). The prefix travels unencrypted; its length is agreed by both sides and
// not stored. There is no length field, version or integrity tag: the transformer gives
// confidentiality only, and a wrong key or damaged message can decrypt to garbage (for AES-256-CBC
// it usually fails on the padding). Every message gets a fresh IV, so messages are independent:
// each decrypts alone, in any order, with the same algorithm, key and pool.
//
// One object works in one direction for its whole life. An object whose construction failed
// (direction not 1 or 2, unknown algorithm, key not 256 bits or null, library failure) is unusable:
// it refuses every message with 0 and a fatal line "no crypto" (tag "Crypto"), or, for
// encryptSources, "encryptSources called but this is a decryptor!".
//
// Thread safety: none. The cipher context and the IV scratch change with every message; use one
// object per thread or serialise the calls. Different objects are independent. Input and output
// must not overlap. A failed message leaves partial bytes in the output, which the caller drops,
// and the object usable for the next message.
class Transformer {
 public:
  static constexpr uint32_t kUnusable = 0;
  static constexpr uint32_t kEncryptor = 1;
  static constexpr uint32_t kDecryptor = 2;

  static constexpr uint32_t kAes256Cbc = 1;
  static constexpr uint32_t kChaCha20 = 2;

  static constexpr size_t kKeySize = 32;
  static constexpr size_t kIvSize = 16;
  static constexpr size_t kPoolHeaderSize = 2;
  static constexpr size_t kMinPoolSize = kIvSize;
  // The largest input a single message takes: the library counts in int and adds up to a block.
  static constexpr uint64_t kMaxInputLength = 0x7FFFFFFF - 32;

  // One piece of the plaintext of encryptSources.
  struct Source {
    const unsigned char* data;
    uint32_t length;
  };

  // `key` points to keyBits / 8 bytes; only 256 bits are accepted. The key is copied.
  Transformer(uint32_t direction, uint32_t algorithm, const unsigned char* key, uint64_t keyBits);
  virtual ~Transformer();
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // Heap objects, also when their construction failed (they are then unusable); null only when
  // memory runs out.
  static std::unique_ptr<Transformer> create(uint32_t direction, uint32_t algorithm,
                                             const unsigned char* key, uint64_t keyBits);
  static std::unique_ptr<Transformer> createEncryptor(uint32_t algorithm, const unsigned char* key,
                                                      uint64_t keyBits);
  static std::unique_ptr<Transformer> createDecryptor(uint32_t algorithm, const unsigned char* key,
                                                      uint64_t keyBits);

  // Borrows an IV pool (the caller keeps it alive and unchanged while the object uses it) and
  // switches to pool mode; a null pool or size 0 switches back to IV-header mode. Refused (false,
  // mode unchanged): a pool of fewer than kMinPoolSize bytes, and any pool on a ChaCha20
  // encryptor, since a repeated IV repeats its keystream. Offsets reach the first 65,536 bytes.
  // Pool IVs repeat: two AES-256-CBC pool messages with the same offset show whether their
  // plaintexts begin alike. Prefer IV-header mode wherever the 14 extra bytes are affordable.
  bool setIvPool(const unsigned char* pool, uint64_t size);

  // Encrypts the sources one after another as one plaintext, with no prefix. Returns the message
  // length, 0 on failure. `output` holds requiredOutputSize(total length of the sources).
  uint64_t encryptSources(const Source* sources, size_t count, unsigned char* output);

  // Encryptor: writes the message of `input` whose first `prefixLength` bytes stay clear and
  // returns its length. Decryptor: reads such a message and writes the prefix and the plaintext,
  // returning their length. 0 on failure (a prefix longer than the input, a message too short to
  // hold header, prefix and, for AES-256-CBC, one block, a pool offset beyond the pool, a library
  // failure). `output` holds requiredOutputSize(inputLength).
  uint64_t transform(const unsigned char* input, uint64_t inputLength, uint64_t prefixLength,
                     unsigned char* output);

  // Output room a message operation needs for `inputLength` bytes of input.
  uint64_t requiredOutputSize(uint64_t inputLength) const;

  uint32_t getDirection() const { return direction; }
  uint32_t getAlgorithm() const { return algorithm; }
  // 2 in pool mode, 16 in IV-header mode.
  size_t headerLength() const { return isPoolMode() ? kPoolHeaderSize : kIvSize; }

 private:
  bool isPoolMode() const { return ivPool != nullptr && ivPoolSize != 0; }
  // Writes the header of a new message at `header` and gives the cipher its IV.
  bool prepareIv(unsigned char* header);
  // Reads the header of a received message and gives the cipher its IV.
  bool takeIv(const unsigned char* header);
  // The 16 pool bytes from `offset`, wrapping, into the IV scratch.
  void ivFromPool(uint64_t offset);
  uint64_t encrypt(const unsigned char* input, uint64_t inputLength, uint64_t prefixLength,
                   unsigned char* output);
  uint64_t decrypt(const unsigned char* input, uint64_t inputLength, uint64_t prefixLength,
                   unsigned char* output);
  // Leaves nothing of a failed message on the thread's error queue; returns 0.
  static uint64_t failMessage();

  uint32_t direction = kUnusable;
  uint32_t algorithm = 0;
  unsigned char key[kKeySize] = {};
  uint64_t keyBits = 0;
  EVP_CIPHER_CTX* context = nullptr;      // owned
  const unsigned char* ivPool = nullptr;  // borrowed
  uint64_t ivPoolSize = 0;
  unsigned char ivScratch[kIvSize] = {};
};

}  // namespace Crypto
