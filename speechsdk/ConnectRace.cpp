/*
 * Tracks, without doing I/O, which resolved addresses are waiting, connecting or failed, and when
 * the next one may start. started() and failed() record events with their time, and next() turns
 * that state into the caller's next step.
 */
#include "speechsdk/ConnectRace.h"

#include <algorithm>

namespace SpeechEngine {

ConnectRace::ConnectRace(size_t addresses) : _states(addresses, State::Waiting) {}

void ConnectRace::started(size_t address, Clock::time_point now) {
  // A start that is out of order or out of range is ignored, so a second report for the same
  // address changes nothing.
  if (address != _nextAddress || address >= _states.size()) return;
  _states[address] = State::InFlight;
  ++_nextAddress;
  ++_inFlight;
  _nextStartAt = now + kStagger;
}

void ConnectRace::failed(size_t address, Clock::time_point now) {
  if (address >= _states.size() || _states[address] != State::InFlight) return;
  _states[address] = State::Failed;
  --_inFlight;
  // A refusal or an unreachable route answers at once: the next address need not wait its turn.
  _nextStartAt = std::min(_nextStartAt, now);
}

ConnectRace::Step ConnectRace::next(Clock::time_point now) const {
  Step step;
  if (_nextAddress < _states.size()) {
    // The first address never waits on _nextStartAt, which is still at its default before anything
    // has started.
    if (_nextAddress == 0 || now >= _nextStartAt) {
      step.kind = Step::Kind::Start;
      step.address = _nextAddress;
    } else {
      step.kind = Step::Kind::WakeAt;
      step.at = _nextStartAt;
    }
  } else {
    // For example, with three addresses, two failed and one still connecting, the answer is Await.
    step.kind = _inFlight > 0 ? Step::Kind::Await : Step::Kind::Fail;
  }
  return step;
}

}  // namespace SpeechEngine
