#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <random>

namespace SpeechEngine {
class DialPolicy;
}

namespace Microsoft::CognitiveServices::Speech {

// ConnectionHistory: what one stream's connections to the service went through, kept apart from
// the recognisers that make them, so that a stream whose recogniser is replaced (at every burst
// of audio, say) keeps backing off while the service fails instead of starting afresh: failures
// in a row, the jitter that spreads its waits, and the time before which its next attempt may
// not start.
//
// Made by create() and given to each SpeechConfig of the stream (setConnectionHistory()); the
// recognisers created from them share it. Opaque: only the layer's recognisers read or change
// it. Thread-safe. Give one history to one stream only: two streams sharing it would hold each
// other back.
class ConnectionHistory {
 public:
  static std::shared_ptr<ConnectionHistory> create();

  ~ConnectionHistory();
  ConnectionHistory(const ConnectionHistory&) = delete;
  ConnectionHistory& operator=(const ConnectionHistory&) = delete;

 private:
  friend class SpeechEngine::DialPolicy;
  using Clock = std::chrono::steady_clock;

  ConnectionHistory();

  // An attempt failed at `now`: one more failure in a row; no attempt of the stream may start
  // until the back-off step (or `atLeast`, when longer) has passed. Returns that time.
  Clock::time_point _failed(Clock::time_point now, std::chrono::milliseconds atLeast);
  // The gate of the address made the stream wait `gateWait`: that counts as a step too, so that
  // the streams of an outage ask less and less often. Returns the longer of the step and
  // gateWait; sets no time of the stream's own.
  std::chrono::milliseconds _gateWait(std::chrono::milliseconds gateWait);
  // A connection earned trust: the next failure retries at once again.
  void _earned();
  Clock::time_point _notBefore() const;

  mutable std::mutex _mutex;
  unsigned _failuresInARow = 0;      // guarded by _mutex; gate waits included, capped
  std::minstd_rand _random;          // guarded by _mutex
  Clock::time_point _notBeforeAt{};  // guarded by _mutex
};

}  // namespace Microsoft::CognitiveServices::Speech
