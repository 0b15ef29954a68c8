#include "speechsdk/StreamSession.h"

#include <cstdio>
#include <utility>

#include "shared/LogLimiter.h"
#include "speechsdk/Ids.h"
#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
using Kind = StreamSession::Action::Kind;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// What every session of the process logs about its connections: thousands of streams meet one
// outage together, and the operator needs its shape, not a line per stream.
LogLimiter g_resentLines;    // warning: a loss whose audio goes to a new connection at once
LogLimiter g_idleLossLines;  // info: a loss that waits for the next audio
LogLimiter g_droppedLines;
LogLimiter g_failLines;

long long ms(milliseconds d) { return static_cast<long long>(d.count()); }

// What a cancellation says about the service: the session gave up on it, or only on one turn.
constexpr bool kGaveUp = true;
constexpr bool kOneTurn = false;

StreamSession::Action act(Kind kind) {
  StreamSession::Action a;
  a.kind = kind;
  return a;
}

}  // namespace

StreamSession::StreamSession(StreamLiveness::Limits limits, uint32_t sampleRate)
    : _limits(limits),
      _sampleRate(sampleRate),
      _ledger(kHeldSeconds * 2 * sampleRate, 2 * sampleRate) {}

// ---- the session ----

void StreamSession::start(Actions& out) {
  if (_running) return;
  _running = true;
  _ledger.clear();
  _streamClosed = false;
  _awaitNewAudio = false;
  _dialerWaiting = false;
  out.push_back(act(Kind::SessionStarted));
}

void StreamSession::stop(Actions& out) {
  _stopPending = false;
  if (_running) endSession(out);
}

void StreamSession::handlerThrew(const std::string& name, const std::string& what, Actions& out) {
  if (!_running) return;
  if (name == "Canceled") {
    endSession(out);
  } else {
    fail(CancellationErrorCode::RuntimeError,
         "recognition stream: the " + name + " handler threw: " + what, kOneTurn, out);
  }
}

void StreamSession::endSession(Actions& out) {
  _running = false;
  dropConnection(true, out);
  _ledger.clear();
  _dialerWaiting = false;
  out.push_back(act(Kind::SessionStopped));
}

void StreamSession::fail(CancellationErrorCode code, const std::string& details, bool gaveUp,
                         Actions& out) {
  if (!_running) return;
  VTL_LOGW_LIMITED(g_failLines, kSpeechSdkTag, "recognition stream failed: %s", details.c_str());
  Action canceled = act(Kind::Canceled);
  canceled.code = code;
  canceled.text = details;
  canceled.gaveUp = gaveUp;
  out.push_back(std::move(canceled));
  endSession(out);
}

void StreamSession::finishStream(Actions& out) {
  Action canceled = act(Kind::Canceled);
  canceled.endOfStream = true;
  out.push_back(std::move(canceled));
  endSession(out);
}

AudioLedger::Loss StreamSession::dropConnection(bool idle, Actions& out) {
  out.push_back(act(Kind::Close));
  _phase = Phase::Idle;
  _liveness.reset();
  _earned = false;
  _utteranceOpen = false;
  _writing = false;
  _turnId.clear();
  _wavSent = false;
  _endSent = false;
  _ledger.setOnline(false);
  return _ledger.connectionLost(idle);
}

// ---- audio ----

bool StreamSession::wantsAudio() const {
  return _running && !_stopPending && (_phase != Phase::Open || _ledger.pending() == 0);
}

void StreamSession::audioTaken(const uint8_t* data, size_t size, bool closed,
                               Clock::time_point now) {
  _streamClosed = closed || _streamClosed;
  if (size == 0) return;
  _ledger.append(data, size);
  _awaitNewAudio = false;
  _lastInputAt = now;
}

void StreamSession::pump(Clock::time_point now, Actions& out) {
  if (!_running || _stopPending) return;
  if (_phase == Phase::Idle) {
    if (_ledger.pending() > 0 && (!_awaitNewAudio || _streamClosed)) {
      if (_dialerWaiting) return;
      if (const uint64_t dropped = _ledger.takeDropped(); dropped > 0) {
        VTL_LOGW_LIMITED(g_droppedLines, kSpeechSdkTag,
                         "recognition stream: %llu bytes of audio could not be kept until the "
                         "service confirmed them",
                         static_cast<unsigned long long>(dropped));
      }
      out.push_back(act(Kind::Dial));
    } else if (_ledger.pending() == 0 && _streamClosed) {
      finishStream(out);
    }
    return;
  }
  if (_phase != Phase::Open || _writing) return;
  if (_ledger.pending() > 0) {
    if (_turnId.empty()) _turnId = newId();
    std::string payload;
    if (!_wavSent) {
      payload = StreamProtocol::wavHeader(_sampleRate);
      _wavSent = true;
    }
    _ledger.sendInto(payload, kMaxAudioPerMessage);
    sendAudio(std::move(payload), now, out);
  } else if (_streamClosed) {
    if (_turnId.empty() || !_wavSent) {
      finishStream(out);
    } else if (!_endSent) {
      _endSent = true;
      sendAudio({}, now, out);
    }
  }
}

