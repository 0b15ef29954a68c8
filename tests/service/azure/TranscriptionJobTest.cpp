#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TextJobFixtures.h"
#include "service/azure/TranscriptionJob.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/FakeLogClock.h"
#include "support/SpeechStreamStub.h"
#include "support/TestAudio.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using AzureServices::Job;
using AzureServices::TranscriptionJob;
using SpeechEngine::Testing::ScriptedRecognition;
using SpeechEngine::Testing::ScriptedSpeechService;
using TextJobs::Output;
using TextJobs::Outputs;
using TextJobs::RecordingJob;

// "{8-4-4-4-12}" in lower-case hex digits.
bool isBracedUuid(const std::string& text) {
  static const char kPattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != sizeof kPattern - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (kPattern[i] == 'x' ? !hex : c != kPattern[i]) return false;
  }
  return true;
}

// Column `index` of a metrics row body (type, "name", seconds read, seconds written, text bytes
// read, text bytes written, audio bytes read, audio bytes written, chars read, chars written,
// execMs, execOps).
std::string column(const std::string& row, size_t index) {
  std::stringstream in(row);
  std::string field;
  for (size_t i = 0; i <= index && std::getline(in, field, ','); ++i) {
  }
  return field;
}

// The module's settings: a speech subscription, and settings.azure.transcription when given.
nlohmann::json settingsWith(const nlohmann::json& transcription = nlohmann::json()) {
  nlohmann::json settings;
  settings["settings"]["azure"]["authentication"]["speech"] = {{"key", "k"}, {"region", "r"}};
  if (!transcription.is_null()) settings["settings"]["azure"]["transcription"] = transcription;
  return settings;
}

class TranscriptionJobTest : public TextJobs::TextJobTest {
 protected:
  void SetUp() override {
    logger.setMaxLevel(ILogger::kDebug);
    // The missed-deadline line is limited for the whole process: what an earlier test let
    // through must not hold back this one's first line.
    TranscriptionJob::forgetLogLimits();
    AzureServices::g_settings = settingsWith();
    Outputs::clear();
    job = &attach(std::make_unique<TranscriptionJob>());
    job->setLanguage("en-US");
    job->setConsumer(Outputs::consumer, 5);
    job->setWantText(true);
    job->setClock([this] { return clock.load(); });
    target = &attach(std::make_unique<RecordingJob>());
    job->addTarget(target);
  }

  // As a pipeline's teardown: its executor ends first, so no task of the job's runs while the
  // jobs are stopped.
  void TearDown() override {
    pipeline->stopExecutor();
    TextJobs::TextJobTest::TearDown();
  }

  // Runs on the pipeline's executor, as the pipeline runs every job operation, and waits.
  void onExecutor(const std::function<void()>& work) {
    ASSERT_TRUE(pipeline->getTaskExecutor()->submitAndWait("test", work));
  }
  void push(const std::vector<unsigned char>& audio, unsigned short flags = 0) {
    onExecutor([&] {
      job->pushBytes(audio.empty() ? nullptr : audio.data(), audio.size(), nullptr, flags);
    });
  }
  void housekeeping() {
    onExecutor([&] { job->performHousekeeping(); });
  }
  std::string metricsRow() {
    std::string row;
    job->writeMetrics(row);
    return row;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> result;
    for (const Output& output : Outputs::all()) result.push_back(output.data);
    return result;
  }

  ScriptedSpeechService service;
  FakeLogClock logClock;
  std::atomic<uint64_t> clock{1000000};
  TranscriptionJob* job = nullptr;
  RecordingJob* target = nullptr;
};

// The op 9 JSON, byte for byte: keys in ascending order, no spaces, strings escaped as JSON needs,
// text that is not UTF-8 replaced rather than refused; the final text also goes to the target with
// a new pipetag, after the interim ones have gone out.
TEST_F(TranscriptionJobTest, SendsInterimAndFinalJsonAndForwardsTheFinalText) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "Hello.",
       R"({"languageCode":"en-US","processor":"microsoft","stage":"final","subtype":"transcription","text":"Hello.","type":"text"})"},
      {"escapes and UTF-8", "caf\xC3\xA9 \"q\" \\",
       "{\"languageCode\":\"en-US\",\"processor\":\"microsoft\",\"stage\":\"final\",\"subtype\":"
       "\"transcription\",\"text\":\"caf\xC3\xA9 \\\"q\\\" \\\\\",\"type\":\"text\"}"},
      {"invalid UTF-8", "a\xFF",
       "{\"languageCode\":\"en-US\",\"processor\":\"microsoft\",\"stage\":\"final\",\"subtype\":"
       "\"transcription\",\"text\":\"a\xEF\xBF\xBD\",\"type\":\"text\"}"},
  };
  size_t utterances = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs::clear();
    ScriptedRecognition step = ScriptedRecognition::recognized(c.text);
    step.interim = {"Hel"};
    service.addRecognition(step);
    push(speech(3200), 1);
    push(speech(3200), 2);
    ++utterances;
    ASSERT_TRUE(Outputs::waitFor(9, 2));
    const std::vector<Output> outputs = Outputs::all();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[0].data.find(R"("stage":"inProgress")"), std::string::npos);
    EXPECT_NE(outputs[0].data.find(R"("text":"Hel")"), std::string::npos);
    EXPECT_EQ(outputs[1].data, c.json);
    EXPECT_EQ(outputs[1].info, "");
    EXPECT_EQ(outputs[1].tag, 5);
    ASSERT_TRUE(target->waitFor(utterances));
    const RecordingJob::Received forwarded = target->received().back();
    EXPECT_EQ(forwarded.text, c.text);
    EXPECT_TRUE(isBracedUuid(forwarded.pipetag)) << forwarded.pipetag;
  }
  EXPECT_EQ(logger.count("_pushInputStream is null, starting job"), 1u) << "one recogniser for all";
  EXPECT_EQ(service.recognizerSettings().size(), 1u);
  EXPECT_EQ(service.recognizerSettings()[0].recognitionLanguage, "en-US");
  EXPECT_EQ(job->getState(), Job::kStarted);
}

