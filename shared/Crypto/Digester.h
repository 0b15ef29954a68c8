#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Crypto {

// Digester: an incremental SHA-256 over the library's EVP interface; Crypto::sha256 runs the same
// path. begin, any number of updates, finish; then the digest bytes, their size (32) and the
// digest as upper-case hex without separators. Library failures are logged (error level, tag
// "Crypto") and reported as false.
//
// The object owns its context and digest bytes; getDigest and getHexText point into it and stay
// valid until the next begin, finish, reset or the destructor. begin and finish release whatever
// an earlier call left, so an object may be reused at will. finish ends the digest: a later update
// or finish returns false until the next begin. One thread at a time per object; not copyable.
class Digester {
 public:
  Digester() = default;
  virtual ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  bool begin();
  // False without a begun digest, and for null data with a non-zero length.
  bool update(const void* data, size_t length);
  bool finish();
  // Frees the context and the digest bytes and sets the size to 0; the hex text keeps its value.
  void reset();

  uint32_t getSize() const { return _size; }
  const unsigned char* getDigest() const { return _digest; }
  const char* getHexText() const { return _hexText.c_str(); }

 private:
  EVP_MD_CTX* _context = nullptr;
  unsigned char* _digest = nullptr;  // array new, _size bytes
  uint32_t _size = 0;
  std::string _hexText;
};

// The SHA-256 of the file's bytes as 64 upper-case hex digits; empty when the file cannot be
// opened or read (a directory opens, then fails to read) or the digest fails. Reads 2,048-byte
// chunks. Any thread.
std::string digestFile(const char* path);

}  // namespace Crypto
