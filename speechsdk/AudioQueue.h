#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace SpeechEngine {

// AudioQueue: the bytes between a push input stream (writer) and its recogniser (reader).
//
// Thread-safe. The writer never blocks: bytes beyond the capacity, bytes written after close,
// and bytes written once the reader has detached are dropped. The reader's listener is called
// after every write and after close, outside the queue's lock, on the writer's thread; it must
// only wake the reader.
class AudioQueue {
 public:
  explicit AudioQueue(size_t capacityBytes);

  void write(const uint8_t* data, size_t size);
  void close();

  // Reader side. attach() fails (false) when a reader was attached before.
  bool attach(std::function<void()> listener);
  // The reader is gone: pending bytes are freed and every later write is discarded.
  void detach();
  // Moves every pending byte to the end of out; returns whether the stream is closed.
  bool take(std::vector<uint8_t>& out);
  void clear();

  uint64_t droppedBytes() const;

 private:
  const size_t _capacity;
  mutable std::mutex _mutex;
  std::vector<uint8_t> _pending;  // guarded by _mutex
  // Guarded by _mutex; a writer copies the pointer (no allocation) to call it outside the lock.
  std::shared_ptr<const std::function<void()>> _listener;
  bool _closed = false;       // guarded by _mutex
  bool _attached = false;     // guarded by _mutex: a reader was attached once
  bool _detached = false;     // guarded by _mutex: that reader is gone
  bool _overflowing = false;  // guarded by _mutex: logging of one overflow episode
  uint64_t _dropped = 0;      // guarded by _mutex
};

}  // namespace SpeechEngine