// wantText false: nothing goes to the client, yet the text is forwarded and counted.
TEST_F(TranscriptionJobTest, WithoutWantTextForwardsAndCountsButSendsNothing) {
  job->setWantText(false);
  service.addRecognition(ScriptedRecognition::recognized("Hello."));
  push(speech(3200), 3);
  ASSERT_TRUE(target->waitFor(1));
  onExecutor([] {});  // an output task queued with the result would have run by now
  EXPECT_TRUE(Outputs::all().empty());
  EXPECT_EQ(column(metricsRow(), 4), "6") << "text bytes read";
}

// Audio written to the recogniser, appended silence included, and what a burst without a start
// mark measures.
TEST_F(TranscriptionJobTest, CountsAudioSilenceAndTimesOnlyStartedBursts) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    size_t audio;
    unsigned short flags;
    const char* bytesWritten;
  };
  const Case cases[] = {
      {"start and end in one push", settingsWith(), 8000, 3, "16000"},
      {"no silence configured", settingsWith({{"silenceAppendMs", 0}}), 320, 3, "320"},
      {"end without a start mark", settingsWith(), 8000, 2, "16000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AzureServices::g_settings = c.settings;
    const size_t before = target->received().size();
    job->resetMetrics();
    push(speech(c.audio), c.flags);
    const bool silenceEndsTheUtterance = std::string(c.bytesWritten) != "320";
    if (!silenceEndsTheUtterance) {
      EXPECT_NE(job->getDeadline(), 0u) << "armed by the end of the burst, and no result yet";
    }
    if (silenceEndsTheUtterance) {
      ASSERT_TRUE(target->waitFor(before + 1));
    }
    const std::string row = metricsRow();
    EXPECT_EQ(column(row, 7), c.bytesWritten) << row;
    if (silenceEndsTheUtterance) {
      EXPECT_EQ(column(row, 11), "1") << "one recognition timed: " << row;
    }
    if (!(c.flags & 1)) {
      // A new job never started a burst: the measurement is 0, not the time since the clock's
      // origin.
      TranscriptionJob fresh;
      fresh.setPipeline(pipeline.get());
      fresh.stopStopwatch(1);
      EXPECT_EQ(fresh.getLastElapsedMs(), 0u);
    }
  }
}

