#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../shared/ThreadLaunchSeam.h"
#include "service/MetricsCsv.h"
#include "service/azure/AzureServices.h"
#include "service/azure/FakeJob.h"
#include "service/azure/Pipeline.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"

namespace AzureServices::Testing {
namespace {

const nlohmann::json kDefinition = {{"id", "p1"}, {"source", "en-US"}, {"targets", nullptr}};

// The module around each test: a capturing logger, the module initialised, and at the end the
// module shut down, every pipeline and fake job gone and the thread count back where it was.
class PipelineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A sanitizer may start a helper thread of its own with the first thread of the process.
    std::thread([] {}).join();
    baselineThreads = threadCount();
    initialize(nullptr, nlohmann::json::object());
    logger.clear();  // the start-up warnings about the missing keys; each test sees its own lines
    Pipeline::forgetLogLimits();  // what an earlier test let through holds back no line here
  }
  void TearDown() override {
    EXPECT_TRUE(shutdown());
    EXPECT_EQ(Pipeline::livePipelines(), 0);
    EXPECT_EQ(g_liveFakeJobs.load(), 0);
    EXPECT_TRUE(threadCountSettlesAt(baselineThreads))
        << threadCount() << " threads work, " << baselineThreads << " before";
  }

  // A registered pipeline of fake jobs; the test holds the caller's reference.
  IPipeline* make(std::vector<FakeJobSpec> recipes, Gate* gate = nullptr,
                  MetricsRowWriter writer = {}, std::vector<Job*>* made = nullptr) {
    PipelineSetup setup;
    setup.writeMetricsRow = std::move(writer);
    return makeWith(std::move(recipes), std::move(setup), gate, made);
  }
  // The same with the rest of the set-up given (its job-graph builder is the fakes').
  IPipeline* makeWith(std::vector<FakeJobSpec> recipes, PipelineSetup setup, Gate* gate = nullptr,
                      std::vector<Job*>* made = nullptr) {
    setup.buildJobs = fakeGraph(&log, std::move(recipes), gate, made);
    return createPipeline(kDefinition, fakeConsumer, std::move(setup));
  }
  // Gives both references back and waits for the reaper.
  static void release(IPipeline* pipeline) {
    releasePipeline(pipeline);
    pipeline->releaseReference();
    drainReaper();
  }
  // Returns once the reaper has begun to stop the pipeline's executor: the task in hand is the last
  // one to run.
  static void waitUntilStopped(IPipeline* pipeline) {
    while (pipeline->getTaskExecutor()->running.load()) std::this_thread::yield();
  }
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    for (const CapturingLogger::Line& line : logger.lines()) {
      if (line.level == ILogger::kError && line.tag == "Pipeline") out.push_back(line.text);
    }
    return out;
  }

  CapturingLogger logger;
  ScopedGlobalLogger installed{&logger};
  CallLog log;
  int baselineThreads = 0;
};

