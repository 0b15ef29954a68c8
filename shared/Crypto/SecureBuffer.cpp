/*
 * Builds and frees SecureBuffer arrays: a failed allocation leaves length 0, and reset wipes the
 * bytes before freeing them.
 */
#include "shared/Crypto/SecureBuffer.h"

#include <openssl/crypto.h>

#include <new>

namespace Crypto {

SecureBuffer::SecureBuffer(size_t size) : bytes(new (std::nothrow) unsigned char[size]) {
  length = bytes != nullptr ? size : 0;
}

void SecureBuffer::reset() {
  cleanse(bytes, length);
  delete[] bytes;
  bytes = nullptr;
  length = 0;
}

void cleanse(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace Crypto
