// The streaming recognition engine: the service's WebSocket protocol for continuous recognition,
// over Boost.Beast and Boost.Asio (OpenSSL for wss). Every Beast and Asio include of the layer
// is in this file; the protocol's messages are encoded and parsed in StreamProtocol.cpp.
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/Platform.h"
#include "speechsdk/AudioQueue.h"
#include "speechsdk/Ids.h"
#include "speechsdk/RecognizerCore.h"
#include "speechsdk/RestCommon.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/Secret.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/StreamProtocol.h"

namespace SpeechEngine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Speech::CancellationErrorCode;
using Speech::CancellationReason;
using Speech::ResultReason;

// Audio per binary message: 100 ms at 16 kHz, 200 ms at 8 kHz.
constexpr size_t kMaxAudioPerMessage = 3200;
// Audio of a turn that the service has not yet confirmed with turn.start, kept to be sent again
// when the connection ends before the turn started: 10 s at 8 kHz. Beyond it the oldest is
// dropped (and counted).
constexpr size_t kMaxUnconfirmedBytes = 160000;

// IoRuntime: the one I/O thread ("sdkStream") and TLS context that every streaming recogniser
// shares. Each recogniser holds a reference; the runtime starts with the first and ends with the
// last: the thread that releases the last reference stops the io_context and joins the thread.
// When that release happens on the I/O thread itself (a recogniser released inside its own
// handler) the thread is detached instead and ends by itself as soon as that handler returns
// (it owns the io_context through its own reference).
class IoRuntime {
 public:
  static std::shared_ptr<IoRuntime> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<IoRuntime> current;  // guarded by mutex
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<IoRuntime> runtime = current.lock();
    if (!runtime) {
      runtime = std::shared_ptr<IoRuntime>(new IoRuntime());
      current = runtime;
    }
    return runtime;
  }

  ~IoRuntime() {
    _work.reset();
    _io->stop();
    endCoreThread(_thread, _thread.get_id());
    _io.reset();  // pending handlers, and the sessions they hold, go here unless detached
  }

  asio::io_context& io() { return *_io; }
  ssl::context& tls() { return _tls; }
  bool onIoThread() const { return std::this_thread::get_id() == _threadId.load(); }

 private:
  IoRuntime()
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

  ssl::context _tls;  // destroyed last: connections still held by handlers refer to it
  std::shared_ptr<asio::io_context> _io;
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  std::thread _thread;
  std::atomic<std::thread::id> _threadId{};
};

// Where the stream goes: from the configuration's recognition URL (http/https; the
// configuration already read ws/wss as those).
struct Address {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // "443" when none is given
  std::string target;  // path and query, with language, format and profanity appended
  std::string hostHeader;
};

const char* profanityText(Speech::ProfanityOption option) {
  switch (option) {
    case Speech::ProfanityOption::Removed:
      return "removed";
    case Speech::ProfanityOption::Raw:
      return "raw";
    default:
      return "masked";
  }
}

Address addressOf(const ServiceSettings& settings) {
  const std::string& url = settings.recognitionUrl;
  Address address;
  size_t rest;
  if (url.rfind("https://", 0) == 0) {
    address.tls = true;
    rest = 8;
  } else if (url.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidArgument,
                                  "recognition address must use http, https, ws or wss");
  }
  const size_t pathStart = url.find_first_of("/?", rest);
  const std::string authority = url.substr(rest, pathStart - rest);
  std::string target = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (target[0] == '?') target = "/" + target;
  address.hostHeader = authority;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidArgument,
                                    "recognition address has an invalid host");
    }
    address.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      address.port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.rfind(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) address.port = authority.substr(colon + 1);
  }
  if (address.host.empty()) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidArgument,
                                  "recognition address has no host");
  }
  if (address.port.empty()) address.port = address.tls ? "443" : "80";
  const std::string language =
      settings.recognitionLanguage.empty() ? "en-US" : settings.recognitionLanguage;
  target += (target.find('?') == std::string::npos) ? '?' : '&';
  target += "language=" + urlEncode(language) +
            "&format=simple&profanity=" + profanityText(settings.profanity);
  address.target = std::move(target);
  return address;
}

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One WebSocket connection. Its completion handlers hold it (shared_ptr), so it lives until
// the last of its operations has completed, even after the session has let it go.
struct Connection {
  Connection(asio::io_context& io, ssl::context& tls, bool secure) : resolver(io) {
    if (secure) {
      tlsSocket.emplace(io, tls);
    } else {
      plainSocket.emplace(io);
    }
  }
  ~Connection() { wipeSecret(*key); }

