#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "support/CapturingLogger.h"
#include "support/FakeLogClock.h"

namespace {

// The first line passes, then one per interval carrying the count of those left out; a clock
// that goes back never makes the limiter stick; a reset starts it afresh.
TEST(LogLimiterTest, FirstLineThenOnePerIntervalWithTheCountLeftOut) {
  FakeLogClock clock;
  LogLimiter limiter;
  struct Step {
    const char* name;
    uint64_t advanceMs;
    int calls;         // allow() calls at this time
    int passed;        // how many of them pass
    uint64_t leftOut;  // reported by the one that passes
  };
  const Step steps[] = {
      {"first call", 0, 1, 1, 0},
      {"same instant", 0, 50, 0, 0},
      {"just before the interval", 999, 10, 0, 0},
      {"at the interval", 1, 5, 1, 60},
      {"a quiet interval later", 5000, 1, 1, 4},
      {"nothing left out meanwhile", 1000, 1, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(step.advanceMs);
    int passed = 0;
    uint64_t leftOut = 12345;
    for (int i = 0; i < step.calls; ++i) {
      uint64_t reported = 12345;
      if (limiter.allow(&reported)) {
        ++passed;
        leftOut = reported;
      }
    }
    EXPECT_EQ(passed, step.passed);
    if (step.passed == 1) {
      EXPECT_EQ(leftOut, step.leftOut);
    }
  }
  clock.setBack(60000);
  EXPECT_TRUE(limiter.allow()) << "a clock that went back counts as a full interval";
  EXPECT_FALSE(limiter.allow());
  EXPECT_FALSE(limiter.allow());
  limiter.reset();
  uint64_t afterReset = 12345;
  EXPECT_TRUE(limiter.allow(&afterReset)) << "a reset limiter lets the next line pass at once";
  EXPECT_EQ(afterReset, 0u) << "and forgets the lines it left out";
  EXPECT_FALSE(limiter.allow());

  LogLimiter other(250);
  EXPECT_TRUE(other.allow()) << "each limiter on its own";
  clock.advance(250);
  EXPECT_TRUE(other.allow());
  EXPECT_EQ(leftOutNote(0), "");
  EXPECT_EQ(leftOutNote(7), " (7 more like this left out)");
}

// Invariant: with the clock standing still, exactly one of any number of concurrent callers
// passes, and every refused call is counted once in the next line that passes.
TEST(LogLimiterTest, ConcurrentCallersPassOnceAndAreCountedOnce) {
  FakeLogClock clock;
  LogLimiter limiter;
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) passed += limiter.allow() ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 1);
  clock.advance(1000);
  uint64_t leftOut = 0;
  ASSERT_TRUE(limiter.allow(&leftOut));
  EXPECT_EQ(leftOut, static_cast<uint64_t>(kThreads * kCalls - 1));
}

// The limited log helpers write the caller's text, tag and level unchanged with the note of
// what was left out at the end; only calls whose level is on reach the limiter, so a silenced
// level or a missing logger counts nothing as left out.
TEST(LogLimiterTest, LimitedLogLinesCarryTheCountOfThoseLeftOut) {
  FakeLogClock clock;
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  LogLimiter limiter;
  struct Step {
    const char* name;
    uint64_t advanceMs;
    int maxLevel;
    bool withLogger;
    int calls;
    std::vector<std::string> written;  // warning lines tagged "Lim", in order
  };
  const Step steps[] = {
      {"first line passes", 0, ILogger::kDebug, true, 1, {"peer 1 sent junk"}},
      {"refused within the interval", 10, ILogger::kDebug, true, 3, {}},
      {"level off: not counted", 2000, ILogger::kError, true, 4, {}},
      {"no logger: not counted", 0, ILogger::kDebug, false, 4, {}},
      {"next interval carries the count",
       0,
       ILogger::kDebug,
       true,
       2,
       {"peer 1 sent junk (3 more like this left out)"}},
      {"a quiet interval",
       1000,
       ILogger::kDebug,
       true,
       1,
       {"peer 1 sent junk (1 more like this left out)"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(step.advanceMs);
    logger.setMaxLevel(step.maxLevel);
    g_logger = step.withLogger ? &logger : nullptr;
    for (int i = 0; i < step.calls; ++i) {
      VTL_LOGW_LIMITED(limiter, "Lim", "peer %d sent %s", 1, "junk");
    }
    g_logger = &logger;
    std::vector<std::string> written;
    for (const CapturingLogger::Line& line : logger.take()) {
      EXPECT_EQ(line.level, ILogger::kWarning);
      EXPECT_EQ(line.tag, "Lim");
      written.push_back(line.text);
    }
    EXPECT_EQ(written, step.written);
  }

  // A format without arguments, at another level, through a limiter of its own.
  LogLimiter fatal;
  VTL_LOGF_LIMITED(fatal, "Lim", "op 10 is not implemented");
  const std::vector<CapturingLogger::Line> lines = logger.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ILogger::kFatal);
  EXPECT_EQ(lines[0].text, "op 10 is not implemented");
}

TEST(LogLimiterTest, EchoedTextIsCutAndMarked) {
  const std::string longText(65000, 'x');
  // "é" is two bytes: at 255 it would straddle the cut.
  const std::string straddling = std::string(255, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::string continuationRun(400, '\x80');
  struct Case {
    const char* name;
    std::string text;
    std::string echoed;
  };
  const Case cases[] = {
      {"short text unchanged", "hello, wörld", "hello, wörld"},
      {"exactly the bound", std::string(kMaxEchoedBytes, 'y'), std::string(kMaxEchoedBytes, 'y')},
      {"long text cut", longText, std::string(kMaxEchoedBytes, 'x') + "... [cut, 65000 bytes]"},
      {"no half character", straddling, std::string(255, 'a') + "... [cut, 357 bytes]"},
      {"control characters shown as ?", "a\nb\r\x1b[31mc\x7f", "a?b??[31mc?"},
      {"NUL inside the length", std::string("ab\0cd", 5), "ab?cd"},
      {"no UTF-8 at all", continuationRun,
       std::string(kMaxEchoedBytes - 3, '\x80') + "... [cut, 400 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echoedText(c.text.data(), c.text.size()), c.echoed);
  }
  EXPECT_EQ(echoedText(nullptr, 10), "");
}

}  // namespace