// Silence follows a burst only as far as the burst carried audio, in both modes, also while a
// recogniser runs: bursts without audio add nothing, a short burst at most its own length (whole
// 10-ms blocks), a long one the configured blocks (default 50: 500 ms). Counted as the job writes
// to the recogniser's stream, so the counter is what the service receives.
TEST_F(TranscriptionJobTest, SilenceAfterABurstIsBoundedByItsAudio) {
  struct Case {
    const char* name;
    uint32_t mode;
    nlohmann::json transcription;  // null: the defaults
    std::vector<size_t> frames;    // the audio pushes of one burst, in bytes
    int bursts;
    const char* written;  // audio bytes written for all the bursts, silence included
  };
  const Case cases[] = {
      {"bursts without audio", 0, nullptr, {}, 100, "0"},
      {"bursts without audio, collecting", 1, nullptr, {}, 100, "0"},
      {"one frame of 100 ms", 0, nullptr, {1600}, 1, "3200"},
      {"one frame of 100 ms, collecting", 1, nullptr, {1600}, 1, "3200"},
      {"two frames of 20 ms", 0, nullptr, {320, 320}, 1, "1280"},
      {"less than a block", 0, nullptr, {100}, 1, "100"},
      {"a long burst gets the default 500 ms", 0, nullptr, {8000, 8000}, 1, "24000"},
      {"a long burst, collecting", 1, nullptr, {8000, 8000}, 1, "24000"},
      {"each burst its own", 0, nullptr, {1600}, 3, "9600"},
      {"500 blocks stop at the burst's 1 s", 0, {{"silenceAppendMs", 500}}, {16000}, 1, "32000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AzureServices::g_settings =
        c.transcription.is_null() ? settingsWith() : settingsWith(c.transcription);
    job->setMode(c.mode);
    push(speech(8000), 3);  // a recogniser runs, and its stream takes what follows
    ASSERT_EQ(job->getState(), Job::kStarted);
    job->resetMetrics();
    for (int burst = 0; burst < c.bursts; ++burst) {
      push({}, 1);
      for (const size_t bytes : c.frames) push(speech(bytes));
      push({}, 2);
    }
    // No row: nothing was counted since the reset (the warm-up's result may count its text).
    const std::string row = metricsRow();
    EXPECT_EQ(row.empty() ? "0" : column(row, 7), c.written) << row;
  }
}

// Mode 1 collects a burst and writes it whole at its end; at most 60 s are collected.
TEST_F(TranscriptionJobTest, CollectsABurstInModeOneWithinItsBound) {
  job->setMode(1);
  push({}, 1);
  for (int i = 0; i < 3; ++i) push(speech(3200));
  EXPECT_EQ(logger.count("collected 3200 bytes so far"), 1u);
  EXPECT_EQ(logger.count("collected 6400 bytes so far"), 1u);
  EXPECT_EQ(logger.count("collected 9600 bytes so far"), 1u);
  EXPECT_TRUE(service.recognizerSettings().empty()) << "nothing starts before the end";
  push({}, 2);
  EXPECT_EQ(logger.count("end burst - sending 9600 bytes for recognition"), 1u);
  EXPECT_EQ(column(metricsRow(), 7), "17600") << "the burst and the default 500 ms of silence";
  ASSERT_TRUE(target->waitFor(1));

  push({}, 1);
  const std::vector<unsigned char> second = speech(32000);
  for (uint64_t sent = 0; sent < TranscriptionJob::kMaxBurstBytes + 3 * 32000; sent += 32000)
    push(second);
  EXPECT_EQ(logger.count("burst too long - audio dropped"), 1u) << "one warning a burst";
  EXPECT_EQ(logger.count("collected 960000 bytes so far"), 1u);
  EXPECT_EQ(logger.count("collected 992000"), 0u);
}

// The completion deadline: armed at the end of a burst before the audio can be answered, so an
// instant result always clears it; a burst mark without audio leaves it to expire.
TEST_F(TranscriptionJobTest, DeadlineExpiresOnlyWithoutAResult) {
  service.addRecognition(ScriptedRecognition::recognized("fast"));
  for (int round = 0; round < 5; ++round) {
    service.addRecognition(ScriptedRecognition::recognized("fast"));
    push(speech(1600), 3);
    ASSERT_TRUE(target->waitFor(static_cast<size_t>(round) + 1));
    clock += 60000;
    housekeeping();
  }
  EXPECT_EQ(logger.count("completion timer has expired"), 0u);

  TranscriptionJob& idle = attach(std::make_unique<TranscriptionJob>());
  idle.setClock([this] { return clock.load(); });
  onExecutor([&] { idle.pushBytes(nullptr, 0, nullptr, 2); });
  clock += 1999;
  onExecutor([&] { idle.performHousekeeping(); });
  EXPECT_EQ(logger.count("completion timer has expired"), 0u);
  clock += 1;
  onExecutor([&] { idle.performHousekeeping(); });
  EXPECT_EQ(logger.count("[pl=p1] completion timer has expired after 2000 ms"), 1u);
  EXPECT_EQ(idle.getDeadline(), 0u);
}

// settings.azure.transcription.maxExecutionTimeMs: how long after the end of a burst the result
// may take before the recogniser is reset; 0 is no limit, so no deadline is armed and a slow
// service is waited for (short of the inactivity stop).
TEST_F(TranscriptionJobTest, MaxExecutionTimeZeroArmsNoDeadline) {
  struct Case {
    const char* name;
    nlohmann::json limit;  // null: absent
    uint64_t dueMs;        // 0: never
  };
  const Case cases[] = {
      {"0 is no limit", 0, 0},
      {"1500", 1500, 1500},
      {"absent: 2000", nullptr, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    // An interval after the last case's line, so that this case's is not held back.
    logClock.advance(LogLimiter::kDefaultIntervalMs);
    AzureServices::g_settings =
        c.limit.is_null() ? settingsWith() : settingsWith({{"maxExecutionTimeMs", c.limit}});
    TranscriptionJob& slow = attach(std::make_unique<TranscriptionJob>());
    slow.setClock([this] { return clock.load(); });
    service.addRecognition(ScriptedRecognition::hung());  // the service never answers
    const std::vector<unsigned char> audio = speech(3200);
    onExecutor([&] { slow.pushBytes(audio.data(), audio.size(), nullptr, 3); });
    EXPECT_EQ(slow.getDeadline(), c.dueMs == 0 ? 0 : clock.load() + c.dueMs);
    // Long past any deadline, short of the inactivity stop.
    const uint64_t wait = c.dueMs == 0 ? TranscriptionJob::kInactivityMs - 1 : c.dueMs;
    clock += wait - 1;
    onExecutor([&] { slow.performHousekeeping(); });
    EXPECT_EQ(logger.count("completion timer has expired"), 0u);
    clock += 1;
    onExecutor([&] { slow.performHousekeeping(); });
    const size_t expired = c.dueMs == 0 ? 0 : 1;
    EXPECT_EQ(logger.count("[pl=p1] completion timer has expired after " + std::to_string(c.dueMs) +
                           " ms"),
              expired);
    EXPECT_EQ(logger.count("[pl=p1] stopping recognizer"), expired);
    onExecutor([&] { slow.stop(); });
  }
}

// Pipelines of their own, each with transcription jobs on one job clock; each pipeline's executor
// ends before its jobs go.
struct PipelineWithJobs {
  explicit PipelineWithJobs(const std::string& name)
      : pipeline(new TextJobs::TestPipeline(name.c_str())) {}
  ~PipelineWithJobs() { pipeline->stopExecutor(); }

  ReferenceHolder<TextJobs::TestPipeline> pipeline;
  std::vector<std::unique_ptr<TranscriptionJob>> jobs;
};

// A service outage at 1,000 streams: every job's bursts miss their deadline, on every pipeline's
// executor at once, as the daemon's housekeeping runs them. One limiter for the whole process
// lets the first line through, then at most one per interval of the log clock, and the line that
// passes counts those left out since the line before, whichever pipelines they came from.
// Invariant: every expiry is either a line or counted in the next line's note.
TEST_F(TranscriptionJobTest, CompletionTimerLinesAreLimitedAcrossPipelinesAndCountTheRest) {
  constexpr size_t kPipelines = 8;
  constexpr size_t kJobs = 1000;  // streams, spread over the pipelines
  static_assert(LogLimiter::kDefaultIntervalMs == 1000);
  struct Step {
    const char* name;
    uint64_t logAdvanceMs;  // the log clock moves on by this much before the step
    size_t jobs;            // jobs whose bursts expire in the step
    int bursts;             // expired bursts per job
    bool line;              // the step writes one line (else none)
  };
  const Step steps[] = {
      {"the outage begins: the first expiry passes", 0, kJobs, 1, true},
      {"more within the same interval are left out", 999, kJobs, 2, false},
      {"an interval after the last line the next one passes", 1, kJobs, 1, true},
      {"half an interval on they are left out", 500, kJobs, 1, false},
      {"one expiry after a quiet interval passes at once", 1000, 1, 1, true},
      {"one right after it is left out", 0, 1, 1, false},
      {"an interval on the next passes with it counted", 1000, 3, 1, true},
  };

  std::vector<std::unique_ptr<PipelineWithJobs>> outage;
  for (size_t p = 0; p < kPipelines; ++p) {
    outage.push_back(std::make_unique<PipelineWithJobs>("q" + std::to_string(p)));
  }
  for (size_t j = 0; j < kJobs; ++j) {
    PipelineWithJobs& owner = *outage[j % kPipelines];
    owner.jobs.push_back(std::make_unique<TranscriptionJob>());
    owner.jobs.back()->setPipeline(owner.pipeline.get());
    owner.jobs.back()->setClock([this] { return clock.load(); });
  }
  const uint64_t limitMs = outage[0]->jobs[0]->getMaxExecutionTimeMs();
  ASSERT_NE(limitMs, 0u);

  // Runs `work` on the first `jobs` jobs (numbered across the pipelines), each on its pipeline's
  // executor, every executor at once, and waits for all of them.
  auto onJobs = [&](size_t jobs, const std::function<void(TranscriptionJob&)>& work) {
    std::latch done(static_cast<std::ptrdiff_t>(kPipelines));
    for (size_t p = 0; p < kPipelines; ++p) {
      PipelineWithJobs* const owner = outage[p].get();
      const bool queued = owner->pipeline->getTaskExecutor()->submit("test", [&, owner, p] {
        for (size_t i = 0; i < owner->jobs.size() && p + i * kPipelines < jobs; ++i) {
          work(*owner->jobs[i]);
        }
        done.count_down();
      });
      if (!queued) {
        ADD_FAILURE() << "pipeline " << p << " refused the task";
        done.count_down();
      }
    }
    done.wait();
  };
  auto expiryLines = [&] {
    std::vector<TextJobs::WaitingLogger::Line> found;
    for (const auto& line : logger.lines()) {
      if (line.text.find("completion timer has expired") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  };

  uint64_t leftOutSinceLine = 0;
  size_t linesBefore = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    logClock.advance(step.logAdvanceMs);
    for (int burst = 0; burst < step.bursts; ++burst) {
      onJobs(step.jobs, [](TranscriptionJob& job) { job.pushBytes(nullptr, 0, nullptr, 2); });
      clock += limitMs;
      onJobs(step.jobs, [](TranscriptionJob& job) { job.performHousekeeping(); });
    }
    onJobs(kJobs, [](TranscriptionJob& job) {
      EXPECT_EQ(job.getDeadline(), 0u) << "every expired deadline is cleared, logged or not";
    });
    const uint64_t expiries = step.jobs * static_cast<uint64_t>(step.bursts);

    const std::vector<TextJobs::WaitingLogger::Line> lines = expiryLines();
    ASSERT_EQ(lines.size() - linesBefore, step.line ? 1u : 0u);
    linesBefore = lines.size();
    if (!step.line) {
      leftOutSinceLine += expiries;
      continue;
    }
    const TextJobs::WaitingLogger::Line& line = lines.back();
    EXPECT_EQ(line.level, ILogger::kWarning);
    // "[pl=<one of the step's pipelines>] <the text> after <limit> ms<the count left out>"
    std::set<std::string> expired;
    for (size_t j = 0; j < step.jobs; ++j) expired.insert("q" + std::to_string(j % kPipelines));
    const size_t close = line.text.find(']');
    ASSERT_EQ(line.text.rfind("[pl=", 0), 0u) << line.text;
    ASSERT_NE(close, std::string::npos) << line.text;
    EXPECT_EQ(expired.count(line.text.substr(4, close - 4)), 1u) << line.text;
    EXPECT_EQ(line.text.substr(close), "] completion timer has expired after " +
                                           std::to_string(limitMs) + " ms" +
                                           leftOutNote(leftOutSinceLine));
    leftOutSinceLine = expiries - 1;
  }
}

// 45000 ms without audio stop the recogniser and drop its stream; the next audio starts anew.
TEST_F(TranscriptionJobTest, InactivityStopsTheRecognizerAtFortyFiveSeconds) {
  push(speech(320));
  ASSERT_EQ(service.recognizerSettings().size(), 1u);
  clock += TranscriptionJob::kInactivityMs - 1;
  housekeeping();
  EXPECT_EQ(logger.count("stopping recognizer"), 0u);
  clock += 1;
  housekeeping();
  EXPECT_EQ(logger.count("[pl=p1] stopping recognizer"), 1u);
  push(speech(320));
  EXPECT_EQ(service.recognizerSettings().size(), 2u);
  EXPECT_EQ(logger.count("_pushInputStream is null, starting job"), 2u);
}

// A recogniser that cannot be made fails the job for that audio only: the first audio after the
// back-off step starts a new one.
TEST_F(TranscriptionJobTest, RecoversFromARecognizerThatCannotBeMade) {
  service.failNextRecognizer("engine down");
  push(speech(320));
  EXPECT_EQ(job->getState(), Job::kFailed);
  EXPECT_EQ(logger.count("[pl=p1] TranscriptionJob: pushBytes failed: engine down"), 1u);
  service.addRecognition(ScriptedRecognition::recognized("back"));
  clock += TranscriptionJob::kFirstRetryMs;
  push(speech(3200), 3);
  EXPECT_EQ(job->getState(), Job::kStarted);
  ASSERT_TRUE(Outputs::waitFor(9, 1));
  EXPECT_NE(Outputs::all().back().data.find(R"("text":"back")"), std::string::npos);
}

// An empty key makes every start fail. Under audio flowing at 50 frames a second the start is
// tried once per back-off step (doubling from kFirstRetryMs to kMaxRetryMs), each try logging one
// failure; with the key back, the next step starts recognition.
TEST_F(TranscriptionJobTest, StartFailuresBackOffUnderFlowingAudio) {
  nlohmann::json noKey = settingsWith();
  noKey["settings"]["azure"]["authentication"]["speech"]["key"] = "";
  AzureServices::g_settings = noKey;
  const std::string failure =
      "[pl=p1] TranscriptionJob: pushBytes failed: subscription key is empty";
  const std::vector<unsigned char> frame = speech(320);
  auto frames = [&](int count) {
    for (int i = 0; i < count; ++i) push(frame);
  };
  frames(100);
  EXPECT_EQ(logger.count(failure), 1u);
  EXPECT_EQ(logger.count("_pushInputStream is null, starting job"), 1u);
  // The line is limited for the whole process: the log clock moves on by an interval with every
  // step, so that each try of this one job is written (the limit across streams has its own test).

  const uint64_t steps[] = {500, 1000, 2000, 4000, 4000, 4000};
  static_assert(TranscriptionJob::kFirstRetryMs == 500 && TranscriptionJob::kMaxRetryMs == 4000);
  size_t tries = 1;
  for (const uint64_t step : steps) {
    SCOPED_TRACE(step);
    logClock.advance(LogLimiter::kDefaultIntervalMs);
    EXPECT_EQ(logger.count("next recognizer start in " + std::to_string(step) + " ms"),
              step == 4000 ? tries - 3 : 1u);
    clock += step - 1;
    frames(10);
    EXPECT_EQ(logger.count(failure), tries) << "not before the step ends";
    clock += 1;
    frames(10);
    EXPECT_EQ(logger.count(failure), ++tries);
  }
  EXPECT_EQ(logger.count("_pushInputStream is null, starting job"), tries);
  EXPECT_TRUE(service.recognizerSettings().empty());

  AzureServices::g_settings = settingsWith();
  clock += TranscriptionJob::kMaxRetryMs;
  service.addRecognition(ScriptedRecognition::recognized("back"));
  push(speech(3200), 3);
  EXPECT_EQ(job->getState(), Job::kStarted);
  ASSERT_TRUE(target->waitFor(1));
  EXPECT_EQ(target->received()[0].text, "back");
}

// A key the service refuses, a request it rejects because the configuration is wrong (HTTP 400 or
// 404: a wrong address, region or language), or a server certificate the streaming engine refused:
// each recogniser is cancelled with an error.
// The next one waits for the back-off step however much audio comes meanwhile; the wait doubles
// while the service keeps refusing, and a recognised utterance puts it back to the first step.
TEST_F(TranscriptionJobTest, RefusedRecognizersBackOffUntilTheServiceAnswers) {
  using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
  const std::vector<unsigned char> frame = speech(320);
  // The cancellation line is limited for the process: each round comes a back-off step later.
  FakeLogClock logClock;
  struct Round {
    const char* name;
    CancellationErrorCode refusal;  // NoError: the service answers
    const char* details;
    bool newRecognizer;   // the burst starts one (else the answered one still runs)
    const char* backOff;  // the line of the step that follows, when refused
  };
  const Round rounds[] = {
      {"refused", CancellationErrorCode::AuthenticationFailure, "HTTP 401", true,
       "next recognizer start in 500 ms"},
      {"refused again", CancellationErrorCode::AuthenticationFailure, "HTTP 401", true,
       "next recognizer start in 1000 ms"},
      {"answered", CancellationErrorCode::NoError, "", true, nullptr},
      {"refused after an answer", CancellationErrorCode::AuthenticationFailure, "HTTP 401", false,
       "next recognizer start in 500 ms"},
      {"a language the service does not know", CancellationErrorCode::BadRequest, "HTTP 400", true,
       "next recognizer start in 1000 ms"},
      {"an address the service does not have", CancellationErrorCode::BadRequest, "HTTP 404", true,
       "next recognizer start in 2000 ms"},
      {"a server certificate the machine does not trust", CancellationErrorCode::ConnectionFailure,
       "recognition stream TLS handshake failed: certificate verify failed", true,
       "next recognizer start in 4000 ms"},
  };
  size_t recognizers = 0;
  size_t cancellations = 0;
  size_t results = 0;
  std::map<std::string, size_t> cancelled;  // per cancellation line
  std::map<std::string, size_t> steps;      // per back-off line
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    const bool refused = round.refusal != CancellationErrorCode::NoError;
    service.addRecognition(refused ? ScriptedRecognition::error(round.refusal, round.details, true)
                                   : ScriptedRecognition::recognized("ok"));
    clock += TranscriptionJob::kMaxRetryMs;  // past any step
    logClock.advance(TranscriptionJob::kMaxRetryMs);
    push(speech(3200), 3);
    if (round.newRecognizer) ++recognizers;
    EXPECT_EQ(service.recognizerSettings().size(), recognizers);
    if (!refused) {
      ASSERT_TRUE(target->waitFor(++results));
      continue;
    }
    ++cancellations;
    const std::string cancellation =
        "CANCELED: ErrorCode=" + std::to_string(static_cast<int>(round.refusal)) +
        ", ErrorDetails=" + round.details;
    ASSERT_TRUE(logger.waitFor(cancellation, ++cancelled[cancellation]));
    // Logged by the stop of the refused recogniser, on the executor.
    ASSERT_TRUE(logger.waitFor(round.backOff, ++steps[round.backOff]));
    for (int i = 0; i < 100; ++i) push(frame);
    EXPECT_EQ(service.recognizerSettings().size(), recognizers) << "none within the step";
    EXPECT_EQ(logger.count("CANCELED: ErrorCode="), cancellations);
  }
}

// Trust is earned by work: a hypothesis is progress, not trust, so a service that hypothesises and
// then refuses keeps the wait growing; a phrase (a final result, a result without a match included)
// puts it back to the first step. Each wait is checked by its effect: audio a millisecond before
// its end starts no recogniser, and the next round's audio, at its end, does.
TEST_F(TranscriptionJobTest, OnlyAPhraseEndsTheBackOff) {
  using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
  enum class Answer { kHypothesisThenRefusal, kPhrase, kNoMatch };
  struct Round {
    const char* name;
    Answer answer;
    uint64_t waitMs;  // the back-off that follows; 0: none
  };
  const Round rounds[] = {
      {"a hypothesis, then a refusal", Answer::kHypothesisThenRefusal, 500},
      {"the same again", Answer::kHypothesisThenRefusal, 1000},
      {"and again", Answer::kHypothesisThenRefusal, 2000},
      {"a phrase", Answer::kPhrase, 0},
      {"a refusal after the phrase", Answer::kHypothesisThenRefusal, 500},
      {"the same again", Answer::kHypothesisThenRefusal, 1000},
      {"a result without a match", Answer::kNoMatch, 0},
      {"a refusal after it", Answer::kHypothesisThenRefusal, 500},
  };
  const std::vector<unsigned char> frame = speech(320);
  size_t hypotheses = 0;
  size_t phrases = 0;
  size_t backOffs = 0;
  std::map<uint64_t, size_t> steps;  // back-off lines per wait
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    ScriptedRecognition step =
        round.answer == Answer::kPhrase ? ScriptedRecognition::recognized("ok")
        : round.answer == Answer::kNoMatch
            ? ScriptedRecognition::noMatch()
            : ScriptedRecognition::error(CancellationErrorCode::AuthenticationFailure, "HTTP 401",
                                         true);
    if (round.answer == Answer::kHypothesisThenRefusal) step.interim = {"almost"};
    service.addRecognition(step);
    push(speech(3200), 3);
    switch (round.answer) {
      case Answer::kPhrase:
        ASSERT_TRUE(target->waitFor(++phrases));
        break;
      case Answer::kNoMatch:
        ASSERT_TRUE(logger.waitFor("NOMATCH: Speech could not be recognized."));
        break;
      case Answer::kHypothesisThenRefusal: {
        // The hypothesis reached the job before the refusal did.
        ASSERT_TRUE(logger.waitFor("recognizing 'almost'...", ++hypotheses));
        // Logged by the stop of the refused recogniser, on the executor.
        ASSERT_TRUE(logger.waitFor("next recognizer start in", ++backOffs));
        EXPECT_EQ(logger.count("next recognizer start in " + std::to_string(round.waitMs) + " ms"),
                  ++steps[round.waitMs]);
        const size_t recognizers = service.recognizerSettings().size();
        clock += round.waitMs - 1;
        push(frame);
        EXPECT_EQ(service.recognizerSettings().size(), recognizers) << "audio within the wait";
        clock += 1;
        break;
      }
    }
  }
  EXPECT_EQ(logger.count("next recognizer start in"), backOffs) << "only the refusals back off";
}

// The job waits after a cancellation only when the engine says it gave up on the service, whichever
// engine it is and whatever the code. Each row is a cancellation one of the engines makes, with the
// flag that engine reports for it: the REST engine by the status (RestRecognitionTest), the
// streaming engine by what happened (StreamSessionTest). The same code comes with either flag, so
// only the flag can decide. Seen by its effect: audio right after the cancellation starts a new
// recogniser or does not.
TEST_F(TranscriptionJobTest, AnErrorCancellationWaitsOnlyWhenTheEngineGaveUp) {
  using Code = Microsoft::CognitiveServices::Speech::CancellationErrorCode;
  struct Case {
    const char* engine;
    const char* what;
    Code code;
    bool gaveUp;
  };
  const Case cases[] = {
      {"rest", "HTTP 401", Code::AuthenticationFailure, true},
      {"rest", "HTTP 400 or 404", Code::BadRequest, true},
      {"rest", "HTTP 429", Code::TooManyRequests, true},
      {"rest", "HTTP 403", Code::Forbidden, true},
      {"rest", "could not connect", Code::ConnectionFailure, false},
      {"rest", "timed out, HTTP 408 or 504", Code::ServiceTimeout, false},
      {"rest", "HTTP 500 or an answer that is not the service's", Code::ServiceError, false},
      {"rest", "HTTP 503", Code::ServiceUnavailable, true},
      {"rest", "the engine threw", Code::RuntimeError, false},
      {"streaming", "upgrade refused with 401", Code::AuthenticationFailure, true},
      {"streaming", "close code 1008", Code::BadRequest, true},
      {"streaming", "a refused certificate", Code::ConnectionFailure, true},
      {"streaming", "a turn lost again and again", Code::ConnectionFailure, true},
      {"streaming", "silent past its answer limit", Code::ServiceTimeout, true},
      {"streaming", "a phrase with status Error", Code::ServiceError, false},
      {"streaming", "a message too large to read", Code::ServiceError, false},
      {"streaming", "a handler threw", Code::RuntimeError, false},
  };
  const std::vector<unsigned char> utterance = speech(3200);
  const std::vector<unsigned char> frame = speech(320);
  std::map<std::string, size_t> cancelled;  // per cancellation line
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + ": " + c.what);
    AzureServices::g_settings = settingsWith({{"engine", c.engine}});
    logClock.advance(LogLimiter::kDefaultIntervalMs);  // each case's cancellation line passes
    // A stream of its own: no back-off from an earlier case.
    TranscriptionJob& stream = attach(std::make_unique<TranscriptionJob>());
    stream.setLanguage("en-US");
    stream.setClock([this] { return clock.load(); });
    service.addRecognition(ScriptedRecognition::error(c.code, c.what, c.gaveUp));
    const size_t before = service.recognizerSettings().size();
    onExecutor([&] { stream.pushBytes(utterance.data(), utterance.size(), nullptr, 3); });
    const std::string line = "CANCELED: ErrorCode=" + std::to_string(static_cast<int>(c.code)) +
                             ", ErrorDetails=" + c.what;
    ASSERT_TRUE(logger.waitFor(line, ++cancelled[line]));
    onExecutor([&] { stream.pushBytes(frame.data(), frame.size(), nullptr, 0); });
    EXPECT_EQ(service.recognizerSettings().size(), before + (c.gaveUp ? 1 : 2));
    onExecutor([&] { stream.stop(); });
  }
}