// Lifetime: whatever moment a pipeline is released at, it is destroyed exactly once (the
// sanitizers see no leak and no double free), its jobs are stopped before they are deleted, and
// every thread it started is joined (the fixture checks the counters and the thread count).
TEST_F(PipelineTest, LifetimeTable) {
  struct Case {
    const char* name;
    std::function<void(PipelineTest&)> run;
  };
  const std::vector<Case> cases = {
      {"released while createJobs is held in the builder",
       [](PipelineTest& t) {
         Gate gate;
         IPipeline* p = t.make({FakeJobSpec("A")}, &gate);
         t.log.waitFor("builder:entered");
         releasePipeline(p);
         p->releaseReference();
         EXPECT_EQ(Pipeline::livePipelines(), 1) << "the task in hand keeps its pipeline";
         gate.open();
         drainReaper();
         EXPECT_EQ(t.log.count("A:start"), 0u);
         EXPECT_EQ(t.log.count("A:stop"), 1u);
         EXPECT_EQ(t.log.all().back(), "A:deleted");
       }},
      {"released while a task runs",
       [](PipelineTest& t) {
         Gate gate;
         IPipeline* p = t.make({FakeJobSpec("A").holdingPushBytes(&gate)});
         const unsigned char frame[320] = {};
         p->pushBytes(frame, sizeof frame, nullptr, 0);
         t.log.waitFor("A:held");
         releasePipeline(p);
         p->releaseReference();
         EXPECT_TRUE(p->isStopping());
         waitUntilStopped(p);
         EXPECT_EQ(Pipeline::livePipelines(), 1);
         gate.open();
         drainReaper();
         EXPECT_EQ(t.log.all().back(), "A:deleted");
         EXPECT_EQ(t.log.count("A:stop"), 1u);
       }},
      {"released while the job's own thread keeps queuing",
       [](PipelineTest& t) {
         IPipeline* p = t.make({FakeJobSpec("A").chattering()});
         const int before = g_consumerCalls.load();
         p->start();
         t.log.waitFor("A:stop");  // asked for by the job's thread
         while (g_consumerCalls.load() < before + 20) std::this_thread::yield();
         release(p);
         EXPECT_EQ(t.log.all().back(), "A:deleted");
       }},
      {"releasePipeline twice",
       [](PipelineTest& t) {
         IPipeline* p = t.make({FakeJobSpec("A")});
         EXPECT_EQ(registeredPipelines(), 1u);
         releasePipeline(p);
         drainReaper();
         EXPECT_EQ(registeredPipelines(), 0u);
         EXPECT_EQ(p->referenceCount(), 1) << "only the caller's reference is left";
         EXPECT_EQ(g_liveFakeJobs.load(), 0) << "the jobs went with the teardown";
         releasePipeline(p);
         drainReaper();
         EXPECT_EQ(p->referenceCount(), 1);
         EXPECT_EQ(Pipeline::livePipelines(), 1);
         p->releaseReference();
       }},
      {"200 create/release cycles",
       [](PipelineTest& t) {
         const unsigned char frame[320] = {};
         for (int k = 0; k < 200; ++k) {
           IPipeline* p = t.make({FakeJobSpec("A"), FakeJobSpec("B")});
           p->start();
           p->pushBytes(frame, sizeof frame, nullptr, 1);
           releasePipeline(p);
           p->releaseReference();
         }
         drainReaper();
         EXPECT_EQ(t.log.count("A:deleted"), t.log.count("B:deleted"));
       }},
      {"shutdown with no pipeline",
       [](PipelineTest&) {
         EXPECT_TRUE(shutdown());
         auto ran = std::make_shared<bool>(false);
         g_moduleExecutor.submit("late", [ran] { *ran = true; });
         EXPECT_EQ(ran.use_count(), 1) << "work for the stopped module is dropped at once";
         EXPECT_FALSE(*ran);
       }},
      {"shutdown with three pipelines",
       [](PipelineTest& t) {
         std::vector<IPipeline*> pipelines;
         for (int k = 0; k < 3; ++k) {
           pipelines.push_back(t.make({FakeJobSpec("A")}));
           pipelines.back()->start();
         }
         for (IPipeline* p : pipelines) drain(p);
         EXPECT_TRUE(shutdown());
         EXPECT_EQ(registeredPipelines(), 0u);
         EXPECT_EQ(g_liveFakeJobs.load(), 0);
         for (IPipeline* p : pipelines) {
           EXPECT_TRUE(p->isStopping());
           EXPECT_EQ(p->referenceCount(), 1);
         }
         auto ran = std::make_shared<bool>(false);
         g_moduleExecutor.submit("late", [ran] { *ran = true; });
         EXPECT_EQ(ran.use_count(), 1);
         EXPECT_FALSE(*ran);
         for (IPipeline* p : pipelines) p->releaseReference();
         EXPECT_EQ(Pipeline::livePipelines(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const int threads = threadCount();
    const int reapers = static_cast<int>(reaperThreads());
    ASSERT_GT(reapers, 0);
    c.run(*this);
    EXPECT_TRUE(shutdown());
    EXPECT_EQ(Pipeline::livePipelines(), 0);
    EXPECT_EQ(g_liveFakeJobs.load(), 0);
    EXPECT_EQ(reaperThreads(), 0u);
    EXPECT_TRUE(threadCountSettlesAt(threads - 1 - reapers))
        << threadCount() << " threads work: only azsMainQ and the reaper should have ended";
    initialize(nullptr, nlohmann::json::object());
  }
}

// Released pipelines are torn down side by side, one per reaper thread at a time, and still each
// exactly once although every pipeline is released from two threads at once. Invariant: with every
// job's stop held, exactly as many teardowns are in hand as the reaper has threads; once the stops
// go on, every job is stopped and deleted once and each registry reference is released once (the
// caller's reference is then the last).
TEST_F(PipelineTest, ReleasedPipelinesAreTornDownInParallelEachOnce) {
  const size_t reapers = reaperThreads();
  ASSERT_GT(reapers, 0u);
  const size_t count = 3 * reapers;
  Gate stops;
  std::vector<IPipeline*> pipelines;
  for (size_t k = 0; k < count; ++k) {
    pipelines.push_back(make({FakeJobSpec("A").holdingStop(&stops)}));
    pipelines.back()->start();
  }
  for (IPipeline* p : pipelines) drain(p);
  std::thread other([&pipelines] {
    for (IPipeline* p : pipelines) releasePipeline(p);
  });
  for (IPipeline* p : pipelines) releasePipeline(p);
  other.join();
  EXPECT_EQ(registeredPipelines(), 0u);
  EXPECT_TRUE(eventually([&] { return log.count("A:stop") == reapers; }))
      << log.count("A:stop") << " teardowns in hand, " << reapers << " reaper threads";
  EXPECT_EQ(log.count("A:deleted"), 0u);
  stops.open();
  drainReaper();
  EXPECT_EQ(log.count("A:stop"), count);
  EXPECT_EQ(log.count("A:deleted"), count);
  EXPECT_EQ(g_liveFakeJobs.load(), 0);
  for (IPipeline* p : pipelines) {
    EXPECT_TRUE(p->isStopping());
    EXPECT_EQ(p->referenceCount(), 1);
    p->releaseReference();
  }
  EXPECT_EQ(Pipeline::livePipelines(), 0);
}

// A pipeline released once the module is shut down (a connection that ends late) is torn down on
// the caller's thread.
TEST_F(PipelineTest, ReleaseAfterShutdownTearsDownOnTheCallersThread) {
  ASSERT_TRUE(shutdown());
  IPipeline* p = make({FakeJobSpec("A")});
  drain(p);
  ASSERT_EQ(g_liveFakeJobs.load(), 1);
  releasePipeline(p);
  EXPECT_EQ(g_liveFakeJobs.load(), 0);
  EXPECT_EQ(p->referenceCount(), 1);
  p->releaseReference();
  EXPECT_EQ(Pipeline::livePipelines(), 0);
}

// Work dropped with a pipeline's executor gives back what it holds: every audio buffer goes back
// to the pool, and a record carried by a dropped task is released.
TEST_F(PipelineTest, DroppedWorkGivesBackBuffersAndRecords) {
  {
    std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
    for (SmartBuffer<unsigned char>* buffer : g_pushBufferPool) delete buffer;
    g_pushBufferPool.clear();
  }
  struct CountedRecord : ReferenceCountedJsonObject {
    explicit CountedRecord(int* deleted) : deleted(deleted) {}
    ~CountedRecord() override { ++*deleted; }
    int* deleted;
  };
  int recordsDeleted = 0;

  Gate gate;
  IPipeline* p = make({FakeJobSpec("A").holdingPushBytes(&gate)});
  const unsigned char frame[320] = {};
  constexpr int kFrames = 50;
  for (int k = 0; k < kFrames; ++k) {
    EXPECT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 0), 320);
  }
  log.waitFor("A:held");
  auto* record = new CountedRecord(&recordsDeleted);
  p->getTaskExecutor()->submit("pushString",
                               [held = ReferenceHolder<ReferenceCountedJsonObject>(record)] {});
  releasePipeline(p);
  p->releaseReference();
  waitUntilStopped(p);
  gate.open();
  drainReaper();

  EXPECT_EQ(log.count("A:pushBytes 320/0"), 1u)
      << "the frame in hand was handled, the rest dropped";
  EXPECT_EQ(recordsDeleted, 1);
  std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
  EXPECT_EQ(g_pushBufferPool.size(), static_cast<size_t>(kFrames));
}

// A pipeline keeps at most kMaxSpareBuffers of its handed-on frames' buffers for the next frames
// and gives the rest to the process-wide pool; its teardown gives back the ones it kept.
TEST_F(PipelineTest, HandedOnBuffersAreKeptUpToABoundAndAllGoBackAtTheEnd) {
  const auto pooled = [] {
    std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
    return g_pushBufferPool.size();
  };
  {
    std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
    for (SmartBuffer<unsigned char>* buffer : g_pushBufferPool) delete buffer;
    g_pushBufferPool.clear();
  }
  Gate gate;
  IPipeline* p = make({FakeJobSpec("A").holdingPushBytes(&gate)});
  const unsigned char frame[320] = {};
  constexpr size_t kFrames = 3 * Pipeline::kMaxSpareBuffers;
  // The first frame is held by the job, the others wait in the ring: every one needs a buffer.
  ASSERT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 0), 320);
  log.waitFor("A:held");
  for (size_t k = 1; k < kFrames; ++k) {
    ASSERT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 0), 320);
  }
  gate.open();
  ASSERT_TRUE(eventually([&] { return log.count("A:pushBytes 320/0") == kFrames; }));
  drain(p);
  EXPECT_EQ(pooled(), kFrames - Pipeline::kMaxSpareBuffers);

  releasePipeline(p);
  p->releaseReference();
  drainReaper();
  EXPECT_EQ(pooled(), kFrames);
}

