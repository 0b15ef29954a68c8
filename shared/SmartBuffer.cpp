#include "shared/SmartBuffer.h"

#include <mutex>
#include <vector>

namespace {

// Room for the largest outgoing wire message: a 9-byte header and 32768 data bytes.
constexpr uint64_t kMessageRoom = 9 + 32768;
// Arrays are one element longer than asked for, as append makes them.
constexpr uint64_t kPooledCapacity = kMessageRoom + 1;

struct BufferPool {
  std::mutex mutex;
  // Guarded by mutex. The back of the vector is the front of the pool: the buffer released last
  // is handed out first.
  std::vector<SmartBuffer<unsigned char>*> buffers;
};

// Made on first use and never destroyed, so the pool exists before any static user needs it and
// outlives every static that returns a buffer at exit; the pooled buffers stay reachable.
BufferPool& pool() {
  static BufferPool* const instance = new BufferPool;
  return *instance;
}

}  // namespace

SmartBuffer<unsigned char>* acquireBuffer() {
  SmartBuffer<unsigned char>* buffer = nullptr;
  {
    BufferPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.buffers.empty()) {
      buffer = p.buffers.back();
      p.buffers.pop_back();
    }
  }
  if (buffer == nullptr) buffer = new SmartBuffer<unsigned char>;
  // The pool holds no fixed buffers; one made fixed by its caller and never pooled is not ours
  // to change, and is returned as it is.
  if (buffer->fixed) return buffer;
  if (buffer->capacity < kMessageRoom) {
    delete[] buffer->data;
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->data = new unsigned char[kPooledCapacity];
    buffer->capacity = kPooledCapacity;
    ++buffer->allocations;
  }
  buffer->size = 0;
  return buffer;
}

void releaseBuffer(SmartBuffer<unsigned char>* buffer) {
  if (buffer == nullptr) return;
  if (buffer->fixed) {
    // Its array may be smaller than a wire message and must not be replaced, so it could not be
    // handed out again safely.
    delete buffer;
    return;
  }
  {
    BufferPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.buffers.size() < kMaxPooledBuffers) {
      p.buffers.push_back(buffer);
      return;
    }
  }
  // The pool is full: after a burst the memory goes back instead of staying idle for good.
  delete buffer;
}

size_t pooledBufferCount() {
  BufferPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.buffers.size();
}

void clearBufferPool() {
  BufferPool& p = pool();
  std::vector<SmartBuffer<unsigned char>*> doomed;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    doomed.swap(p.buffers);
  }
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) delete *it;
}
