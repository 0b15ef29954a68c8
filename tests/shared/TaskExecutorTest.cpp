#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ThreadLaunchSeam.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TaskExecutor.h"
#include "support/CapturingLogger.h"

namespace {

// Installs a capturing g_logger for one test and removes it afterwards. Declared before the
// executors of a test, so that it outlives their workers.
struct LoggerScope {
  CapturingLogger logger;
  ScopedGlobalLogger installed{&logger};
};

// A task that holds the worker until the test opens it; `entered` tells that the worker is in it.
struct Gate {
  std::latch entered{1};
  std::latch open{1};
  std::function<void()> task() {
    return [this] {
      entered.count_down();
      open.wait();
    };
  }
};

// Counts how many closures holding a token are alive. With a probe, a token also counts the
// releases that happen while the calling thread could not take the probed mutex (the executor's
// queue mutex): work must be destroyed outside that lock.
struct Token {
  explicit Token(std::atomic<int>* live, std::mutex* probe = nullptr,
                 std::atomic<int>* releasedUnderLock = nullptr)
      : live(live), probe(probe), releasedUnderLock(releasedUnderLock) {
    ++*live;
  }
  Token(const Token& other)
      : live(other.live), probe(other.probe), releasedUnderLock(other.releasedUnderLock) {
    if (live != nullptr) ++*live;
  }
  Token(Token&& other) noexcept
      : live(other.live), probe(other.probe), releasedUnderLock(other.releasedUnderLock) {
    other.live = nullptr;
  }
  Token& operator=(const Token&) = delete;
  ~Token() {
    if (live == nullptr) return;
    if (probe != nullptr) {
      if (probe->try_lock()) {
        probe->unlock();
      } else {
        ++*releasedUnderLock;
      }
    }
    --*live;
  }
  std::atomic<int>* live;
  std::mutex* probe;
  std::atomic<int>* releasedUnderLock;
};

class TaskExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { exec.name = "testQ"; }
  void TearDown() override { exec.stop(); }

  // Queues `count` recording tasks named `label` (each appends its label to `order`).
  void queueRecorders(const char* label, int count, int flags) {
    for (int k = 0; k < count; ++k) {
      ASSERT_TRUE(exec.submit(
          label, [this, label] { order += label; }, flags));
    }
  }

  // Waits (bounded) until the normal queue holds `count` records: another thread's submission
  // has landed.
  void waitQueued(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(exec.queueMutex);
        if (exec.normalQueue.size() == count) return;
      }
      std::this_thread::yield();
    }
    FAIL() << "queue never reached " << count;
  }

  // Installs a capturing g_logger until the end of the test. The scope is a member declared
  // before `exec`, so it outlives every worker that might log.
  CapturingLogger& captureLog() {
    logging.emplace();
    return logging->logger;
  }

  std::optional<LoggerScope> logging;
  TaskExecutor exec;
  std::string order;  // written only by the worker; read after a submitAndWait
};

TEST_F(TaskExecutorTest, RefusesWhenNotRunningAndStartResetsCounters) {
  EXPECT_FALSE(exec.submit("t", [] {}));
  EXPECT_FALSE(exec.submit(
      "t", [] {}, TaskExecutor::FLAG_LOW_PRIORITY));
  EXPECT_FALSE(exec.submitAndWait(
      "t", [] {}, TaskExecutor::FLAG_LOW_PRIORITY));
  TaskExecutor::Statistics before = exec.getStatistics();
  EXPECT_EQ(before.refusedNormal, 1u);
  EXPECT_EQ(before.refusedLowPriority, 2u);

  exec.start();
  TaskExecutor::Statistics after = exec.getStatistics();
  EXPECT_EQ(after.refusedNormal, 0u);
  EXPECT_EQ(after.refusedLowPriority, 0u);
  EXPECT_EQ(after.tasksExecuted, 0u);
}

