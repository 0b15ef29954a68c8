#include "shared/SmartBuffer.h"

#include <mutex>
#include <utility>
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

thread_local BufferReleaseBatch* currentBatch = nullptr;

// Pools the buffers (in the order given) up to the bound and deletes the rest, outside the lock.
void poolOrDelete(SmartBuffer<unsigned char>* const* buffers, size_t count) {
  size_t pooled = 0;
  {
    BufferPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    while (pooled < count && p.buffers.size() < kMaxPooledBuffers) {
      p.buffers.push_back(buffers[pooled++]);
    }
  }
  // The pool is full: after a burst the memory goes back instead of staying idle for good.
  for (size_t k = pooled; k < count; ++k) delete buffers[k];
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
  if (currentBatch != nullptr) {
    currentBatch->add(buffer);
    return;
  }
  poolOrDelete(&buffer, 1);
}

BufferReleaseBatch::BufferReleaseBatch() : _previous(std::exchange(currentBatch, this)) {}

BufferReleaseBatch::~BufferReleaseBatch() {
  flush();
  currentBatch = _previous;
}

void BufferReleaseBatch::add(SmartBuffer<unsigned char>* buffer) {
  _buffers[_count++] = buffer;
  if (_count == kCapacity) flush();
}

void BufferReleaseBatch::flush() {
  poolOrDelete(_buffers, _count);
  _count = 0;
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