// Audio beyond the pipeline's backlog bound is refused, and the pipeline takes audio again once
// the backlog has drained. (The warning's limit for the process is an interval away each time.)
TEST_F(PipelineTest, FloodedPipelineRefusesAudioBeyondItsBound) {
  FakeLogClock logClock;
  Gate gate;
  IPipeline* p = make({FakeJobSpec("A").holdingPushBytes(&gate)});
  const unsigned char frame[320] = {};
  p->pushBytes(frame, sizeof frame, nullptr, 0);
  log.waitFor("A:held");
  size_t accepted = 0;
  for (size_t k = 0; k < Pipeline::kMaxPendingFrames + 10; ++k) {
    accepted += p->pushBytes(frame, sizeof frame, nullptr, 0) == 320 ? 1 : 0;
  }
  EXPECT_EQ(accepted, Pipeline::kMaxPendingFrames);
  std::vector<unsigned char> big(Pipeline::kMaxPendingBytes + 1);
  gate.open();
  drain(p);
  logClock.advance(LogLimiter::kDefaultIntervalMs);
  EXPECT_EQ(p->pushBytes(big.data(), big.size(), nullptr, 0), 0) << "one frame over the byte bound";
  EXPECT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 2), 320);
  drain(p);
  EXPECT_EQ(log.count("A:pushBytes 320/0"), Pipeline::kMaxPendingFrames + 1);
  EXPECT_EQ(log.count("A:pushBytes 320/2"), 1u);
  size_t warnings = 0;
  for (const CapturingLogger::Line& line : logger.lines()) {
    warnings += line.level == ILogger::kWarning ? 1 : 0;
  }
  EXPECT_EQ(warnings, 2u) << "one warning per overflow";
  release(p);
}

