// When a streaming recogniser may connect again: its own back-off (immediate first retry,
// doubling with jitter up to the cap, reset by an answer) and the process-wide gate of an
// address, which turns an outage into one probe per interval whoever asks, counts only the
// failures of attempts admitted since the last success, honours a bounded Retry-After, wakes its
// waiters on a success and forgets an address nobody tried for a minute. Time is injected.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/ReconnectPolicy.h"

namespace {

using SpeechEngine::backOffStep;
using SpeechEngine::ReconnectClock;
using SpeechEngine::ServiceHealth;
using std::chrono::milliseconds;

TEST(ReconnectPolicyTest, BackOffRetriesAtOnceThenDoublesWithJitterUpToTheCap) {
  for (uint64_t seed : {1u, 7u, 123456u}) {
    SCOPED_TRACE(seed);
    std::minstd_rand random = SpeechEngine::jitterGenerator(seed);
    EXPECT_EQ(backOffStep(0, random), milliseconds(0));
    EXPECT_EQ(backOffStep(1, random), milliseconds(0)) << "a passing fault costs nothing";
    const int64_t steps[] = {250, 500, 1000, 2000, 4000, 4000, 4000};
    unsigned failures = 1;
    for (int64_t step : steps) {
      const milliseconds wait = backOffStep(++failures, random);
      EXPECT_GE(wait.count(), step - step / 2);
      EXPECT_LE(wait.count(), step);
    }
    EXPECT_LE(backOffStep(1000, random), SpeechEngine::kMaxBackOffStep) << "no overflow";
  }
}

TEST(ReconnectPolicyTest, JitterSpreadsRecognizersThatFailedTogether) {
  std::minstd_rand a = SpeechEngine::jitterGenerator(1);
  std::minstd_rand b = SpeechEngine::jitterGenerator(2);
  bool differ = false;
  for (unsigned i = 2; i < 10; ++i) differ = differ || backOffStep(i, a) != backOffStep(i, b);
  EXPECT_TRUE(differ);
}

const ReconnectClock::time_point t0{std::chrono::seconds(1000)};

// Admits an attempt that the gate must let through now, and returns its ticket.
uint64_t admitted(ServiceHealth& health, ReconnectClock::time_point now) {
  const ServiceHealth::Admission admission = health.admit(now);
  EXPECT_EQ(admission.wait, milliseconds(0));
  return admission.ticket;
}

// Three failures of attempts admitted since the last success close the gate.
void closeGate(ServiceHealth& health, ReconnectClock::time_point now) {
  uint64_t tickets[ServiceHealth::kOutageFailures];
  for (uint64_t& ticket : tickets) ticket = admitted(health, now);
  for (uint64_t ticket : tickets) health.failed(ticket, now);
  ASSERT_TRUE(health.outage());
}

TEST(ReconnectPolicyTest, FailuresCountOnlyForAttemptsAdmittedSinceTheLastSuccess) {
  // Steps: "A<x>" admits attempt x, "F<x>" reports that x failed, "S" a success.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool outage;
    bool healthy;
  };
  const Case cases[] = {
      {"fresh failures close the gate", {"Aa", "Ab", "Ac", "Fa", "Fb", "Fc"}, true, false},
      {"late failures after a success leave the gate open",
       {"Aa", "Ab", "Ac", "S", "Fa", "Fb", "Fc"},
       false,
       true},
      {"an attempt admitted before the success that ends an outage fails late",
       {"Aa", "Ab", "Ac", "Ad", "Fa", "Fb", "Fc", "S", "Fd"},
       false,
       true},
      {"stale and fresh tickets mixed: only the fresh ones count",
       {"Aa", "Ab", "S", "Ac", "Ad", "Ae", "Fa", "Fb", "Fc", "Fd"},
       false,
       false},
      {"the third fresh failure closes it",
       {"Aa", "Ab", "S", "Ac", "Ad", "Ae", "Fa", "Fb", "Fc", "Fd", "Fe"},
       true,
       false},
      {"a success between failures starts the count again",
       {"Aa", "Fa", "Ab", "Fb", "S", "Ac", "Fc"},
       false,
       false},
      {"a ticket never issued counts for nothing", {"Fz", "Fz", "Fz"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHealth health;
    std::map<char, uint64_t> tickets;
    tickets['z'] = 0;
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      switch (step[0]) {
        case 'A':
          tickets[step[1]] = admitted(health, t0);
          break;
        case 'F':
          ASSERT_TRUE(tickets.count(step[1]));
          health.failed(tickets[step[1]], t0);
          break;
        case 'S':
          health.succeeded(t0);
          break;
      }
    }
    EXPECT_EQ(health.outage(), c.outage);
    EXPECT_EQ(health.healthy(), c.healthy);
    // An open gate lets everyone through at once; a closed one admits one probe.
    EXPECT_EQ(health.admit(t0).wait, milliseconds(0));
    EXPECT_EQ(health.admit(t0).wait > milliseconds(0), c.outage);
  }
}

TEST(ReconnectPolicyTest, AnOutageAdmitsOneProbePerIntervalInAllWhoeverAsks) {
  ServiceHealth health;
  closeGate(health, t0);
  // Five callers ask every 20 ms for five seconds. Each admitted probe comes at least an
  // interval after the one before and no later than the first ask after the interval ran out;
  // every wait ends no later than the next probe may go.
  const milliseconds tick(20);
  std::vector<ReconnectClock::time_point> probes;
  for (auto now = t0; now < t0 + std::chrono::seconds(5); now += tick) {
    for (int caller = 0; caller < 5; ++caller) {
      const ServiceHealth::Admission admission = health.admit(now);
      if (admission.wait.count() == 0) {
        probes.push_back(now);
      } else {
        ASSERT_LE(admission.wait, ServiceHealth::kProbeInterval);
        if (!probes.empty()) {
          EXPECT_EQ(now + admission.wait, probes.back() + ServiceHealth::kProbeInterval);
        }
      }
    }
  }
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(probes.front(), t0);
  for (size_t i = 1; i < probes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(probes[i] - probes[i - 1], ServiceHealth::kProbeInterval);
    EXPECT_LT(probes[i] - probes[i - 1], ServiceHealth::kProbeInterval + tick);
  }
  const ServiceHealth::Admissions admissions = health.admissions();
  EXPECT_EQ(admissions.probes, probes.size());
  EXPECT_EQ(admissions.healthy, ServiceHealth::kOutageFailures);
  EXPECT_EQ(admissions.waits, 5u * 250u - probes.size());
  // More failures keep the gate as it is; a success opens it for everyone.
  health.failed(health.admit(t0 + std::chrono::seconds(6)).ticket, t0 + std::chrono::seconds(6));
  EXPECT_TRUE(health.outage());
  health.succeeded(t0 + std::chrono::seconds(6));
  for (int caller = 0; caller < 10; ++caller) {
    EXPECT_EQ(health.admit(t0 + std::chrono::seconds(6)).wait, milliseconds(0));
  }
}

TEST(ReconnectPolicyTest, RetryAfterHoldsEveryoneBackWithinItsBound) {
  struct Case {
    const char* name;
    bool outage;  // the address was in an outage when the failure came
    bool stale;   // the failing attempt was admitted before a success
    milliseconds retryAfter;
    milliseconds hold;  // what the gate holds everyone back for
  };
  const milliseconds none(0);
  const Case cases[] = {
      {"none sent", false, false, none, none},
      {"healthy address", false, false, milliseconds(2000), milliseconds(2000)},
      {"during an outage", true, false, milliseconds(3000), milliseconds(3000)},
      {"longer than the bound", false, false, std::chrono::hours(2), ServiceHealth::kMaxRetryAfter},
      {"at the bound", false, false, ServiceHealth::kMaxRetryAfter, ServiceHealth::kMaxRetryAfter},
      {"negative", false, false, milliseconds(-5000), none},
      {"from an attempt admitted before a success", false, true, milliseconds(2000),
       milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHealth health;
    if (c.outage) closeGate(health, t0 - std::chrono::seconds(10));
    const uint64_t ticket = admitted(health, t0);
    if (c.stale) health.succeeded(t0);
    health.failed(ticket, t0, c.retryAfter);
    if (c.hold > none) {
      // Everyone, however many, waits for the end of the hold, and is told it is a hold.
      for (int caller = 0; caller < 20; ++caller) {
        const ServiceHealth::Admission admission = health.admit(t0 + milliseconds(1));
        EXPECT_EQ(admission.wait, c.hold - milliseconds(1));
        EXPECT_TRUE(admission.hold);
      }
      EXPECT_EQ(health.admit(t0 + c.hold - milliseconds(1)).wait, milliseconds(1));
    }
    // Then the gate is what the failures made it: open for all, or one probe.
    EXPECT_EQ(health.admit(t0 + c.hold).wait, none);
    const ServiceHealth::Admission next = health.admit(t0 + c.hold);
    EXPECT_EQ(next.wait > none, c.outage);
    EXPECT_FALSE(next.hold) << "the probe interval is not a hold";
  }
}

TEST(ReconnectPolicyTest, SuccessesDoNotEndAHold) {
  ServiceHealth health;
  health.failed(admitted(health, t0), t0, milliseconds(5000));
  health.succeeded(t0 + milliseconds(10));
  EXPECT_TRUE(health.healthy());
  EXPECT_EQ(health.admit(t0 + milliseconds(1000)).wait, milliseconds(4000));
  EXPECT_EQ(health.admit(t0 + milliseconds(5000)).wait, milliseconds(0));
  // A 429 that arrives after a success, for an attempt admitted before it, holds too: it is the
  // service's word about now. It does not count as a failure.
  const uint64_t early = admitted(health, t0 + milliseconds(6000));
  health.succeeded(t0 + milliseconds(6001));
  health.failed(early, t0 + milliseconds(6002), milliseconds(3000));
  EXPECT_TRUE(health.healthy());
  EXPECT_EQ(health.admit(t0 + milliseconds(6002)).wait, milliseconds(3000));
  health.succeeded(t0 + milliseconds(7000));
  EXPECT_EQ(health.admit(t0 + milliseconds(8000)).wait, milliseconds(1002));
}

TEST(ReconnectPolicyTest, ARefusedAddressAdmitsOneProbePerIntervalUntilASuccess) {
  struct Case {
    const char* name;
    bool outage;  // already failing when refused
  };
  for (const Case& c : {Case{"healthy address", false}, Case{"during an outage", true}}) {
    SCOPED_TRACE(c.name);
    ServiceHealth health;
    if (c.outage) closeGate(health, t0 - milliseconds(100));
    health.refused(t0);
    EXPECT_TRUE(health.outage());
    // The refused attempt was this interval's probe: nobody until the interval ran out.
    EXPECT_EQ(health.admit(t0 + milliseconds(1)).wait,
              ServiceHealth::kProbeInterval - milliseconds(1));
    EXPECT_EQ(health.admit(t0 + ServiceHealth::kProbeInterval).wait, milliseconds(0));
    EXPECT_GT(health.admit(t0 + ServiceHealth::kProbeInterval).wait, milliseconds(0));
    health.succeeded(t0 + std::chrono::seconds(1));
    EXPECT_TRUE(health.healthy());
    EXPECT_EQ(health.admit(t0 + std::chrono::seconds(1)).wait, milliseconds(0));
    EXPECT_EQ(health.admit(t0 + std::chrono::seconds(1)).wait, milliseconds(0));
  }
}

TEST(ReconnectPolicyTest, WaitersAreWokenOnceByTheNextSuccessWithJitterOutsideTheLock) {
  ServiceHealth health;
  closeGate(health, t0);
  constexpr int kWaiters = 50;
  std::vector<std::vector<milliseconds>> woken(kWaiters);
  const std::thread::id caller = std::this_thread::get_id();
  int wrongThread = 0;
  int gateShut = 0;
  std::vector<ServiceHealth::Registration> registrations;
  for (int i = 0; i < kWaiters; ++i) {
    registrations.push_back(health.notifyWhenOpen([&, i](milliseconds jitter) {
      woken[static_cast<size_t>(i)].push_back(jitter);
      if (std::this_thread::get_id() != caller) ++wrongThread;
      // Asking the gate from the wake would deadlock if it ran under the gate's lock; it finds
      // the gate open.
      if (health.admit(t0 + milliseconds(2)).wait.count() != 0) ++gateShut;
    }));
  }
  // A wake registered from inside a wake waits for the next success.
  int rewoken = 0;
  ServiceHealth::Registration inner;
  ServiceHealth::Registration outer = health.notifyWhenOpen(
      [&](milliseconds) { inner = health.notifyWhenOpen([&](milliseconds) { ++rewoken; }); });
  EXPECT_EQ(health.waiters(), static_cast<size_t>(kWaiters + 1));

  // Failures and probes wake no one.
  health.failed(health.admit(t0 + milliseconds(1)).ticket, t0 + milliseconds(1));
  health.admit(t0 + ServiceHealth::kProbeInterval);
  for (const auto& jitters : woken) EXPECT_TRUE(jitters.empty());

  health.succeeded(t0 + milliseconds(2));
  std::set<int64_t> distinct;
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE(i);
    const auto& jitters = woken[static_cast<size_t>(i)];
    ASSERT_EQ(jitters.size(), 1u);
    EXPECT_GE(jitters[0], milliseconds(0));
    EXPECT_LE(jitters[0], ServiceHealth::kWakeJitter);
    distinct.insert(jitters[0].count());
  }
  EXPECT_GT(distinct.size(), 1u) << "waiters must not all come back in the same millisecond";
  EXPECT_EQ(wrongThread, 0);
  EXPECT_EQ(gateShut, 0);
  EXPECT_EQ(rewoken, 0);
  EXPECT_EQ(health.waiters(), 1u) << "only the wake registered from inside a wake";

  // The list was cleared: the next success wakes only what registered since.
  health.succeeded(t0 + milliseconds(3));
  for (const auto& jitters : woken) EXPECT_EQ(jitters.size(), 1u);
  EXPECT_EQ(rewoken, 1);
  health.succeeded(t0 + milliseconds(4));
  EXPECT_EQ(rewoken, 1);
}

// A waiter that stops waiting leaves the list: however many come and go while the address
// fails, it holds no more than those still registered, and a success wakes only those.
TEST(ReconnectPolicyTest, WaitersThatStopWaitingLeaveTheList) {
  ServiceHealth health;
  closeGate(health, t0);
  constexpr size_t kLive = 20;
  int woken = 0;
  std::deque<ServiceHealth::Registration> live;
  for (int i = 0; i < 10000; ++i) {
    live.push_back(health.notifyWhenOpen([&woken](milliseconds) { ++woken; }));
    if (live.size() > kLive) live.pop_front();
    ASSERT_EQ(health.waiters(), live.size());
  }
  // Moving a registration keeps one place; reset() and assigning over one leave.
  ServiceHealth::Registration moved = std::move(live.front());
  live.pop_front();
  EXPECT_EQ(health.waiters(), kLive);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(health.waiters(), kLive - 1);
  live.back() = health.notifyWhenOpen([&woken](milliseconds) { woken += 100; });
  EXPECT_EQ(health.waiters(), kLive - 1);
  health.succeeded(t0 + milliseconds(1));
  EXPECT_EQ(woken, static_cast<int>(kLive - 2) + 100);
  EXPECT_EQ(health.waiters(), 0u);
  live.clear();  // leaving after the wake is harmless
  EXPECT_EQ(health.waiters(), 0u);
  EXPECT_FALSE(health.notifyWhenOpen({})) << "an empty wake does not register";
}

TEST(ReconnectPolicyTest, AFailingAddressNobodyTriedForAMinuteStartsAfresh) {
  struct Case {
    const char* name;
    milliseconds quiet;  // from the last try to the next admit()
    bool afresh;
  };
  const Case cases[] = {
      {"tried just before the limit", ServiceHealth::kForgetAfter - milliseconds(1), false},
      {"not tried for the limit", ServiceHealth::kForgetAfter, true},
      {"not tried for an hour", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHealth health;
    const uint64_t late = admitted(health, t0);
    closeGate(health, t0);
    const auto then = t0 + c.quiet;
    const ServiceHealth::Admission first = health.admit(then);
    EXPECT_EQ(first.wait, milliseconds(0)) << "a probe, or a fresh start";
    EXPECT_EQ(health.admit(then).wait == milliseconds(0), c.afresh);
    EXPECT_EQ(health.outage(), !c.afresh);
    // A failure of an attempt from before the fresh start does not count against it.
    health.failed(late, then);
    EXPECT_EQ(health.healthy(), c.afresh);
  }
  // Asking keeps an address remembered, even when nothing is admitted.
  ServiceHealth asked;
  closeGate(asked, t0);
  for (auto now = t0; now <= t0 + std::chrono::minutes(3); now += std::chrono::seconds(30)) {
    asked.admit(now);
  }
  EXPECT_TRUE(asked.outage());
}

TEST(ReconnectPolicyTest, TheRegistryKeepsAnAddressWhileHeldOrFailingLately) {
  struct Case {
    const char* name;
    bool held;
    bool failing;
    milliseconds later;
    bool remembered;
  };
  const Case cases[] = {
      {"healthy, nobody holds it", false, false, milliseconds(0), false},
      {"failing, nobody holds it, tried lately", false, true,
       ServiceHealth::kForgetAfter - milliseconds(1), true},
      {"failing, nobody holds it, not tried for the limit", false, true,
       ServiceHealth::kForgetAfter, false},
      {"healthy and held", true, false, std::chrono::hours(1), true},
      {"failing and held", true, true, std::chrono::hours(1), true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "registry-stub:" + std::to_string(++row);
    std::shared_ptr<ServiceHealth> health = ServiceHealth::of(address, t0);
    EXPECT_EQ(health, ServiceHealth::of(address, t0));
    EXPECT_NE(health, ServiceHealth::of(address + "0", t0));
    // What the entry admitted tells it from a new one (an address could be reused).
    admitted(*health, t0);
    if (c.failing) closeGate(*health, t0);
    std::shared_ptr<ServiceHealth> kept = c.held ? health : nullptr;
    health.reset();
    // Another address's look-up is what sweeps the registry.
    ServiceHealth::of("registry-stub:other", t0 + c.later);
    health = ServiceHealth::of(address, t0 + c.later);
    EXPECT_EQ(health->admissions().healthy > 0, c.remembered);
    EXPECT_EQ(health->outage(), c.failing && c.remembered);
  }
}

// Invariant: whatever the interleaving of registrations, attempts, failures and successes on
// several threads, every registered wake that stays registered runs exactly once by the time a
// last success returns, one dropped at once runs at most once, and the list ends empty.
TEST(ReconnectPolicyTest, ConcurrentCallersLoseNoWake) {
  ServiceHealth health;
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  std::atomic<int> wakes{0};
  std::atomic<int> droppedWakes{0};
  std::vector<std::vector<ServiceHealth::Registration>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&health, &wakes, &droppedWakes, &kept, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto now = t0 + milliseconds(round);
        kept[static_cast<size_t>(t)].push_back(
            health.notifyWhenOpen([&wakes](milliseconds) { wakes.fetch_add(1); }));
        // One that stops waiting at once: woken at most once, and never after the list let go.
        ServiceHealth::Registration dropped =
            health.notifyWhenOpen([&droppedWakes](milliseconds) { droppedWakes.fetch_add(1); });
        dropped.reset();
        const ServiceHealth::Admission admission = health.admit(now);
        if ((round + t) % 7 == 0) {
          health.succeeded(now);
        } else {
          health.failed(admission.ticket, now);
        }
        health.outage();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(health.waiters(), static_cast<size_t>(kThreads * kRounds));
  health.succeeded(t0 + milliseconds(kRounds));
  EXPECT_EQ(wakes.load(), kThreads * kRounds);
  EXPECT_LE(droppedWakes.load(), kThreads * kRounds);
  EXPECT_EQ(health.waiters(), 0u);
}

}  // namespace
