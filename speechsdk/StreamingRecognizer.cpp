// The streaming recognition engine: one recognition session over the service's WebSocket
// protocol for continuous recognition. The shared I/O thread is StreamIoRuntime, the connection
// StreamConnection, the address StreamAddress; the messages are encoded and parsed in
// StreamProtocol.cpp, and when to reconnect after failures is ReconnectPolicy's.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "speechsdk/AudioQueue.h"
#include "speechsdk/Ids.h"
#include "speechsdk/RecognizerCore.h"
#include "speechsdk/ReconnectPolicy.h"
#include "speechsdk/RestCommon.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/Secret.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/StreamAddress.h"
#include "speechsdk/StreamConnection.h"
#include "speechsdk/StreamIoRuntime.h"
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
using Clock = StreamConnection::Clock;
using std::chrono::milliseconds;

// Audio per binary message: 100 ms at 16 kHz, 200 ms at 8 kHz.
constexpr size_t kMaxAudioPerMessage = 3200;
// Audio that the service has not confirmed (no phrase covers it yet), kept to be sent again when
// the connection ends: 10 s at 8 kHz. The same bound holds the audio that waits while no
// connection is up. Beyond it the oldest is dropped (and counted).
constexpr size_t kMaxUnconfirmedBytes = 160000;
// Times one turn's unconfirmed audio is carried to a new connection without the service
// recognising any of it; one more loss ends the session with a cancellation.
constexpr int kMaxTurnMoves = 3;

uint64_t seedOf(const void* self) {
  static std::atomic<uint64_t> counter{0};
  return static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
         reinterpret_cast<uintptr_t>(self) ^ (++counter * 0x9e3779b97f4a7c15ull);
}

long long ms(milliseconds d) { return static_cast<long long>(d.count()); }

