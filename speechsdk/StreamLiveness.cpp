/*
 * Turns one connection's timestamps into verdicts. The recogniser reports events through opened,
 * heard, messageReceived, audioSent and pingWritten, then calls check, which starts a probe when a
 * ping is due.
 */
#include "speechsdk/StreamLiveness.h"

#include <algorithm>
#include <utility>

namespace SpeechEngine {

using std::chrono::duration_cast;

void StreamLiveness::opened(Clock::time_point now) {
  _heardAt = now;
  _windowOpen = false;
  _owed = false;
  _probing = false;
}

bool StreamLiveness::heard(Clock::time_point now) {
  _heardAt = now;
  _windowOpen = false;
  _probing = false;
  // _answered is never cleared, not even by opened, so only the first call on this object returns
  // true.
  return !std::exchange(_answered, true);
}

bool StreamLiveness::messageReceived(Clock::time_point now) {
  _owed = false;
  return heard(now);
}

void StreamLiveness::audioSent(Clock::time_point now) {
  if (!_owed) {
    _owed = true;
    _owedSince = now;
  }
  if (!_windowOpen) {
    _windowOpen = true;
    _windowStart = now;
  }
}

void StreamLiveness::pingWritten(Clock::time_point now) {
  // Only the first write after probe() counts; a write with no probe running is ignored.
  if (!_probing || _pingWritten) return;
  _pingWritten = true;
  _pingAt = now;
}

StreamLiveness::Clock::time_point StreamLiveness::owedDeadline() const {
  return _owed ? _owedSince + _limits.answerTimeout : Clock::time_point::max();
}

StreamLiveness::Step StreamLiveness::probe(Clock::time_point now, milliseconds wait) {
  _probing = true;
  _pingWritten = false;
  _pingAt = now;
  _probeWait = wait;
  return {Verdict::Ping, std::min(now + 2 * wait, owedDeadline()), milliseconds(0)};
}

StreamLiveness::Step StreamLiveness::check(Clock::time_point now) {
  // The checks run in this order: overdue, a running probe, the audio window, then the keep-alive.
  if (_owed && now >= owedDeadline()) {
    return {Verdict::Overdue, {}, duration_cast<milliseconds>(now - _owedSince)};
  }
  if (_probing) {
    // With keepAlive 5000 and a ping queued at 10000: if it is written at 10300, the connection is
    // dead from 15300; if it is never written, from 20000.
    const Clock::time_point deadline = _pingAt + (_pingWritten ? _probeWait : 2 * _probeWait);
    if (now >= deadline) return {Verdict::Dead, {}, duration_cast<milliseconds>(now - _heardAt)};
    return {Verdict::Alive, std::min(deadline, owedDeadline()), milliseconds(0)};
  }
  // With firstAnswer 2000 and heardAt 0, audio sent at 3000 pings at once, while audio sent at 500
  // pings at 2500.
  if (_windowOpen && (now - _windowStart >= _limits.firstAnswer ||
                      _windowStart - _heardAt >= _limits.firstAnswer)) {
    return probe(now, _limits.firstAnswer);
  }
  if (now - _heardAt >= _limits.keepAlive) return probe(now, _limits.keepAlive);
  Clock::time_point next = std::min(_heardAt + _limits.keepAlive, owedDeadline());
  if (_windowOpen) next = std::min(next, _windowStart + _limits.firstAnswer);
  return {Verdict::Alive, next, milliseconds(0)};
}

}  // namespace SpeechEngine
