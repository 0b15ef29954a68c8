/*
 * Tests the time helpers in Utils and the Stopwatch. Clock tests take other readings between two
 * nowNs calls, so each reading must fall inside that interval once converted to its own unit. The
 * formatting and parsing tests are tables run under SCOPED_TRACE, and makeTimestamp ties parsing
 * and formatting together in a round trip. The Stopwatch tests write startNs and stopNs directly
 * to get exact elapsed values, and spin on the clock only where real time has to pass.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "shared/Stopwatch.h"
#include "shared/UtilsTime.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// 86400 seconds per day, so kNsPerDay is 8.64e13, well within int64_t.
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;

// Spins on the steady clock (no sleep) until it has advanced by at least ns.
void waitForClockToAdvance(uint64_t ns) {
  // Busy-waits on the clock rather than sleeping, so the wait ends as soon as the clock has
  // advanced by ns.
  const uint64_t until = Utils::nowNs() + ns;
  while (Utils::nowNs() < until) {
  }
}

TEST(UtilsTimeTest, ClockReadingsAgreeOnUnits) {
  const uint64_t ns1 = Utils::nowNs();
  const int64_t us = Utils::nowUs();
  const int64_t ms = Utils::nowMs();
  const uint64_t mono = Utils::monotonicMs();
  const uint64_t ns2 = Utils::nowNs();
  EXPECT_LE(ns1, ns2);
  // The microsecond reading was taken between ns1 and ns2, so ns1/1000 <= us <= ns2/1000.
  EXPECT_GE(us, static_cast<int64_t>(ns1 / 1000));
  EXPECT_LE(us, static_cast<int64_t>(ns2 / 1000));
  EXPECT_GE(ms, static_cast<int64_t>(ns1 / 1000000));
  EXPECT_LE(ms, static_cast<int64_t>(ns2 / 1000000));
  // The steady clock is the monotonic clock on this platform.
  EXPECT_NEAR(static_cast<double>(mono), static_cast<double>(ms), 1000.0);

  const int64_t wallSeconds = Utils::wallClockMs() / 1000;
  // wallClockMs is truncated to seconds; the 2 s tolerance covers a second boundary between the
  // two reads.
  EXPECT_NEAR(static_cast<double>(wallSeconds), static_cast<double>(time(nullptr)), 2.0);
}

TEST(UtilsTimeTest, FormatDuration) {
  const struct {
    uint64_t seconds;
    const char* expected;
  } cases[] = {
      {0, ""},
      {1, "1 second"},
      {2, "2 seconds"},
      {60, "1 minute"},
      {3661, "1 hour, 1 minute, 1 second"},
      {7322, "2 hours, 2 minutes, 2 seconds"},
      {86400, "1 day"},
      {604800, "1 week"},
      {691200, "1 week, 1 day"},
      {31536000, "1 year"},
      {31536120, "1 year, 2 minutes"},
      {2 * 31536000 + 2 * 604800 + 2 * 86400 + 59, "2 years, 2 weeks, 2 days, 59 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // An input of 0 yields the empty string, and zero-valued units are left out, as in 31536120
    // giving "1 year, 2 minutes".
    EXPECT_EQ(Utils::formatDuration(c.seconds), c.expected);
  }
}

TEST(UtilsTimeTest, FormatIsoTimeDropsTheSubSecondPart) {
  const struct {
    int64_t ns;
    const char* expected;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1999999999, "1970-01-01T00:00:01.000Z"},
      {kNsPerDay, "1970-01-02T00:00:00.000Z"},
      {951782400 * kNsPerSecond, "2000-02-29T00:00:00.000Z"},
      {1735689599 * kNsPerSecond + 999, "2024-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    // 1999999999 ns is 1.999999999 s but formats as 00:00:01.000, because the fraction is
    // truncated, not rounded.
    EXPECT_EQ(Utils::formatIsoTime(c.ns), c.expected);
  }
}

TEST(UtilsTimeTest, ParseIsoTimeAndMakeTimestamp) {
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"1970-01-02T00:00:00", kNsPerDay},
      {"1970-01-02T00:00:00.123Z", kNsPerDay},  // anything after the seconds is ignored
      {"1970-01-02T00:00:00+05:00", kNsPerDay},
      {"2000-02-29T00:00:00", 951782400 * kNsPerSecond},
      {"2024-12-31T23:59:59Z", 1735689599 * kNsPerSecond},
      // Fields the text does not supply count as 0 rather than whatever the stack held.
      {"1970-01-02", kNsPerDay},
      {"1970-01-02T10", kNsPerDay + 10 * 3600 * kNsPerSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utils::parseIsoTime(c.text), c.expected);
  }
  // A null text parses to 0 rather than failing.
  EXPECT_EQ(Utils::parseIsoTime(nullptr), 0);

  EXPECT_EQ(Utils::makeTimestamp(1970, 1, 2, 0, 0, 0), kNsPerDay);
  EXPECT_EQ(Utils::makeTimestamp(2024, 12, 31, 23, 59, 59), 1735689599 * kNsPerSecond);
  // Round trip through the text form.
  const int64_t stamp = Utils::makeTimestamp(2031, 7, 4, 5, 6, 7);
  EXPECT_EQ(Utils::formatIsoTime(stamp), "2031-07-04T05:06:07.000Z");
  // Round trip: formatting stamp and parsing it back must return the same nanosecond value.
  EXPECT_EQ(Utils::parseIsoTime(Utils::formatIsoTime(stamp).c_str()), stamp);
}

TEST(UtilsTimeTest, StopwatchNeverStartedReportsZero) {
  Utils::Stopwatch watch;
  EXPECT_FALSE(watch.running);
  EXPECT_EQ(watch.elapsedMs(), 0u);
  // A stop without a start must not measure from the clock's origin.
  watch.stop();
  // If stop ran without a start, elapsedMs must still be 0, not the time since the clock's origin.
  EXPECT_EQ(watch.elapsedMs(), 0u);
}

TEST(UtilsTimeTest, StopwatchReportsWholeMilliseconds) {
  Utils::Stopwatch watch;
  watch.start();
  EXPECT_TRUE(watch.running);
  EXPECT_EQ(watch.stopNs, 0u);
  // Pretend the start was 2.5 ms ago.
  watch.startNs -= 2500000;
  const uint64_t running = watch.elapsedMs();
  EXPECT_GE(running, 2u);
  EXPECT_LT(running, 1000u);

  watch.stop();
  EXPECT_FALSE(watch.running);
  watch.stopNs = watch.startNs + 2500000;
  // stopNs minus startNs is 2500000 ns, and 2500000 / 1000000 gives 2 ms.
  EXPECT_EQ(watch.elapsedMs(), 2u) << "the fraction is discarded";
}

TEST(UtilsTimeTest, StoppedStopwatchNoLongerGrowsAndRestartResets) {
  Utils::Stopwatch watch;
  watch.start();
  // Spinning 2 ms guarantees atStop is at least 2.
  waitForClockToAdvance(2000000);
  watch.stop();
  const uint64_t atStop = watch.elapsedMs();
  EXPECT_GE(atStop, 2u);
  waitForClockToAdvance(2000000);
  // Once stopped, elapsedMs is fixed at stopNs minus startNs, even though the clock has moved on.
  EXPECT_EQ(watch.elapsedMs(), atStop);

  watch.start();
  EXPECT_EQ(watch.stopNs, 0u);
  // After a restart stopNs is reset to 0, so the new elapsed time is near 0, below the atStop + 2
  // bound.
  EXPECT_LT(watch.elapsedMs(), atStop + 2) << "a restart measures from the new start";
}

}  // namespace
