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

std::shared_ptr<StreamIoRuntime> StreamIoRuntime::acquire() {
  static SharedWhileHeld<StreamIoRuntime> shared;
  return shared.acquire([] { return std::shared_ptr<StreamIoRuntime>(new StreamIoRuntime()); });
}

StreamIoRuntime::StreamIoRuntime()
    : _tls(ssl::context::tls_client),
      _io(std::make_shared<asio::io_context>(1)),
      _work(asio::make_work_guard(*_io)) {
  _tls.set_default_verify_paths();
  _tls.set_verify_mode(ssl::verify_peer);
  _tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  std::shared_ptr<asio::io_context> io = _io;
  try {
    _thread = std::thread([io] {
      setThreadName("sdkStream");
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          VTL_LOGE(kSpeechSdkTag, "stream I/O handler threw: %s", e.what());
        } catch (...) {
          VTL_LOGE(kSpeechSdkTag, "stream I/O handler threw");
        }
      }
    });
  } catch (const std::system_error& e) {
    throw Speech::SpeechException(
        Speech::SpeechErrorCode::OutOfResources,
        std::string("recognition stream thread could not start: ") + e.what());
  }
  _threadId.store(_thread.get_id());
}

StreamIoRuntime::~StreamIoRuntime() {
  _work.reset();
  _io->stop();
  endCoreThread(_thread, _thread.get_id());
  _io.reset();  // pending handlers, and the sessions they hold, go here unless detached
}

}  // namespace SpeechEngine