  template <class F>
  void visit(F&& f) {
    if (tlsSocket) {
      f(*tlsSocket);
    } else {
      f(*plainSocket);
    }
  }

  beast::tcp_stream& tcp() {
    return tlsSocket ? beast::get_lowest_layer(*tlsSocket) : beast::get_lowest_layer(*plainSocket);
  }

  void close() {
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    resolver.cancel();
  }

  tcp::resolver resolver;
  std::optional<PlainSocket> plainSocket;
  std::optional<TlsSocket> tlsSocket;
  websocket::response_type response;
  beast::flat_buffer buffer;
  std::shared_ptr<std::string> key = std::make_shared<std::string>();  // wiped on destruction
};

// StreamingRecognizer: one recogniser's session over the shared I/O thread.
//
// Every member below "I/O thread only" is touched on the I/O thread alone; other threads post
// work there. The raise mutex guards the closing flag and the count of handlers running, which
// lets shutdown() wait for a running handler without running any handler under a lock.
class StreamingRecognizer : public RecognizerCore,
                            public std::enable_shared_from_this<StreamingRecognizer> {
 public:
  StreamingRecognizer(std::shared_ptr<IoRuntime> runtime, const ServiceSettings& settings,
                      std::shared_ptr<Speech::Audio::PushAudioInputStream> stream)
      : _runtime(std::move(runtime)),
        _runtimeView(*_runtime),
        _io(_runtime->io()),
        _address(addressOf(settings)),
        _key(settings.key),
        _connectTimeout(settings.connectTimeout),
        _answerTimeout(settings.totalTimeout),
        _stream(std::move(stream)),
        _audio(_stream->queue()),
        _sampleRate(_stream->format().samplesPerSecond()),
        _answerTimer(_io) {}

  ~StreamingRecognizer() override { wipeSecret(_key); }

  bool attach() {
    std::weak_ptr<StreamingRecognizer> weak = weak_from_this();
    // The writer may race the recogniser's release: holding the runtime while it posts keeps
    // the io_context alive for that post (the runtime is then ended by the writer's thread).
    std::weak_ptr<IoRuntime> runtime = _runtime;
    return _audio->attach([weak, runtime] {
      std::shared_ptr<IoRuntime> alive = runtime.lock();
      if (!alive) return;
      if (auto self = weak.lock()) self->onAudio();
    });
  }

  std::future<void> start() override {
    return request([](StreamingRecognizer& self) { self.startSession(); });
  }

  std::future<void> stop() override {
    if (_runtimeView.onIoThread()) _stopPending = true;  // no further result of this session
    return request([](StreamingRecognizer& self) {
      self._stopPending = false;
      if (self._running) self.endSession();
    });
  }

  std::shared_ptr<void> shutdown() override {
    recognizing.disconnectAll();
    recognized.disconnectAll();
    canceled.disconnectAll();
    sessionStarted.disconnectAll();
    sessionStopped.disconnectAll();
    _audio->detach();
    {
      std::unique_lock<std::mutex> lock(_raiseMutex);
      _closing = true;
      if (!_runtimeView.onIoThread()) _raised.wait(lock, [this] { return _handlersRunning == 0; });
    }
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(_io, [self] {
      self->_running = false;
      self->dropConnection();
      self->answered();
    });
    // The recogniser releases the runtime after the session: the I/O thread stops and is
    // joined there when this was the last streaming recogniser.
    return std::move(_runtime);
  }

 private:
  // Runs `work` on the I/O thread; the future is ready after it ran, or at once when called on
  // the I/O thread (waiting there would deadlock) or after shutdown.
  template <class Work>
  std::future<void> request(Work work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    if (closing()) {
      done->set_value();
      return future;
    }
    if (_runtimeView.onIoThread()) {
      done->set_value();
      done.reset();
    }
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(_io, [self, work, done] {
      if (!self->closing()) {
        try {
          work(*self);
        } catch (const std::exception& e) {
          VTL_LOGE(kSpeechSdkTag, "recognition stream request failed: %s", e.what());
        }
      }
      if (done) done->set_value();
    });
    return future;
  }

  bool closing() {
    std::lock_guard<std::mutex> lock(_raiseMutex);
    return _closing;
  }

  template <class Args>
  void raise(const Speech::EventSignal<Args>& signal, const Args& args, const char* name) {
    {
      std::lock_guard<std::mutex> lock(_raiseMutex);
      if (_closing) return;
      ++_handlersRunning;
    }
    try {
      signal.raise(args);
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw: %s", name, e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw", name);
    }
    {
      std::lock_guard<std::mutex> lock(_raiseMutex);
      --_handlersRunning;
    }
    _raised.notify_all();
  }

  // Writer's thread: wake the I/O thread once per batch of writes.
  void onAudio() {
    if (_pumpPosted.exchange(true)) return;
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(_io, [self] {
      self->_pumpPosted.store(false);
      self->pump();
    });
  }

  // ---- I/O thread only from here on ----

  void startSession() {
    if (_running) return;
    _running = true;
    _sessionId = newId();
    _backlog.clear();
    _backlogOffset = 0;
    _streamClosed = false;
    VTL_LOGD(kSpeechSdkTag, "stream session %s started", _sessionId.c_str());
    raise(sessionStarted, Speech::SessionEventArgs{_sessionId}, "SessionStarted");
    pump();
  }

  void endSession() {
    _running = false;
    dropConnection();
    answered();
    _audio->clear();
    _backlog.clear();
    _backlogOffset = 0;
    _unconfirmed.clear();
    VTL_LOGD(kSpeechSdkTag, "stream session %s stopped", _sessionId.c_str());
    raise(sessionStopped, Speech::SessionEventArgs{_sessionId}, "SessionStopped");
  }

  void fail(CancellationErrorCode code, const std::string& details) {
    if (!_running) return;
    VTL_LOGW(kSpeechSdkTag, "recognition stream failed: %s", details.c_str());
    raise(canceled,
          Speech::SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::Error, code,
                                                     details},
          "Canceled");
    endSession();
  }

  void dropConnection() {
    ++_generation;
    if (_connection) {
      _connection->close();
      _connection.reset();
    }
    _open = false;
    _writing = false;
    _outgoing.clear();
    resetTurn();
  }

  void resetTurn() {
    _turnId.clear();
    _turnStarted = false;
    _endSent = false;
    _wavSent = false;
  }

  bool backlogEmpty() const { return _backlogOffset >= _backlog.size(); }

  // Moves audio towards the service: takes what was pushed, connects when there is something to
  // send, writes one message at a time. Unsent audio waits in the stream's queue (60 s bound).
  void pump() {
    if (!_running || _stopPending) return;
    if (backlogEmpty()) {
      _backlog.clear();
      _backlogOffset = 0;
      _streamClosed = _audio->take(_backlog) || _streamClosed;
    }
    if (!_connection) {
      if (!backlogEmpty() || !_unconfirmed.empty()) {
        connect();
      } else if (_streamClosed) {
        finishStream();
      }
      return;
    }
    if (!_open || _writing) return;
    if (!backlogEmpty()) {
      if (_turnId.empty()) _turnId = newId();
      std::string payload;
      if (!_wavSent) {
        payload = StreamProtocol::wavHeader(_sampleRate);
        _wavSent = true;
      }
      const size_t n = std::min(kMaxAudioPerMessage, _backlog.size() - _backlogOffset);
      const uint8_t* audio = _backlog.data() + _backlogOffset;
      payload.append(reinterpret_cast<const char*>(audio), n);
      if (!_turnStarted) keepUnconfirmed(audio, n);
      _backlogOffset += n;
      send(StreamProtocol::encodeAudio(_turnId, StreamProtocol::timestampNow(),
                                       reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size()),
           true);
      expectAnswer();
      return;
    }
    if (_streamClosed) {
      if (_turnId.empty() || !_wavSent) {
        finishStream();
      } else if (!_endSent) {
        _endSent = true;
        send(StreamProtocol::encodeAudio(_turnId, StreamProtocol::timestampNow(), nullptr, 0),
             true);
        expectAnswer();
      }
    }
  }

  // Everything pushed was recognised: the stream ends as it does on the REST path.
  void finishStream() {
    raise(canceled,
          Speech::SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::EndOfStream,
                                                     CancellationErrorCode::NoError, ""},
          "Canceled");
    if (_running) endSession();
  }

  void keepUnconfirmed(const uint8_t* audio, size_t n) {
    _unconfirmed.insert(_unconfirmed.end(), audio, audio + n);
    if (_unconfirmed.size() > kMaxUnconfirmedBytes) {
      const size_t excess = _unconfirmed.size() - kMaxUnconfirmedBytes;
      _unconfirmed.erase(_unconfirmed.begin(), _unconfirmed.begin() + excess);
      _unconfirmedDropped += excess;
    }
  }

  void send(std::string message, bool binary) {
    _outgoing.emplace_back(std::move(message), binary);
    writeNext();
  }

  void writeNext() {
    if (_writing || _outgoing.empty() || !_connection) return;
    _writing = true;
    std::shared_ptr<Connection> connection = _connection;
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    connection->visit([&](auto& socket) {
      socket.binary(_outgoing.front().second);
      socket.async_write(asio::buffer(_outgoing.front().first),
                         [self, connection, generation](beast::error_code ec, size_t) {
                           if (generation != self->_generation) return;
                           self->_writing = false;
                           self->_outgoing.pop_front();
                           if (ec) {
                             self->connectionEnded(ec);
                             return;
                           }
                           if (!self->_outgoing.empty()) {
                             self->writeNext();
                           } else {
                             self->pump();
                           }
                         });
    });
  }

  // The service owes an answer to what was just sent: it must say something within the limit.
  void expectAnswer() {
    if (_awaiting) return;
    _awaiting = true;
    armTimer(_answerTimeout, [](StreamingRecognizer& self) {
      char details[120];
      std::snprintf(details, sizeof details,
                    "recognition stream timed out: no answer from the service for %lld ms",
                    static_cast<long long>(self._answerTimeout.count()));
      self.fail(CancellationErrorCode::ServiceTimeout, details);
    });
  }

  void answered() {
    _awaiting = false;
    ++_timerArming;  // a wait that already expired and is queued must not act any more
    _answerTimer.cancel();
  }

  template <class OnExpiry>
  void armTimer(std::chrono::milliseconds after, OnExpiry onExpiry) {
    _answerTimer.expires_after(after);
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t arming = ++_timerArming;
    _answerTimer.async_wait([self, arming, onExpiry](beast::error_code ec) {
      if (ec || arming != self->_timerArming) return;
      onExpiry(*self);
    });
  }

  void connect() {
    ++_generation;
    answered();
    _connection = std::make_shared<Connection>(_io, _runtimeView.tls(), _address.tls);
    *_connection->key = _key;
    _open = false;
    resetTurn();
    // The audio of a turn the service never started goes first on the new connection.
    if (!_unconfirmed.empty()) {
      std::vector<uint8_t> again;
      again.swap(_unconfirmed);
      again.insert(again.end(), _backlog.begin() + static_cast<std::ptrdiff_t>(_backlogOffset),
                   _backlog.end());
      _backlog.swap(again);
      _backlogOffset = 0;
    }
    if (_unconfirmedDropped > 0) {
      VTL_LOGW(kSpeechSdkTag,
               "recognition stream: %llu bytes of unconfirmed audio could not be kept",
               static_cast<unsigned long long>(_unconfirmedDropped));
      _unconfirmedDropped = 0;
    }
    std::shared_ptr<Connection> connection = _connection;
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    armTimer(_connectTimeout, [](StreamingRecognizer& self) {
      self.fail(CancellationErrorCode::ServiceTimeout,
                "recognition stream timed out connecting to the service");
    });
    connection->resolver.async_resolve(
        _address.host, _address.port,
        [self, connection, generation](beast::error_code ec, tcp::resolver::results_type found) {
          if (generation != self->_generation) return;
          if (ec) {
            self->fail(CancellationErrorCode::ConnectionFailure,
                       "recognition stream could not resolve the service's host: " + ec.message());
            return;
          }
          self->connectTcp(connection, found);
        });
  }

  void connectTcp(const std::shared_ptr<Connection>& connection,
                  const tcp::resolver::results_type& found) {
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    connection->tcp().async_connect(
        found, [self, connection, generation](beast::error_code ec, const tcp::endpoint&) {
          if (generation != self->_generation) return;
          if (ec) {
            self->fail(CancellationErrorCode::ConnectionFailure,
                       "recognition stream could not connect: " + ec.message());
            return;
          }
          beast::error_code ignored;
          connection->tcp().socket().set_option(tcp::no_delay(true), ignored);
          if (connection->tlsSocket) {
            self->handshakeTls(connection);
          } else {
            self->handshakeWebSocket(connection);
          }
        });
  }

  void handshakeTls(const std::shared_ptr<Connection>& connection) {
    beast::ssl_stream<beast::tcp_stream>& tls = connection->tlsSocket->next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), _address.host.c_str())) {
      fail(CancellationErrorCode::ConnectionFailure,
           "recognition stream could not set the TLS server name");
      return;
    }
    tls.set_verify_callback(ssl::host_name_verification(_address.host));
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    tls.async_handshake(ssl::stream_base::client,
                        [self, connection, generation](beast::error_code ec) {
                          if (generation != self->_generation) return;
                          if (ec) {
                            self->fail(CancellationErrorCode::ConnectionFailure,
                                       "recognition stream TLS handshake failed: " + ec.message());
                            return;
                          }
                          self->handshakeWebSocket(connection);
                        });
  }

  void handshakeWebSocket(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    const std::string connectionId = newId();
    std::shared_ptr<std::string> key = connection->key;
    connection->visit([&](auto& socket) {
      // The socket has no time limit of its own: the session's timer covers the handshake and
      // the waits for answers.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = websocket::stream_base::none();
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      socket.set_option(timeouts);
      socket.read_message_max(StreamProtocol::kMaxServiceMessageBytes);
      socket.auto_fragment(false);
      socket.set_option(
          websocket::stream_base::decorator([key, connectionId](websocket::request_type& request) {
            request.set(http::field::user_agent, "vantreld");
            request.set("X-ConnectionId", connectionId);
            if (!key->empty()) request.set("Ocp-Apim-Subscription-Key", *key);
          }));
      socket.async_handshake(
          connection->response, _address.hostHeader, _address.target,
          [self, connection, generation](beast::error_code ec) {
            if (generation != self->_generation) return;
            if (ec) {
              const unsigned status = connection->response.result_int();
              if (ec == websocket::error::upgrade_declined && status != 0) {
                const Failure failure =
                    failureForStatus("recognition stream handshake", static_cast<long>(status));
                self->fail(failure.code, failure.details);
              } else {
                self->fail(CancellationErrorCode::ConnectionFailure,
                           "recognition stream handshake failed: " + ec.message());
              }
              return;
            }
            self->opened(connection);
          });
    });
  }

  void opened(const std::shared_ptr<Connection>& connection) {
    answered();
    _open = true;
    _turnId = newId();
    send(StreamProtocol::encodeText("speech.config", _turnId, StreamProtocol::timestampNow(),
                                    "application/json",
                                    StreamProtocol::speechConfigBody(_sampleRate)),
         false);
    read(connection);
    pump();
  }

  void read(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    connection->visit([&](auto& socket) {
      socket.async_read(
          connection->buffer, [self, connection, generation](beast::error_code ec, size_t) {
            if (generation != self->_generation) return;
            if (ec) {
              self->connectionEnded(ec);
              return;
            }
            bool text = false;
            connection->visit([&](auto& s) { text = s.got_text(); });
            const std::string data = beast::buffers_to_string(connection->buffer.data());
            connection->buffer.consume(connection->buffer.size());
            self->received(data, text);
            if (generation == self->_generation) self->read(connection);
          });
    });
  }

  void connectionEnded(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      fail(CancellationErrorCode::ServiceError,
           "recognition stream: a message from the service was too large");
      return;
    }
    // The service ends long-lived connections; at a turn boundary (no turn, or a turn it has not
    // started) the stream goes on over a new connection with nothing lost.
    const bool orderly = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == asio::ssl::error::stream_truncated;
    if (orderly && !_turnStarted) {
      VTL_LOGD(kSpeechSdkTag,
               "recognition stream: the service closed the connection between turns");
      const bool hadTurn = !_turnId.empty() && _wavSent;
      dropConnection();
      answered();
      if (!hadTurn) _unconfirmed.clear();
      pump();
      return;
    }
    fail(CancellationErrorCode::ConnectionFailure,
         orderly ? "recognition stream: the service closed the connection during a turn"
                 : "recognition stream connection lost: " + ec.message());
  }

  void received(const std::string& data, bool text) {
    answered();
    if (!text) {
      fail(CancellationErrorCode::ServiceError,
           "recognition stream: unexpected binary message from the service");
      return;
    }
    StreamProtocol::Message message;
    StreamProtocol::ServiceEvent event;
    std::string error;
    if (!StreamProtocol::parseText(data, &message, &error) ||
        !StreamProtocol::interpret(message, &event, &error)) {
      fail(CancellationErrorCode::ServiceError,
           "recognition stream: malformed message from the service: " + error);
      return;
    }
    using Kind = StreamProtocol::ServiceEvent::Kind;
    switch (event.kind) {
      case Kind::TurnStart:
        if (event.requestId == _turnId || event.requestId.empty()) {
          _turnStarted = true;
          _unconfirmed.clear();
        }
        break;
      case Kind::Hypothesis:
        if (_stopPending) break;
        raise(recognizing,
              Speech::SpeechRecognitionEventArgs{
                  _sessionId, {newId(), ResultReason::RecognizingSpeech, event.text, 0}},
              "Recognizing");
        break;
      case Kind::Phrase:
        if (_stopPending) break;
        if (event.status == StreamProtocol::ServiceEvent::Status::Other) {
          fail(CancellationErrorCode::ServiceError,
               "recognition failed: the service answered with status " + event.statusText);
          return;
        }
        raise(recognized,
              Speech::SpeechRecognitionEventArgs{
                  _sessionId,
                  {newId(),
                   event.status == StreamProtocol::ServiceEvent::Status::Success
                       ? ResultReason::RecognizedSpeech
                       : ResultReason::NoMatch,
                   event.status == StreamProtocol::ServiceEvent::Status::Success ? event.text : "",
                   0}},
              "Recognized");
        break;
      case Kind::TurnEnd: {
        const bool finished = _endSent;
        resetTurn();
        _unconfirmed.clear();
        if (finished) {
          finishStream();
        } else {
          pump();  // continuous recognition: the next audio opens a new turn
        }
        break;
      }
      case Kind::SpeechStart:
      case Kind::SpeechEnd:
      case Kind::Ignored:
        break;
    }
  }

  // Held until shutdown hands it to the recogniser. The runtime outlives every use of the view:
  // only handlers on the I/O thread use it after shutdown, and the runtime joins that thread.
  std::shared_ptr<IoRuntime> _runtime;
  IoRuntime& _runtimeView;
  asio::io_context& _io;
  const Address _address;
  std::string _key;  // wiped on destruction; never logged
  const std::chrono::milliseconds _connectTimeout;
  const std::chrono::milliseconds _answerTimeout;
  const std::shared_ptr<Speech::Audio::PushAudioInputStream> _stream;
  const std::shared_ptr<AudioQueue> _audio;
  const uint32_t _sampleRate;
  std::atomic<bool> _pumpPosted{false};

  std::mutex _raiseMutex;
  std::condition_variable _raised;
  bool _closing = false;     // guarded by _raiseMutex
  int _handlersRunning = 0;  // guarded by _raiseMutex

  // I/O thread only.
  asio::steady_timer _answerTimer;  // connect limit, then the wait for answers
  bool _running = false;
  bool _stopPending = false;  // a stop asked for inside a handler, not yet handled
  std::string _sessionId;
  uint64_t _generation = 0;  // bumped whenever the connection changes; stale completions check it
  std::shared_ptr<Connection> _connection;
  bool _open = false;  // handshake done
  bool _writing = false;
  std::deque<std::pair<std::string, bool>> _outgoing;  // (message, binary); at most a few
  std::vector<uint8_t> _backlog;                       // taken from the stream, not yet sent
  size_t _backlogOffset = 0;
  bool _streamClosed = false;
  std::string _turnId;                // X-RequestId of the current turn, "" between turns
  bool _wavSent = false;              // the turn's first audio (with the WAV header) went out
  bool _turnStarted = false;          // the service answered turn.start
  bool _endSent = false;              // the empty audio message that ends the stream went out
  bool _awaiting = false;             // the answer timer runs
  uint64_t _timerArming = 0;          // bumped by every arming and disarming of the timer
  std::vector<uint8_t> _unconfirmed;  // audio of the turn before turn.start (bounded)
  uint64_t _unconfirmedDropped = 0;
};

}  // namespace

std::shared_ptr<RecognizerCore> makeStreamingRecognizer(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream) {
  auto session = std::make_shared<StreamingRecognizer>(IoRuntime::acquire(), settings, stream);
  if (!session->attach()) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidState,
                                  "the input stream already feeds a recogniser");
  }
  return session;
}

}  // namespace SpeechEngine
