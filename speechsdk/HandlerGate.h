#pragma once

#include <condition_variable>
#include <mutex>

namespace SpeechEngine {

// HandlerGate: lets a recogniser's event handlers run until its owner closes it, and lets the
// closer wait for a handler that is running on another thread, without running any handler under
// a lock: enter() and leave() bracket each raise; close() shuts the gate and, unless it is called
// from a handler's own thread (a handler that releases its recogniser), waits until no handler
// runs. Thread-safe.
class HandlerGate {
 public:
  // False once closed: the handler must not run.
  bool enter() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return false;
    ++_running;
    return true;
  }

  // True while the gate is still open.
  bool leave() {
    bool open;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      --_running;
      open = !_closed;
    }
    _left.notify_all();
    return open;
  }

  void close(bool wait) {
    std::unique_lock<std::mutex> lock(_mutex);
    _closed = true;
    if (wait) _left.wait(lock, [this] { return _running == 0; });
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closed;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _left;
  bool _closed = false;  // guarded by _mutex
  int _running = 0;      // guarded by _mutex
};

}  // namespace SpeechEngine