// Audio dropped for want of room or of an executor is a warning that every stream of a client (or,
// at shutdown, of the process) can repeat: besides each pipeline's own bound (one line per
// overflow, one refusal line), one limiter for the whole process. With the log clock standing still
// the drops of many pipelines give one line; an interval later the next passes with the count of
// those left out.
TEST_F(PipelineTest, DroppedAudioLinesAreLimitedAcrossPipelines) {
  FakeLogClock logClock;
  constexpr size_t kPipelines = 6;
  static const unsigned char frame[320] = {};
  static const std::vector<unsigned char> tooBig(Pipeline::kMaxPendingBytes + 1);
  struct Kind {
    const char* name;
    const char* line;
    std::function<void(IPipeline*)> drop;  // makes the pipeline drop audio once
  };
  const Kind kinds[] = {
      {"over the backlog bound", "waiting, dropping audio",
       [](IPipeline* p) { EXPECT_EQ(p->pushBytes(tooBig.data(), tooBig.size(), nullptr, 0), 0); }},
      {"the executor has stopped", "the pipeline's executor takes no audio, dropping it",
       [](IPipeline* p) {
         p->getTaskExecutor()->stop();
         EXPECT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 0), 0);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    logger.clear();
    logClock.advance(LogLimiter::kDefaultIntervalMs);
    std::vector<IPipeline*> pipelines;
    for (size_t i = 0; i <= kPipelines; ++i) {
      pipelines.push_back(make({FakeJobSpec("A")}));
      drain(pipelines.back());
    }
    for (size_t i = 0; i < kPipelines; ++i) kind.drop(pipelines[i]);
    auto lines = [&] {
      std::vector<CapturingLogger::Line> found;
      for (const CapturingLogger::Line& line : logger.lines()) {
        if (line.text.find(kind.line) != std::string::npos) found.push_back(line);
      }
      return found;
    };
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].level, ILogger::kWarning);
    EXPECT_EQ(lines()[0].text.find("left out"), std::string::npos) << lines()[0].text;
    logClock.advance(LogLimiter::kDefaultIntervalMs);
    kind.drop(pipelines[kPipelines]);
    ASSERT_EQ(lines().size(), 2u);
    const std::string note = leftOutNote(kPipelines - 1);
    EXPECT_EQ(lines()[1].text.substr(lines()[1].text.size() - note.size()), note)
        << lines()[1].text;
    for (IPipeline* p : pipelines) release(p);
  }
}