void StreamSession::sendAudio(std::string payload, Clock::time_point now, Actions& out) {
  Action send = act(Kind::SendAudio);
  send.requestId = _turnId;
  send.text = std::move(payload);
  out.push_back(std::move(send));
  _writing = true;
  _liveness->audioSent(now);
  watch(now, out);
}

// ---- connecting ----

void StreamSession::retry() { _dialerWaiting = false; }

void StreamSession::attemptFailed(const StreamFailure& failure, Clock::time_point, Actions& out) {
  if (!_running) return;
  if (failure.action == StreamFailure::Action::Cancel) {
    Action report = act(Kind::AttemptFailed);
    report.failure = failure;
    out.push_back(std::move(report));
    fail(failure.code, failure.details, failure.refused, out);
    return;
  }
  // Idle: an attempt carries no turn, and its failure is the back-off's to count, not a loss.
  dropConnection(true, out);
  Action report = act(Kind::AttemptFailed);
  report.failure = failure;
  out.push_back(std::move(report));
  _dialerWaiting = true;
}

// ---- the open connection ----

void StreamSession::opened(Clock::time_point now, Actions& out) {
  if (!_running) return;
  _phase = Phase::Open;
  _liveness.emplace(_limits);
  _liveness->opened(now);
  _openedAt = now;
  _earned = false;
  _ledger.setOnline(true);
  _turnId = newId();
  Action config = act(Kind::SendConfig);
  config.requestId = _turnId;
  out.push_back(std::move(config));
  _writing = true;  // the audio follows once speech.config is written
  watch(now, out);
}

void StreamSession::heard(Clock::time_point now, bool work, Actions* out) {
  if (_earned) return;
  // An answer proves that the service can be reached, and a hypothesis only that it began: a back
  // end that dies mid-utterance sends them too. Trust comes from audio the service confirmed (a
  // phrase), or from answering through a whole keep-alive period.
  if (work || now - _openedAt >= _limits.keepAlive) {
    _earned = true;
    out->push_back(act(Kind::Earned));
  }
}

void StreamSession::control(Clock::time_point now, Actions& out) {
  if (_phase != Phase::Open) return;
  _liveness->heard(now);
  heard(now, false, &out);
}

void StreamSession::message(const std::string& data, bool text, Clock::time_point now,
                            Actions& out) {
  if (!_running || _phase != Phase::Open) return;
  _liveness->messageReceived(now);
  if (!text) {
    protocolFault("unexpected binary message from the service", now, out);
    return;
  }
  StreamProtocol::Message parsed;
  StreamProtocol::ServiceEvent event;
  std::string error;
  if (!StreamProtocol::parseText(data, &parsed, &error) ||
      !StreamProtocol::interpret(parsed, &event, &error)) {
    protocolFault("malformed message from the service: " + error, now, out);
    return;
  }
  using EventKind = StreamProtocol::ServiceEvent::Kind;
  const bool confirmed = event.kind == EventKind::Phrase &&
                         event.status != StreamProtocol::ServiceEvent::Status::Other;
  heard(now, confirmed, &out);
  received(event, now, out);
}

void StreamSession::protocolFault(const std::string& details, Clock::time_point now, Actions& out) {
  if (_earned) {
    fail(CancellationErrorCode::ServiceError, "recognition stream: " + details, kOneTurn, out);
    return;
  }
  StreamFailure failure;
  failure.stage = AttemptStage::FirstAnswer;
  failure.code = CancellationErrorCode::ServiceError;
  failure.details = details;
  connectionEnded(failure, now, out);
}

void StreamSession::received(const StreamProtocol::ServiceEvent& event, Clock::time_point now,
                             Actions& out) {
  using EventKind = StreamProtocol::ServiceEvent::Kind;
  using Status = StreamProtocol::ServiceEvent::Status;
  switch (event.kind) {
    case EventKind::Hypothesis: {
      _utteranceOpen = true;
      if (_stopPending) break;
      Action interim = act(Kind::Recognizing);
      interim.text = event.text;
      out.push_back(std::move(interim));
      break;
    }
    case EventKind::Phrase: {
      if (event.status == Status::Other) {
        if (_earned) {
          fail(CancellationErrorCode::ServiceError,
               "recognition failed: the service answered with status " + event.statusText, kOneTurn,
               out);
        } else {
          protocolFault("the service answered with status " + event.statusText, now, out);
        }
        return;
      }
      _utteranceOpen = false;
      if (_stopPending) break;
      _ledger.confirm(event.endTicks);
      Action phrase = act(Kind::Recognized);
      phrase.noMatch = event.status != Status::Success;
      if (!phrase.noMatch) phrase.text = event.text;
      out.push_back(std::move(phrase));
      break;
    }
    case EventKind::TurnEnd: {
      _utteranceOpen = false;
      const bool finished = _endSent;
      _ledger.turnEnded();
      _turnId.clear();
      _wavSent = false;
      _endSent = false;
      // Continuous recognition: unless the stream ended, the next audio opens a new turn.
      if (finished) finishStream(out);
      break;
    }
    case EventKind::SpeechStart:
      _utteranceOpen = true;
      break;
    case EventKind::TurnStart:  // the turn's audio stays unconfirmed until a phrase covers it
    case EventKind::SpeechEnd:
    case EventKind::Ignored:
      break;
  }
}

