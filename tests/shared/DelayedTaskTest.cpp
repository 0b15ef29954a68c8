#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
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
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

namespace {

// Names of the threads of this process, from /proc/self/task/*/comm.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

size_t threadsNamed(const std::string& name) {
  size_t count = 0;
  for (const std::string& n : threadNames()) count += n == name ? 1 : 0;
  return count;
}

// Waits (bounded) for a condition that another thread makes true.
// Counts the live copies of what a closure carries.
struct Holder {
  explicit Holder(std::atomic<int>* live) : live(live) { ++*live; }
  Holder(const Holder& other) : live(other.live) { ++*live; }
  Holder& operator=(const Holder&) = delete;
  ~Holder() { --*live; }
  std::atomic<int>* live;
};

class DelayedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { exec.name = "timerQ"; }
  void TearDown() override { exec.stop(); }

  // Holds the worker until `open` is counted down; returns once the worker is in the task.
  void holdWorker(std::latch& open) {
    std::latch entered{1};
    ASSERT_TRUE(exec.submit("gate", [&] {
      entered.count_down();
      open.wait();
    }));
    entered.wait();
  }

  size_t queued() {
    std::lock_guard<std::mutex> lock(exec.queueMutex);
    return exec.normalQueue.size();
  }

  TaskExecutor exec;
  std::mutex orderMutex;
  std::string order;  // guarded by orderMutex
  std::function<void()> record(const char* label) {
    return [this, label] {
      std::lock_guard<std::mutex> lock(orderMutex);
      order += label;
    };
  }
};

TEST_F(DelayedTaskTest, NeverStartedRefusesAndMakesNoThread) {
  EXPECT_FALSE(exec.submitDelayed("t", 0, [] {}));
  EXPECT_EQ(exec.pendingDelayed(), 0u);
  EXPECT_EQ(threadsNamed("timerQ"), 0u);
  // Nothing counted: a refused delayed submission is not a refused task.
  EXPECT_EQ(exec.getStatistics().refusedNormal, 0u);
}

TEST_F(DelayedTaskTest, DueTimeDecidesOrderAndOneNamedThreadServesAll) {
  exec.start();
  std::latch done{2};
  ASSERT_TRUE(exec.submitDelayed("late", 300, [&] {
    record("L")();
    done.count_down();
  }));
  ASSERT_TRUE(exec.submitDelayed("early", 100, [&] {
    record("E")();
    done.count_down();
  }));
  // The worker and one timer thread bear the executor's name (the timer thread names itself).
  EXPECT_TRUE(eventually([] { return threadsNamed("timerQ") == 2; }));
  done.wait();
  EXPECT_EQ(order, "EL");
  ASSERT_TRUE(exec.submitDelayed("again", 0, [] {}));
  EXPECT_EQ(threadsNamed("timerQ"), 2u) << "the timer thread is reused";
}

// The flags take effect when the task fires: FLAG_FRONT puts it ahead of what waits then, and a
// bounded task that fires into a full queue is refused, counted and destroyed at once.
TEST_F(DelayedTaskTest, FlagsApplyAtFireTime) {
  exec.maxQueueDepth = 2;
  exec.start();
  std::atomic<int> live{0};
  std::latch open{1};
  holdWorker(open);
  ASSERT_TRUE(exec.submit("a", record("a")));
  ASSERT_TRUE(exec.submitDelayed("front", 0, record("F"), TaskExecutor::FLAG_FRONT));
  ASSERT_TRUE(eventually([&] { return queued() == 2; }));
  ASSERT_TRUE(exec.submitDelayed(
      "bounded", 0, [h = Holder(&live)] {}, TaskExecutor::FLAG_BOUNDED));
  ASSERT_TRUE(eventually([&] { return exec.getStatistics().refusedNormal == 1; }));
  ASSERT_TRUE(eventually([&] { return live.load() == 0; })) << "refused task kept alive";
  ASSERT_TRUE(exec.submitDelayed("back", 0, record("b")));
  ASSERT_TRUE(eventually([&] { return queued() == 3; }));
  open.count_down();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(order, "Fab");
}