// Invariant: with several threads pushing into one pipeline at once, while its first job is held
// for part of the run so that the ring's bound refuses some frames, every frame that pushBytes
// accepted reaches the first job exactly once, each thread's frames arrive in the order it pushed
// them, and no refused frame arrives.
TEST_F(PipelineTest, ManyProducersKeepTheirOrderAndEachAcceptedFrameArrivesOnce) {
  std::vector<std::string> received;  // pipeline's executor only, read after a drain
  Gate gate;
  IPipeline* p = make({FakeJobSpec("A").recordingFramesInto(&received).holdingPushBytes(&gate)});
  p->start();
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kFrames = 3000;  // 12,000 in all: more than the ring takes while held
  std::vector<std::vector<uint32_t>> accepted(kProducers);
  std::atomic<uint32_t> refused{0};
  std::atomic<bool> opened{false};
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (uint32_t k = 0; k < kFrames; ++k) {
        const uint32_t frame[2] = {t, k};
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame);
        if (p->pushBytes(bytes, sizeof frame, nullptr, 0) == static_cast<long>(sizeof frame)) {
          accepted[t].push_back(k);
        } else {
          refused.fetch_add(1);
        }
        // Once the bound has refused a frame the first job is let go: the rest of the run
        // pushes while it works.
        if (refused.load() > 0 && !opened.exchange(true)) gate.open();
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  drain(p);

  std::vector<std::vector<uint32_t>> arrived(kProducers);
  for (const std::string& bytes : received) {
    ASSERT_EQ(bytes.size(), 2 * sizeof(uint32_t));
    uint32_t frame[2];
    std::memcpy(frame, bytes.data(), sizeof frame);
    ASSERT_LT(frame[0], kProducers);
    arrived[frame[0]].push_back(frame[1]);
  }
  for (uint32_t t = 0; t < kProducers; ++t) {
    SCOPED_TRACE("producer " + std::to_string(t));
    EXPECT_EQ(arrived[t], accepted[t]);
  }
  EXPECT_GT(refused.load(), 0u) << "the bound refused frames while the job was held";
  release(p);
}

// One wake-up per batch: while the first job holds the task in hand, the frames pushed meanwhile
// queue no task of their own; the held task hands all of them on, in order. One of the
// pipeline's own tasks ends a batch: frames pushed after it are handed on after it, by one more
// task.
TEST_F(PipelineTest, FramesPushedWhileATaskIsPendingQueueNoTaskOfTheirOwn) {
  Gate gate;
  IPipeline* p = make({FakeJobSpec("A").holdingPushBytes(&gate)});
  drain(p);
  TaskExecutor* executor = p->getTaskExecutor();
  executor->countFunctions.store(true);
  const unsigned char frame[320] = {};
  p->pushBytes(frame, sizeof frame, nullptr, 1);
  log.waitFor("A:held");
  constexpr int kFrames = 50;
  for (int k = 0; k < kFrames; ++k) p->pushBytes(frame, sizeof frame, nullptr, 0);
  EXPECT_EQ(executor->getFunctionCounts()["pushBytes"], 1u);
  p->performHousekeeping();
  for (int k = 0; k < kFrames; ++k) p->pushBytes(frame, sizeof frame, nullptr, 0);
  p->pushBytes(nullptr, 0, nullptr, 2);
  EXPECT_EQ(executor->getFunctionCounts()["pushBytes"], 2u);
  gate.open();
  drain(p);
  EXPECT_EQ(executor->getFunctionCounts()["pushBytes"], 2u);
  std::vector<std::string> expected = {"A:held", "A:pushBytes 320/1"};
  expected.insert(expected.end(), kFrames, "A:pushBytes 320/0");
  expected.push_back("A:performHousekeeping");
  expected.insert(expected.end(), kFrames, "A:pushBytes 320/0");
  expected.push_back("A:pushBytes 0/2");
  EXPECT_EQ(log.all(), expected);
  release(p);
}