void StreamSession::ended(const boost::system::error_code& ec,
                          const std::optional<CloseFrame>& close, Clock::time_point now,
                          Actions& out) {
  if (!_running || _phase != Phase::Open) return;
  const StreamFailure failure =
      close ? classifyClose(close->code, close->reason) : classifyLoss(ec);
  connectionEnded(failure, now, out);
}

void StreamSession::connectionEnded(const StreamFailure& failure, Clock::time_point now,
                                    Actions& out) {
  if (failure.action == StreamFailure::Action::Cancel) {
    if (!_earned) {
      Action report = act(Kind::AttemptFailed);
      report.failure = failure;
      out.push_back(std::move(report));
    }
    fail(failure.code, failure.details, failure.refused, out);
    return;
  }
  if (_earned) {
    connectionLost(failure, now, out);
    return;
  }
  // Before the connection earned trust, its end is a failed attempt whatever it looked like: the
  // back-off and the address's gate count it, and the turn's audio waits for the next one.
  StreamFailure attempt = failure;
  attempt.stage = AttemptStage::FirstAnswer;
  attempt.action = StreamFailure::Action::Retry;
  attemptFailed(attempt, now, out);
}

void StreamSession::connectionLost(const StreamFailure& failure, Clock::time_point now,
                                   Actions& out) {
  // Idle: no new audio came from the stream for a keep-alive period (resent audio does not count,
  // so a service that closes idle connections is not fed the same silence again and again) and
  // the service owed nothing: no audio went out since it last spoke, and no utterance it began
  // (speech detected, a hypothesis) waits for its phrase.
  const bool idle =
      now - _lastInputAt >= _limits.keepAlive && !_liveness->owed() && !_utteranceOpen;
  const AudioLedger::Loss loss = dropConnection(idle, out);
  if (loss.inARow > kMaxTurnMoves) {
    fail(failure.code, "recognition stream " + failure.details, kGaveUp, out);
    return;
  }
  // Only what the lost connection had carried waits for the next audio.
  _awaitNewAudio = idle && _ledger.pending() == loss.resent;
  if (loss.resent > 0 && !idle) {
    VTL_LOGW_LIMITED(g_resentLines, kSpeechSdkTag,
                     "recognition stream %s; %zu bytes of audio the service had not recognised "
                     "go to a new connection",
                     failure.details.c_str(), loss.resent);
  } else {
    VTL_LOGI_LIMITED(g_idleLossLines, kSpeechSdkTag,
                     "recognition stream %s; the next audio opens a new connection",
                     failure.details.c_str());
  }
}

void StreamSession::writable() {
  if (_phase == Phase::Open) _writing = false;
}

void StreamSession::pingWritten(Clock::time_point now, Actions& out) {
  if (_phase != Phase::Open) return;
  _liveness->pingWritten(now);
  // The ping's wait counts from now: the wake armed when it was queued may lie later.
  watch(now, out);
}

void StreamSession::wake(Clock::time_point now, Actions& out) {
  if (!_running || _phase != Phase::Open) return;
  watch(now, out);
}

void StreamSession::watch(Clock::time_point now, Actions& out) {
  const StreamLiveness::Step step = _liveness->check(now);
  switch (step.verdict) {
    case StreamLiveness::Verdict::Alive: {
      Action wake = act(Kind::WakeAt);
      wake.at = step.next;
      out.push_back(std::move(wake));
      break;
    }
    case StreamLiveness::Verdict::Ping: {
      out.push_back(act(Kind::Ping));
      Action wake = act(Kind::WakeAt);
      wake.at = step.next;
      out.push_back(std::move(wake));
      break;
    }
    case StreamLiveness::Verdict::Dead: {
      StreamFailure failure;
      failure.stage = AttemptStage::FirstAnswer;
      failure.code = CancellationErrorCode::ServiceTimeout;
      failure.details = "timed out: no sign of life from the service for " +
                        std::to_string(ms(step.waited)) + " ms";
      connectionEnded(failure, now, out);
      break;
    }
    case StreamLiveness::Verdict::Overdue: {
      char details[120];
      std::snprintf(details, sizeof details, "timed out: no answer from the service for %lld ms",
                    ms(_limits.answerTimeout));
      if (_earned) {
        fail(CancellationErrorCode::ServiceTimeout, std::string("recognition stream ") + details,
             kGaveUp, out);
      } else {
        StreamFailure failure;
        failure.stage = AttemptStage::FirstAnswer;
        failure.code = CancellationErrorCode::ServiceTimeout;
        failure.details = details;
        connectionEnded(failure, now, out);
      }
      break;
    }
  }
}

}  // namespace SpeechEngine
