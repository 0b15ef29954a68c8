// The streaming recognition engine: one recognition session over the service's WebSocket
// protocol for continuous recognition. This file is the I/O shell: StreamSession decides (turns,
// trust, losses, liveness, what a failure means) from the events and times it is given, and the
// shell carries its actions out. StreamDialer opens connections when the back-off and the
// address's health allow; the socket is StreamConnection's, the thread and the clock
// StreamIoRuntime's; StreamProtocol encodes.
#include <atomic>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>

#include "shared/LogLimiter.h"
#include "speechsdk/AudioQueue.h"
#include "speechsdk/HandlerGate.h"
#include "speechsdk/Ids.h"
#include "speechsdk/RecognizerCore.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/StreamConnection.h"
#include "speechsdk/StreamDialer.h"
#include "speechsdk/StreamFailure.h"
#include "speechsdk/StreamIoRuntime.h"
#include "speechsdk/StreamProtocol.h"
#include "speechsdk/StreamSession.h"

namespace SpeechEngine {
namespace {

namespace asio = boost::asio;
using Speech::CancellationReason;
using Speech::ResultReason;
using std::chrono::milliseconds;

// Failed attempts of every recogniser of the process: thousands of streams meet one outage
// together, and the operator needs its shape, not a line per stream.
LogLimiter g_attemptLines;

long long ms(milliseconds d) { return static_cast<long long>(d.count()); }

// StreamingRecognizer: one recogniser's session over the shared I/O thread.
//
// Every member below "I/O thread only" is touched on the I/O thread alone; other threads post
// work there. The handler gate lets shutdown() wait for a running handler without running any
// handler under a lock.
class StreamingRecognizer : public RecognizerCore,
                            public StreamConnection::Listener,
                            public std::enable_shared_from_this<StreamingRecognizer> {
 public:
  StreamingRecognizer(std::shared_ptr<StreamIoRuntime> runtime, const ServiceSettings& settings,
                      std::shared_ptr<Speech::Audio::PushAudioInputStream> stream)
      : _runtime(std::move(runtime)),
        _loop(_runtime->loop()),
        _weakLoop(_runtime->weakLoop()),
        _stream(std::move(stream)),
        _audio(_stream->queue()),
        _sampleRate(_stream->format().samplesPerSecond()),
        _session({settings.streamKeepAlive, settings.streamFirstAnswer, settings.totalTimeout},
                 _sampleRate) {}

  // Second half of the construction, once the recogniser is shared. Throws SpeechException for
  // an address that cannot be used.
  bool attach(const ServiceSettings& settings) {
    std::weak_ptr<StreamingRecognizer> weak = weak_from_this();
    StreamDialer::Events events;
    events.retry = [weak] {
      if (auto self = weak.lock()) self->retry();
    };
    events.connecting = [weak](std::shared_ptr<StreamConnection> connection) {
      if (auto self = weak.lock()) self->_connection = std::move(connection);
    };
    events.lookupFailed = [weak](const StreamFailure& failure) {
      if (auto self = weak.lock()) self->attemptFailed(failure);
    };
    _dialer = std::make_shared<StreamDialer>(_loop, _weakLoop, StreamAddress::of(settings),
                                             settings.key, settings.connectTimeout,
                                             std::move(events), settings.connectionHistory);
    std::weak_ptr<StreamIoRuntime::Loop> loop = _weakLoop;
    return _audio->attach([weak, loop] {
      // Holding the loop while posting keeps it alive for the post, should the recogniser be
      // released meanwhile.
      if (std::shared_ptr<StreamIoRuntime::Loop> alive = loop.lock()) {
        if (auto self = weak.lock()) self->onAudio(*alive);
      }
    });
  }

  std::future<void> start() override {
    return request([](StreamingRecognizer& self) { self.startSession(); });
  }

  std::future<void> stop() override {
    if (_loop.onIoThread()) _session.stopRequested();  // no further result of this session
    return request([](StreamingRecognizer& self) {
      StreamSession::Actions actions;
      self._session.stop(actions);
      self.carryOut(actions);
    });
  }

  std::shared_ptr<void> shutdown() override {
    recognizing.disconnectAll();
    recognized.disconnectAll();
    canceled.disconnectAll();
    sessionStarted.disconnectAll();
    sessionStopped.disconnectAll();
    _audio->detach();
    _handlers.close(!_loop.onIoThread());
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(_loop.io, [self] {
      if (self->_connection) self->_connection->close();
      self->_connection.reset();
      self->_dialer->cancel();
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
    if (_loop.onIoThread()) {
      done->set_value();
      done.reset();
    }
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(_loop.io, [self, work, done] {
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

  bool closing() const { return _handlers.closed(); }

  enum class Raised { Ok, Threw, Closed };

  // Raises an event, never under a lock; a handler that throws is logged and its text kept.
  template <class Args>
  Raised raise(const Speech::EventSignal<Args>& signal, const Args& args, const char* name) {
    if (!_handlers.enter()) return Raised::Closed;
    _thrown.clear();
    try {
      signal.raise(args);
    } catch (const std::exception& e) {
      _thrown = e.what()[0] != '\0' ? e.what() : "exception";
    } catch (...) {
      _thrown = "unknown exception";
    }
    const bool open = _handlers.leave();
    if (!_thrown.empty()) VTL_LOGE(kSpeechSdkTag, "%s handler threw: %s", name, _thrown.c_str());
    if (!open) return Raised::Closed;
    return _thrown.empty() ? Raised::Ok : Raised::Threw;
  }

  // Writer's thread: wake the I/O thread once per batch of writes.
  void onAudio(StreamIoRuntime::Loop& loop) {
    if (_pumpPosted.exchange(true)) return;
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(loop.io, [self] {
      self->_pumpPosted.store(false);
      self->pump();
    });
  }

  // ---- I/O thread only from here on ----

  void startSession() {
    if (_session.running()) return;
    _sessionId = newId();
    VTL_LOGD(kSpeechSdkTag, "stream session %s started", _sessionId.c_str());
    StreamSession::Actions actions;
    _session.start(actions);
    if (!carryOut(actions)) return;
    pump();
  }

  // Takes what was pushed (when the session wants it) and lets the session move it on.
  void pump() {
    const StreamSession::Clock::time_point now = _loop.now();
    if (_session.wantsAudio()) {
      _scratch.clear();
      const bool closed = _audio->take(_scratch);
      _session.audioTaken(_scratch.data(), _scratch.size(), closed, now);
    }
    StreamSession::Actions actions;
    _session.pump(now, actions);
    carryOut(actions);
  }

  // Carries the session's actions out, in order. Returns false when a handler ended the session
  // or the recogniser is closing: the rest of the list no longer applies.
  bool carryOut(StreamSession::Actions& actions) {
    using Kind = StreamSession::Action::Kind;
    for (StreamSession::Action& action : actions) {
      if (closing()) return false;
      switch (action.kind) {
        case Kind::Dial:
          if (_dialer->dial(weak_from_this())) {
            _session.dialStarted();
          } else {
            _session.dialDeferred();
          }
          break;
        case Kind::Close:
          if (_connection) {
            _connection->close();
            _connection.reset();
          }
          _dialer->abandon();
          break;
        case Kind::SendConfig:
          _connection->send(StreamProtocol::encodeText(
                                "speech.config", action.requestId, StreamProtocol::timestampNow(),
                                "application/json", StreamProtocol::speechConfigBody(_sampleRate)),
                            false);
          break;
        case Kind::SendAudio:
          _connection->send(
              StreamProtocol::encodeAudio(action.requestId, StreamProtocol::timestampNow(),
                                          reinterpret_cast<const uint8_t*>(action.text.data()),
                                          action.text.size()),
              true);
          break;
        case Kind::Ping:
          _connection->ping();
          break;
        case Kind::WakeAt:
          _connection->wakeAt(action.at);
          break;
        case Kind::Earned:
          _dialer->earned();
          break;
        case Kind::AttemptFailed:
          reportAttempt(action.failure);
          break;
        case Kind::SessionStarted:
          if (!raiseOrEnd(sessionStarted, Speech::SessionEventArgs{_sessionId}, "SessionStarted")) {
            return false;
          }
          break;
        case Kind::Recognizing:
          if (!raiseOrEnd(
                  recognizing,
                  Speech::SpeechRecognitionEventArgs{
                      _sessionId, {newId(), ResultReason::RecognizingSpeech, action.text, 0}},
                  "Recognizing")) {
            return false;
          }
          break;
        case Kind::Recognized:
          if (!raiseOrEnd(
                  recognized,
                  Speech::SpeechRecognitionEventArgs{
                      _sessionId,
                      {newId(),
                       action.noMatch ? ResultReason::NoMatch : ResultReason::RecognizedSpeech,
                       action.text, 0}},
                  "Recognized")) {
            return false;
          }
          break;
        case Kind::Canceled:
          // A Canceled handler that throws changes nothing: SessionStopped follows anyway.
          raise(
              canceled,
              Speech::SpeechRecognitionCanceledEventArgs{
                  _sessionId,
                  action.endOfStream ? CancellationReason::EndOfStream : CancellationReason::Error,
                  action.code, action.text, action.gaveUp},
              "Canceled");
          break;
        case Kind::SessionStopped:
          _dialer->cancel();
          _audio->clear();
          VTL_LOGD(kSpeechSdkTag, "stream session %s stopped", _sessionId.c_str());
          raise(sessionStopped, Speech::SessionEventArgs{_sessionId}, "SessionStopped");
          break;
      }
    }
    return true;
  }

  // A failed attempt goes to the dialer, which tells the address and waits its step.
  void reportAttempt(const StreamFailure& failure) {
    const milliseconds wait = _dialer->failed(failure);
    if (failure.action == StreamFailure::Action::Cancel) return;  // the cancellation says it
    VTL_LOGW_LIMITED(g_attemptLines, kSpeechSdkTag,
                     "recognition stream %s; next attempt in %lld ms", failure.details.c_str(),
                     ms(wait));
  }

  // Raises a result event; a handler that throws ends the session with a cancellation. False
  // when the session ended or the recogniser is closing.
  template <class Args>
  bool raiseOrEnd(const Speech::EventSignal<Args>& signal, const Args& args, const char* name) {
    const Raised raised = raise(signal, args, name);
    if (raised == Raised::Threw) {
      StreamSession::Actions actions;
      _session.handlerThrew(name, _thrown, actions);
      carryOut(actions);
      return false;
    }
    return raised == Raised::Ok && _session.running();
  }

  // ---- the connection (StreamConnection::Listener) and the dialer's events ----

  // Carries out what the session made of an event, then moves the audio pushed meanwhile on.
  template <class Event>
  void handle(Event&& event) {
    StreamSession::Actions actions;
    event(_loop.now(), actions);
    if (carryOut(actions)) pump();
  }

  void attemptFailed(const StreamFailure& failure) {
    handle([&](auto now, auto& actions) { _session.attemptFailed(failure, now, actions); });
  }
  void onAttemptFailed(StreamFailure failure) override { attemptFailed(failure); }
  void onOpened() override {
    handle([&](auto now, auto& actions) { _session.opened(now, actions); });
  }
  void onControl() override {
    handle([&](auto now, auto& actions) { _session.control(now, actions); });
  }
  void onMessage(std::string data, bool text) override {
    handle([&](auto now, auto& actions) { _session.message(data, text, now, actions); });
  }
  void onEnded(const boost::system::error_code& ec,
               const std::optional<StreamCloseFrame>& close) override {
    handle([&](auto now, auto& actions) { _session.ended(ec, close, now, actions); });
  }
  void onWritable() override {
    handle([&](auto, auto&) { _session.writable(); });
  }
  void onPingWritten() override {
    handle([&](auto now, auto& actions) { _session.pingWritten(now, actions); });
  }
  void onWake() override {
    handle([&](auto now, auto& actions) { _session.wake(now, actions); });
  }
  void retry() {
    handle([&](auto, auto&) { _session.retry(); });
  }

  // Held until shutdown hands it to the recogniser. The loop outlives every use of the view: only
  // handlers on the I/O thread use it after shutdown, and the I/O thread holds the loop.
  std::shared_ptr<StreamIoRuntime> _runtime;
  StreamIoRuntime::Loop& _loop;
  const std::weak_ptr<StreamIoRuntime::Loop> _weakLoop;
  const std::shared_ptr<Speech::Audio::PushAudioInputStream> _stream;
  const std::shared_ptr<AudioQueue> _audio;
  const uint32_t _sampleRate;
  std::atomic<bool> _pumpPosted{false};

  HandlerGate _handlers;

  // I/O thread only.
  StreamSession _session;
  std::vector<uint8_t> _scratch;  // what one take() brought
  std::string _sessionId;
  std::string _thrown;  // what the last handler that threw said
  std::shared_ptr<StreamConnection> _connection;
  std::shared_ptr<StreamDialer> _dialer;  // its handlers hold it too
};
}  // namespace

std::shared_ptr<RecognizerCore> makeStreamingRecognizer(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream) {
  auto session =
      std::make_shared<StreamingRecognizer>(StreamIoRuntime::acquire(), settings, stream);
  if (!session->attach(settings)) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::InvalidState,
                                  "the input stream already feeds a recogniser");
  }
  return session;
}

}  // namespace SpeechEngine