// The backlog watch: once the audio waiting reaches the set-up's bound, audioDrained is called
// once, on the pipeline's executor, when it falls below again; audio that stays below calls
// nothing; a pipeline released with its backlog still waiting calls it from the teardown.
TEST_F(PipelineTest, AudioDrainedIsCalledOncePerBacklog) {
  struct Case {
    const char* name;
    bool releaseWhileHeld;
  };
  for (const Case& c :
       {Case{"drained by the job", false}, Case{"given back by the teardown", true}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<int> callsAtOrAboveBound{0};
    std::atomic<int> callsOffTheExecutor{0};
    PipelineSetup setup;
    setup.audioBacklogBytes = 3 * 320;
    setup.audioDrained = [&](Pipeline& drained) {
      calls.fetch_add(1);
      if (drained.pendingAudioBytes() >= 3 * 320) callsAtOrAboveBound.fetch_add(1);
      const bool teardown = drained.isStopping();
      if (!teardown && drained.getTaskExecutor()->getActiveTaskName() != "pushBytes") {
        callsOffTheExecutor.fetch_add(1);
      }
    };
    IPipeline* p = makeWith({FakeJobSpec("A").holdingPushBytes(&gate)}, std::move(setup));
    const unsigned char frame[320] = {};
    p->pushBytes(frame, sizeof frame, nullptr, 0);
    log.waitFor("A:held");
    for (int k = 0; k < 5; ++k) p->pushBytes(frame, sizeof frame, nullptr, 0);
    EXPECT_EQ(calls.load(), 0);
    if (c.releaseWhileHeld) {
      releasePipeline(p);
      p->releaseReference();
      waitUntilStopped(p);
      gate.open();
      drainReaper();
      EXPECT_EQ(calls.load(), 1);
      log.clear();
      continue;
    }
    gate.open();
    drain(p);
    EXPECT_EQ(calls.load(), 1);
    for (int k = 0; k < 2; ++k) p->pushBytes(frame, sizeof frame, nullptr, 0);
    drain(p);
    EXPECT_EQ(calls.load(), 1) << "audio below the bound is no backlog";
    EXPECT_EQ(callsAtOrAboveBound.load(), 0);
    EXPECT_EQ(callsOffTheExecutor.load(), 0);
    release(p);
    EXPECT_EQ(calls.load(), 1) << "nothing waited at the release";
    log.clear();
  }
}

// Order: audio pushed right after creation reaches the job graph that "createJobs" builds, in the
// order pushed; start, stop, start starts the jobs twice and resets their metrics at each start.
TEST_F(PipelineTest, TasksRunInOrderAfterCreateJobs) {
  Gate gate;
  IPipeline* p = make({FakeJobSpec("A"), FakeJobSpec("B")}, &gate);
  p->pushBytes(nullptr, 0, nullptr, 1);
  const unsigned char frame[320] = {};
  p->pushBytes(frame, sizeof frame, nullptr, 0);
  p->pushBytes(nullptr, 0, nullptr, 2);
  p->start();
  p->stop();
  p->start();
  gate.open();
  drain(p);
  EXPECT_STREQ(p->getName(), "p1");
  const std::vector<std::string> expected = {
      "builder:entered", "A:pushBytes 0/1", "A:pushBytes 320/0", "A:pushBytes 0/2",
      "A:resetMetrics",  "A:start",         "B:resetMetrics",    "B:start",
      "A:stop",          "B:stop",          "A:resetMetrics",    "A:start",
      "B:resetMetrics",  "B:start"};
  EXPECT_EQ(log.all(), expected);
  release(p);
}

// Metrics: with metrics on, one housekeeping pass writes one row per job that counted, in job
// order, and a pass within the interval writes none even though a job counted again; with metrics
// off only the jobs' own housekeeping runs.
TEST_F(PipelineTest, HousekeepingWritesOneRowPerCountingJob) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("vtl-pipeline-" + std::to_string(getpid()));
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"metrics on",
       true,
       {"transcription,\"p1\",0.000,0.020,0,0,0,320,0,0,0,0",
        "translation,\"p1\",0.000,0.000,11,0,0,0,11,0,0,0"}},
      {"metrics off", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsCsvWriter writer((directory / c.name).string(), 30);
    PipelineSetup setup;
    setup.writeMetricsRow = [&writer](const char* row) { writer.writeRow(row); };
    setup.metricsEnabled = c.enabled;
    setup.metricsIntervalSecs = 30;
    IPipeline* p =
        makeWith({FakeJobSpec("T").typed(1).countingAudio(),
                  FakeJobSpec("X").typed(2).countingTextOnStart(11), FakeJobSpec("S").typed(3)},
                 std::move(setup));
    p->start();
    const unsigned char frame[320] = {};
    p->pushBytes(frame, sizeof frame, nullptr, 0);
    p->performHousekeeping();
    p->pushBytes(frame, sizeof frame, nullptr, 0);
    p->performHousekeeping();
    drain(p);
    EXPECT_EQ(log.count("T:performHousekeeping"), 2u);
    EXPECT_EQ(log.count("S:performHousekeeping"), 2u);

    std::vector<std::string> rows;
    if (!writer.currentPath().empty()) {
      std::ifstream file(writer.currentPath());
      std::string line;
      std::getline(file, line);  // the header
      while (std::getline(file, line)) rows.push_back(line.substr(line.find(",30,") + 4));
    }
    EXPECT_EQ(rows, c.rows);
    release(p);
    log.clear();
  }
  std::filesystem::remove_all(directory);
}