// A stop cancels what is pending: it returns at once, what the closure carries is released
// exactly once, and nothing of it runs after a later start. The same for a delay that does not
// fit the clock, which never fires.
TEST_F(DelayedTaskTest, StopCancelsPendingTasks) {
  const uint64_t delays[] = {10000, ULONG_MAX};
  for (uint64_t delayMs : delays) {
    SCOPED_TRACE(delayMs);
    exec.start();
    std::atomic<int> live{0};
    std::atomic<bool> ran{false};
    ASSERT_TRUE(exec.submitDelayed("later", delayMs, [&ran, h = Holder(&live)] { ran = true; }));
    EXPECT_EQ(live.load(), 1);
    EXPECT_EQ(exec.pendingDelayed(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto before = std::chrono::steady_clock::now();
    exec.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(exec.pendingDelayed(), 0u);
    exec.start();
    ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
    EXPECT_EQ(exec.pendingDelayed(), 0u);
    EXPECT_FALSE(ran.load());
    exec.stop();
  }
}

TEST_F(DelayedTaskTest, NotAcceptingSchedulesNothing) {
  exec.start();
  {
    std::lock_guard<std::mutex> lock(exec.queueMutex);
    exec.accepting = false;
  }
  EXPECT_TRUE(exec.submitDelayed("t", 0, [] {}));
  EXPECT_EQ(exec.pendingDelayed(), 0u);
  EXPECT_EQ(threadsNamed("timerQ"), 1u) << "no timer thread for a dropped task";
}

// A fired task's name outlives the text the submitter gave: the dumps, the active task's name and
// the slow-task warning read the record's own copy (ASan reports a read of the freed text).
TEST_F(DelayedTaskTest, FiredTaskKeepsItsOwnName) {
  CapturingLogger log;
  ScopedGlobalLogger installed(&log);
  static std::atomic<uint64_t> fakeNs{0};
  exec.clockNs = [] { return fakeNs.load(); };
  exec.slowThresholdMs = 1;
  exec.start();
  std::string seen;
  std::latch done{1};
  {
    auto text = std::make_unique<std::string>("made-up-name-longer-than-small-buffer");
    ASSERT_TRUE(exec.submitDelayed(text->c_str(), 0, [&] {
      seen = exec.getActiveTaskName();
      fakeNs += 5000000;
      done.count_down();
    }));
  }
  done.wait();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(seen, "made-up-name-longer-than-small-buffer");
  bool warned = false;
  for (const CapturingLogger::Line& line : log.lines()) {
    warned |=
        line.text.find("'made-up-name-longer-than-small-buffer' for 5ms") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  exec.stop();
}

// A closure whose destructor schedules another delayed task, destroyed once after it ran (on the
// worker) or once cancelled (on the timer thread, while stop() tears the queue down): neither
// deadlocks, the first schedules its successor, the second is refused as the executor stops.
TEST_F(DelayedTaskTest, ClosureMayScheduleFromItsDestructor) {
  struct Rescheduler {
    TaskExecutor* exec;
    std::atomic<int>* results;  // +1 per accepted schedule, +100 per refused one
    std::latch* second;
    bool last = true;  // only the last copy schedules
    Rescheduler(TaskExecutor* e, std::atomic<int>* r, std::latch* s)
        : exec(e), results(r), second(s) {}
    Rescheduler(Rescheduler&& other) noexcept
        : exec(other.exec), results(other.results), second(other.second) {
      other.last = false;
    }
    Rescheduler(const Rescheduler& other)
        : exec(other.exec), results(other.results), second(other.second) {}
    ~Rescheduler() {
      if (!last) return;
      const bool ok = exec->submitDelayed("second", 0, [s = second] { s->count_down(); });
      *results += ok ? 1 : 100;
    }
  };
  exec.start();
  std::atomic<int> results{0};
  std::latch second{1};
  {
    Rescheduler fired(&exec, &results, &second);
    ASSERT_TRUE(exec.submitDelayed("first", 0, [r = std::move(fired)] {}));
  }
  second.wait();
  std::latch unused{1};
  {
    Rescheduler cancelled(&exec, &results, &unused);
    ASSERT_TRUE(exec.submitDelayed("pending", 10000, [r = std::move(cancelled)] {}));
  }
  exec.stop();
  EXPECT_EQ(results.load(), 101);
}

TEST_F(DelayedTaskTest, NoTimerThreadRefusesAndAStartLaterWorks) {
  CapturingLogger log;
  ScopedGlobalLogger installed(&log);
  exec.start();
  {
    FailThreadLaunches fail(1);
    EXPECT_FALSE(exec.submitDelayed("t", 0, [] {}));
  }
  EXPECT_EQ(exec.pendingDelayed(), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "executor 'timerQ': unable to create its timer thread; delayed task refused");
  std::latch ran{1};
  ASSERT_TRUE(exec.submitDelayed("t", 0, [&] { ran.count_down(); }));
  ran.wait();
}

// Invariants under delayed submitters racing stop/start and restart: a delayed task runs only in
// the run of the executor it was scheduled in (never after a stop, also not after the start that
// follows), every closure is released exactly once, and every stop returns. The generation counts
// stop/start cycles; a task whose scheduling straddled a cycle is not checked. So that the check
// never comes out empty however slowly the threads are scheduled, the controller ends a run only
// once a task scheduled in it has run in it. A second phase races restart() from two threads,
// where only the releases are checked. Run under TSan.
TEST_F(DelayedTaskTest, StressDelayedSubmittersAgainstStopAndRestart) {
  constexpr int kSubmitters = 3;
  constexpr int kPerSubmitter = 500;
  std::atomic<int> live{0};
  std::atomic<int> generation{0};
  std::vector<std::atomic<int>> ranIn(kSubmitters * kPerSubmitter);
  for (std::atomic<int>& g : ranIn) g = -1;
  // The run a task was scheduled in; -1: not checked.
  std::vector<std::atomic<int>> scheduledIn(kSubmitters * kPerSubmitter);
  for (std::atomic<int>& g : scheduledIn) g = -1;
  // Tasks known to have been scheduled in a run and to have run in that same run (one of the two
  // sides that completes the pair counts it).
  std::atomic<int> confirmed{0};

  auto runPhase = [&](bool restarts) {
    exec.start();
    std::atomic<bool> done{false};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int k = 0; k < kPerSubmitter; ++k) {
          const int id = s * kPerSubmitter + k;
          const int before = generation.load();
          const bool ok = exec.submitDelayed(
              "d", static_cast<uint64_t>((k + s) % 4),
              [&, id, h = Holder(&live)] {
                const int now = generation.load();
                ranIn[id] = now;
                if (scheduledIn[id].load() == now) ++confirmed;
              },
              (k % 3 == 0) ? TaskExecutor::FLAG_FRONT : 0);
          if (ok && !restarts && generation.load() == before) {
            scheduledIn[id] = before;
            if (ranIn[id].load() == before) ++confirmed;
          }
          // Spread over several cycles, so that most tasks fire before the stop that ends them.
          if (k % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    std::vector<std::thread> controllers;
    for (int c = 0; c < (restarts ? 2 : 1); ++c) {
      controllers.emplace_back([&] {
        do {
          if (restarts) {
            exec.restart();
          } else {
            const int seen = confirmed.load();
            eventually(
                [&] { return confirmed.load() > seen || (done.load() && confirmed.load() > 0); });
            exec.stop();
            ++generation;
            exec.start();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (!done.load());
      });
    }
    for (std::thread& t : submitters) t.join();
    done = true;
    for (std::thread& t : controllers) t.join();
    exec.stop();
    EXPECT_EQ(live.load(), 0);
  };

  runPhase(false);
  int checked = 0;
  for (size_t id = 0; id < ranIn.size(); ++id) {
    if (scheduledIn[id].load() < 0 || ranIn[id].load() < 0) continue;
    ++checked;
    EXPECT_EQ(ranIn[id].load(), scheduledIn[id].load()) << "task " << id << " ran in another run";
  }
  EXPECT_GT(checked, 0);
  EXPECT_GT(generation.load(), 0) << "no stop raced the submitters";
  runPhase(true);
}

}  // namespace
