#pragma once

#include <memory>
#include <mutex>

namespace SpeechEngine {

// SharedWhileHeld: the one instance of T that exists while anyone holds a reference to it. The
// layer's shared threads (the worker pool, the HTTP engine, the stream I/O runtime) start with
// their first user and end with their last this way.
//
// acquire() may be called from any thread. It makes the instance with `make` under its lock, so
// two first users never make two; `make` must not call acquire() of the same holder. The last
// reference's release destroys the instance on whichever thread releases it.
template <class T>
class SharedWhileHeld {
 public:
  template <class Make>
  std::shared_ptr<T> acquire(Make make) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::shared_ptr<T> instance = _current.lock();
    if (!instance) {
      instance = make();
      _current = instance;
    }
    return instance;
  }

 private:
  std::mutex _mutex;
  std::weak_ptr<T> _current;  // guarded by _mutex
};

}  // namespace SpeechEngine
