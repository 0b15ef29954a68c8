// The process-wide logger pointer as the logging macros use it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "support/CapturingLogger.h"

namespace {

// Invariant: a log call reads g_logger once. While another thread installs and removes the
// logger as fast as it can, every call either logs whole through the logger it read or does
// nothing; a call that tested one read and logged through a second would meet a null pointer
// (a crash) or, under ThreadSanitizer, a race on the pointer. The logger itself outlives both
// threads, as the service's logger outlives every thread that logs.
TEST(ILoggerTest, ALogCallReadsTheLoggerOnce) {
  CapturingLogger logger;
  ScopedGlobalLogger none(nullptr);
  constexpr int kCalls = 20000;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) {
      g_logger.store(&logger);
      g_logger.store(nullptr);
    }
  });
  LogLimiter limiter(0);  // lets every line pass: only the pointer is tested
  for (int k = 0; k < kCalls; ++k) {
    VTL_LOGD("T", "plain %d", k);
    VTL_LOGD_LIMITED(limiter, "T", "limited %d", k);
  }
  done.store(true);
  swapper.join();
  for (const CapturingLogger::Line& line : logger.lines()) {
    EXPECT_TRUE(line.text.rfind("plain ", 0) == 0 || line.text.rfind("limited ", 0) == 0)
        << line.text;
  }

  // With the logger installed for good, every call arrives.
  logger.clear();
  g_logger.store(&logger);
  VTL_LOGD("T", "plain %d", 1);
  VTL_LOGD_LIMITED(limiter, "T", "limited %d", 2);
  ASSERT_EQ(logger.lines().size(), 2u);
  EXPECT_EQ(logger.lines()[0].text, "plain 1");
  EXPECT_EQ(logger.lines()[1].text, "limited 2");
  EXPECT_EQ(vtlLogger(ILogger::kDebug), &logger);
  logger.setMaxLevel(ILogger::kInfo);
  EXPECT_EQ(vtlLogger(ILogger::kDebug), nullptr) << "a level that is off gives no logger";
  g_logger.store(nullptr);
  EXPECT_EQ(vtlLogger(ILogger::kFatal), nullptr);
}

}  // namespace