// What a stream's connections went through outlives its recognisers: every recogniser the job
// makes (after an inactivity stop, a result without a match) is handed the same connection
// history, so a replaced recogniser backs off where the last one stopped; another stream has its
// own.
TEST_F(TranscriptionJobTest, EveryRecognizerOfAStreamSharesItsConnectionHistory) {
  const std::vector<unsigned char> frame = speech(320);
  push(frame);
  for (int stop = 0; stop < 2; ++stop) {
    clock += TranscriptionJob::kInactivityMs;
    housekeeping();
    push(frame);
  }
  TranscriptionJob& other = attach(std::make_unique<TranscriptionJob>());
  other.setLanguage("en-US");
  other.setClock([this] { return clock.load(); });
  onExecutor([&] { other.pushBytes(frame.data(), frame.size(), nullptr, 0); });

  const std::vector<SpeechEngine::ServiceSettings> made = service.recognizerSettings();
  ASSERT_EQ(made.size(), 4u);
  ASSERT_NE(made[0].connectionHistory, nullptr);
  EXPECT_EQ(made[1].connectionHistory, made[0].connectionHistory) << "after the first stop";
  EXPECT_EQ(made[2].connectionHistory, made[0].connectionHistory) << "after the second stop";
  ASSERT_NE(made[3].connectionHistory, nullptr);
  EXPECT_NE(made[3].connectionHistory, made[0].connectionHistory) << "another stream";
}

