// The streaming recognition engine: one recognition session over the service's WebSocket
// protocol for continuous recognition. This file is the I/O shell; what it decides it asks of
// small classes that need no socket: AudioLedger (which audio is sent, held, resent),
// StreamLiveness (when to ping, when a connection is dead), StreamFailure (what a failure
// means). StreamDialer opens connections when the back-off and the address's health allow; the
// socket is StreamConnection's, the thread StreamIoRuntime's; StreamProtocol encodes and parses.
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "shared/LogLimiter.h"
#include "speechsdk/AudioLedger.h"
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
#include "speechsdk/StreamLiveness.h"
#include "speechsdk/StreamProtocol.h"

namespace SpeechEngine {
namespace {

namespace asio = boost::asio;
using Speech::CancellationErrorCode;
using Speech::CancellationReason;
using Speech::ResultReason;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Audio per binary message: 100 ms at 16 kHz, 200 ms at 8 kHz.
constexpr size_t kMaxAudioPerMessage = 3200;
// Audio held for the service: what no phrase has covered yet (to be resent when its connection is
// lost) and what waits while no connection is up.
constexpr size_t kHeldSeconds = 10;
// Times one turn's unconfirmed audio is carried to a new connection without the service
// recognising any of it; one more loss ends the session with a cancellation.
constexpr unsigned kMaxTurnMoves = 3;

// What every recogniser of the process logs about its connections: thousands of streams meet one
// outage together, and the operator needs its shape, not a line per stream.
LogLimiter g_attemptLines;
LogLimiter g_lossLines;
LogLimiter g_droppedLines;

long long ms(milliseconds d) { return static_cast<long long>(d.count()); }

// StreamingRecognizer: one recogniser's session over the shared I/O thread.
//
// Every member below "I/O thread only" is touched on the I/O thread alone; other threads post
// work there. The handler gate lets shutdown() wait for a running handler without running any
// handler under a lock.
//
// A connection that fails or dies does not end the session: a failed attempt is retried as the
// back-off and the address's health allow, while the audio waits; a connection lost in a turn
// takes the turn's unconfirmed audio to a new one. What ends a session with a cancellation is a
// refusal that says the configuration is wrong, a refused certificate, a protocol fault, a service
// that owes an answer longer than the total time-out, a turn lost more than kMaxTurnMoves times,
// and a handler that throws.
class StreamingRecognizer : public RecognizerCore,
                            public StreamConnection::Listener,
                            public std::enable_shared_from_this<StreamingRecognizer> {
 public:
  StreamingRecognizer(std::shared_ptr<StreamIoRuntime> runtime, const ServiceSettings& settings,
                      std::shared_ptr<Speech::Audio::PushAudioInputStream> stream)
      : _runtime(std::move(runtime)),
        _loop(_runtime->loop()),
        _weakLoop(_runtime->weakLoop()),
        _limits{settings.streamKeepAlive, settings.streamFirstAnswer, settings.totalTimeout},
        _stream(std::move(stream)),
        _audio(_stream->queue()),
        _sampleRate(_stream->format().samplesPerSecond()),
        _ledger(kHeldSeconds * 2 * _sampleRate, 2 * _sampleRate) {}

  // Second half of the construction, once the recogniser is shared. Throws SpeechException for
  // an address that cannot be used.
  bool attach(const ServiceSettings& settings) {
    std::weak_ptr<StreamingRecognizer> weak = weak_from_this();
    StreamDialer::Events events;
    events.retry = [weak] {
      if (auto self = weak.lock()) self->pump();
    };
    events.connecting = [weak](std::shared_ptr<StreamConnection> connection) {
      if (auto self = weak.lock()) self->_connection = std::move(connection);
    };
    events.lookupFailed = [weak](const StreamFailure& failure) {
      if (auto self = weak.lock()) self->attemptFailed(failure);
    };
    _dialer =
        std::make_shared<StreamDialer>(_loop, _weakLoop, StreamAddress::of(settings), settings.key,
                                       settings.connectTimeout, std::move(events));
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
    if (_loop.onIoThread()) _stopPending = true;  // no further result of this session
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
    _handlers.close(!_loop.onIoThread());
    std::shared_ptr<StreamingRecognizer> self = shared_from_this();
    asio::post(_loop.io, [self] {
      self->_running = false;
      self->dropConnection(true);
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

  // Raises an event; returns whether the session goes on. A handler that throws ends the session:
  // with a Canceled event (reason Error) unless it was Canceled's or SessionStopped's own.
  template <class Args>
  bool raise(const Speech::EventSignal<Args>& signal, const Args& args, const char* name) {
    if (!_handlers.enter()) return false;
    std::string thrown;
    try {
      signal.raise(args);
    } catch (const std::exception& e) {
      thrown = e.what()[0] != '\0' ? e.what() : "exception";
    } catch (...) {
      thrown = "unknown exception";
    }
    const bool open = _handlers.leave();
    if (!thrown.empty()) handlerThrew(name, thrown);
    return open && _running;
  }

  void handlerThrew(const char* name, const std::string& what) {
    VTL_LOGE(kSpeechSdkTag, "%s handler threw: %s", name, what.c_str());
    if (!_running) return;
    if (std::string_view(name) == "Canceled") {
      endSession();
    } else {
      fail(CancellationErrorCode::RuntimeError,
           std::string("recognition stream: the ") + name + " handler threw: " + what);
    }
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
    if (_running) return;
    _running = true;
    _sessionId = newId();
    _ledger.clear();
    _streamClosed = false;
    _awaitNewAudio = false;
    VTL_LOGD(kSpeechSdkTag, "stream session %s started", _sessionId.c_str());
    if (!raise(sessionStarted, Speech::SessionEventArgs{_sessionId}, "SessionStarted")) return;
    pump();
  }

  void endSession() {
    _running = false;
    dropConnection(true);
    _dialer->cancel();
    _audio->clear();
    _ledger.clear();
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
    if (_running) endSession();
  }

  // Everything pushed was recognised: the stream ends as it does on the REST path.
  void finishStream() {
    raise(canceled,
          Speech::SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::EndOfStream,
                                                     CancellationErrorCode::NoError, ""},
          "Canceled");
    if (_running) endSession();
  }

  // Lets the connection (or the attempt) go; nothing it still has in flight reaches us. The
  // audio the service has not confirmed goes back in front of what is still to be sent.
  AudioLedger::Loss dropConnection(bool idle) {
    if (_connection) {
      _connection->close();
      _connection.reset();
    }
    _phase = Phase::Idle;
    _dialer->abandon();
    _liveness.reset();
    _turnId.clear();
    _wavSent = false;
    _endSent = false;
    _ledger.setOnline(false);
    return _ledger.connectionLost(idle);
  }

  void takeAudio() {
    _scratch.clear();
    _streamClosed = _audio->take(_scratch) || _streamClosed;
    if (_scratch.empty()) return;
    _ledger.append(_scratch.data(), _scratch.size());
    _awaitNewAudio = false;
    _lastInputAt = Clock::now();
  }

  // Moves audio towards the service: takes what was pushed, connects when there is something to
  // send, writes one message at a time. Unsent audio waits in the stream's queue while a
  // connection is up, and in the ledger (bounded) while none is.
  void pump() {
    if (!_running || _stopPending) return;
    if (_phase != Phase::Open || _ledger.pending() == 0) takeAudio();
    if (_phase == Phase::Idle) {
      if (_ledger.pending() > 0 && (!_awaitNewAudio || _streamClosed)) {
        if (!_dialer->waiting()) dial();
      } else if (_ledger.pending() == 0 && _streamClosed) {
        finishStream();
      }
      return;
    }
    if (_phase != Phase::Open || _connection->busy()) return;
    const Clock::time_point now = Clock::now();
    if (_ledger.pending() > 0) {
      if (_turnId.empty()) _turnId = newId();
      std::string payload;
      if (!_wavSent) {
        payload = StreamProtocol::wavHeader(_sampleRate);
        _wavSent = true;
      }
      _ledger.sendInto(payload, kMaxAudioPerMessage);
      sendAudio(payload, now);
    } else if (_streamClosed) {
      if (_turnId.empty() || !_wavSent) {
        finishStream();
      } else if (!_endSent) {
        _endSent = true;
        sendAudio({}, now);
      }
    }
  }

  void sendAudio(const std::string& payload, Clock::time_point now) {
    _connection->send(StreamProtocol::encodeAudio(_turnId, StreamProtocol::timestampNow(),
                                                  reinterpret_cast<const uint8_t*>(payload.data()),
                                                  payload.size()),
                      true);
    _liveness->audioSent(now);
    watchLiveness(now);
  }

  // ---- connecting (StreamDialer decides when) ----

  void dial() {
    if (const uint64_t dropped = _ledger.takeDropped(); dropped > 0) {
      VTL_LOGW_LIMITED(g_droppedLines, kSpeechSdkTag,
                       "recognition stream: %llu bytes of audio could not be kept until the "
                       "service confirmed them",
                       static_cast<unsigned long long>(dropped));
    }
    if (_dialer->dial(weak_from_this())) _phase = Phase::Dialing;
  }

  // An attempt failed before the service said anything: back off and keep the audio, unless the
  // failure says the configuration is wrong.
  void attemptFailed(const StreamFailure& failure) {
    if (failure.action == StreamFailure::Action::Cancel) {
      fail(failure.code, failure.details);
      return;
    }
    dropConnection(true);
    const milliseconds wait = _dialer->failed(failure);
    VTL_LOGW_LIMITED(g_attemptLines, kSpeechSdkTag,
                     "recognition stream %s; next attempt in %lld ms", failure.details.c_str(),
                     ms(wait));
  }

  // ---- the open connection (StreamConnection::Listener) ----

  void onAttemptFailed(StreamFailure failure) override { attemptFailed(failure); }

  void onOpened() override {
    const Clock::time_point now = Clock::now();
    _phase = Phase::Open;
    _liveness.emplace(_limits);
    _liveness->opened(now);
    _ledger.setOnline(true);
    _turnId = newId();
    _connection->send(StreamProtocol::encodeText("speech.config", _turnId,
                                                 StreamProtocol::timestampNow(), "application/json",
                                                 StreamProtocol::speechConfigBody(_sampleRate)),
                      false);
    watchLiveness(now);
    pump();
  }

  // The attempt succeeds when the service first answers, not at the upgrade: a back end that
  // accepts and then closes or stays silent is a failed attempt.
  void heard(bool message) {
    const Clock::time_point now = Clock::now();
    const bool first = message ? _liveness->messageReceived(now) : _liveness->heard(now);
    if (first) _dialer->earned();
  }

  void onControl() override { heard(false); }

  void onMessage(std::string data, bool text) override {
    heard(true);
    received(data, text);
  }

  void onEnded(const boost::system::error_code& ec) override {
    if (!_liveness->answered()) {
      attemptFailed(classifyAttemptError(AttemptStage::FirstAnswer, ec));
      return;
    }
    const StreamFailure failure = classifyLoss(ec);
    if (failure.action == StreamFailure::Action::Cancel) {
      fail(failure.code, failure.details);
    } else {
      connectionLost(CancellationErrorCode::ConnectionFailure, failure.details);
    }
  }

  void onWritable() override { pump(); }

  void onPingWritten() override { _liveness->pingWritten(Clock::now()); }

  void onWake() override { watchLiveness(Clock::now()); }

  void watchLiveness(Clock::time_point now) {
    const StreamLiveness::Step step = _liveness->check(now);
    switch (step.verdict) {
      case StreamLiveness::Verdict::Alive:
        _connection->wakeAt(step.next);
        break;
      case StreamLiveness::Verdict::Ping:
        _connection->ping();
        _connection->wakeAt(step.next);
        break;
      case StreamLiveness::Verdict::Dead: {
        const std::string details = "timed out: no sign of life from the service for " +
                                    std::to_string(ms(step.waited)) + " ms";
        if (_liveness->answered()) {
          connectionLost(CancellationErrorCode::ServiceTimeout, details);
        } else {
          StreamFailure failure;
          failure.stage = AttemptStage::FirstAnswer;
          failure.details = details;
          attemptFailed(failure);
        }
        break;
      }
      case StreamLiveness::Verdict::Overdue: {
        char details[120];
        std::snprintf(details, sizeof details,
                      "recognition stream timed out: no answer from the service for %lld ms",
                      ms(_limits.answerTimeout));
        fail(CancellationErrorCode::ServiceTimeout, details);
        break;
      }
    }
  }

  // An open connection that had answered ended or went silent. Audio the service has not
  // confirmed goes to a new connection: at once when the connection carried audio lately, with
  // the next audio when it was idle (so an idle connection closed again and again costs nothing).
  void connectionLost(CancellationErrorCode code, const std::string& details) {
    // Idle: no new audio came from the stream for a keep-alive period (resent audio does not
    // count, so a service that closes idle connections is not fed the same silence again and
    // again).
    const bool idle = Clock::now() - _lastInputAt >= _limits.keepAlive;
    const AudioLedger::Loss loss = dropConnection(idle);
    if (loss.inARow > kMaxTurnMoves) {
      fail(code, "recognition stream " + details);
      return;
    }
    // Only what the lost connection had carried waits for the next audio.
    _awaitNewAudio = idle && _ledger.pending() == loss.resent;
    if (loss.resent > 0 && !idle) {
      VTL_LOGW_LIMITED(g_lossLines, kSpeechSdkTag,
                       "recognition stream %s; %zu bytes of audio the service had not recognised "
                       "go to a new connection",
                       details.c_str(), loss.resent);
    } else {
      VTL_LOGI_LIMITED(g_lossLines, kSpeechSdkTag,
                       "recognition stream %s; the next audio opens a new connection",
                       details.c_str());
    }
    pump();
  }

  void received(const std::string& data, bool text) {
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
    using Status = StreamProtocol::ServiceEvent::Status;
    switch (event.kind) {
      case Kind::Hypothesis:
        if (_stopPending) break;
        raise(recognizing,
              Speech::SpeechRecognitionEventArgs{
                  _sessionId, {newId(), ResultReason::RecognizingSpeech, event.text, 0}},
              "Recognizing");
        break;
      case Kind::Phrase: {
        if (_stopPending) break;
        if (event.status == Status::Other) {
          fail(CancellationErrorCode::ServiceError,
               "recognition failed: the service answered with status " + event.statusText);
          return;
        }
        _ledger.confirm(event.endTicks);
        const bool speech = event.status == Status::Success;
        raise(recognized,
              Speech::SpeechRecognitionEventArgs{
                  _sessionId,
                  {newId(), speech ? ResultReason::RecognizedSpeech : ResultReason::NoMatch,
                   speech ? event.text : "", 0}},
              "Recognized");
        break;
      }
      case Kind::TurnEnd: {
        const bool finished = _endSent;
        _ledger.turnEnded();
        _turnId.clear();
        _wavSent = false;
        _endSent = false;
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

  enum class Phase { Idle, Dialing, Open };

  // Held until shutdown hands it to the recogniser. The loop outlives every use of the view: only
  // handlers on the I/O thread use it after shutdown, and the I/O thread holds the loop.
  std::shared_ptr<StreamIoRuntime> _runtime;
  StreamIoRuntime::Loop& _loop;
  const std::weak_ptr<StreamIoRuntime::Loop> _weakLoop;
  const StreamLiveness::Limits _limits;
  const std::shared_ptr<Speech::Audio::PushAudioInputStream> _stream;
  const std::shared_ptr<AudioQueue> _audio;
  const uint32_t _sampleRate;
  std::atomic<bool> _pumpPosted{false};

  HandlerGate _handlers;

  // I/O thread only.
  AudioLedger _ledger;
  std::vector<uint8_t> _scratch;  // what one take() brought
  bool _running = false;
  bool _stopPending = false;  // a stop asked for inside a handler, not yet handled
  std::string _sessionId;
  Phase _phase = Phase::Idle;
  std::shared_ptr<StreamConnection> _connection;
  std::optional<StreamLiveness> _liveness;  // of the open connection
  bool _streamClosed = false;
  bool _awaitNewAudio = false;       // an idle connection was lost: reconnect with the next audio
  Clock::time_point _lastInputAt{};  // when audio last came from the stream
  std::string _turnId;               // X-RequestId of the current turn, "" between turns
  bool _wavSent = false;             // the turn's first audio (with the WAV header) went out
  bool _endSent = false;             // the empty audio message that ends the stream went out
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