// The guard: a job that throws from an operation fails alone (error line, state 3); the task goes
// on with the next job, and the pipeline keeps working.
TEST_F(PipelineTest, AThrowingJobFailsAloneAndTheOthersRun) {
  struct Case {
    const char* operation;
    std::function<void(IPipeline*)> drive;
  };
  static const unsigned char frame[320] = {};
  const std::vector<Case> cases = {
      {"start", [](IPipeline* p) { p->start(); }},
      {"stop", [](IPipeline* p) { p->stop(); }},
      {"pushBytes", [](IPipeline* p) { p->pushBytes(frame, sizeof frame, nullptr, 0); }},
      {"performHousekeeping", [](IPipeline* p) { p->performHousekeeping(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    logger.clear();
    std::vector<Job*> jobs;
    IPipeline* p =
        make({FakeJobSpec("A").throwing(c.operation), FakeJobSpec("B")}, nullptr, {}, &jobs);
    c.drive(p);
    c.drive(p);
    drain(p);
    ASSERT_EQ(jobs.size(), 2u);
    const std::string line =
        std::string("[pl=p1] task '") + c.operation + "' failed in job 'A': boom " + c.operation;
    EXPECT_EQ(errorLines(), std::vector<std::string>(2, line));
    EXPECT_EQ(jobs[0]->getState(), Job::kFailed);
    EXPECT_EQ(log.count(std::string("A:") + c.operation +
                        (c.operation == std::string("pushBytes") ? " 320/0" : "")),
              2u)
        << "the second task reached the failed job again";
    if (c.operation != std::string("pushBytes")) {
      EXPECT_EQ(log.count(std::string("B:") + c.operation), 2u) << "the next job still ran";
      EXPECT_NE(jobs[1]->getState(), Job::kFailed);
    }
    release(p);
    log.clear();
  }
}

// A job graph that cannot be built leaves the pipeline without jobs (those made so far are stopped
// and deleted), logs why, and the pipeline can still be fed, stopped and released.
TEST_F(PipelineTest, FailedCreateJobsLeavesNoJobs) {
  struct Case {
    const char* name;
    nlohmann::json definition;
    JobGraphBuilder builder;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"builder throws after its first job", kDefinition,
       [this](Pipeline& pipeline, const nlohmann::json& definition, JobList& jobs) {
         fakeGraph(&log, {FakeJobSpec("A")})(pipeline, definition, jobs);
         throw std::runtime_error("no source");
       },
       "[pl=p1] createJobs failed: no source"},
      {"default graph without an id", nlohmann::json{{"source", "en-US"}}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    Pipeline::forgetLogLimits();  // each case's line is its first
    IPipeline* p =
        createPipeline(c.definition, fakeConsumer, PipelineSetup{.buildJobs = c.builder});
    const unsigned char frame[320] = {};
    EXPECT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 0), 320);
    p->start();
    p->stop();
    drain(p);
    EXPECT_EQ(g_liveFakeJobs.load(), 0);
    const std::vector<std::string> lines = errorLines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.line != nullptr) {
      EXPECT_EQ(lines[0], c.line);
      EXPECT_EQ(log.all(), (std::vector<std::string>{"A:stop", "A:deleted"}));
    } else {
      EXPECT_EQ(lines[0].rfind("[pl=] createJobs failed: ", 0), 0u) << lines[0];
    }
    release(p);
    log.clear();
  }
}

// The default graph names the pipeline after the definition's "id".
TEST_F(PipelineTest, DefaultGraphNamesThePipeline) {
  IPipeline* p = createPipeline(kDefinition, fakeConsumer);
  drain(p);
  EXPECT_STREQ(p->getName(), "p1");
  EXPECT_EQ(p->getDefinition(), kDefinition);
  EXPECT_TRUE(errorLines().empty());
  release(p);
}

}  // namespace
// Invoked by the module when a started pipeline gives up.
std::atomic<int> gaveUp{0};
void countGiveUp(IPipeline*) { gaveUp.fetch_add(1); }

