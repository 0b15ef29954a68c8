// When a streaming recogniser may connect again: its own back-off (immediate first retry,
// doubling with jitter up to the cap, reset by an answer) and the process-wide gate that turns
// an outage into one probe per interval, whoever asks.
#include <gtest/gtest.h>

#include "speechsdk/ReconnectPolicy.h"

namespace {

using SpeechEngine::ReconnectBackOff;
using SpeechEngine::ReconnectClock;
using SpeechEngine::ServiceHealth;
using std::chrono::milliseconds;

TEST(ReconnectPolicyTest, BackOffRetriesAtOnceThenDoublesWithJitterUpToTheCap) {
  for (uint64_t seed : {1u, 7u, 123456u}) {
    SCOPED_TRACE(seed);
    ReconnectBackOff backOff(seed);
    EXPECT_EQ(backOff.failed(), milliseconds(0)) << "a passing fault costs nothing";
    const int64_t steps[] = {250, 500, 1000, 2000, 4000, 4000, 4000};
    for (int64_t step : steps) {
      const milliseconds wait = backOff.failed();
      EXPECT_GE(wait.count(), step - step / 2);
      EXPECT_LE(wait.count(), step);
    }
    backOff.answered();
    EXPECT_EQ(backOff.failed(), milliseconds(0)) << "an answer ends the back-off";
    const milliseconds wait = backOff.failed();
    EXPECT_GE(wait.count(), 125);
    EXPECT_LE(wait.count(), 250);
  }
}

TEST(ReconnectPolicyTest, JitterSpreadsRecognizersThatFailedTogether) {
  ReconnectBackOff a(1), b(2);
  bool differ = false;
  for (int i = 0; i < 8; ++i) differ = differ || a.failed() != b.failed();
  EXPECT_TRUE(differ);
}

TEST(ReconnectPolicyTest, AnOutageAdmitsOneAttemptPerProbeIntervalInAll) {
  ServiceHealth health;
  const ReconnectClock::time_point t0{std::chrono::seconds(1000)};
  // A failure or two is no outage: everyone may try.
  health.failed();
  health.failed();
  EXPECT_FALSE(health.outage());
  EXPECT_EQ(health.admit(t0), milliseconds(0));
  EXPECT_EQ(health.admit(t0), milliseconds(0));
  health.failed();
  ASSERT_TRUE(health.outage());
  // One caller gets the probe; the others wait for the next one, however many they are.
  EXPECT_EQ(health.admit(t0), milliseconds(0));
  for (int caller = 0; caller < 100; ++caller) {
    EXPECT_EQ(health.admit(t0 + milliseconds(100)), milliseconds(400));
  }
  EXPECT_EQ(health.admit(t0 + ServiceHealth::kProbeInterval), milliseconds(0));
  EXPECT_GT(health.admit(t0 + ServiceHealth::kProbeInterval), milliseconds(0));
  // More failures keep the gate as it is; a success opens it for everyone.
  health.failed();
  EXPECT_TRUE(health.outage());
  health.succeeded();
  EXPECT_FALSE(health.outage());
  for (int caller = 0; caller < 10; ++caller) {
    EXPECT_EQ(health.admit(t0 + milliseconds(600)), milliseconds(0));
  }
  const ServiceHealth::Admissions admissions = health.admissions();
  EXPECT_EQ(admissions.healthy, 12u);
  EXPECT_EQ(admissions.probes, 2u);
  EXPECT_EQ(admissions.waits, 101u);
}

TEST(ReconnectPolicyTest, OneHealthPerAddressRememberedWhileHeldOrFailing) {
  auto a = ServiceHealth::of("stub:1");
  auto b = ServiceHealth::of("stub:1");
  auto other = ServiceHealth::of("stub:2");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  for (int i = 0; i < 3; ++i) a->failed();
  EXPECT_TRUE(b->outage());
  EXPECT_FALSE(other->outage());
  // The recognisers of an outage come and go; the next one still finds the gate closed.
  a.reset();
  b.reset();
  a = ServiceHealth::of("stub:1");
  EXPECT_TRUE(a->outage());
  a->succeeded();
  a.reset();
  EXPECT_TRUE(ServiceHealth::of("stub:1")->healthy());
}

}  // namespace
