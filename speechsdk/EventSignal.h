#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Microsoft::CognitiveServices::Speech {

// EventSignal: a list of handlers for one event of a recogniser or synthesiser.
//
// connect() and disconnectAll() may be called from any thread. The layer raises the event on
// its own threads; handlers run one at a time per recogniser or synthesiser, never under a lock
// of the layer, and never on the thread that called into the layer. A handler connected while
// an event is being raised sees the next event. After disconnectAll() returns no handler starts
// on any thread; one that is already running may finish (releasing the recogniser or
// synthesiser also waits for it, see there).
template <class Args>
class EventSignal {
 public:
  using Handler = std::function<void(const Args&)>;

  EventSignal() = default;
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;

  void connect(Handler handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(_mutex);
    auto next =
        std::make_shared<std::vector<Handler>>(_handlers ? *_handlers : std::vector<Handler>{});
    next->push_back(std::move(handler));
    _handlers = std::move(next);
  }

  void disconnectAll() {
    std::shared_ptr<const std::vector<Handler>> old;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      old = std::move(_handlers);
      _handlers.reset();
      _generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // `old` is destroyed here, outside the lock (a handler's captures may run destructors).
  }

  bool isConnected() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _handlers && !_handlers->empty();
  }

  // Called by the layer only, on its own thread.
  // True when at least one handler was called.
  bool raise(const Args& args) const {
    std::shared_ptr<const std::vector<Handler>> handlers;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      handlers = _handlers;
      generation = _generation.load(std::memory_order_acquire);
    }
    if (!handlers) return false;
    bool called = false;
    for (const Handler& handler : *handlers) {
      if (_generation.load(std::memory_order_acquire) != generation) break;
      called = true;
      handler(args);
    }
    return called;
  }

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<const std::vector<Handler>> _handlers;  // guarded by _mutex (copy on write)
  std::atomic<uint64_t> _generation{0};                   // bumped by every disconnectAll
};

}  // namespace Microsoft::CognitiveServices::Speech