// A pipeline that cannot get its threads is never half-built: without its executor it is not made
// at all; when one job cannot start, the whole pipeline gives up once (one line, the owner told,
// every job stopped) and later audio reaches no job and logs nothing per frame. A job whose start
// fails for another reason (a bad key) fails alone, as before.
TEST_F(PipelineTest, APipelineThatCannotGetItsThreadsGivesUpAsAWhole) {
  {
    FailThreadLaunches noThread(1);
    EXPECT_THROW(createPipeline(kDefinition, fakeConsumer, {}), std::runtime_error);
  }
  EXPECT_EQ(Pipeline::livePipelines(), 0);
  EXPECT_EQ(registeredPipelines(), 0u);

  setPipelineFailureHandler(countGiveUp);
  static const unsigned char frame[320] = {};
  for (const char* how : {"throw", "mark"}) {
    SCOPED_TRACE(how);
    logger.clear();
    Pipeline::forgetLogLimits();  // each case's line is its first
    log.clear();
    gaveUp.store(0);
    IPipeline* p =
        make({FakeJobSpec("A"), FakeJobSpec("B").startingWithoutThread(how), FakeJobSpec("C")});
    p->start();
    drain(p);
    EXPECT_EQ(gaveUp.load(), 1);
    EXPECT_TRUE(static_cast<Pipeline*>(p)->hasFailed());
    std::vector<std::string> lines = errorLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "[pl=p1] job 'B' cannot start (no thread or memory): pipeline given up");
    EXPECT_EQ(log.count("C:start"), 0u) << "nothing more is started";
    EXPECT_EQ(log.count("A:stop"), 1u);
    EXPECT_EQ(log.count("B:stop"), 1u);
    const size_t linesBefore = logger.lines().size();
    for (int k = 0; k < 50; ++k) p->pushBytes(frame, sizeof frame, nullptr, 0);
    p->start();
    drain(p);
    EXPECT_EQ(log.count("A:pushBytes 320/0"), 0u);
    EXPECT_EQ(log.count("A:start"), 1u) << "a pipeline given up is not started again";
    EXPECT_EQ(logger.lines().size(), linesBefore) << "no line per frame";
    EXPECT_EQ(gaveUp.load(), 1);
    release(p);
  }

  gaveUp.store(0);
  log.clear();
  IPipeline* keyRefused = make({FakeJobSpec("A").throwing("start"), FakeJobSpec("B")});
  keyRefused->start();
  drain(keyRefused);
  EXPECT_EQ(gaveUp.load(), 0);
  EXPECT_FALSE(static_cast<Pipeline*>(keyRefused)->hasFailed());
  EXPECT_EQ(log.count("B:start"), 1u);
  release(keyRefused);

  // The first job's recogniser starts with the audio: the first frame that finds no thread gives
  // the pipeline up, and no later frame reaches the job.
  logger.clear();
  Pipeline::forgetLogLimits();
  log.clear();
  IPipeline* recognising = make({FakeJobSpec("A").startingWithoutThread("push"), FakeJobSpec("B")});
  recognising->start();
  for (int k = 0; k < 50; ++k) recognising->pushBytes(frame, sizeof frame, nullptr, 0);
  drain(recognising);
  EXPECT_EQ(gaveUp.load(), 1);
  EXPECT_EQ(log.count("A:pushBytes 320/0"), 1u);
  EXPECT_EQ(errorLines(),
            std::vector<std::string>{
                "[pl=p1] job 'A' cannot start (no thread or memory): pipeline given up"});
  release(recognising);
  setPipelineFailureHandler(nullptr);
}

// The cap counts pipelines until their teardown has given their threads back.
TEST_F(PipelineTest, PipelinesBeyondTheCapAreRefused) {
  setMaxPipelines(2);
  IPipeline* first = make({FakeJobSpec("A")});
  IPipeline* second = make({FakeJobSpec("A")});
  EXPECT_THROW(make({FakeJobSpec("A")}), PipelineLimitReached);
  EXPECT_EQ(Pipeline::livePipelines(), 2);
  release(first);
  IPipeline* third = make({FakeJobSpec("A")});
  EXPECT_EQ(Pipeline::livePipelines(), 2);
  release(second);
  release(third);
  setMaxPipelines(UINT64_MAX);
}

// Audio that the executor refuses for good (it has stopped) is dropped with one line per pipeline,
// not one per frame.
TEST_F(PipelineTest, ARefusedPushIsLoggedOncePerPipeline) {
  IPipeline* p = make({FakeJobSpec("A")});
  drain(p);
  p->getTaskExecutor()->stop();
  static const unsigned char frame[320] = {};
  for (int k = 0; k < 100; ++k) EXPECT_EQ(p->pushBytes(frame, sizeof frame, nullptr, 0), 0);
  size_t refused = 0;
  for (const CapturingLogger::Line& line : logger.lines()) {
    refused +=
        line.text.find("pushBytes: the pipeline's executor takes no audio") != std::string::npos;
  }
  EXPECT_EQ(refused, 1u);
  release(p);
}

}  // namespace AzureServices::Testing
