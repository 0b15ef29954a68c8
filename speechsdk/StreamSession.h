#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speechsdk/AudioLedger.h"
#include "speechsdk/SpeechEvents.h"
#include "speechsdk/StreamFailure.h"
#include "speechsdk/StreamLiveness.h"
#include "speechsdk/StreamProtocol.h"

namespace SpeechEngine {

// StreamSession: the rules of one streaming recognition session, without sockets, timers or a
// clock. It takes what happened (audio taken from the input stream, a connection opened, a
// message of a kind, a control or close frame, an end, a ping written, a wake-up, a stop) with
// the time it happened, and appends what to do to an action list: dial, close the connection,
// send, ping, wake at, report a failed attempt or a connection that earned trust, raise an event.
// The recogniser (StreamingRecognizer.cpp) carries the actions out, in order, and after each
// event takes the audio pushed meanwhile and calls pump(): events change the state, and pump()
// alone moves audio (dials, sends, ends the stream).
//
// The rules it keeps:
//   - Turns: the audio of a turn goes out under one X-RequestId, the first message with a WAV
//     header; turn.end ends it; a stream closed after its audio ends with an empty audio message
//     and, once the service ended the turn, with EndOfStream.
//   - Trust is earned by work: a connection earns it when the service confirmed audio on it (a
//     phrase, one without a match included) or has lived a keep-alive period answering. A
//     hypothesis is progress, not trust. Until then every end of it (a close frame of any code, a
//     close or reset, silence, a message that is not the service's), whatever it sent before, is
//     a failed attempt: reported for the back-off and the address's gate, its audio held for the
//     next connection, nothing cancelled. Close codes that say our request is wrong cancel, as a
//     refused upgrade does.
//   - Loss: an earned connection that ends takes its turn's unconfirmed audio to a new one, at
//     once when audio was carried lately or the service owes an answer (to audio sent since it
//     last spoke, or the phrase of an utterance it began), with the next audio when it was idle; a
//     turn carried to a new connection more than kMaxTurnMoves times without a phrase ends the
//     session with a cancellation.
//   - Liveness (StreamLiveness) while a connection is open: pings, and a service that owes an
//     answer too long.
//   - Cancellation says whether the session gave up on the service: it did for a refusal (a
//     refused upgrade, close code or certificate), a turn lost again and again, and an earned
//     connection silent past its answer limit; it did not for a fault of one turn (on an earned
//     connection a phrase with an error status, a message it cannot read or a handler that threw;
//     on any connection a message too large to read), after which a new session may start at
//     once: the stream's back-off still spaces the connections of a service that fails every
//     turn.
//
// One thread at a time (the recogniser's I/O thread). Raising an event is an action: the session
// never calls out.
class StreamSession {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  // Audio held for the service: what no phrase has covered yet (resent when its connection is
  // lost) and what waits while no connection is up.
  static constexpr size_t kHeldSeconds = 10;
  // Times one turn's unconfirmed audio is carried to a new earned connection without the service
  // recognising any of it; one more loss ends the session with a cancellation.
  static constexpr unsigned kMaxTurnMoves = 3;
  // Audio per binary message: 100 ms at 16 kHz, 200 ms at 8 kHz.
  static constexpr size_t kMaxAudioPerMessage = 3200;

  struct Action {
    enum class Kind {
      Dial,        // ask for a connection; dialDeferred() when the dialer waits instead
      Close,       // let the connection (or the attempt) go; nothing it has in flight counts
      SendConfig,  // speech.config under `requestId`
      SendAudio,   // an audio message of turn `requestId`; `text` holds the bytes ("" ends it)
      Ping,
      WakeAt,         // wake() at `at` (or earlier when asked for earlier)
      Earned,         // the connection earned trust: the back-off resets, the address succeeded
      AttemptFailed,  // report `failure` for the back-off and the address's gate
      Recognizing,    // interim `text`
      Recognized,     // final `text` (speech) or, with noMatch, no match
      SessionStarted,
      Canceled,  // Error with `code`, `text` and `gaveUp`, or EndOfStream when `endOfStream`
      SessionStopped,
    };
    Kind kind;
    std::string text;
    std::string requestId;
    Clock::time_point at{};
    StreamFailure failure;
    Microsoft::CognitiveServices::Speech::CancellationErrorCode code =
        Microsoft::CognitiveServices::Speech::CancellationErrorCode::NoError;
    bool noMatch = false;
    bool endOfStream = false;
    bool gaveUp = false;  // Canceled: the session gave up on the service (see the class comment)
  };
  using Actions = std::vector<Action>;

  using CloseFrame = StreamCloseFrame;

