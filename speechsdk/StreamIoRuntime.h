#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace SpeechEngine {

// StreamIoRuntime: the one I/O thread ("sdkStream") and TLS context that every streaming
// recogniser shares. Each recogniser holds a reference; the runtime starts with the first and
// ends with the last: the thread that releases the last reference stops the loop and joins the
// thread. When that release happens on the I/O thread itself (a recogniser released inside its
// own handler) the thread is detached instead and ends by itself as soon as that handler returns.
//
// The loop (io_context, TLS context) is shared between the runtime and its thread, so it outlives
// the handler that is running when the runtime goes: whatever that handler does after the release
// still finds the loop, which is then destroyed, with the work still queued in it, by the last of
// the two to let it go.
//
// acquire() may be called from any thread; it throws SpeechException when the thread cannot
// start. loop() is for the recognisers' own use on the I/O thread; post() from any thread.
class StreamIoRuntime {
 public:
  struct Loop {
    Loop();
    boost::asio::ssl::context tls;  // declared first, destroyed last: connections refer to it
    boost::asio::io_context io{1};
    std::atomic<std::thread::id> threadId{};
    bool onIoThread() const { return std::this_thread::get_id() == threadId.load(); }
    // The time the loop's timers run on: what the recognisers pass to their rules.
    std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  };

  static std::shared_ptr<StreamIoRuntime> acquire();
  ~StreamIoRuntime();
  StreamIoRuntime(const StreamIoRuntime&) = delete;
  StreamIoRuntime& operator=(const StreamIoRuntime&) = delete;

  Loop& loop() { return *_loop; }
  std::weak_ptr<Loop> weakLoop() const { return _loop; }

  // Runs `work` on the I/O thread, unless the loop is gone already. Any thread.
  template <class Work>
  static void post(const std::weak_ptr<Loop>& weak, Work&& work) {
    if (std::shared_ptr<Loop> loop = weak.lock()) {
      boost::asio::post(loop->io, std::forward<Work>(work));
    }
  }

 private:
  StreamIoRuntime();

  std::shared_ptr<Loop> _loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
  std::thread _thread;
};

}  // namespace SpeechEngine