// An executor is running only once its worker exists: a failed thread creation leaves it
// stopped, refusing work (submitAndWait returns at once instead of waiting for a worker that
// does not exist), with an error line; the next start() makes the worker.
TEST_F(TaskExecutorTest, FailedWorkerCreationLeavesItStoppedUntilTheNextStart) {
  CapturingLogger& log = captureLog();
  {
    FailThreadLaunches fail(2);
    EXPECT_FALSE(exec.start());
    EXPECT_FALSE(exec.running.load());
    EXPECT_FALSE(exec.submit("t", [] {}));
    EXPECT_FALSE(exec.submitAndWait("t", [] {}));
    EXPECT_FALSE(exec.restart());
    EXPECT_FALSE(exec.running.load());
    EXPECT_EQ(FailThreadLaunches::remaining(), 0);
    EXPECT_EQ(exec.getStatistics().refusedNormal, 2u);
    EXPECT_TRUE(exec.stop());

    std::vector<CapturingLogger::Line> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    for (const CapturingLogger::Line& line : lines) {
      EXPECT_EQ(line.level, ILogger::kError);
      EXPECT_EQ(line.text, "executor 'testQ': unable to create its worker thread; not started");
    }

    // The seam has no failures left: this start makes the worker.
    EXPECT_TRUE(exec.start());
  }
  EXPECT_TRUE(exec.running.load());
  bool ran = false;
  EXPECT_TRUE(exec.submitAndWait("t", [&ran] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(exec.start()) << "already running";
}

TEST_F(TaskExecutorTest, WorkerIsNamedAndKnowsItsExecutor) {
  exec.start();
  std::string threadName;
  TaskExecutor* seen = nullptr;
  ASSERT_TRUE(exec.submitAndWait("probe", [&] {
    char buffer[64];
    getThreadName(buffer, sizeof(buffer));
    threadName = buffer;
    seen = TaskExecutor::current;
  }));
  EXPECT_EQ(threadName, "testQ");
  EXPECT_EQ(seen, &exec);
  EXPECT_EQ(TaskExecutor::current, nullptr);
}

// Depth bounds: each queue is bounded on its own, and only bounded submissions are refused.
TEST_F(TaskExecutorTest, BoundsPerQueue) {
  struct Case {
    const char* what;
    uint64_t maxDepth;
    int waitingNormal;
    int waitingLow;
    int flags;
    bool andWait;
    bool accepted;
  };
  const int B = TaskExecutor::FLAG_BOUNDED;
  const int L = TaskExecutor::FLAG_LOW_PRIORITY;
  const Case cases[] = {
      {"511 waiting: room for one", 512, 511, 0, B, false, true},
      {"512 waiting: full", 512, 512, 0, B, false, false},
      {"low queue has its own bound", 512, 512, 0, B | L, false, true},
      {"low queue full", 512, 0, 512, B | L, false, false},
      {"unbounded is never refused", 512, 600, 0, 0, false, true},
      {"no bound at all", 0, 2000, 0, B, false, true},
      {"submitAndWait needs room for two", 512, 511, 0, B, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskExecutor local;
    local.name = "bounds";
    local.maxQueueDepth = c.maxDepth;
    local.start();
    Gate gate;
    ASSERT_TRUE(local.submit("gate", gate.task()));
    gate.entered.wait();
    for (int k = 0; k < c.waitingNormal; ++k) ASSERT_TRUE(local.submit("n", [] {}));
    for (int k = 0; k < c.waitingLow; ++k)
      ASSERT_TRUE(local.submit(
          "l", [] {}, L));
    const bool result = c.andWait ? local.submitAndWait(
                                        "probe", [] {}, c.flags)
                                  : local.submit(
                                        "probe", [] {}, c.flags);
    EXPECT_EQ(result, c.accepted);
    TaskExecutor::Statistics stats = local.getStatistics();
    const uint64_t refused = (c.flags & L) ? stats.refusedLowPriority : stats.refusedNormal;
    EXPECT_EQ(refused, c.accepted ? 0u : 1u);
    gate.open.count_down();
    local.stop();
  }
}

TEST_F(TaskExecutorTest, FrontSubmissionsRunNextInReverseOrder) {
  exec.start();
  Gate gate;
  ASSERT_TRUE(exec.submit("gate", gate.task()));
  gate.entered.wait();
  queueRecorders("a", 1, 0);
  queueRecorders("b", 1, 0);
  queueRecorders("1", 1, TaskExecutor::FLAG_FRONT);
  queueRecorders("2", 1, TaskExecutor::FLAG_FRONT);
  gate.open.count_down();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(order, "21ab");
}

// While both queues hold work, exactly `lowPriorityEvery` normal tasks run between two
// low-priority ones; with 0 the low-priority queue always wins.
TEST_F(TaskExecutorTest, LowPriorityFairness) {
  struct Case {
    uint32_t every;
    int normal;
    int low;
    std::string expected;
  };
  const Case cases[] = {
      {3, 7, 3, "nnnLnnnLnL"},
      {1, 3, 3, "nLnLnL"},
      {0, 2, 3, "LLLnn"},
      {50, 120, 3,
       std::string(50, 'n') + "L" + std::string(50, 'n') + "L" + std::string(20, 'n') + "L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("lowPriorityEvery " + std::to_string(c.every));
    TaskExecutor local;
    local.name = "fair";
    local.lowPriorityEvery = c.every;
    local.start();
    std::string seen;
    Gate gate;
    // The gate is low priority, so the budget is full again when it ends.
    ASSERT_TRUE(local.submit("gate", gate.task(), TaskExecutor::FLAG_LOW_PRIORITY));
    gate.entered.wait();
    for (int k = 0; k < c.normal; ++k) ASSERT_TRUE(local.submit("n", [&] { seen += 'n'; }));
    for (int k = 0; k < c.low; ++k) {
      ASSERT_TRUE(local.submit(
          "L", [&] { seen += 'L'; }, TaskExecutor::FLAG_LOW_PRIORITY));
    }
    gate.open.count_down();
    // The sync task goes where it is picked last: behind the low-priority tasks, or behind the
    // normal ones when those always lose.
    const int syncFlags = c.every == 0 ? 0 : TaskExecutor::FLAG_LOW_PRIORITY;
    ASSERT_TRUE(local.submitAndWait(
        "sync", [] {}, syncFlags));
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(TaskExecutorTest, SpentBudgetLetsLateLowPriorityTaskGoFirst) {
  exec.start();
  for (int k = 0; k < 59; ++k) queueRecorders("", 1, 0);
  Gate gate;
  ASSERT_TRUE(exec.submit("gate", gate.task()));  // the 60th normal task
  gate.entered.wait();
  queueRecorders("n", 2, 0);
  queueRecorders("L", 1, TaskExecutor::FLAG_LOW_PRIORITY);
  gate.open.count_down();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(order, "Lnn");
}

TEST_F(TaskExecutorTest, SelfSubmissionRunsInSameDrainThenOneEmptyWakeUp) {
  exec.start();
  std::latch secondRan{1};
  ASSERT_TRUE(exec.submit("first", [this, &secondRan] {
    order += "1";
    exec.submit("second", [this, &secondRan] {
      order += "2";
      secondRan.count_down();
    });
  }));
  secondRan.wait();
  // The signal posted by the inner submission is consumed by one more wake-up that finds
  // nothing; wait for the worker to get there (bounded), then stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (exec.getStatistics().emptyWakeUps == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  exec.stop();
  TaskExecutor::Statistics stats = exec.getStatistics();
  EXPECT_EQ(order, "12");
  EXPECT_EQ(stats.tasksExecuted, 2u);
  EXPECT_EQ(stats.emptyWakeUps, 1u);
  EXPECT_EQ(stats.wakeUps, 3u);  // first submission, the stale signal, and stop
}

// Polls (bounded) until `done` holds for the executor's figures.
template <typename Done>
void waitForStatistics(TaskExecutor& exec, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(exec.getStatistics()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(done(exec.getStatistics())) << "the worker never got there";
}

// A lazy task wakes a sleeping worker like any other; one queued while the worker naps after lazy
// work waits for the nap's end, a normal submission or wake(), and keeps its place in the queue.
// The nap lasts an hour here, so only those can have run it.
TEST_F(TaskExecutorTest, LazyTasksWaitForTheNapButNeverForASleepingWorker) {
  exec.lazyDelayMs = 3600 * 1000;
  exec.start();
  std::atomic<int> ran{0};
  auto record = [this, &ran](char label) {
    return [this, &ran, label] {
      order += label;
      ++ran;
    };
  };
  ASSERT_TRUE(exec.submit("a", record('a'), TaskExecutor::FLAG_LAZY));
  waitForStatistics(exec, [](const TaskExecutor::Statistics& s) { return s.naps == 1; });
  ASSERT_TRUE(exec.submit("b", record('b'), TaskExecutor::FLAG_LAZY));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 1) << "a lazy task woke a napping worker";
  ASSERT_TRUE(exec.submitAndWait("c", record('c')));
  EXPECT_EQ(order, "abc");

  // A normal task does not end the naps while lazy work is recent.
  waitForStatistics(exec, [](const TaskExecutor::Statistics& s) { return s.napping; });
  ASSERT_TRUE(exec.submit("d", record('d'), TaskExecutor::FLAG_LAZY));
  exec.wake();
  waitForStatistics(exec, [&ran](const TaskExecutor::Statistics&) { return ran.load() == 4; });

  // Once no lazy task has come for the delay the naps end: the next lazy task must wake the
  // worker itself, however long the delay is by then.
  exec.lazyDelayMs = 1;
  exec.wake();
  waitForStatistics(exec, [](const TaskExecutor::Statistics& s) { return !s.napping; });
  exec.lazyDelayMs = 3600 * 1000;
  ASSERT_TRUE(exec.submit("e", record('e'), TaskExecutor::FLAG_LAZY));
  waitForStatistics(exec, [&ran](const TaskExecutor::Statistics&) { return ran.load() == 5; });
  EXPECT_EQ(order, "abcde");
}

// Without a lazy delay the flag changes nothing: no nap, every task runs at once.
TEST_F(TaskExecutorTest, LazyFlagWithoutADelayIsANormalSubmission) {
  exec.start();
  for (int k = 0; k < 3; ++k) queueRecorders("l", 1, TaskExecutor::FLAG_LAZY);
  std::latch done{1};
  ASSERT_TRUE(exec.submit(
      "last", [&done] { done.count_down(); }, TaskExecutor::FLAG_LAZY));
  done.wait();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(order, "lll");
  EXPECT_EQ(exec.getStatistics().naps, 0u);
}

// Invariant: with producers mixing lazy and normal tasks against short naps, every task runs once
// and each producer's tasks run in the order it queued them; none is stranded in the queue.
TEST_F(TaskExecutorTest, LazyAndNormalTasksFromManyProducersAllRunInOrder) {
  exec.lazyDelayMs = 2;
  exec.maxQueueDepth = 0;
  exec.start();
  constexpr int kProducers = 4;
  constexpr int kTasks = 3000;
  std::vector<int> last(kProducers, -1);  // worker only
  std::atomic<int> outOfOrder{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kTasks; ++k) {
        const int flags = (k % 7 == 0) ? 0 : TaskExecutor::FLAG_LAZY;
        ASSERT_TRUE(exec.submit(
            "t",
            [&, p, k] {
              if (last[p] != k - 1) ++outOfOrder;
              last[p] = k;
              ++ran;
            },
            flags));
        if (k % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  waitForStatistics(exec,
                    [&ran](const TaskExecutor::Statistics&) { return ran == kProducers * kTasks; });
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST_F(TaskExecutorTest, NotAcceptingDropsWorkAtOnce) {
  exec.start();
  {
    std::lock_guard<std::mutex> lock(exec.queueMutex);
    exec.accepting = false;
  }
  std::atomic<int> live{0};
  std::atomic<int> underLock{0};
  std::atomic<bool> ran{false};
  EXPECT_TRUE(exec.submit("dropped",
                          [&ran, t = Token(&live, &exec.queueMutex, &underLock)] { ran = true; }));
  EXPECT_EQ(live.load(), 0) << "the dropped closure must be released when submit returns";
  EXPECT_EQ(underLock.load(), 0);
  EXPECT_TRUE(exec.submitAndWait("dropped", [&ran] { ran = true; }));
  exec.stop();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(exec.getStatistics().tasksExecuted, 0u);
  // Not accepting stays after a restart; a stopped executor still refuses first.
  EXPECT_FALSE(exec.submit("x", [] {}));
  exec.start();
  EXPECT_TRUE(exec.submit("x", [&ran] { ran = true; }));
  exec.stop();
  EXPECT_FALSE(ran.load());
}

TEST_F(TaskExecutorTest, StopDiscardsQueuedTasksAndReleasesWaiters) {
  exec.start();
  std::atomic<int> live{0};
  std::atomic<int> ran{0};
  Gate gate;
  bool gateFinished = false;
  ASSERT_TRUE(exec.submit("gate", [&] {
    gate.entered.count_down();
    gate.open.wait();
    gateFinished = true;
  }));
  gate.entered.wait();
  std::atomic<int> underLock{0};
  for (int k = 0; k < 10; ++k) {
    ASSERT_TRUE(
        exec.submit("queued", [&ran, t = Token(&live, &exec.queueMutex, &underLock)] { ++ran; }));
  }
  EXPECT_EQ(live.load(), 10);
  std::atomic<bool> waiterResult{false};
  std::thread waiter([&] { waiterResult = exec.submitAndWait("waited", [&ran] { ++ran; }); });
  waitQueued(12);  // the waiter's task and marker have been queued
  std::thread stopper([&] { exec.stop(); });
  while (exec.running.load()) std::this_thread::yield();
  gate.open.count_down();  // the task in hand runs to its end
  stopper.join();
  waiter.join();

  EXPECT_TRUE(gateFinished);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(underLock.load(), 0);
  EXPECT_TRUE(waiterResult.load()) << "a waiter whose task was discarded is released";
  EXPECT_FALSE(exec.submit("late", [] {}));

  exec.start();
  EXPECT_EQ(exec.pooledRecords(), 0u);
  ASSERT_TRUE(exec.submitAndWait("fresh", [&ran] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(exec.getStatistics().tasksExecuted, 2u);  // the task and its marker
}

TEST_F(TaskExecutorTest, PoolKeepsAtMostHundredRecordsAndNoClosures) {
  exec.start();
  std::atomic<int> live{0};
  Gate gate;
  ASSERT_TRUE(exec.submit("gate", gate.task()));
  gate.entered.wait();
  for (int k = 0; k < 150; ++k) ASSERT_TRUE(exec.submit("held", [t = Token(&live)] {}));
  gate.open.count_down();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(exec.pooledRecords(), 100u);
  EXPECT_EQ(live.load(), 0) << "a pooled record must not keep its closure alive";
}

TEST_F(TaskExecutorTest, NamesOfNullAndMarkers) {
  exec.countFunctions = true;
  exec.start();
  std::string active;
  ASSERT_TRUE(exec.submitAndWait(nullptr, [&] { active = exec.getActiveTaskName(); }));
  ASSERT_TRUE(exec.submitAndWait("named", [] {}));
  EXPECT_EQ(active, "?");
  EXPECT_EQ(exec.getActiveTaskName(), "");
  const std::map<std::string, uint64_t> expected = {
      {"?", 1}, {"unknown.submitAndWait", 1}, {"named", 1}, {"named.submitAndWait", 1}};
  EXPECT_EQ(exec.getFunctionCounts(), expected);
}

// Calls that would wait for the worker itself are refused and logged, never deadlock.
TEST_F(TaskExecutorTest, OwnWorkerCannotWaitOnItself) {
  CapturingLogger& log = captureLog();
  exec.start();
  bool waited = true, stopped = true, restarted = true;
  ASSERT_TRUE(exec.submitAndWait("selfish", [&] {
    waited = exec.submitAndWait("inner", [] {});
    stopped = exec.stop();
    restarted = exec.restart();
  }));
  EXPECT_FALSE(waited);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(restarted);
  EXPECT_TRUE(exec.running.load());
  std::vector<CapturingLogger::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, ILogger::kError);
    EXPECT_EQ(line.tag, "TE");
    EXPECT_NE(line.text.find("testQ"), std::string::npos) << line.text;
  }
}

TEST_F(TaskExecutorTest, ExceptionLeavingTaskIsLoggedAndWorkerGoesOn) {
  CapturingLogger& log = captureLog();
  exec.start();
  ASSERT_TRUE(exec.submit("thrower", [] { throw std::runtime_error("bad input"); }));
  ASSERT_TRUE(exec.submit("empty", std::function<void()>()));
  bool ran = false;
  ASSERT_TRUE(exec.submitAndWait("after", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  std::vector<CapturingLogger::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, ILogger::kError);
  EXPECT_EQ(lines[0].tag, "TE");
  EXPECT_EQ(lines[0].text, "executor 'testQ': task 'thrower' threw an exception: bad input");
  EXPECT_NE(lines[1].text.find("task 'empty' threw"), std::string::npos) << lines[1].text;
}

// Fake steady clock: tasks advance it by the duration they claim to take.
std::atomic<uint64_t> g_fakeNs{1000000000};
uint64_t fakeNow() { return g_fakeNs.load(); }

TEST_F(TaskExecutorTest, SlowTaskWarningCarriesItsNumbers) {
  struct Case {
    uint64_t durationNs;
    const char* expected;  // null: no warning
  };
  const Case cases[] = {
      {1500000000,
       "execution of 'slow' for 1500ms exceeded slow execution threshold of 1000ms by 500ms"},
      {999900000, nullptr},
      {1000000000,
       "execution of 'slow' for 1000ms exceeded slow execution threshold of 1000ms by 0ms"},
  };
  CapturingLogger& log = captureLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.durationNs);
    log.clear();
    TaskExecutor local;
    local.name = "slowQ";
    local.slowThresholdMs = 1000;
    local.clockNs = &fakeNow;
    local.start();
    const uint64_t duration = c.durationNs;
    ASSERT_TRUE(local.submitAndWait("slow", [duration] { g_fakeNs += duration; }));
    std::vector<CapturingLogger::Line> lines = log.lines();
    if (c.expected == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, ILogger::kWarning);
      EXPECT_EQ(lines[0].tag, "TE");
      EXPECT_EQ(lines[0].text, c.expected);
    }
    local.stop();
  }
}

TEST_F(TaskExecutorTest, DurationStatisticsCountMarkers) {
  exec.clockNs = &fakeNow;
  exec.start();
  Gate gate;
  ASSERT_TRUE(exec.submit("gate", gate.task()));
  gate.entered.wait();
  for (uint64_t ms : {10, 20, 30}) {
    ASSERT_TRUE(exec.submit("t", [ms] { g_fakeNs += ms * 1000000; }));
  }
  std::thread waiter([this] { EXPECT_TRUE(exec.submitAndWait("sync", [] {})); });
  waitQueued(5);
  gate.open.count_down();
  waiter.join();
  TaskExecutor::Statistics stats = exec.getStatistics();
  // gate (0 on the fake clock), 10, 20, 30, sync (0) and its marker (0).
  EXPECT_EQ(stats.tasksExecuted, 6u);
  EXPECT_EQ(stats.minDurationNs, 0u);
  EXPECT_EQ(stats.maxDurationNs, 30000000u);
  EXPECT_EQ(stats.avgDurationNs, 10000000u);
  EXPECT_EQ(stats.normalDepthMax, 5u);  // sampled when the first of the 10/20/30 was picked
}

TEST_F(TaskExecutorTest, PerIdCountsStayInsideTheTable) {
  exec.setIdCounters(3);
  exec.start();
  for (int id : {0, 1, 1, 2, 5, -1})
    ASSERT_TRUE(exec.submit(
        "t", [] {}, 0, 0, id));
  ASSERT_TRUE(exec.submitAndWait(
      "sync", [] {}, 0, 0, 2));
  EXPECT_EQ(exec.getIdCount(0), 1u);
  EXPECT_EQ(exec.getIdCount(1), 2u);
  EXPECT_EQ(exec.getIdCount(2), 3u);  // one task, then the waited task and its marker
  EXPECT_EQ(exec.getIdCount(5), 0u);
}

TEST_F(TaskExecutorTest, CancelAndClearReleaseWaitersAndClosures) {
  exec.start();
  std::atomic<int> live{0};
  std::atomic<int> underLock{0};
  Gate gate;
  ASSERT_TRUE(exec.submit("gate", gate.task()));
  gate.entered.wait();
  queueRecorders("a", 1, 0);
  ASSERT_TRUE(exec.submit(
      "x", [t = Token(&live, &exec.queueMutex, &underLock)] {}, 0, 7));
  queueRecorders("b", 1, 0);
  std::atomic<bool> cancelledWaiter{false};
  std::thread waiter([&] {
    cancelledWaiter = exec.submitAndWait(
        "w", [this] { order += "w"; }, 0, 7);
  });
  waitQueued(5);
  exec.cancel(7);
  waiter.join();
  EXPECT_TRUE(cancelledWaiter.load());
  EXPECT_EQ(live.load(), 0);

  ASSERT_TRUE(exec.submit(
      "y", [t = Token(&live, &exec.queueMutex, &underLock)] {}, TaskExecutor::FLAG_LOW_PRIORITY));
  std::atomic<bool> clearedWaiter{false};
  std::thread waiter2([&] { clearedWaiter = exec.submitAndWait("w2", [this] { order += "w"; }); });
  waitQueued(4);
  exec.clear();
  waiter2.join();
  EXPECT_TRUE(clearedWaiter.load());
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(underLock.load(), 0);
  gate.open.count_down();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(order, "");
}

// A waiter whose marker is removed while its own task is in hand returns only once that task has
// finished: it may end what the task uses as soon as it returns.
TEST_F(TaskExecutorTest, RemovedMarkerOfTaskInHandWaitsForThatTask) {
  for (const bool useClear : {false, true}) {
    SCOPED_TRACE(useClear ? "clear" : "cancel");
    exec.start();
    Gate gate;
    std::atomic<bool> taskFinished{false};
    std::promise<bool> returned;
    std::future<bool> finishedWhenReturned = returned.get_future();
    std::thread waiter([&] {
      const bool result = exec.submitAndWait(
          "held",
          [&] {
            gate.entered.count_down();
            gate.open.wait();
            taskFinished = true;
          },
          0, 9);
      EXPECT_TRUE(result);
      returned.set_value(taskFinished.load());
    });
    gate.entered.wait();
    waitQueued(1);  // the marker
    if (useClear) {
      exec.clear();
    } else {
      exec.cancel(9);
    }
    waitQueued(0);
    // One-sided: an early release shows up within the bound; a correct executor waits it out.
    EXPECT_EQ(finishedWhenReturned.wait_for(std::chrono::milliseconds(50)),
              std::future_status::timeout)
        << "the waiter returned while its task was still running";
    gate.open.count_down();
    waiter.join();
    EXPECT_TRUE(finishedWhenReturned.get());
    exec.stop();
  }
}

// start() on the worker itself returns at once, also while another thread's stop() waits for
// that worker; it must not wait for the control lock that the stop holds.
TEST_F(TaskExecutorTest, StartFromOwnWorkerDuringStopDoesNotDeadlock) {
  exec.start();
  Gate gate;
  ASSERT_TRUE(exec.submit("restarter", [&] {
    gate.entered.count_down();
    gate.open.wait();
    exec.start();
  }));
  gate.entered.wait();
  std::thread stopper([&] { EXPECT_TRUE(exec.stop()); });
  while (exec.running.load()) std::this_thread::yield();
  gate.open.count_down();
  stopper.join();
  EXPECT_FALSE(exec.running.load());
}

TEST_F(TaskExecutorTest, DumpsListQueuesAndCountsInByteOrder) {
  CapturingLogger& log = captureLog();
  exec.countFunctions = true;
  exec.start();
  Gate gate;
  ASSERT_TRUE(exec.submit("gate", gate.task()));
  gate.entered.wait();
  ASSERT_TRUE(exec.submit("alpha", [] {}));
  ASSERT_TRUE(exec.submit(nullptr, [] {}));
  ASSERT_TRUE(exec.submit(
      "Zeta", [] {}, TaskExecutor::FLAG_LOW_PRIORITY));
  exec.dumpQueues();
  exec.dumpFunctionCounts();
  gate.open.count_down();
  exec.stop();  // the gate task ends before the gate goes out of scope

  const std::string rule(63, '-');
  // "    %32s: %lu"
  auto countLine = [](const std::string& taskName) {
    return "    " + std::string(32 - taskName.size(), ' ') + taskName + ": 1";
  };
  const std::vector<std::string> expected = {
      rule,
      "Dumping Queue: testQ",
      rule,
      "Active Lambda: gate",
      "Normal Priority Queue",
      "    alpha",
      "    ?",
      "Low Priority Queue",
      "    Zeta",
      rule,
      rule,
      "Dumping Function Counts: testQ",
      rule,
      countLine("?"),
      countLine("Zeta"),
      countLine("alpha"),
      countLine("gate"),
      rule,
  };
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, ILogger::kInfo);
    EXPECT_EQ(line.tag, "TE");
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, expected);
}

// Two threads stopping at once: both return once the worker has been joined exactly once.
TEST_F(TaskExecutorTest, ConcurrentStopsAreSerialised) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    exec.start();
    Gate gate;
    ASSERT_TRUE(exec.submit("gate", gate.task()));
    gate.entered.wait();
    std::atomic<int> stopped{0};
    std::thread a([&] { stopped += exec.stop() ? 1 : 0; });
    std::thread b([&] { stopped += exec.stop() ? 1 : 0; });
    while (exec.running.load()) std::this_thread::yield();
    gate.open.count_down();
    a.join();
    b.join();
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_FALSE(exec.running.load());
  }
  exec.start();
  EXPECT_TRUE(exec.submitAndWait("after", [] {}));
}

TEST_F(TaskExecutorTest, OperationStackIsMostRecentFirst) {
  exec.pushOperation("outer");
  exec.pushOperation("inner");
  std::deque<const char*> ops = exec.getOperations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_STREQ(ops[0], "inner");
  EXPECT_STREQ(ops[1], "outer");
  exec.popOperation();
  EXPECT_EQ(exec.getOperations().size(), 1u);
  exec.clearOperations();
  exec.popOperation();
  EXPECT_TRUE(exec.getOperations().empty());
}

// Invariants under concurrent submitters, waiters and stop/start/restart cycles:
// every submitAndWait returns, every closure is released exactly once whether it ran, was
// refused or was discarded, and no task runs after the final stop. Run under ThreadSanitizer.
// Nothing here depends on timing: the controllers start only once every submitter has had a
// task accepted, and the submitters go on until the controllers have cycled a number of times.
TEST_F(TaskExecutorTest, StressSubmittersAgainstStopAndRestart) {
  exec.start();
  std::atomic<int> live{0};
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> cycles{0};
  std::atomic<bool> done{false};
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 1500;
  constexpr int kMinCycles = 40;
  std::latch firstAccepted{kSubmitters};

  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int k = 0; k < kPerSubmitter || cycles.load() < kMinCycles; ++k) {
        const int flags = (k % 3 == 0) ? TaskExecutor::FLAG_LOW_PRIORITY : 0;
        bool ok;
        if (k % 50 == s) {
          ok = exec.submitAndWait(
              "waited", [&ran, t = Token(&live)] { ++ran; }, flags);
        } else {
          ok = exec.submit(
              "plain", [&ran, t = Token(&live)] { ++ran; }, flags | (k & 4));
        }
        if (ok) ++accepted;
        // Nothing stops the executor before every submitter has been here once.
        if (k == 0) {
          EXPECT_TRUE(ok);
          firstAccepted.count_down();
        }
      }
    });
  }
  // Two controllers, so that restart() also races stop() and start() from another thread.
  std::thread controller([&] {
    firstAccepted.wait();
    for (int cycle = 0; !done.load(); ++cycle) {
      if (cycle % 2 == 0) {
        exec.stop();
        exec.start();
      } else {
        exec.restart();
      }
      ++cycles;
      std::this_thread::yield();
    }
  });
  std::thread restarter([&] {
    firstAccepted.wait();
    while (!done.load()) {
      exec.restart();
      ++cycles;
      std::this_thread::yield();
    }
  });
  for (std::thread& t : submitters) t.join();
  done = true;
  controller.join();
  restarter.join();
  exec.stop();
  const int ranAtStop = ran.load();

  EXPECT_EQ(live.load(), 0);
  EXPECT_LE(ranAtStop, accepted.load());
  EXPECT_GE(accepted.load(), kSubmitters);
  exec.start();
  ASSERT_TRUE(exec.submitAndWait("sync", [] {}));
  EXPECT_EQ(ran.load(), ranAtStop) << "a task queued before the stop ran after it";
}

}  // namespace