// A result without a match stops the job; under audio that keeps flowing exactly one new
// recogniser follows, however late the stops the old one's events asked for arrive.
TEST_F(TranscriptionJobTest, NoMatchUnderFlowingAudioGivesExactlyOneNewRecognizer) {
  service.addRecognition(ScriptedRecognition::noMatch());
  push(speech(3200), 3);
  ASSERT_TRUE(logger.waitFor("NOMATCH: Speech could not be recognized."));
  const std::vector<unsigned char> frame = speech(320);
  for (int i = 0; i < 2000 && service.recognizerSettings().size() < 2; ++i) push(frame);
  ASSERT_EQ(service.recognizerSettings().size(), 2u);
  for (int i = 0; i < 50; ++i) {
    push(frame);
    std::this_thread::yield();
  }
  onExecutor([] {});
  EXPECT_EQ(service.recognizerSettings().size(), 2u);
  EXPECT_EQ(job->getState(), Job::kStarted);
}

// An utterance that follows a cancellation before the cancelled recogniser's stop task has run
// goes to a new recogniser, not to the cancelled one: the executor is held until it has been
// pushed, so the stop task can only come after it. (A failed request after which the engine did
// not give up on the service restarts with the next audio.)
TEST_F(TranscriptionJobTest, AudioRightAfterACancellationGoesToANewRecognizer) {
  using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
  service.addRecognition(
      ScriptedRecognition::error(CancellationErrorCode::ServiceError, "HTTP 500", false));
  service.addRecognition(ScriptedRecognition::recognized("second"));
  const std::vector<unsigned char> first = speech(3200);
  const std::vector<unsigned char> next = speech(3200);
  // One task pushes the failing utterance and, once the cancellation is logged, the next one:
  // the stops that the cancellation queues on the executor run only after it.
  onExecutor([&] {
    job->pushBytes(first.data(), first.size(), nullptr, 3);
    ASSERT_TRUE(logger.waitFor("CANCELED: ErrorCode="));
    job->pushBytes(next.data(), next.size(), nullptr, 3);
  });
  ASSERT_TRUE(target->waitFor(1));
  EXPECT_EQ(target->received()[0].text, "second");
  EXPECT_EQ(service.recognizerSettings().size(), 2u);
  // The session's end is raised after the cancellation on the old recogniser's own thread, which
  // may come late: its stop is waited for, then the executor is drained of anything behind it.
  EXPECT_TRUE(eventually([&] {
    onExecutor([] {});
    return logger.count("ignoring stop of an earlier recognizer") >= 2u;
  }));
  onExecutor([] {});
  EXPECT_EQ(logger.count("ignoring stop of an earlier recognizer"), 2u)
      << "the cancelled recogniser's queued stops (cancel, session end) leave the new one running";
  EXPECT_EQ(job->getState(), Job::kStarted);
}

