#pragma once

#include <cstddef>
#include <utility>

// SecureBuffer: an owned byte array for key material and plaintext that is wiped (OPENSSL_cleanse,
// which the compiler cannot drop) before it is freed. Allocation never throws: a failed one leaves
// the buffer empty with data() null, which callers test. Move-only; one thread at a time.
namespace Crypto {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(size_t size);
  // Takes over `size` bytes at `bytes` (allocated with array new; null gives an empty buffer).
  static SecureBuffer adopt(unsigned char* bytes, size_t size) {
    SecureBuffer buffer;
    buffer.bytes = bytes;
    buffer.length = bytes != nullptr ? size : 0;
    return buffer;
  }
  ~SecureBuffer() { reset(); }

  SecureBuffer(SecureBuffer&& other) noexcept
      : bytes(std::exchange(other.bytes, nullptr)), length(std::exchange(other.length, 0)) {}
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      bytes = std::exchange(other.bytes, nullptr);
      length = std::exchange(other.length, 0);
    }
    return *this;
  }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  unsigned char* data() const { return bytes; }
  size_t size() const { return length; }

  // Hands the array (allocated with array new) to the caller, unwiped; the buffer is empty after.
  unsigned char* release() {
    length = 0;
    return std::exchange(bytes, nullptr);
  }

  // Wipes and frees the array; the buffer is empty after.
  void reset();

 private:
  unsigned char* bytes = nullptr;
  size_t length = 0;
};

// Wipes `size` bytes at `data` (null is ignored); for buffers that are not SecureBuffers.
void cleanse(void* data, size_t size);

}  // namespace Crypto
