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
    if (_closed || _detached) {
      _dropped += size;
      return;
    }
    if (_pending.size() + size > _capacity) {
      _dropped += size;
      overflowStarted = !_overflowing;
      _overflowing = true;
    } else {
      _pending.insert(_pending.end(), data, data + size);
      _overflowing = false;
    }
    listener = _listener;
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
    listener = _listener;
  }
  if (listener) (*listener)();
}

bool AudioQueue::attach(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_attached) return false;
  _attached = true;
  if (listener) _listener = std::make_shared<const std::function<void()>>(std::move(listener));
  return true;
}

void AudioQueue::detach() {
  std::vector<uint8_t> freed;
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _detached = true;
    freed.swap(_pending);
    listener.swap(_listener);
  }
}

bool AudioQueue::take(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (out.empty()) {
    out.swap(_pending);
  } else {
    out.insert(out.end(), _pending.begin(), _pending.end());
    _pending.clear();
  }
  return _closed;
}

void AudioQueue::clear() {
  std::vector<uint8_t> freed;
  std::lock_guard<std::mutex> lock(_mutex);
  freed.swap(_pending);
}

uint64_t AudioQueue::droppedBytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _dropped;
}

}  // namespace SpeechEngine
