/*
 * Checks the Job base class through PlainJob, a job that does nothing on start and stop, attached
 * to minimal named pipelines. Each table row builds a fresh job on pipeline p1 and drives one
 * behaviour: defaults, counters and the CSV row writeMetrics produces, deadlines, state helpers
 * and swapping the pipeline reference. Further tests cover forwardString's fan-out to targets and
 * counters added from several threads at once. The fixture holds one reference to p1 and expects
 * it to be the only one left at teardown, so every job must give its own back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/azure/Job.h"
#include "shared/UtilsTime.h"

namespace AzureServices {
namespace {

// A stand-in pipeline with a name, as job construction leaves it.
class NamedPipeline : public IPipeline {
 public:
  // Sets the protected name directly; housekeeping does nothing, so this pipeline only supplies a
  // name and a reference count.
  explicit NamedPipeline(const char* text) { name = text; }
  void performHousekeeping() override {}
};

// A job of kind `kind` that does nothing on start and stop; it can back-date its stopwatch so that
// a measurement has a known length.
class PlainJob : public Job {
 public:
  explicit PlainJob(uint32_t kind = 0) {
    // Kind 0 keeps the base's default type, whose rows read "unknown".
    if (kind != 0) setType(kind);
  }
  void start() override {}
  void stop() override {}
  int64_t pushString(const char* text, const char*, const char* pipetag,
                     ReferenceCountedJsonObject*) override {
    // Records the text and pipetag joined by '|', so forwarding tests can check both; returns 1.
    received.push_back(std::string(text) + "|" + pipetag);
    return 1;
  }
  // A measurement that began `ms` milliseconds ago.
  void startStopwatchMsAgo(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex);
    stopwatch.start();
    // Moves the start reading back by ms in nanoseconds, so a stop right after measures at least
    // ms: 350 ms moves it by 350,000,000 ns.
    stopwatch.startNs -= ms * 1000000;
  }
  // The readings the last measurement took, in nanoseconds from its start to its stop.
  uint64_t measuredNs() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopwatch.stopNs - stopwatch.startNs;
  }
  std::vector<std::string> received;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline = new NamedPipeline("p1");
    // TearDown expects this to be the only reference left once every job is destroyed.
    pipeline->addReference();  // the test's
  }
  void TearDown() override {
    EXPECT_EQ(pipeline->referenceCount(), 1) << "every job gave its reference back";
    pipeline->releaseReference();
  }
  NamedPipeline* pipeline = nullptr;
};

// The base's behaviour, one case per row: each builds its own job, attached to pipeline p1.
TEST_F(JobTest, BaseBehaviourTable) {
  struct Case {
    const char* name;
    std::function<void(PlainJob&, IPipeline*)> check;
  };
  const std::vector<Case> cases = {
      {"a new job",
       [](PlainJob& job, IPipeline*) {
         EXPECT_STREQ(job.getId(), "*job*");
         EXPECT_EQ(job.getState(), Job::kIdle);
         EXPECT_TRUE(job.isIdle());
         EXPECT_EQ(job.getMaxExecutionTimeMs(), 10000u);
         EXPECT_EQ(job.getDeadline(), 0u);
         EXPECT_FALSE(job.isDeadlineExpired());
         std::string row = "untouched";
         // Nothing has been counted yet, so writeMetrics returns false and leaves the string as it
         // was.
         EXPECT_FALSE(job.writeMetrics(row));
         EXPECT_EQ(row, "untouched");
         EXPECT_EQ(job.getOutputInfo(), nullptr);
         // The base takes no bytes and returns 0.
         EXPECT_EQ(job.pushBytes(nullptr, 0, nullptr, 3), 0);
       }},
      {"the row body of a transcription of p1",
       [](PlainJob& job, IPipeline*) {
         job.setType(1);
         job.startStopwatchMsAgo(350);
         job.addCounter(Job::kAudioBytesWritten, 24000);
         // audioSeconds turns the 24000 bytes into the 1.500 seconds that appear in the row.
         job.addSeconds(Job::kAudioSecondsWritten, Job::audioSeconds(24000));
         job.addCounter(Job::kTextBytesRead, 11);
         job.addCounter(Job::kCharsRead, Job::countCharacters("Hello world"));
         job.stopStopwatch(1);
         const uint64_t elapsed = job.getLastElapsedMs();
         // Milliseconds, not another unit: the whole milliseconds between the stopwatch's own
         // readings, of which the 350 set back are a part.
         EXPECT_EQ(elapsed, job.measuredNs() / 1000000);
         EXPECT_GE(elapsed, 350u);
         std::string row;
         ASSERT_TRUE(job.writeMetrics(row));
         EXPECT_EQ(row, "transcription,\"p1\",0.000,1.500,11,0,0,24000,11,0," +
                            std::to_string(elapsed) + ",1");
       }},
      {"café counts 4 characters",
       [](PlainJob& job, IPipeline*) {
         job.setType(3);
         // The é is two UTF-8 bytes, so five bytes count as four characters, giving 4 characters
         // and 5 text bytes written in the row.
         EXPECT_EQ(Job::countCharacters("caf\xc3\xa9"), 4u);
         job.addCounter(Job::kTextBytesWritten, 5);
         job.addCounter(Job::kCharsWritten, Job::countCharacters("caf\xc3\xa9"));
         std::string row;
         ASSERT_TRUE(job.writeMetrics(row));
         EXPECT_EQ(row, "synthesis,\"p1\",0.000,0.000,0,4,0,0,0,5,0,0");
       }},
      {"counter 6 and seconds 8 change nothing",
       [](PlainJob& job, IPipeline*) {
         // Ids outside the known counters and seconds add nothing, so the job still writes no row.
         job.addCounter(6, 5);
         job.addSeconds(8, 1.0);
         std::string row;
         EXPECT_FALSE(job.writeMetrics(row));
       }},
      {"a zero counter still makes a row of zeros",
       [](PlainJob& job, IPipeline*) {
         // Adding zero still marks the job as having counted, so a row of zeros is written;
         // resetMetrics clears that mark.
         job.addCounter(Job::kTextBytesRead, 0);
         std::string row;
         ASSERT_TRUE(job.writeMetrics(row));
         EXPECT_EQ(row, "unknown,\"p1\",0.000,0.000,0,0,0,0,0,0,0,0");
         job.resetMetrics();
         EXPECT_FALSE(job.writeMetrics(row));
       }},
      {"a maximum execution time of 0 is due at once",
       [](PlainJob& job, IPipeline*) {
         // With a maximum of 0, the armed deadline is already due; clearDeadline disarms it, so it
         // no longer counts as expired.
         job.setMaxExecutionTimeMs(0);
         job.armDeadline();
         EXPECT_NE(job.getDeadline(), 0u);
         EXPECT_TRUE(job.isDeadlineExpired());
         job.clearDeadline();
         EXPECT_FALSE(job.isDeadlineExpired());
       }},
      {"an armed deadline lies the maximum execution time ahead",
       [](PlainJob& job, IPipeline*) {
         const uint64_t before = static_cast<uint64_t>(Utils::nowMs());
         job.armDeadline();
         // 10000 ms is the default maximum, so the deadline is at least that far past the time
         // read before arming.
         EXPECT_GE(job.getDeadline(), before + 10000);
         EXPECT_FALSE(job.isDeadlineExpired());
       }},
      {"the last elapsed time survives a reset",
       [](PlainJob& job, IPipeline*) {
         job.startStopwatchMsAgo(20);
         job.stopStopwatch(1);
         const uint64_t elapsed = job.getLastElapsedMs();
         EXPECT_GE(elapsed, 20u);
         // resetMetrics clears the counters but keeps the last elapsed time.
         job.resetMetrics();
         EXPECT_EQ(job.getLastElapsedMs(), elapsed);
       }},
      {"a failed job stays failed through the state helpers",
       [](PlainJob& job, IPipeline*) {
         job.setState(Job::kFailed);
         EXPECT_TRUE(job.isFailed());
         EXPECT_FALSE(job.isStopped());
         // The aux state is separate from the main state and reads back as set.
         job.setAuxState(7);
         EXPECT_EQ(job.getAuxState(), 7);
       }},
      {"a new pipeline swaps the reference",
       [](PlainJob& job, IPipeline* first) {
         auto* second = new NamedPipeline("p2");
         second->addReference();
         const int32_t before = first->referenceCount();
         // setPipeline gives back the reference it held and takes one on the new pipeline. p2 goes
         // to 2 (the test's and the job's) and back to 1 when the job swaps back to p1.
         job.setPipeline(second);
         EXPECT_EQ(first->referenceCount(), before - 1);
         EXPECT_EQ(second->referenceCount(), 2);
         job.setPipeline(first);
         EXPECT_EQ(second->referenceCount(), 1);
         second->releaseReference();
       }},
  };
  // Each case gets a fresh job. Its destruction at the end of the iteration must release its
  // pipeline reference, which TearDown checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainJob job;
    job.setPipeline(pipeline);
    c.check(job, pipeline);
  }
}

// forwardString reaches the targets in the order they were added, and nothing without targets.
TEST_F(JobTest, ForwardStringKeepsTargetOrder) {
  PlainJob source;
  // With no targets this reaches no job.
  source.forwardString("none", nullptr, "{t0}", nullptr);
  PlainJob first;
  PlainJob second;
  source.addTarget(&first);
  source.addTarget(&second);
  source.forwardString("Hallo", "de", "{t1}", nullptr);
  EXPECT_EQ(first.received, std::vector<std::string>{"Hallo|{t1}"});
  EXPECT_EQ(second.received, std::vector<std::string>{"Hallo|{t1}"});
}

// Invariant: counters, seconds and stopwatch results added from several threads at once (the
// pipeline's executor, speech-layer threads, a translation worker) are all counted, and rows read
// meanwhile are never torn. TSan checks the locking.
TEST_F(JobTest, CountsFromSeveralThreadsAddUp) {
  PlainJob job(1);
  job.setPipeline(pipeline);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread 0 only starts the stopwatch and the other three only stop it, so stops race with
    // starts and with rows being written.
    threads.emplace_back([&job, t] {
      for (int k = 0; k < kRounds; ++k) {
        job.addCounter(Job::kAudioBytesWritten, 2);
        job.addSeconds(Job::kAudioSecondsWritten, 0.5);
        job.addCounter(Job::kTextBytesRead, 1);
        if (t == 0) {
          job.startStopwatch();
        } else {
          job.stopStopwatch(1);
        }
        std::string row;
        job.writeMetrics(row);
        job.getLastElapsedMs();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string row;
  ASSERT_TRUE(job.writeMetrics(row));
  // 4 threads × 2000 rounds gives 8000 adds: at 0.5 s each they total 4000.000, at 2 audio bytes
  // 16000, and at 1 text byte 8000.
  const std::string expected = "transcription,\"p1\",0.000,4000.000,0,0,0,16000,8000,0,";
  EXPECT_EQ(row.substr(0, expected.size()), expected);
  // Each of the 3 × 2000 stopStopwatch(1) calls adds one to the last column, 6000 in all.
  EXPECT_EQ(row.substr(row.rfind(',') + 1), std::to_string((kThreads - 1) * kRounds));
}

}  // namespace
}  // namespace AzureServices
