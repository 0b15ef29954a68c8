#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ThreadLaunchSeam.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/WatchdogSettings.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

namespace {

using ConfigurationObjects::WatchdogSettings;

constexpr const char* kRule = "---------------------------------------------------------------";

bool threadExists(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) found = true;
  }
  closedir(dir);
  return found;
}

WatchdogSettings settingsOf(int32_t intervalMs, int32_t hangDetectionMs, bool abortOnHang) {
  WatchdogSettings settings;
  settings.intervalMs = intervalMs;
  settings.hangDetectionMs = hangDetectionMs;
  settings.abortOnHang = abortOnHang;
  return settings;
}

// Swaps the tracer probe for one scope.
class TracerProbe {
 public:
  explicit TracerProbe(TaskExecutor::TracerProbe probe)
      : previous(TaskExecutor::tracerAttached.exchange(probe)) {}
  ~TracerProbe() { TaskExecutor::tracerAttached.store(previous); }

 private:
  TaskExecutor::TracerProbe previous;
};

// An executor whose worker is held in the task "stuck" until open() (or the end of the test).
struct StuckExecutor {
  explicit StuckExecutor(const char* name) {
    exec.name = name;
    exec.start();
    std::latch entered{1};
    exec.submit("stuck", [this, &entered] {
      entered.count_down();
      gate.wait();
    });
    entered.wait();
  }
  ~StuckExecutor() {
    open();
    exec.stop();
  }
  void open() {
    if (!opened.exchange(true)) gate.count_down();
  }
  std::latch gate{1};
  std::atomic<bool> opened{false};
  TaskExecutor exec;
};

// The lines whose text contains `needle`.
std::vector<std::string> linesWith(const CapturingLogger& log, const std::string& needle) {
  std::vector<std::string> found;
  for (const CapturingLogger::Line& line : log.lines()) {
    if (line.text.find(needle) != std::string::npos) found.push_back(line.text);
  }
  return found;
}

class WatchdogTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  ScopedGlobalLogger installed{&log};
};

TEST_F(WatchdogTest, SettingsAreCorrectedAtStart) {
  struct Case {
    int32_t interval, detection;
    int32_t expectedInterval, expectedDetection;
    bool warned;
  };
  const Case cases[] = {
      {5000, 2000, 5000, 2000, false},
      {3000, 1000, 4000, 2000, true},
      {4000, 2000, 4000, 2000, true},  // exactly twice: warned although nothing changes
      {-1, 2000, 4000, 2000, true},
      // Twice the detection time does not fit 32 bits: capped.
      {5000, INT32_MAX, INT32_MAX, INT32_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.detection));
    log.clear();
    TaskExecutor exec;
    exec.name = "wdQ";
    exec.start();
    WatchdogSettings settings = settingsOf(c.interval, c.detection, true);
    settings.enabled = false;
    exec.startWatchdog(&settings);
    const WatchdogSettings applied = exec.getWatchdogSettings();
    exec.stopWatchdog();
    EXPECT_EQ(applied.intervalMs, c.expectedInterval);
    EXPECT_EQ(applied.hangDetectionMs, c.expectedDetection);
    EXPECT_TRUE(applied.enabled) << "a started watchdog is enabled";
    const std::vector<std::string> warnings = linesWith(log, "configured poorly");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "watchdog('wdQ') configured poorly, changing to interval of " +
                                 std::to_string(c.expectedInterval) + "ms with detection of " +
                                 std::to_string(c.expectedDetection) + "ms");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_EQ(linesWith(log, "starting watchdog('wdQ')").size(), 1u);
    EXPECT_EQ(linesWith(log, "watchdog('wdQ') stopped").size(), 1u);
    EXPECT_FALSE(exec.getWatchdogSettings().enabled) << "a stopped watchdog is disabled";
  }
}

// The thread is named after the executor with "-WD"; a second start while one runs changes
// nothing, not even the settings; a thread that cannot be made leaves no watchdog running.
TEST_F(WatchdogTest, OneThreadNamedAfterTheExecutor) {
  TaskExecutor exec;
  exec.name = "pipeline";
  exec.start();
  {
    FailThreadLaunches fail(1);
    exec.startWatchdog(nullptr);
  }
  EXPECT_EQ(linesWith(log, "executor 'pipeline': unable to create its watchdog thread").size(), 1u);
  EXPECT_FALSE(threadExists("pipeline-WD"));

  const WatchdogSettings first = settingsOf(10000, 3000, false);
  exec.startWatchdog(&first);
  EXPECT_TRUE(eventually([] { return threadExists("pipeline-WD"); }));
  // The thread logs its start line just after naming itself: wait for the line as well.
  EXPECT_TRUE(
      eventually([this] { return !linesWith(log, "starting watchdog('pipeline')").empty(); }));
  const WatchdogSettings second = settingsOf(20000, 5000, true);
  exec.startWatchdog(&second);
  const WatchdogSettings applied = exec.getWatchdogSettings();
  EXPECT_EQ(applied.intervalMs, 10000);
  EXPECT_EQ(applied.hangDetectionMs, 3000);
  EXPECT_FALSE(applied.abortOnHang);
  exec.stop();
  EXPECT_FALSE(threadExists("pipeline-WD"));
  // Counted once the watchdog has been joined: a second thread would have logged its own line.
  EXPECT_EQ(linesWith(log, "starting watchdog('pipeline')").size(), 1u);
}

