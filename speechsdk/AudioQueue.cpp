/*
 * A mutex-guarded byte queue between a producer that writes audio and one attached consumer that
 * takes everything pending. write accepts a block whole or drops it whole, and tracks the last
 * non-zero byte so that trailing silence can be measured in samples. Whether to wake is decided
 * under the lock, but the listener is copied as a shared_ptr and called after the lock is
 * released, so detach can drop it while a call runs. In batched mode only one wake-up is sent
 * until take resets _woken.
 */
#include "speechsdk/AudioQueue.h"

#include <utility>

#include "speechsdk/SdkLog.h"

namespace SpeechEngine {

AudioQueue::AudioQueue(size_t capacityBytes) : _capacity(capacityBytes) {}

void AudioQueue::write(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return;
  std::shared_ptr<const std::function<void()>> listener;
  bool overflowStarted = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // After close or detach, written bytes are only counted as dropped.
    if (_closed || _detached) {
      _dropped += size;
      return;
    }
    const uint64_t zeroBefore = zeroSamples();
    // The warning is logged only for the first block of a run of drops; the next accepted block
    // ends the run.
    if (_pending.size() + size > _capacity) {
      _dropped += size;
      overflowStarted = !_overflowing;
      _overflowing = true;
    } else {
      _pending.insert(_pending.end(), data, data + size);
      _overflowing = false;
      // Scanned from the end: speech stops at the last byte, a block of silence is read once.
      size_t end = size;
      while (end > 0 && data[end - 1] == 0) --end;
      // One past the last non-zero byte among all accepted bytes; e.g. 100 accepted and a last
      // non-zero byte at index 3 of the block give 104.
      if (end > 0) _lastNonZero = _accepted + end;
      _accepted += size;
    }
    // The listener is called after unlocking, so it may call take, which locks the same mutex,
    // without deadlock.
    if (wakeAfterChange(false, zeroBefore)) listener = _listener;
  }
  if (overflowStarted) {
    VTL_LOGW(kSpeechSdkTag, "audio input queue full (%zu bytes unread): dropping audio", _capacity);
  }
  if (listener) (*listener)();
}

void AudioQueue::close() {
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return;
    _closed = true;
    if (wakeAfterChange(true, zeroSamples())) listener = _listener;
  }
  if (listener) (*listener)();
}

bool AudioQueue::wakeAfterChange(bool closing, uint64_t zeroSamplesBefore) {
  if (!_listener) return false;
  if (_batched) {
    if (_woken) return false;
    const uint64_t run = _batch.zeroRunSamples;
    // Wakes on close, on a full batch, or when the silent run first reaches zeroRunSamples, so a
    // long silence wakes only once.
    const bool ready = closing || _pending.size() >= _batch.bytes ||
                       (run != 0 && zeroSamplesBefore < run && zeroSamples() >= run);
    if (!ready) return false;
    _woken = true;
  }
  ++_wakeups;
  return true;
}

uint64_t AudioQueue::zeroSamples() const {
  // Samples after the one that holds the last non-zero byte; a half-written sample is not one.
  const uint64_t complete = _accepted / 2;
  // E.g. _lastNonZero 104 lies in sample 51, so 52 samples reach it; 110 accepted bytes are 55
  // samples, leaving 3 silent ones.
  const uint64_t throughLastNonZero = (_lastNonZero + 1) / 2;
  return complete > throughLastNonZero ? complete - throughLastNonZero : 0;
}

bool AudioQueue::attach(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Only one attach ever succeeds, even after detach. An empty listener leaves _listener null, so
  // no wake-up is ever sent.
  if (_attached) return false;
  _attached = true;
  if (listener) _listener = std::make_shared<const std::function<void()>>(std::move(listener));
  return true;
}

bool AudioQueue::attach(std::function<void()> listener, Batch batch) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_attached) return false;
  _attached = true;
  _batched = true;
  _batch = batch;
  if (listener) _listener = std::make_shared<const std::function<void()>>(std::move(listener));
  return true;
}

void AudioQueue::detach() {
  std::vector<uint8_t> freed;
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _detached = true;
    // The buffer and the listener are destroyed after the lock is released.
    freed.swap(_pending);
    listener.swap(_listener);
  }
}

bool AudioQueue::take(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(_mutex);
  // An empty out takes the pending buffer itself by swap; otherwise the bytes are appended.
  // Pending bytes are still delivered in the same take that reports the close.
  if (out.empty()) {
    out.swap(_pending);
  } else {
    out.insert(out.end(), _pending.begin(), _pending.end());
    _pending.clear();
  }
  _woken = false;
  return _closed;
}

void AudioQueue::clear() {
  std::vector<uint8_t> freed;
  std::lock_guard<std::mutex> lock(_mutex);
  freed.swap(_pending);
  _woken = false;
  // Silence tracking restarts, while _closed, _dropped and _wakeups stay.
  _accepted = 0;
  _lastNonZero = 0;
}

uint64_t AudioQueue::droppedBytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _dropped;
}

uint64_t AudioQueue::wakeups() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _wakeups;
}

}  // namespace SpeechEngine
