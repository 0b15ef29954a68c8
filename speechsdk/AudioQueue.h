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
// and bytes written once the reader has detached are dropped. The reader's listener runs outside
// the queue's lock, on the writer's thread (or the closer's); it must only wake the reader.
//
// When the listener runs depends on how the reader attached:
//  - attach(listener): after every write and after close. The streaming recogniser sends audio
//    as it comes and coalesces these calls itself.
//  - attach(listener, batch): once per batch. The listener runs once when a batch is ready and
//    not again until the reader has called take() or clear(); a batch is ready when at least
//    batch.bytes wait unread, when the stream's trailing run of exactly zero 16-bit samples
//    (little-endian, counted from the first byte after the last clear) reaches
//    batch.zeroRunSamples, or when the stream closes. A writer that ends a burst with digital
//    silence thus wakes the reader at once whatever has gathered, while steady audio wakes it
//    once per batch.bytes instead of once per write. A woken reader must take() or clear() at
//    some point, or it hears nothing more.
class AudioQueue {
 public:
  struct Batch {
    size_t bytes = 0;           // 0: every write is a batch
    size_t zeroRunSamples = 0;  // 0: zero runs do not end a batch
  };

  explicit AudioQueue(size_t capacityBytes);

  void write(const uint8_t* data, size_t size);
  void close();

  // Reader side. attach() fails (false) when a reader was attached before.
  bool attach(std::function<void()> listener);
  bool attach(std::function<void()> listener, Batch batch);
  // The reader is gone: pending bytes are freed and every later write is discarded.
  void detach();
  // Moves every pending byte to the end of out; returns whether the stream is closed.
  bool take(std::vector<uint8_t>& out);
  // Frees every pending byte; the stream's sample alignment and zero run start again.
  void clear();

  uint64_t droppedBytes() const;
  // How often the listener was called. For tests and measurements.
  uint64_t wakeups() const;

 private:
  // Under _mutex: whether the write or close just done calls the listener.
  bool wakeAfterChange(bool closing, uint64_t zeroSamplesBefore);
  // Under _mutex: trailing complete samples that are exactly zero.
  uint64_t zeroSamples() const;

  const size_t _capacity;
  mutable std::mutex _mutex;
  std::vector<uint8_t> _pending;  // guarded by _mutex
  // Guarded by _mutex; a writer copies the pointer (no allocation) to call it outside the lock.
  std::shared_ptr<const std::function<void()>> _listener;
  bool _batched = false;      // guarded by _mutex: attached with a Batch
  Batch _batch;               // guarded by _mutex
  bool _woken = false;        // guarded by _mutex: batched reader woken, has not taken since
  uint64_t _accepted = 0;     // guarded by _mutex: bytes queued since the last clear
  uint64_t _lastNonZero = 0;  // guarded by _mutex: 1 + offset of the last non-zero byte, or 0
  bool _closed = false;       // guarded by _mutex
  bool _attached = false;     // guarded by _mutex: a reader was attached once
  bool _detached = false;     // guarded by _mutex: that reader is gone
  bool _overflowing = false;  // guarded by _mutex: logging of one overflow episode
  uint64_t _dropped = 0;      // guarded by _mutex
  uint64_t _wakeups = 0;      // guarded by _mutex
};

}  // namespace SpeechEngine
