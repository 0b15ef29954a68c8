/*
 * Keeps one stream's back-off state under a mutex. Both _failed() and _gateWait() add to the
 * failure count and take the step length from backOffStep with the history's own seeded generator.
 * _earned() clears the count and the not-before time together.
 */
#include "speechsdk/ConnectionHistory.h"

#include <algorithm>

#include "speechsdk/ReconnectPolicy.h"

namespace Microsoft::CognitiveServices::Speech {
namespace {

// Far past the step's cap: the count only has to say "many".
constexpr unsigned kMaxCounted = 64;

}  // namespace

std::shared_ptr<ConnectionHistory> ConnectionHistory::create() {
  return std::shared_ptr<ConnectionHistory>(new ConnectionHistory());
}

ConnectionHistory::ConnectionHistory()
    : _random(SpeechEngine::jitterGenerator(SpeechEngine::jitterSeed(this))) {}

ConnectionHistory::~ConnectionHistory() = default;

ConnectionHistory::Clock::time_point ConnectionHistory::_failed(Clock::time_point now,
                                                                std::chrono::milliseconds atLeast) {
  std::lock_guard<std::mutex> lock(_mutex);
  // The count saturates at kMaxCounted, so any number of failures in a row cannot overflow it.
  _failuresInARow = std::min(_failuresInARow + 1, kMaxCounted);
  const std::chrono::milliseconds wait =
      std::max(SpeechEngine::backOffStep(_failuresInARow, _random), atLeast);
  // max keeps a later time already set, so a short step never moves the not-before time earlier.
  // With not-before at now+5s and a step of 2s, it stays at now+5s.
  _notBeforeAt = std::max(_notBeforeAt, now + wait);
  return _notBeforeAt;
}

std::chrono::milliseconds ConnectionHistory::_gateWait(std::chrono::milliseconds gateWait) {
  std::lock_guard<std::mutex> lock(_mutex);
  _failuresInARow = std::min(_failuresInARow + 1, kMaxCounted);
  // Counts as a failure but leaves _notBeforeAt untouched; the caller adds the returned wait to
  // its own time.
  return std::max(SpeechEngine::backOffStep(_failuresInARow, _random), gateWait);
}

void ConnectionHistory::_earned() {
  std::lock_guard<std::mutex> lock(_mutex);
  _failuresInARow = 0;
  // A default time_point is the clock's epoch, so a later comparison of now against it no longer
  // holds the stream back.
  _notBeforeAt = {};
}

ConnectionHistory::Clock::time_point ConnectionHistory::_notBefore() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _notBeforeAt;
}

}  // namespace Microsoft::CognitiveServices::Speech