// The job with the streaming engine against the loopback stream stub. The job's clock stands
// still: a back-off, once taken, never ends, so audio it would drop is dropped for good.
class TranscriptionJobStreamTest : public TextJobs::TextJobTest {
 protected:
  void SetUp() override {
    logger.setMaxLevel(ILogger::kDebug);  // the back-off's line is a debug line
    TranscriptionJob::forgetLogLimits();
    AzureServices::g_settings = settingsWith();
    AzureServices::g_settings["settings"]["azure"]["authentication"]["speech"]["hosts"] = {
        {"stt", stub.url()}};
    job = &attach(std::make_unique<TranscriptionJob>());
    job->setLanguage("en-US");
    job->setClock([] { return uint64_t{1000000}; });
    target = &attach(std::make_unique<RecordingJob>());
    job->addTarget(target);
  }
  void TearDown() override {
    pipeline->stopExecutor();
    TextJobs::TextJobTest::TearDown();
  }
  void push(const std::vector<unsigned char>& audio, unsigned short flags) {
    ASSERT_TRUE(pipeline->getTaskExecutor()->submitAndWait(
        "test", [&] { job->pushBytes(audio.data(), audio.size(), nullptr, flags); }));
  }

  TestSupport::SpeechStreamStub stub;
  TranscriptionJob* job = nullptr;
  RecordingJob* target = nullptr;
};

