// When one recogniser may start its next attempt: the stream's back-off (kept in a history that
// outlives its recognisers), a Retry-After that holds the address until it expires, the outage's
// probe interval that the next success cuts short, a refused certificate that holds the address,
// failures that cancel or are the process's own. Time is injected; every rule has a row.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/DialPolicy.h"

namespace {

using Microsoft::CognitiveServices::Speech::ConnectionHistory;
using SpeechEngine::DialPolicy;
using SpeechEngine::ServiceHealth;
using SpeechEngine::StreamFailure;
using std::chrono::milliseconds;

const DialPolicy::Clock::time_point t0{std::chrono::seconds(1000)};

enum class Event { Dial, Fail, Earn, GateOpen };
enum class Fault { Passing, RetryAfter, Local, Cancel, CertificateRefused };

// One event of one recogniser, and what the policy must answer. Recognisers 0 and 1 connect for
// one stream (1 replaces 0: they share its history); 2 connects for another stream; 3 and 4 keep
// a history of their own (none given). All reach the same address.
struct Step {
  int who;
  Event event;
  int at;  // ms after t0
  // Fail: the failure; GateOpen: `arg` is the gate's jitter; Fail with RetryAfter: its value.
  Fault fault = Fault::Passing;
  int64_t arg = 0;
  // The answer (not checked for Earn): dial now, or wait until a time in [untilMin, untilMax]
  // (ms after t0) that the address's next success may cut short or not.
  bool dial = false;
  int64_t untilMin = 0;
  int64_t untilMax = 0;
  bool cut = false;
};

Step dial(int who, int at) { return {who, Event::Dial, at, Fault::Passing, 0, true}; }
Step dialWaits(int who, int at, int64_t min, int64_t max, bool cut) {
  return {who, Event::Dial, at, Fault::Passing, 0, false, min, max, cut};
}
Step fails(int who, int at, int64_t min, int64_t max, Fault fault = Fault::Passing,
           int64_t retryAfter = 0) {
  return {who, Event::Fail, at, fault, retryAfter, false, min, max, false};
}
Step earns(int who, int at) { return {who, Event::Earn, at}; }
Step gateOpens(int who, int at, int64_t jitter, int64_t min, int64_t max, bool cut) {
  return {who, Event::GateOpen, at, Fault::Passing, jitter, false, min, max, cut};
}

StreamFailure failureOf(const Step& step) {
  StreamFailure failure;
  switch (step.fault) {
    case Fault::Passing:
      break;
    case Fault::RetryAfter:
      failure.retryAfter = milliseconds(step.arg);
      break;
    case Fault::Local:
      failure.local = true;
      break;
    case Fault::Cancel:
      failure.action = StreamFailure::Action::Cancel;
      break;
    case Fault::CertificateRefused:
      failure.action = StreamFailure::Action::Cancel;
      failure.holdAddress = true;
      break;
  }
  return failure;
}

std::string describe(const Step& step) {
  static const char* events[] = {"dial", "fail", "earn", "gate opens"};
  return "recogniser " + std::to_string(step.who) + " " + events[static_cast<int>(step.event)] +
         " at " + std::to_string(step.at);
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool outageAtEnd;
};

TEST(DialPolicyTest, EveryRuleOnInjectedTime) {
  // The back-off's steps after 2, 3, 4 failures in a row: [125, 250], [250, 500], [500, 1000].
  const Case cases[] = {
      {"a failure's back-off step: the first retry is immediate, no success cuts a step short",
       {dial(2, 0), dial(0, 0), fails(0, 0, 0, 0), dial(0, 0), fails(0, 0, 125, 250), earns(2, 20),
        gateOpens(0, 20, 5, 125, 250, false), dialWaits(0, 100, 125, 250, false), dial(0, 250)},
       false},
      {"the stream's history holds its next recogniser until the step ended",
       {dial(0, 0), fails(0, 0, 0, 0), dial(0, 0), fails(0, 0, 125, 250), dial(0, 250),
        fails(0, 250, 500, 750), dialWaits(1, 300, 500, 750, false), dial(1, 750),
        fails(1, 750, 1250, 1750)},
       true},
      {"a recogniser with a history of its own starts afresh",
       {dial(3, 0), fails(3, 0, 0, 0), dial(3, 0), fails(3, 0, 125, 250), dial(4, 10)},
       false},
      {"a Retry-After holds the whole address until it expires, successes or not",
       {dial(2, 0), dial(0, 0), fails(0, 10, 3010, 3010, Fault::RetryAfter, 3000),
        dialWaits(3, 100, 3010, 3010, false), dialWaits(1, 100, 3010, 3010, false), earns(2, 200),
        gateOpens(3, 200, 10, 3010, 3010, false), dialWaits(4, 300, 3010, 3010, false),
        dial(3, 3010)},
       false},
      {"a 429 for an attempt admitted before a success still holds",
       {dial(0, 0), dial(2, 0), earns(2, 5), fails(0, 10, 2010, 2010, Fault::RetryAfter, 2000),
        dialWaits(3, 20, 2010, 2010, false), dial(3, 2010)},
       false},
      {"a Retry-After beyond the bound holds for the bound",
       {dial(0, 0), fails(0, 0, 60000, 60000, Fault::RetryAfter, 7200000),
        dialWaits(3, 1, 60000, 60000, false), dial(3, 60000)},
       false},
      {"waiting for an outage's gate: the next success ends it after the gate's jitter",
       {dial(2, 0), dial(0, 0), fails(0, 0, 0, 0), dial(0, 0), fails(0, 0, 125, 250), dial(0, 250),
        fails(0, 250, 500, 750), dial(3, 300), dialWaits(4, 310, 800, 800, true), earns(2, 400),
        gateOpens(4, 400, 30, 430, 430, false), dial(4, 430), dial(1, 750)},
       false},
      {"a success wakes the gate's waiters only, not a stream's own step",
       {dial(2, 0), dial(0, 0), fails(0, 0, 0, 0), dial(0, 0), fails(0, 0, 125, 250), dial(0, 250),
        fails(0, 250, 500, 750), dial(3, 300), dialWaits(4, 310, 800, 800, true), earns(2, 400),
        gateOpens(0, 400, 30, 500, 750, false), gateOpens(4, 400, 30, 430, 430, false)},
       false},
      {"waits for the gate grow like back-off steps",
       {dial(2, 0), fails(2, 0, 0, 0), dial(2, 0), fails(2, 0, 125, 250), dial(2, 250),
        fails(2, 250, 500, 750), dial(3, 260), dialWaits(4, 270, 760, 760, true),
        dialWaits(4, 280, 760, 760, true), dialWaits(4, 290, 760, 790, true),
        dialWaits(4, 300, 800, 1300, true)},
       true},
      {"a refused certificate holds every recogniser of the address to the probe interval",
       {dial(0, 0), fails(0, 0, 0, 0, Fault::CertificateRefused), dialWaits(3, 1, 500, 500, true),
        dialWaits(4, 2, 500, 500, true), dial(3, 500), dialWaits(4, 500, 1000, 1000, true),
        dialWaits(1, 501, 1000, 1000, true)},
       true},
      {"a refusal that cancels for the configuration holds the stream, not the address",
       {dial(0, 0), fails(0, 0, 0, 0, Fault::Cancel), dial(1, 0), fails(1, 0, 0, 0, Fault::Cancel),
        dialWaits(0, 10, 125, 250, false), dial(0, 250), fails(0, 250, 250, 250, Fault::Cancel),
        dial(3, 260), dial(4, 260)},
       false},
      {"the process's own failures back the stream off without charging the address",
       {dial(0, 0), fails(0, 0, 0, 0, Fault::Local), dial(0, 0),
        fails(0, 0, 125, 250, Fault::Local), dial(0, 250), fails(0, 250, 500, 750, Fault::Local),
        dial(3, 260), dial(4, 260)},
       false},
      {"only trust the stream's own connection earned resets its back-off",
       {dial(2, 0), dial(0, 0), fails(0, 0, 0, 0), dial(0, 0), fails(0, 0, 125, 250), earns(2, 260),
        dial(0, 260), fails(0, 260, 510, 760), dial(0, 760), earns(0, 770), dial(0, 800),
        fails(0, 800, 800, 800), dial(0, 800)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<ServiceHealth>();
    std::shared_ptr<ConnectionHistory> streams[] = {ConnectionHistory::create(),
                                                    ConnectionHistory::create()};
    std::vector<std::unique_ptr<DialPolicy>> recognizers;
    for (int who = 0; who < 5; ++who) {
      recognizers.push_back(std::make_unique<DialPolicy>(gate, who < 2    ? streams[0]
                                                               : who == 2 ? streams[1]
                                                                          : nullptr));
    }
    for (const Step& step : c.steps) {
      SCOPED_TRACE(describe(step));
      DialPolicy& policy = *recognizers[static_cast<size_t>(step.who)];
      const auto now = t0 + milliseconds(step.at);
      DialPolicy::Decision decision;
      switch (step.event) {
        case Event::Dial:
          decision = policy.dialAsked(now);
          break;
        case Event::Fail:
          decision = policy.failed(now, failureOf(step));
          break;
        case Event::Earn:
          policy.earned(now);
          continue;
        case Event::GateOpen:
          decision = policy.gateOpened(now, milliseconds(step.arg));
          break;
      }
      ASSERT_EQ(decision.dial, step.dial);
      if (decision.dial) continue;
      EXPECT_GE(decision.until, t0 + milliseconds(step.untilMin));
      EXPECT_LE(decision.until, t0 + milliseconds(step.untilMax));
      EXPECT_EQ(decision.gateMayCut, step.cut);
    }
    EXPECT_EQ(gate->outage(), c.outageAtEnd);
  }
}

// Invariant: recognisers on several threads that share one stream's history and one address
// never see a decision that is neither a dial nor a wait that ends after now, and the stream's
// shared state stays consistent (no data race under ThreadSanitizer).
TEST(DialPolicyTest, RecognizersOnSeveralThreadsShareAHistory) {
  auto gate = std::make_shared<ServiceHealth>();
  std::shared_ptr<ConnectionHistory> history = ConnectionHistory::create();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> inconsistent{0};
  std::atomic<int> dials{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DialPolicy policy(gate, history);
      for (int round = 0; round < kRounds; ++round) {
        const auto now = t0 + milliseconds(round * 10);
        const DialPolicy::Decision decision = policy.dialAsked(now);
        if (decision.dial) {
          dials.fetch_add(1);
          if ((round + t) % 5 == 0) {
            policy.earned(now);
          } else {
            StreamFailure failure;
            if (round % 7 == 0) failure.retryAfter = milliseconds(20);
            const DialPolicy::Decision after = policy.failed(now, failure);
            if (after.dial || after.until < now) inconsistent.fetch_add(1);
          }
        } else if (decision.until <= now) {
          inconsistent.fetch_add(1);
        }
        policy.gateOpened(now, milliseconds(round % 3));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(dials.load(), 0);
}

}  // namespace
