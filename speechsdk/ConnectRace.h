#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace SpeechEngine {

// ConnectRace: when each address a name resolved to gets its TCP connect within one attempt, so
// that an address that drops packets costs a moment, not the attempt. The first address starts
// at once; each further one starts kStagger after the one before it, or at once when an attempt
// fails, while the earlier ones go on. The caller keeps the first connection that completes and
// closes the rest; the attempt has failed only when every address has failed. The attempt's time
// limit is the caller's.
//
// It decides and does no I/O: the caller reports what it started and what failed, with the time,
// and asks next() what to do. Not thread-safe: one attempt's I/O thread uses it.
class ConnectRace {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an address may stay silent before the next one starts beside it.
  static constexpr std::chrono::milliseconds kStagger{250};

  struct Step {
    enum class Kind {
      Start,   // start the connect to `address` now
      WakeAt,  // nothing to start before `at`: ask again then, or when an attempt ends
      Await,   // every address started: wait for one to connect or fail
      Fail,    // every address failed
    };
    Kind kind = Kind::Await;
    size_t address = 0;
    Clock::time_point at{};
  };

  explicit ConnectRace(size_t addresses);

  // The connect to `address` started at `now`. Addresses start in order: next() names which.
  void started(size_t address, Clock::time_point now);
  // The connect to `address` failed at `now`. An address not in flight is ignored.
  void failed(size_t address, Clock::time_point now);

  Step next(Clock::time_point now) const;

  size_t inFlight() const { return _inFlight; }

 private:
  enum class State { Waiting, InFlight, Failed };
  std::vector<State> _states;
  size_t _nextAddress = 0;  // the first address not started yet
  size_t _inFlight = 0;
  Clock::time_point _nextStartAt{};  // when the next address may start
};

}  // namespace SpeechEngine
