#pragma once

#include <chrono>

namespace SpeechEngine {

// StreamLiveness: whether one open recognition connection still leads to a service that listens,
// decided from what the recogniser tells it and the time it passes in. No I/O, no lock; one
// thread at a time (the recogniser's I/O thread).
//
// Anything from the service (a message, a pong, a ping) counts as hearing from it. Hearing proves
// only that the service can be reached: whether a connection earned trust is StreamSession's
// decision. The connection is questioned with a ping:
//   - keep-alive: after keepAlive without hearing anything; keepAlive more to answer;
//   - audio that went out after the service was last heard opens a window: should the service
//     stay silent through firstAnswer after it, a ping follows, with firstAnswer to answer; audio
//     after a quiet spell longer than firstAnswer goes out with a ping at once.
// A ping's wait counts from when it was written, not when it was queued: what measures the
// service is its answer time, not how long the uplink took to carry the audio queued before the
// ping. A ping that cannot even be written within its wait counts as unanswered after twice it.
// Separately, the service owes an answer to the audio it was sent: no message (pongs do not count)
// for answerTimeout while one is owed makes the connection overdue.
class StreamLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  struct Limits {
    milliseconds keepAlive{5000};
    milliseconds firstAnswer{2000};
    milliseconds answerTimeout{30000};
  };

  enum class Verdict {
    Alive,    // nothing to do before `next`
    Ping,     // send a ping now, then look again at `next`
    Dead,     // no sign of life for `waited`: give the connection up
    Overdue,  // no message for `waited` while one was owed
  };
  struct Step {
    Verdict verdict = Verdict::Alive;
    Clock::time_point next{};
    milliseconds waited{0};
  };

  explicit StreamLiveness(Limits limits) : _limits(limits) {}

  // The connection opened (its upgrade completed) at `now`: the keep-alive counts from here.
  void opened(Clock::time_point now);
  // Heard something at `now`. True the first time on this connection.
  bool heard(Clock::time_point now);
  // A message (not a control frame) arrived: heard, and nothing is owed any more.
  bool messageReceived(Clock::time_point now);
  // Audio went out at `now`.
  void audioSent(Clock::time_point now);
  // The ping asked for last was written at `now`.
  void pingWritten(Clock::time_point now);

  // What to do at `now`.
  Step check(Clock::time_point now);

  bool answered() const { return _answered; }
  // Audio went out that the service has not answered with a message yet.
  bool owed() const { return _owed; }

 private:
  Step probe(Clock::time_point now, milliseconds wait);
  Clock::time_point owedDeadline() const;

  const Limits _limits;
  bool _answered = false;
  Clock::time_point _heardAt{};
  bool _windowOpen = false;  // audio went out since the service was last heard
  Clock::time_point _windowStart{};
  bool _owed = false;
  Clock::time_point _owedSince{};
  bool _probing = false;
  bool _pingWritten = false;
  Clock::time_point _pingAt{};  // queued, then written
  milliseconds _probeWait{0};
};

}  // namespace SpeechEngine