// A stuck worker is reported, in order: the header with the active task, the operation stack of
// this executor (most recent first) or its absence, the rule. With abortOnHang and a tracer
// attached the report is written and the abort replaced by a warning. The three executors report
// half a second apart, so that their lines do not interleave.
TEST_F(WatchdogTest, HangReports) {
  TracerProbe tracer([] { return true; });
  StuckExecutor withOps("wdA");
  StuckExecutor withoutOps("wdB");
  StuckExecutor traced("wdC");
  withOps.exec.pushOperation("outer");
  withOps.exec.pushOperation("inner");
  // The traced one first: its warning follows the 2-s pause after its report.
  const WatchdogSettings c = settingsOf(4001, 2000, true);
  const WatchdogSettings a = settingsOf(4501, 2000, false);
  const WatchdogSettings b = settingsOf(5001, 2000, false);
  withOps.exec.startWatchdog(&a);
  withoutOps.exec.startWatchdog(&b);
  traced.exec.startWatchdog(&c);
  ASSERT_TRUE(eventually([this] {
    return !linesWith(log, "watchdog('wdC') not aborting: debugger attached").empty() &&
           !linesWith(log, "watchdog('wdB') detected hang").empty();
  }));

  const std::vector<CapturingLogger::Line> lines = log.lines();
  auto reportOf = [&lines](const std::string& name) {
    std::vector<std::string> report;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].text.rfind("watchdog('" + name + "') detected hang", 0) != 0) continue;
      for (size_t j = k; j < lines.size(); ++j) {
        EXPECT_EQ(lines[j].tag, "TE");
        report.push_back(lines[j].text);
        if (lines[j].text == kRule) break;
      }
      break;
    }
    return report;
  };
  const std::vector<std::string> expectedA = {
      "watchdog('wdA') detected hang - depth=1, ops=1, activeOpName='stuck'!", " --->:inner",
      " --->:outer", kRule};
  const std::vector<std::string> expectedB = {
      "watchdog('wdB') detected hang - depth=1, ops=1, activeOpName='stuck'!",
      "    No operations on the stack", kRule};
  const std::vector<std::string> expectedC = {
      "watchdog('wdC') detected hang - depth=1, ops=1, activeOpName='stuck'!",
      "    No operations on the stack", kRule};
  EXPECT_EQ(reportOf("wdA"), expectedA);
  EXPECT_EQ(reportOf("wdB"), expectedB);
  EXPECT_EQ(reportOf("wdC"), expectedC);
  for (const CapturingLogger::Line& line : lines) {
    if (line.text.find("detected hang") != std::string::npos) {
      EXPECT_EQ(line.level, ILogger::kFatal);
    }
  }
  // Once the worker is free the heartbeats run and the executors stop without a further report.
  withOps.open();
  withoutOps.open();
  traced.open();
  for (StuckExecutor* e : {&withOps, &withoutOps, &traced}) {
    ASSERT_TRUE(e->exec.submitAndWait("sync", [] {}));
    e->exec.stop();
  }
}

// Rounds without a verdict, all at once on four stuck executors: the heartbeat dropped because
// the owner cleared `accepting`, a heartbeat removed by clear(), a process frozen for 60 s (a fake
// clock that jumps), and a disabled watchdog (a warning per interval, no heartbeat).
TEST_F(WatchdogTest, NoVerdictWithoutAHeartbeatThatCouldRun) {
  StuckExecutor notAccepting("wdD");
  StuckExecutor cleared("wdE");
  StuckExecutor frozen("wdF");
  StuckExecutor disabled("wdG");
  static std::atomic<uint64_t> fakeNs{1000000000};
  frozen.exec.clockNs = [] { return fakeNs.load(); };
  disabled.exec.countFunctions = true;
  {
    std::lock_guard<std::mutex> lock(notAccepting.exec.queueMutex);
    notAccepting.exec.accepting = false;
  }
  // No abort on a hang: a fault here fails the test instead of ending the test program.
  const WatchdogSettings settings = settingsOf(4001, 2000, false);
  for (StuckExecutor* e : {&notAccepting, &cleared, &frozen, &disabled}) {
    e->exec.startWatchdog(&settings);
  }
  disabled.exec.setWatchdogEnabled(false);

  auto heartbeatQueued = [](TaskExecutor& exec) {
    std::lock_guard<std::mutex> lock(exec.queueMutex);
    return !exec.normalQueue.empty();
  };
  ASSERT_TRUE(eventually([&] { return heartbeatQueued(cleared.exec); }));
  cleared.exec.clear();
  ASSERT_TRUE(eventually([&] { return heartbeatQueued(frozen.exec); }));
  fakeNs += 60ull * 1000 * 1000 * 1000;
  ASSERT_TRUE(eventually([this] {
    return !linesWith(log, "watchdog('wdD') heartbeat dropped, round skipped").empty() &&
           !linesWith(log, "watchdog('wdE') heartbeat dropped, round skipped").empty() &&
           !linesWith(log, "watchdog('wdG') is currently disabled").empty();
  }));
  // No event marks the frozen watchdog's next poll steps: give it several (100 ms each) to see
  // the jump; without the rule its count would be 60 s over the detection time at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  frozen.open();
  ASSERT_TRUE(frozen.exec.submitAndWait("sync", [] {}));
  for (StuckExecutor* e : {&notAccepting, &cleared, &frozen, &disabled}) {
    e->open();
    e->exec.stop();
  }
  EXPECT_TRUE(linesWith(log, "detected hang").empty());
  EXPECT_EQ(disabled.exec.getFunctionCounts().count("watchdogThread"), 0u);
}

// With the defaults a stuck worker ends the process with SIGABRT about 7 s after the watchdog
// starts (5 s interval, 2 s detection).
TEST_F(WatchdogTest, StuckWorkerAbortsWithDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TaskExecutor::tracerAttached.store([] { return false; });
        g_logger = nullptr;
        TaskExecutor exec;
        exec.name = "wdH";
        exec.start();
        std::latch never{1};
        exec.submit("stuck", [&never] { never.wait(); });
        exec.startWatchdog(nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