// One passing fault of a working service costs no audio: a connection that gave a phrase answers
// the next utterance with status Error, a fault of that turn after which the engine did not give
// up, and the client's next utterance, spoken as soon as the job has heard of the fault, reaches
// the service whole on a new connection and is recognised.
TEST_F(TranscriptionJobStreamTest, AFaultOfOneTurnCostsTheNextUtteranceNothing) {
  constexpr auto kPatience = 30s;
  SpeechEngine::Testing::StreamServiceStub::Script script;
  script.status = "Error";
  script.goodPhrases = 1;  // each connection's first phrase is the service's as usual
  stub.setScript(script);
  // 1.5 s of speech per utterance; the job appends 500 ms of silence, which ends it for the stub.
  const std::vector<unsigned char> utterance = speech(24000);
  const std::string silence(
      TranscriptionJob::getSilenceAppendMs() * TranscriptionJob::kSilenceBlockBytes, '\0');
  push(utterance, 3);
  ASSERT_TRUE(target->waitFor(1, kPatience));
  push(utterance, 3);
  ASSERT_TRUE(logger.waitFor("CANCELED: ErrorCode=7", 1, kPatience));
  const std::vector<unsigned char> next = speech(24000, 5000.0);
  push(next, 3);  // takes the cancelled recogniser's stop first
  EXPECT_EQ(logger.count("next recognizer start in"), 0u) << "the job did not back off";
  ASSERT_TRUE(target->waitFor(2, kPatience));
  const std::vector<RecordingJob::Received> received = target->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].text, "en-US utterance 1");
  EXPECT_EQ(received[1].text, "en-US utterance 3") << "the failed turn was the second";
  EXPECT_EQ(stub.counters().phrases, 3u);
  const std::string whole = std::string(next.begin(), next.end()) + silence;
  ASSERT_TRUE(eventually([&] {
    const auto connections = stub.connections();
    return connections.size() == 2 && connections[1].audio.size() >= whole.size();
  }));
  const auto connections = stub.connections();
  ASSERT_EQ(connections.size(), 2u) << "one new connection for the next utterance";
  EXPECT_EQ(connections[1].audio.size(), whole.size());
  EXPECT_TRUE(connections[1].audio == whole) << "the next utterance, from its first sample";
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

}  // namespace
