#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

// SmartBuffer<T>: a growable array that carries wire messages, audio chunks and response bodies.
// Only SmartBuffer<unsigned char> is used; it is the element type of the process-wide pool below.
//
// Ownership: the buffer owns `data` (array new / array delete) and frees it when destroyed, even
// when `fixed` is set. A buffer has one owner at a time: either its user or the pool.
// `fixed` means the array must never be replaced: append ignores every call. The pool does not
// keep fixed buffers (releaseBuffer deletes them), so every buffer acquireBuffer hands out has
// room for a whole wire message.
//
// Raw writes into `data` must stay within `capacity - size` (spare()); code that writes a length
// chosen by a peer calls ensureSpare first and gives up when it returns false.
//
// Thread safety: none; one owner uses a buffer at a time. The pool functions are thread-safe,
// except clearBufferPool, which runs only when no other thread acquires or releases.
template <typename T>
class SmartBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

 public:
  SmartBuffer() = default;
  SmartBuffer(const SmartBuffer&) = delete;
  SmartBuffer& operator=(const SmartBuffer&) = delete;
  virtual ~SmartBuffer() { delete[] data; }

  // Adds `length` elements at the end, growing as needed. With null `bytes`, reserves room for
  // `length` elements (discarding the contents) or, with `length` 0, releases the array.
  // Throws std::bad_alloc when memory runs out or `length` is beyond any array.
  void append(const T* bytes, size_t length);

  // Elements that can still be written after the used part without a new array.
  uint64_t spare() const { return capacity - size; }

  // Makes room for `length` more elements after the used part, keeping the contents. Returns
  // false (and changes nothing) when a fixed buffer lacks the room or the size would overflow.
  // Like append, it throws std::bad_alloc when memory runs out: bound peer lengths first.
  bool ensureSpare(uint64_t length);

  T* data = nullptr;
  uint64_t capacity = 0;  // elements allocated in data
  uint64_t size = 0;      // elements in use, from the start; never above capacity
  bool fixed = false;
  uint64_t appendsInPlace = 0;  // appends that fitted into the existing array
  uint64_t allocations = 0;     // arrays allocated for this buffer

 private:
  // Far beyond any real array, yet small enough that (size + length) * 2.5 + 1 fits in 64 bits.
  static constexpr uint64_t kMaxAppendLength = (uint64_t{1} << 60) / sizeof(T);

  // Replaces the array by one of `newCapacity` elements, keeping the first `keep` of the old.
  void reallocate(uint64_t newCapacity, uint64_t keep) {
    T* grown = new T[newCapacity];
    if (keep > 0) std::memcpy(grown, data, keep * sizeof(T));
    delete[] data;
    data = grown;
    capacity = newCapacity;
    ++allocations;
  }
};

template <typename T>
void SmartBuffer<T>::append(const T* bytes, size_t length) {
  if (fixed) return;
  if (bytes != nullptr && length == 0) return;
  if (bytes == nullptr && length == 0) {
    delete[] data;
    data = nullptr;
    capacity = 0;
    size = 0;
    fixed = false;
    return;
  }
  // No array can hold this many elements; without the check the size arithmetic below would
  // wrap around and the copy would run past a small array.
  if (length > kMaxAppendLength) throw std::bad_alloc();
  if (bytes == nullptr) {
    if (length <= capacity) return;
    size = 0;
    fixed = false;
    reallocate(static_cast<uint64_t>(static_cast<double>(length) + 1.0), 0);
    return;
  }
  if (capacity == 0) {
    reallocate(static_cast<uint64_t>(static_cast<double>(length) + 1.0), 0);
    std::memcpy(data, bytes, length * sizeof(T));
    size = length;
    return;
  }
  if (length <= capacity - size) {
    std::memcpy(data + size, bytes, length * sizeof(T));
    size += length;
    ++appendsInPlace;
    return;
  }
  const uint64_t needed = size + length;
  reallocate(static_cast<uint64_t>(static_cast<double>(needed) * 2.5 + 1.0), size);
  std::memcpy(data + size, bytes, length * sizeof(T));
  size = needed;
}

template <typename T>
bool SmartBuffer<T>::ensureSpare(uint64_t length) {
  if (length <= capacity - size) return true;
  if (fixed || length > UINT64_MAX / sizeof(T) - size - 1) return false;
  reallocate(size + length + 1, size);
  return true;
}

// A buffer from the pool (most recently released first) or a new one, with size 0 and room for
// the largest outgoing wire message (9-byte header and 32768 data bytes). Never null.
SmartBuffer<unsigned char>* acquireBuffer();

// The pool keeps at most this many idle buffers (about 16 MiB of wire-message arrays at most).
constexpr size_t kMaxPooledBuffers = 256;

// Returns a buffer to the pool; the caller must not use it afterwards. It keeps its array and
// counters, so a grown buffer is handed out again without reallocation. A fixed buffer, and any
// buffer released while kMaxPooledBuffers are idle, is deleted instead of pooled. `buffer` must not
// be null.
void releaseBuffer(SmartBuffer<unsigned char>* buffer);

// Idle buffers in the pool now (for tests and diagnostics).
size_t pooledBufferCount();

// BufferReleaseBatch: while one lives on a thread, releaseBuffer on that thread collects buffers
// and gives them to the pool 64 at a time, with one lock, and the rest when the batch ends: for a
// thread that releases buffers in long runs (the handler of received messages), so that it does not
// take the pool lock once per buffer against every thread that acquires. Order and bound are those
// of single releases. A batch lives on the stack of the thread that made it; an inner batch
// collects until it ends.
class BufferReleaseBatch {
 public:
  BufferReleaseBatch();
  ~BufferReleaseBatch();
  BufferReleaseBatch(const BufferReleaseBatch&) = delete;
  BufferReleaseBatch& operator=(const BufferReleaseBatch&) = delete;

  void add(SmartBuffer<unsigned char>* buffer);
  void flush();

 private:
  static constexpr size_t kCapacity = 64;
  SmartBuffer<unsigned char>* _buffers[kCapacity];
  size_t _count = 0;
  BufferReleaseBatch* _previous;
};

// Deletes every pooled buffer. Only for a point where no other thread uses the pool (tests, exit).
void clearBufferPool();