  StreamSession(StreamLiveness::Limits limits, uint32_t sampleRate);

  // ---- the session ----
  void start(Actions& out);
  // A stop was asked for from inside a handler: no further result is raised until stop() runs.
  void stopRequested() { _stopPending = true; }
  void stop(Actions& out);
  // A handler threw; `name` is the event's ("Canceled" ends the session without another one).
  void handlerThrew(const std::string& name, const std::string& what, Actions& out);
  bool running() const { return _running; }
  bool stopPending() const { return _stopPending; }

  // ---- audio ----
  // Whether the recogniser should take audio from its input stream before pump(): not while an
  // open connection still has audio of ours to send (the rest waits in the stream's queue).
  bool wantsAudio() const;
  // Audio taken from the input stream at `now`; `closed`: the stream was closed after it.
  void audioTaken(const uint8_t* data, size_t size, bool closed, Clock::time_point now);
  // Moves audio towards the service: dials when there is something to send, sends one message at
  // a time, ends the stream once everything was sent.
  void pump(Clock::time_point now, Actions& out);

  // ---- connecting ----
  // The dialer started an attempt (after a Dial action), or waits (retry() follows).
  void dialStarted() { _phase = Phase::Dialing; }
  void dialDeferred() { _dialerWaiting = true; }
  // The dialer's wait ended (pump() next).
  void retry();
  // The attempt failed before its upgrade completed (lookup, TCP, TLS, upgrade refused).
  void attemptFailed(const StreamFailure& failure, Clock::time_point now, Actions& out);

  // ---- the open connection ----
  void opened(Clock::time_point now, Actions& out);
  // A whole message from the service; `text` false for a binary one.
  void message(const std::string& data, bool text, Clock::time_point now, Actions& out);
  // A ping or pong from the service.
  void control(Clock::time_point now, Actions& out);
  // Reading or writing failed: `ec`, and the close frame when the service sent one.
  void ended(const boost::system::error_code& ec, const std::optional<CloseFrame>& close,
             Clock::time_point now, Actions& out);
  // Every message sent so far has been written (pump() next).
  void writable();
  void pingWritten(Clock::time_point now, Actions& out);
  void wake(Clock::time_point now, Actions& out);

  // For tests and measurements.
  const AudioLedger& ledger() const { return _ledger; }
  bool earned() const { return _earned; }
  bool connected() const { return _phase == Phase::Open; }

 private:
  enum class Phase { Idle, Dialing, Open };

  void endSession(Actions& out);
  // Ends the session with a Canceled event; `gaveUp`: the session gave up on the service, rather
  // than on one turn of a connection that works.
  void fail(Microsoft::CognitiveServices::Speech::CancellationErrorCode code,
            const std::string& details, bool gaveUp, Actions& out);
  void finishStream(Actions& out);
  AudioLedger::Loss dropConnection(bool idle, Actions& out);
  void heard(Clock::time_point now, bool work, Actions* out);
  void watch(Clock::time_point now, Actions& out);
  // The open connection ended or died with `failure`: a failed attempt before it earned trust, a
  // loss after.
  void connectionEnded(const StreamFailure& failure, Clock::time_point now, Actions& out);
  void connectionLost(const StreamFailure& failure, Clock::time_point now, Actions& out);
  void received(const StreamProtocol::ServiceEvent& event, Clock::time_point now, Actions& out);
  // A message that is not what the service sends: a failed attempt before trust, a fault after.
  void protocolFault(const std::string& details, Clock::time_point now, Actions& out);
  void sendAudio(std::string payload, Clock::time_point now, Actions& out);

  const StreamLiveness::Limits _limits;
  const uint32_t _sampleRate;
  AudioLedger _ledger;
  bool _running = false;
  bool _stopPending = false;
  Phase _phase = Phase::Idle;
  bool _dialerWaiting = false;
  std::optional<StreamLiveness> _liveness;  // of the open connection
  Clock::time_point _openedAt{};
  bool _earned = false;         // the open connection earned trust
  bool _utteranceOpen = false;  // the service began an utterance on it and owes its phrase
  bool _writing = false;        // a message is queued on the connection, not yet written
  bool _streamClosed = false;
  bool _awaitNewAudio = false;       // an idle connection was lost: reconnect with the next audio
  Clock::time_point _lastInputAt{};  // when audio last came from the stream
  std::string _turnId;               // X-RequestId of the current turn, "" between turns
  bool _wavSent = false;             // the turn's first audio (with the WAV header) went out
  bool _endSent = false;             // the empty audio message that ends the stream went out
};

}  // namespace SpeechEngine