// A TLS handshake that failed on the service's certificate: a refusal, not a passing fault.
bool certificateRefused(const beast::error_code& ec, SSL* ssl) {
  if (SSL_get_verify_result(ssl) != X509_V_OK) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// StreamingRecognizer: one recogniser's session over the shared I/O thread.
//
// Every member below "I/O thread only" is touched on the I/O thread alone; other threads post
// work there. The raise mutex guards the closing flag and the count of handlers running, which
// lets shutdown() wait for a running handler without running any handler under a lock.
//
// A connection that fails or dies does not end the session: a failed attempt is retried as
// ReconnectPolicy allows, while the audio waits (at most kMaxUnconfirmedBytes); a connection
// lost in a turn takes the turn's unconfirmed audio to a new one. What ends a session with a
// cancellation is a refusal (an HTTP status, a certificate), a protocol fault, a service that
// owes an answer longer than the total time-out, or a turn lost more than kMaxTurnMoves times.
class StreamingRecognizer : public RecognizerCore,
                            public std::enable_shared_from_this<StreamingRecognizer> {
 public:
  StreamingRecognizer(std::shared_ptr<StreamIoRuntime> runtime, const ServiceSettings& settings,
                      std::shared_ptr<Speech::Audio::PushAudioInputStream> stream)
      : _runtime(std::move(runtime)),
        _runtimeView(*_runtime),
        _io(_runtime->io()),
        _address(StreamAddress::of(settings)),
        _health(ServiceHealth::of(_address.endpoint())),
        _key(settings.key),
        _connectTimeout(settings.connectTimeout),
        _answerTimeout(settings.totalTimeout),
        _keepAlive(settings.streamKeepAlive),
        _firstAnswer(settings.streamFirstAnswer),
        _stream(std::move(stream)),
        _audio(_stream->queue()),
        _sampleRate(_stream->format().samplesPerSecond()),
        _answerTimer(_io),
        _retryTimer(_io),
        _liveTimer(_io),
        _backOff(seedOf(this)) {}

  ~StreamingRecognizer() override { wipeSecret(_key); }

  bool attach() {
    std::weak_ptr<StreamingRecognizer> weak = weak_from_this();
    // The writer may race the recogniser's release: holding the runtime while it posts keeps
    // the io_context alive for that post (the runtime is then ended by the writer's thread).
    std::weak_ptr<StreamIoRuntime> runtime = _runtime;
    return _audio->attach([weak, runtime] {
      std::shared_ptr<StreamIoRuntime> alive = runtime.lock();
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
      self->cancelRetry();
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
    _turnMoves = 0;
    VTL_LOGD(kSpeechSdkTag, "stream session %s started", _sessionId.c_str());
    raise(sessionStarted, Speech::SessionEventArgs{_sessionId}, "SessionStarted");
    pump();
  }

  void endSession() {
    _running = false;
    dropConnection();
    answered();
    cancelRetry();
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

  // Lets the connection go. Its operations still in flight keep it (and the messages they
  // write) alive until they complete; they find the generation changed and do nothing. The
  // audio the service has not confirmed goes back in front of the audio still to be sent.
  void dropConnection() {
    ++_generation;
    ++_liveArming;
    _liveArmed = false;
    _liveTimer.cancel();
    if (_connection) {
      _connection->close();
      _connection.reset();
    }
    _open = false;
    _probing = false;
    // Audio trimmed from the front of what would be resent, beyond what the service confirmed,
    // is lost with this connection.
    if (_unconfirmedStart > _confirmedEnd) _unconfirmedDropped += _unconfirmedStart - _confirmedEnd;
    resetTurn();
    if (!_unconfirmed.empty()) {
      _unconfirmed.insert(_unconfirmed.end(),
                          _backlog.begin() + static_cast<std::ptrdiff_t>(_backlogOffset),
                          _backlog.end());
      _backlog.swap(_unconfirmed);
      _backlogOffset = 0;
      _unconfirmed.clear();
    }
    _unconfirmedStart = 0;
  }

  void resetTurn() {
    _turnId.clear();
    _endSent = false;
    _wavSent = false;
    _turnAudioBytes = 0;
    _confirmedEnd = 0;
  }

  bool backlogEmpty() const { return _backlogOffset >= _backlog.size(); }

  // Moves audio towards the service: takes what was pushed, connects when there is something to
  // send, writes one message at a time. Unsent audio waits in the stream's queue (60 s bound),
  // or, while no connection is up, here (kMaxUnconfirmedBytes).
  void pump() {
    if (!_running || _stopPending) return;
    if (!_connection) {
      _streamClosed = _audio->take(_backlog) || _streamClosed;
      holdAtMost(kMaxUnconfirmedBytes);
      if (!backlogEmpty()) {
        if (!_retryWaiting) tryConnect();
      } else if (_streamClosed) {
        finishStream();
      }
      return;
    }
    if (backlogEmpty()) {
      _backlog.clear();
      _backlogOffset = 0;
      _streamClosed = _audio->take(_backlog) || _streamClosed;
    }
    if (!_open || _connection->writing) return;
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
      keepUnconfirmed(audio, n);
      _turnAudioBytes += n;
      _backlogOffset += n;
      _lastAudioAt = Clock::now();
      watchAnswerTo(_lastAudioAt);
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

  // While no connection is up the newest audio is worth the most: the oldest beyond the bound
  // is dropped and counted.
  void holdAtMost(size_t bytes) {
    const size_t held = _backlog.size() - _backlogOffset;
    if (held <= bytes) return;
    const size_t excess = held - bytes;
    _backlogOffset += excess;
    _unconfirmedDropped += excess;
    _backlog.erase(_backlog.begin(),
                   _backlog.begin() + static_cast<std::ptrdiff_t>(_backlogOffset));
    _backlogOffset = 0;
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
      _unconfirmedStart += excess;
    }
  }

  // The service recognised the turn's audio up to `endTicks` (100-ns ticks from the turn's first
  // sample; -1: everything sent so far).
  void confirm(int64_t endTicks) {
    uint64_t end = _turnAudioBytes;
    if (endTicks >= 0) {
      const uint64_t samples =
          static_cast<uint64_t>(endTicks) / 10000000u * _sampleRate +
          static_cast<uint64_t>(endTicks) % 10000000u * _sampleRate / 10000000u;
      // Utterances end further on each time; a service whose ends do not advance is not telling
      // where it is, and then everything sent so far counts as recognised (nothing is kept that
      // no phrase will ever cover).
      if (samples * 2 > _confirmedEnd) end = std::min<uint64_t>(samples * 2, _turnAudioBytes);
    }
    _confirmedEnd = std::max(_confirmedEnd, end);
    if (end <= _unconfirmedStart) return;
    const size_t covered =
        static_cast<size_t>(std::min<uint64_t>(end - _unconfirmedStart, _unconfirmed.size()));
    _unconfirmed.erase(_unconfirmed.begin(),
                       _unconfirmed.begin() + static_cast<ptrdiff_t>(covered));
    _unconfirmedStart += covered;
  }

  void send(std::string message, bool binary) {
    _connection->outgoing.emplace_back(std::move(message), binary);
    writeNext();
  }

  void writeNext() {
    const std::shared_ptr<StreamConnection>& connection = _connection;
    if (!connection || connection->writing || connection->outgoing.empty()) return;
    connection->writing = true;
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    connection->visit([&](auto& socket) {
      socket.binary(connection->outgoing.front().second);
      // The connection owns the message and the handler owns the connection: the buffer lives
      // until the handler has run, whatever the session does meanwhile.
      socket.async_write(asio::buffer(connection->outgoing.front().first),
                         [self, connection, generation](beast::error_code ec, size_t) {
                           connection->writing = false;
                           connection->outgoing.pop_front();
                           if (generation != self->_generation) return;
                           if (ec) {
                             self->connectionEnded(ec);
                             return;
                           }
                           if (!connection->outgoing.empty()) {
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
                    ms(self._answerTimeout));
      self.fail(CancellationErrorCode::ServiceTimeout, details);
    });
  }

  void answered() {
    _awaiting = false;
    ++_timerArming;  // a wait that already expired and is queued must not act any more
    _answerTimer.cancel();
  }

  template <class OnExpiry>
  void armTimer(milliseconds after, OnExpiry onExpiry) {
    _answerTimer.expires_after(after);
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t arming = ++_timerArming;
    _answerTimer.async_wait([self, arming, onExpiry](beast::error_code ec) {
      if (ec || arming != self->_timerArming) return;
      onExpiry(*self);
    });
  }

  // ---- reconnection ----

  // Connects now, unless the service's health asks to wait (an outage: someone else probes).
  void tryConnect() {
    const milliseconds gate = _health->admit(Clock::now());
    if (gate.count() > 0) {
      // Waiting for the gate counts as a step of our own back-off (without a line: nothing was
      // tried), so that the streams of an outage wake less and less often.
      scheduleRetry(std::max(gate, _backOff.failed()));
      return;
    }
    connect();
  }

  void scheduleRetry(milliseconds after) {
    _retryWaiting = true;
    _retryTimer.expires_after(after);
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t arming = ++_retryArming;
    _retryTimer.async_wait([self, arming](beast::error_code ec) {
      if (ec || arming != self->_retryArming) return;
      self->_retryWaiting = false;
      self->pump();
    });
  }

  void cancelRetry() {
    _retryWaiting = false;
    ++_retryArming;
    _retryTimer.cancel();
  }

  // An attempt to connect failed before the service said anything: back off, keep the audio.
  void connectionFailed(const std::string& details) {
    dropConnection();
    answered();
    _health->failed();
    const milliseconds wait = _backOff.failed();
    VTL_LOGW(kSpeechSdkTag, "recognition stream %s; next attempt in %lld ms", details.c_str(),
             ms(wait));
    scheduleRetry(wait);
  }

  // An open connection ended or went silent. Audio the service has not confirmed goes to a new
  // connection, at once; with none, the next audio makes one.
  void connectionLost(CancellationErrorCode code, const std::string& details) {
    const bool carried = !_unconfirmed.empty();
    // A connection that carried no audio lately lost nothing the session could not resend.
    const bool idle = Clock::now() - _lastAudioAt >= _keepAlive;
    if (carried && !idle && ++_turnMoves > kMaxTurnMoves) {
      fail(code, "recognition stream " + details);
      return;
    }
    if (carried) {
      VTL_LOGW(kSpeechSdkTag,
               "recognition stream %s; %zu bytes of audio the service had not recognised go to a "
               "new connection",
               details.c_str(), _unconfirmed.size());
    } else {
      VTL_LOGI(kSpeechSdkTag, "recognition stream %s; the next audio opens a new connection",
               details.c_str());
    }
    dropConnection();
    answered();
    pump();
  }

  void connect() {
    dropConnection();
    answered();
    _connection = std::make_shared<StreamConnection>(_io, _runtimeView.tls(), _address.tls);
    *_connection->key = _key;
    if (_unconfirmedDropped > 0) {
      VTL_LOGW(kSpeechSdkTag,
               "recognition stream: %llu bytes of audio could not be kept until the service "
               "confirmed them",
               static_cast<unsigned long long>(_unconfirmedDropped));
      _unconfirmedDropped = 0;
    }
    std::shared_ptr<StreamConnection> connection = _connection;
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    armTimer(_connectTimeout, [](StreamingRecognizer& self) {
      self.connectionFailed("timed out connecting to the service");
    });
    connection->resolver.async_resolve(
        _address.host, _address.port,
        [self, connection, generation](beast::error_code ec, tcp::resolver::results_type found) {
          if (generation != self->_generation) return;
          if (ec) {
            self->connectionFailed("could not resolve the service's host: " + ec.message());
            return;
          }
          self->connectTcp(connection, found);
        });
  }

  void connectTcp(const std::shared_ptr<StreamConnection>& connection,
                  const tcp::resolver::results_type& found) {
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    connection->tcp().async_connect(
        found, [self, connection, generation](beast::error_code ec, const tcp::endpoint&) {
          if (generation != self->_generation) return;
          if (ec) {
            self->connectionFailed("could not connect: " + ec.message());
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

  void handshakeTls(const std::shared_ptr<StreamConnection>& connection) {
    beast::ssl_stream<beast::tcp_stream>& tls = connection->tlsSocket->next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), _address.host.c_str())) {
      fail(CancellationErrorCode::ConnectionFailure,
           "recognition stream could not set the TLS server name");
      return;
    }
    tls.set_verify_callback(ssl::host_name_verification(_address.host));
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    tls.async_handshake(
        ssl::stream_base::client, [self, connection, generation](beast::error_code ec) {
          if (generation != self->_generation) return;
          if (!ec) {
            self->handshakeWebSocket(connection);
            return;
          }
          const std::string details = "TLS handshake failed: " + ec.message();
          if (certificateRefused(ec, connection->tlsSocket->next_layer().native_handle())) {
            self->fail(CancellationErrorCode::ConnectionFailure, "recognition stream " + details);
          } else {
            self->connectionFailed(details);
          }
        });
  }

  void handshakeWebSocket(const std::shared_ptr<StreamConnection>& connection) {
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t generation = _generation;
    const std::string connectionId = newId();
    std::shared_ptr<std::string> key = connection->key;
    StreamConnection* heard = connection.get();
    connection->visit([&](auto& socket) {
      // The socket has no time limit of its own: the session's timers cover the handshake, the
      // waits for answers and the keep-alive.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = websocket::stream_base::none();
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      socket.set_option(timeouts);
      socket.read_message_max(StreamProtocol::kMaxServiceMessageBytes);
      socket.auto_fragment(false);
      // The callback lives in the socket, which the connection owns.
      socket.control_callback(
          [heard](websocket::frame_type, beast::string_view) { heard->heard(); });
      socket.set_option(
          websocket::stream_base::decorator([key, connectionId](websocket::request_type& request) {
            request.set(http::field::user_agent, "vantreld");
            request.set("X-ConnectionId", connectionId);
            if (!key->empty()) request.set("Ocp-Apim-Subscription-Key", *key);
          }));
      socket.async_handshake(connection->response, _address.hostHeader, _address.target,
                             [self, connection, generation](beast::error_code ec) {
                               if (generation != self->_generation) return;
                               if (ec) {
                                 const unsigned status = connection->response.result_int();
                                 if (ec == websocket::error::upgrade_declined && status != 0) {
                                   const Failure failure = failureForStatus(
                                       "recognition stream handshake", static_cast<long>(status));
                                   self->fail(failure.code, failure.details);
                                 } else {
                                   self->connectionFailed("handshake failed: " + ec.message());
                                 }
                                 return;
                               }
                               self->opened(connection);
                             });
    });
  }

  void opened(const std::shared_ptr<StreamConnection>& connection) {
    answered();
    _backOff.answered();
    _health->succeeded();
    _open = true;
    connection->heard();
    _unansweredMark = ~uint64_t{0};
    _turnId = newId();
    send(StreamProtocol::encodeText("speech.config", _turnId, StreamProtocol::timestampNow(),
                                    "application/json",
                                    StreamProtocol::speechConfigBody(_sampleRate)),
         false);
    read(connection);
    watchLiveness();
    pump();
  }

  void read(const std::shared_ptr<StreamConnection>& connection) {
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
            connection->heard();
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
    const bool orderly = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == asio::ssl::error::stream_truncated;
    connectionLost(
        CancellationErrorCode::ConnectionFailure,
        orderly ? "connection closed by the service" : "connection lost: " + ec.message());
  }

  // ---- liveness: a connection that died without a word ----

  // Asks the service for a sign of life (a ping; anything it sends counts) within `wait`.
  void probe(milliseconds wait) {
    if (_probing) return;
    const std::shared_ptr<StreamConnection>& connection = _connection;
    _probing = true;
    _probeHeardCount = connection->heardCount;
    _probeDeadline = Clock::now() + wait;
    _probeWait = wait;
    if (!connection->pinging) {
      connection->pinging = true;
      connection->visit([&](auto& socket) {
        socket.async_ping({}, [connection](beast::error_code) { connection->pinging = false; });
      });
    }
    armLiveTimer(_probeDeadline);
  }

  // Audio just went out at `now`. Audio after a quiet spell may go into a connection that died
  // meanwhile: a probe goes with it. Otherwise the first audio since the service was last heard
  // opens a window: should the service stay silent for _firstAnswer after it, a probe follows.
  void watchAnswerTo(Clock::time_point now) {
    const StreamConnection& connection = *_connection;
    if (_unansweredMark == connection.heardCount) return;  // a window is open already
    _unansweredMark = connection.heardCount;
    _unansweredSince = now;
    if (now - connection.heardAt >= _firstAnswer) {
      probe(_firstAnswer);
    } else {
      armLiveTimer(now + _firstAnswer);
    }
  }

  // One timer per connection, at the earliest of: the probe's deadline while a probe is out,
  // the end of the window opened by unanswered audio, and the keep-alive's turn. Hearing from
  // the service never touches it; the timer looks when it fires.
  void watchLiveness() {
    if (!_connection || !_open) return;
    const StreamConnection& connection = *_connection;
    const Clock::time_point now = Clock::now();
    if (_probing && connection.heardCount != _probeHeardCount) _probing = false;
    if (_probing) {
      if (now >= _probeDeadline) {
        connectionLost(CancellationErrorCode::ServiceTimeout,
                       "timed out: no sign of life from the service for " +
                           std::to_string(ms(_probeWait)) + " ms");
        return;
      }
      armLiveTimer(_probeDeadline);
      return;
    }
    const bool unanswered = _unansweredMark == connection.heardCount;
    if (unanswered && now - _unansweredSince >= _firstAnswer) {
      probe(_firstAnswer);
      return;
    }
    if (now - connection.heardAt >= _keepAlive) {
      probe(_keepAlive);
      return;
    }
    Clock::time_point next = connection.heardAt + _keepAlive;
    if (unanswered) next = std::min(next, _unansweredSince + _firstAnswer);
    armLiveTimer(next);
  }

  void armLiveTimer(Clock::time_point at) {
    if (_liveArmed && _liveAt <= at) return;
    _liveArmed = true;
    _liveAt = at;
    _liveTimer.expires_at(at);
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    const uint64_t arming = ++_liveArming;
    _liveTimer.async_wait([self, arming](beast::error_code ec) {
      if (ec || arming != self->_liveArming) return;
      self->_liveArmed = false;
      self->watchLiveness();
    });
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
        confirm(event.endTicks);
        _turnMoves = 0;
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
        _unconfirmedStart = 0;
        _turnMoves = 0;
        if (finished) {
          finishStream();
        } else {
          pump();  // continuous recognition: the next audio opens a new turn
        }
        break;
      }
      case Kind::TurnStart:  // the turn's audio stays unconfirmed until a phrase covers it
      case Kind::SpeechStart:
      case Kind::SpeechEnd:
      case Kind::Ignored:
        break;
    }
  }

  // Held until shutdown hands it to the recogniser. The runtime outlives every use of the view:
  // only handlers on the I/O thread use it after shutdown, and the runtime joins that thread.
  std::shared_ptr<StreamIoRuntime> _runtime;
  StreamIoRuntime& _runtimeView;
  asio::io_context& _io;
  const StreamAddress _address;
  const std::shared_ptr<ServiceHealth> _health;  // of the address, shared by the process
  std::string _key;                              // wiped on destruction; never logged
  const milliseconds _connectTimeout;
  const milliseconds _answerTimeout;
  const milliseconds _keepAlive;
  const milliseconds _firstAnswer;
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
  asio::steady_timer _retryTimer;   // a back-off step
  asio::steady_timer _liveTimer;    // keep-alive and probes
  bool _running = false;
  bool _stopPending = false;  // a stop asked for inside a handler, not yet handled
  std::string _sessionId;
  uint64_t _generation = 0;  // bumped whenever the connection changes; stale completions check it
  std::shared_ptr<StreamConnection> _connection;
  bool _open = false;             // handshake done
  std::vector<uint8_t> _backlog;  // taken from the stream, not yet sent
  size_t _backlogOffset = 0;
  bool _streamClosed = false;
  std::string _turnId;                // X-RequestId of the current turn, "" between turns
  bool _wavSent = false;              // the turn's first audio (with the WAV header) went out
  bool _endSent = false;              // the empty audio message that ends the stream went out
  uint64_t _turnAudioBytes = 0;       // audio sent in this turn
  bool _awaiting = false;             // the answer timer runs
  uint64_t _timerArming = 0;          // bumped by every arming and disarming of the timer
  std::vector<uint8_t> _unconfirmed;  // audio of the turn no phrase covers yet (bounded)
  uint64_t _unconfirmedStart = 0;     // where _unconfirmed begins in the turn's audio
  uint64_t _confirmedEnd = 0;         // how far into the turn's audio phrases reached
  uint64_t _unconfirmedDropped = 0;   // lost to the bounds, logged at the next connect
  int _turnMoves = 0;  // connections the turn's unconfirmed audio moved to, since a phrase
  Clock::time_point _lastAudioAt{};
  // Reconnection.
  ReconnectBackOff _backOff;
  bool _retryWaiting = false;
  uint64_t _retryArming = 0;
  // Liveness of the open connection.
  bool _probing = false;
  uint64_t _probeHeardCount = 0;
  Clock::time_point _probeDeadline{};
  uint64_t _unansweredMark = ~uint64_t{0};  // heardCount when audio last opened a window
  Clock::time_point _unansweredSince{};
  milliseconds _probeWait{0};
  bool _liveArmed = false;
  Clock::time_point _liveAt{};
  uint64_t _liveArming = 0;
};

}  // namespace

std::shared_ptr<RecognizerCore> makeStreamingRecognizer(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream) {
  auto session =
      std::make_shared<StreamingRecognizer>(StreamIoRuntime::acquire(), settings, stream);
  if (!session->attach()) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidState,
                                  "the input stream already feeds a recogniser");
  }
  return session;
}

}  // namespace SpeechEngine
