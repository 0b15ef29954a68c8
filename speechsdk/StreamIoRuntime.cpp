/*
 * Starts and stops the shared stream I/O thread. acquire hands out one runtime for as long as
 * someone holds it. The constructor starts a thread that runs the loop until the loop stops, and
 * the destructor drops the work guard, stops the loop and ends the thread.
 */
#include "speechsdk/StreamIoRuntime.h"

#include <string>
#include <system_error>

#include "shared/Platform.h"
#include "speechsdk/RecognizerCore.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SharedWhileHeld.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Builds a TLS client context that verifies the server's certificate against the system's default
// paths and refuses SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
StreamIoRuntime::Loop::Loop() : tls(ssl::context::tls_client) {
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
}

std::shared_ptr<StreamIoRuntime> StreamIoRuntime::acquire() {
  static SharedWhileHeld<StreamIoRuntime> shared;
  // The factory uses a lambda that calls new, because make_shared cannot reach the private
  // constructor.
  return shared.acquire([] { return std::shared_ptr<StreamIoRuntime>(new StreamIoRuntime()); });
}

StreamIoRuntime::StreamIoRuntime()
    : _loop(std::make_shared<Loop>()), _work(asio::make_work_guard(_loop->io)) {
  std::shared_ptr<Loop> loop = _loop;
  try {
    _thread = std::thread([loop]() mutable {
      setThreadName("sdkStream");
      for (;;) {
        // A handler that throws is logged and the loop runs again. run() returning normally means
        // the loop stopped, and that ends the thread.
        try {
          loop->io.run();
          break;
        } catch (const std::exception& e) {
          VTL_LOGE(kSpeechSdkTag, "stream I/O handler threw: %s", e.what());
        } catch (...) {
          VTL_LOGE(kSpeechSdkTag, "stream I/O handler threw");
        }
      }
      // When the runtime was released on this thread, the loop (and the work still queued in
      // it) goes here.
      loop.reset();
    });
  } catch (const std::system_error& e) {
    throw Speech::SpeechException(
        Speech::SpeechErrorCode::OutOfResources,
        std::string("recognition stream thread could not start: ") + e.what());
  }
  _loop->threadId.store(_thread.get_id());
}

StreamIoRuntime::~StreamIoRuntime() {
  _work.reset();
  _loop->io.stop();
  endCoreThread(_thread, _thread.get_id());
  _loop.reset();  // queued work, and the sessions it holds, goes here unless the thread has it
}

}  // namespace SpeechEngine
