#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <thread>

namespace SpeechEngine {

// StreamIoRuntime: the one I/O thread ("sdkStream") and TLS context that every streaming
// recogniser shares. Each recogniser holds a reference; the runtime starts with the first and
// ends with the last: the thread that releases the last reference stops the io_context and joins
// the thread. When that release happens on the I/O thread itself (a recogniser released inside
// its own handler) the thread is detached instead and ends by itself as soon as that handler
// returns (it owns the io_context through its own reference).
//
// acquire() may be called from any thread; it throws SpeechException when the thread cannot
// start. io() and tls() are for the recognisers' own use; onIoThread() from any thread.
class StreamIoRuntime {
 public:
  static std::shared_ptr<StreamIoRuntime> acquire();
  ~StreamIoRuntime();
  StreamIoRuntime(const StreamIoRuntime&) = delete;
  StreamIoRuntime& operator=(const StreamIoRuntime&) = delete;

  boost::asio::io_context& io() { return *_io; }
  boost::asio::ssl::context& tls() { return _tls; }
  bool onIoThread() const { return std::this_thread::get_id() == _threadId.load(); }

 private:
  StreamIoRuntime();

  boost::asio::ssl::context _tls;  // destroyed last: connections held by handlers refer to it
  std::shared_ptr<boost::asio::io_context> _io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
  std::thread _thread;
  std::atomic<std::thread::id> _threadId{};
};

}  // namespace SpeechEngine
