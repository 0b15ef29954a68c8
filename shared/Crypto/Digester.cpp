/*
 * Incremental SHA-256 over EVP: begin creates and initialises a context, update feeds it, and
 * finish writes the digest into a new array, fills the hex text and frees the context. Each
 * library failure goes through failed, which logs the first queued error and yields false.
 * digestFile drives one Digester over a file in 2,048-byte chunks.
 */
#include "shared/Crypto/Digester.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/UtilsEncoding.h"

namespace Crypto {
namespace {

constexpr size_t kFileChunk = 2048;

// Logs the oldest queued library error and returns false, so callers can simply return failed().
bool failed() {
  logOpenSslError(ERR_get_error());
  return false;
}

}  // namespace

Digester::~Digester() { reset(); }

void Digester::reset() {
  EVP_MD_CTX_free(_context);
  _context = nullptr;
  delete[] _digest;
  _digest = nullptr;
  _size = 0;
}

bool Digester::begin() {
  reset();
  _context = EVP_MD_CTX_new();
  if (_context == nullptr) return failed();
  if (EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(_context);
    _context = nullptr;
    return failed();
  }
  return true;
}

bool Digester::update(const void* data, size_t length) {
  // Null data is accepted only with length 0, which the next line treats as success without
  // touching the context.
  if (_context == nullptr || (data == nullptr && length > 0)) return false;
  if (length == 0) return true;
  if (EVP_DigestUpdate(_context, data, length) != 1) return failed();
  return true;
}

bool Digester::finish() {
  if (_context == nullptr) return false;
  delete[] _digest;
  _digest = nullptr;
  _size = 0;

  // The size comes from the SHA-256 method; it is 32, so _size ends as 32 and the hex text has 64
  // digits.
  const int size = EVP_MD_get_size(EVP_sha256());
  bool ok = size > 0;
  if (ok) {
    _digest = new unsigned char[static_cast<size_t>(size)];
    unsigned int written = static_cast<unsigned int>(size);
    ok = EVP_DigestFinal_ex(_context, _digest, &written) == 1;
    if (ok) {
      _size = written;
      _hexText = Utils::bytesToHex(_digest, _size);
    } else {
      delete[] _digest;
      _digest = nullptr;
    }
  }
  // A finalised context must not be finalised or updated again.
  EVP_MD_CTX_free(_context);
  _context = nullptr;
  // On failure the context is already freed, so another finish or update fails until begin runs
  // again.
  return ok ? true : failed();
}

std::string digestFile(const char* path) {
  if (path == nullptr) return {};
  // The 'e' mode flag, where the C library supports it, opens the file close-on-exec.
  FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) return {};

  Digester digester;
  bool ok = digester.begin();
  unsigned char chunk[kFileChunk];
  size_t got = 0;
  // A short read ends the loop; a 5,000-byte file reads 2,048, 2,048 and 904 bytes, and an exact
  // multiple ends with a read of 0.
  do {
    got = std::fread(chunk, 1, sizeof chunk, file);
    // A digest that missed a chunk is no digest of the file.
    if (got > 0 && !digester.update(chunk, got)) ok = false;
  } while (got == sizeof chunk);
  if (std::ferror(file) != 0) ok = false;
  std::fclose(file);

  // After a failed begin there is no context, so finish returns false here as well.
  if (!digester.finish() || !ok) return {};
  return digester.getHexText();
}

}  // namespace Crypto
