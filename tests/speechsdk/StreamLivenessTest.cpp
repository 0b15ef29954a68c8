// When the streaming recogniser pings, gives a connection up, or finds an answer overdue: scripts
// of events on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speechsdk/StreamLiveness.h"

namespace {

using SpeechEngine::StreamLiveness;
using Verdict = StreamLiveness::Verdict;
using Clock = StreamLiveness::Clock;
using std::chrono::milliseconds;

// The three limits every script's numbers come from: 5000 ms is the idle keep-alive after which a
// check says Ping, and an Overdue verdict comes 30000 ms after audio (audio at 100, Overdue at
// 30100).
constexpr StreamLiveness::Limits kLimits{milliseconds(5000), milliseconds(2000),
                                         milliseconds(30000)};

// Each event but Check maps to one StreamLiveness call in the switch below; only Check produces
// something to compare.
enum class Event { Open, Hear, Message, Audio, PingWritten, Check };

struct Step {
  Event event;
  int atMs;
  // Left at Alive for non-Check steps, where it is never read.
  Verdict verdict = Verdict::Alive;  // for Check
  // Scripts leave it at -1 when the expected verdict is Dead or Overdue, so only the verdict is
  // compared.
  int nextMs = -1;                   // for Check: when to look again (-1: not checked)
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

TEST(StreamLivenessTest, Scripts) {
  // Example from the first script: a check at 5000 asks for a ping and looks again at 15000 while
  // the ping is unwritten; once written at 5001, the next look moves to 10001 (5000 after
  // writing), and the check at 10001 is Dead.
  const std::vector<Script> scripts = {
      {"an idle connection is pinged after the keep-alive and dies when nothing answers",
       {{Event::Open, 0},
        {Event::Check, 0, Verdict::Alive, 5000},
        {Event::Check, 5000, Verdict::Ping, 15000},
        {Event::PingWritten, 5001},
        {Event::Check, 10000, Verdict::Alive, 10001},
        {Event::Check, 10001, Verdict::Dead}}},
      {"a pong keeps it alive and the keep-alive counts from it",
       {{Event::Open, 0},
        {Event::Check, 5000, Verdict::Ping, 15000},
        {Event::PingWritten, 5000},
        {Event::Hear, 5200},
        {Event::Check, 5200, Verdict::Alive, 10200}}},
      {"audio nobody answers is questioned after the first-answer window",
       {{Event::Open, 0},
        {Event::Hear, 0},
        {Event::Audio, 1000},
        {Event::Check, 1000, Verdict::Alive, 3000},
        {Event::Check, 3000, Verdict::Ping, 7000},
        {Event::PingWritten, 3000},
        {Event::Check, 5000, Verdict::Dead}}},
      {"an answer closes the window",
       {{Event::Open, 0},
        {Event::Audio, 1000},
        {Event::Message, 1500},
        {Event::Check, 3000, Verdict::Alive, 6500}}},
      {"audio after a quiet spell goes out with a ping",
       {{Event::Open, 0},
        {Event::Hear, 0},
        {Event::Audio, 2500},
        {Event::Check, 2500, Verdict::Ping, 6500}}},
      {"a ping stuck behind queued audio is judged from when it was written",
       {{Event::Open, 0},
        {Event::Hear, 0},
        {Event::Audio, 2500},
        {Event::Check, 2500, Verdict::Ping, 6500},
        {Event::PingWritten, 6000},
        {Event::Check, 6500, Verdict::Alive, 8000},
        {Event::Hear, 7000},
        {Event::Check, 7000, Verdict::Alive, 12000}}},
      {"a ping that cannot be written at all counts as unanswered after twice its wait",
       {{Event::Open, 0},
        {Event::Hear, 0},
        {Event::Audio, 2500},
        {Event::Check, 2500, Verdict::Ping, 6500},
        {Event::Check, 6499, Verdict::Alive, 6500},
        {Event::Check, 6500, Verdict::Dead}}},
      {"pongs do not settle an answer the service owes",
       {{Event::Open, 0},
        {Event::Audio, 100},
        {Event::Hear, 4000},
        {Event::Hear, 8000},
        {Event::Hear, 12000},
        {Event::Hear, 16000},
        {Event::Hear, 20000},
        {Event::Hear, 24000},
        {Event::Hear, 28000},
        {Event::Check, 30099, Verdict::Alive, 30100},
        {Event::Check, 30100, Verdict::Overdue}}},
      {"a message settles it",
       {{Event::Open, 0},
        {Event::Audio, 100},
        {Event::Message, 20000},
        {Event::Check, 30100, Verdict::Ping, 40100}}},
  };
  // Each script gets a fresh StreamLiveness, so no state carries from one script to the next.
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    StreamLiveness liveness(kLimits);
    // Times are offsets from a default-constructed time_point, so a script's atMs and nextMs read
    // as plain milliseconds.
    const Clock::time_point origin{};
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      // Together with the script's trace, a failure names both the script and the step index.
      SCOPED_TRACE("step " + std::to_string(i));
      const Clock::time_point at = origin + milliseconds(step.atMs);
      switch (step.event) {
        case Event::Open:
          liveness.opened(at);
          break;
        case Event::Hear:
          liveness.heard(at);
          break;
        case Event::Message:
          liveness.messageReceived(at);
          break;
        case Event::Audio:
          liveness.audioSent(at);
          break;
        case Event::PingWritten:
          liveness.pingWritten(at);
          break;
        case Event::Check: {
          const StreamLiveness::Step result = liveness.check(at);
          // ASSERT returns from the whole test body, so a wrong verdict stops this and every later
          // script; the steps after it depend on it.
          ASSERT_EQ(result.verdict, step.verdict);
          if (step.nextMs >= 0) {
            // EXPECT lets the script go on after a wrong wake-up time, since the verdict already
            // matched.
            EXPECT_EQ(result.next, origin + milliseconds(step.nextMs));
          }
          break;
        }
      }
    }
  }
}

// The attempt succeeds at the first sign of life, once; the upgrade alone is not one.
TEST(StreamLivenessTest, TheFirstAnswerIsReportedOnce) {
  StreamLiveness liveness(kLimits);
  const Clock::time_point t{};
  liveness.opened(t);
  EXPECT_FALSE(liveness.answered());
  // The first heard after opened returns true; opened alone does not count as an answer.
  EXPECT_TRUE(liveness.heard(t + milliseconds(10)));
  EXPECT_TRUE(liveness.answered());
  // Later signs of life return false, whether pongs or messages, so the first answer is reported
  // only once.
  EXPECT_FALSE(liveness.heard(t + milliseconds(20)));
  EXPECT_FALSE(liveness.messageReceived(t + milliseconds(30)));
  // A fresh instance shows that a message alone, with nothing heard before, also counts as the
  // first answer.
  StreamLiveness other(kLimits);
  other.opened(t);
  EXPECT_TRUE(other.messageReceived(t + milliseconds(5)));
}

}  // namespace
