// The lines that a failing service, a wrong setting or a client makes every stream repeat, across
// the jobs of many pipelines: each kind passes one limiter for the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TextJobFixtures.h"
#include "service/azure/AzureServices.h"
#include "service/azure/SynthesisJob.h"
#include "service/azure/TranscriptionJob.h"
#include "service/azure/TranslationJob.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "speechsdk/SpeechRecognizer.h"
#include "speechsdk/SpeechSynthesizer.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/FakeLogClock.h"
#include "support/TestAudio.h"
#include "support/TranslatorStub.h"

namespace {

using namespace std::chrono_literals;
using AzureServices::Job;
using AzureServices::SynthesisJob;
using AzureServices::TranscriptionJob;
using AzureServices::TranslationJob;
using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
using SpeechEngine::Testing::ScriptedRecognition;
using SpeechEngine::Testing::ScriptedSpeechService;
using SpeechEngine::Testing::ScriptedSynthesis;
using TestSupport::HttpStubResponse;
using TestSupport::TranslatorStub;
using TextJobs::TestPipeline;
using TextJobs::WaitingLogger;

constexpr size_t kPipelines = 10;

void forgetEveryLogLimit() {
  TranscriptionJob::forgetLogLimits();
  SynthesisJob::forgetLogLimits();
  TranslationJob::forgetLogLimits();
  Microsoft::CognitiveServices::Speech::SpeechRecognizer::forgetLogLimits();
  Microsoft::CognitiveServices::Speech::SpeechSynthesizer::forgetLogLimits();
}

// The streams of one kind of failure: pipelines "s0".."s9", and the jobs made on them, each job a
// new stream (or target). As a pipeline's teardown: the executors end before the jobs are stopped
// and deleted, so no queued task of a job outlives it.
class Streams {
 public:
  Streams() {
    for (size_t i = 0; i < kPipelines; ++i) {
      _pipelines.emplace_back(new TestPipeline(("s" + std::to_string(i)).c_str()));
    }
  }
  ~Streams() {
    for (auto& pipeline : _pipelines) pipeline->stopExecutor();
    for (auto& job : _jobs) job->stop();
    _jobs.clear();
  }

  // A new job of `Kind` on pipeline k % kPipelines.
  template <typename Kind>
  Kind& make(size_t k) {
    auto job = std::make_unique<Kind>();
    job->setPipeline(_pipelines[k % kPipelines].get());
    Kind& kept = *job;
    _jobs.push_back(std::move(job));
    return kept;
  }
  // Runs `work` on the executor of the job's pipeline, as the pipeline runs job operations.
  static void onExecutor(Job& job, const std::function<void()>& work) {
    ASSERT_TRUE(job.getPipeline()->getTaskExecutor()->submitAndWait("test", work));
  }

 private:
  std::vector<ReferenceHolder<TestPipeline>> _pipelines;
  std::vector<std::unique_ptr<Job>> _jobs;
};

class RepeatedLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TranslationJob::globalInit()); }

  void SetUp() override {
    logger.setMaxLevel(ILogger::kDebug);
    settings["settings"]["azure"]["authentication"]["speech"] = {{"key", "k"},
                                                                 {"region", "westeurope"}};
    settings["settings"]["azure"]["authentication"]["translator"] = {
        {"baseUrl", stub.baseUrl()}, {"key", "k3y"}, {"region", "westeurope"}};
    AzureServices::g_settings = settings;
  }
  void TearDown() override { AzureServices::g_settings = nlohmann::json(); }

  // A started synthesis job for German, audio only.
  SynthesisJob& speaker(Streams& streams, size_t k) {
    SynthesisJob& job = streams.make<SynthesisJob>(k);
    job.setLanguage("de-DE");
    job.setConsumer([](AzureServices::IPipeline*, unsigned short, const unsigned char*,
                       unsigned long, const char*, unsigned short) {},
                    static_cast<unsigned short>(k));
    job.setWantAudio(true);
    return job;
  }
  // A transcription job in `mode` whose utterance has gone through the segmenter and engine.
  TranscriptionJob& scribe(Streams& streams, size_t k, uint32_t mode = 0) {
    TranscriptionJob& job = streams.make<TranscriptionJob>(k);
    job.setLanguage("en-US");
    job.setMode(mode);
    return job;
  }
  void push(TranscriptionJob& job, const std::vector<unsigned char>& audio, unsigned short flags) {
    Streams::onExecutor(job, [&] {
      job.pushBytes(audio.empty() ? nullptr : audio.data(), audio.size(), nullptr, flags);
    });
  }

  WaitingLogger logger;
  ScopedGlobalLogger installed{&logger};
  FakeLogClock logClock;
  ScriptedSpeechService service;
  TranslatorStub stub;
  nlohmann::json settings;
};

// Bound: 10 streams with three targets against a failing service, or 20 streams with a wrong
// setting, write about a line a second of each kind. With the limiters' clock standing still every
// kind is driven through many streams on ten pipelines: one line, the first; an interval later the
// next one passes and says how many were left out in between. Its text is unchanged.
TEST_F(RepeatedLinesTest, EachKindIsWrittenOnceAnIntervalWithTheCountLeftOut) {
  struct Kind {
    const char* name;
    const char* line;  // a part of the line's text
    int level;
    size_t times;  // occurrences before the interval ends
    // Makes occurrence k happen on a new stream or target, and returns once it has been logged or
    // counted as left out.
    std::function<void(Streams&, size_t k)> occur;
  };
  const std::vector<unsigned char> utterance = speech(3200);
  const std::vector<unsigned char> tooLong(TranscriptionJob::kMaxBurstBytes + 1);
  auto failedSynthesis = [&](Streams& streams, size_t k) {
    service.setSynthesisScript([](const std::string&) {
      return ScriptedSynthesis::failure(CancellationErrorCode::ServiceError,
                                        "synthesis request failed: HTTP 500 (busy)");
    });
    SynthesisJob& job = speaker(streams, k);
    job.start();
    job.pushString("Hallo", "de", "{s}", nullptr);  // returns once the speech has ended
  };
  auto failedRecognition = [&](Streams& streams, size_t k) {
    AzureServices::g_settings["settings"]["azure"]["transcription"]["engine"] = "rest";
    service.addRecognition(
        ScriptedRecognition::error(CancellationErrorCode::ServiceError, "HTTP 500", false));
    TranscriptionJob& job = scribe(streams, k);
    push(job, utterance, 3);
    // The session's end follows the failure's line and event.
    ASSERT_TRUE(logger.waitFor("Session stopped.", k + 1));
  };
  const Kind kinds[] = {
      {"a synthesis service answering 500: the speech layer's line",
       "synthesis failed: synthesis request failed: HTTP 500 (busy)", ILogger::kWarning, 30,
       failedSynthesis},
      {"a synthesis service answering 500: the job's line", "[lang=de-DE] synthesis cancelled",
       ILogger::kWarning, 30, failedSynthesis},
      {"a synthesiser that cannot be made", "[lang=de-DE] synthesizer start failed: engine down",
       ILogger::kError, 30,
       [&](Streams& streams, size_t k) {
         service.failNextSynthesizer("engine down");
         speaker(streams, k).start();
       }},
      {"texts for a target without a synthesiser", "[lang=de-DE] no synthesizer - audio skipped",
       ILogger::kWarning, 30,
       [&](Streams& streams, size_t k) {
         speaker(streams, k).pushString("Hallo", "de", "{s}", nullptr);  // never started
       }},
      {"a synthesis service that never ends a speech", "[lang=de-DE] synthesis timed out after",
       ILogger::kWarning, 10,
       [&](Streams& streams, size_t k) {
         AzureServices::g_settings["settings"]["azure"]["synthesis"]["maxExecutionTimeMs"] = 20;
         service.setSynthesisScript([](const std::string&) { return ScriptedSynthesis::hung(); });
         SynthesisJob& job = speaker(streams, k);
         job.start();
         job.pushString("Hallo", "de", "{s}", nullptr);
       }},
      {"a Translator answering 503", "translation failed [pipetag=", ILogger::kWarning, 20,
       [&](Streams& streams, size_t k) {
         TranslationJob& job = streams.make<TranslationJob>(k);
         job.setLanguage("en-US");
         job.addTargetLanguage("de-DE");
         job.start();
         stub.enqueue(HttpStubResponse::json(503, "{}"));
         const std::string pipetag = "{t" + std::to_string(k) + "}";
         job.pushString("Hello.", nullptr, pipetag.c_str(), nullptr);
         ASSERT_TRUE(logger.waitFor("translation failure [pipetag=" + pipetag + "]"));
       }},
      {"a recogniser handing on empty texts", "No text to translate", ILogger::kWarning, 20,
       [&](Streams& streams, size_t k) {
         TranslationJob& job = streams.make<TranslationJob>(k);
         job.addTargetLanguage("de-DE");
         job.start();
         EXPECT_EQ(job.pushString("", nullptr, "{e}", nullptr), -1);
       }},
      {"a recognition host that is not an address",
       "TranscriptionJob: pushBytes failed: host 'wss://no!host' has an invalid host",
       ILogger::kError, 20,
       [&](Streams& streams, size_t k) {
         AzureServices::g_settings["settings"]["azure"]["authentication"]["speech"]["hosts"] = {
             {"stt", "wss://no!host"}};
         push(scribe(streams, k), utterance, 3);
       }},
      {"a recognition service answering 500: the speech layer's line",
       "recognition failed: HTTP 500", ILogger::kWarning, 20, failedRecognition},
      {"a recognition service answering 500: the job's line",
       "CANCELED: ErrorCode=7, ErrorDetails=HTTP 500", ILogger::kError, 20, failedRecognition},
      {"a service that hears no speech", "NOMATCH: Speech could not be recognized.",
       ILogger::kWarning, 20,
       [&](Streams& streams, size_t k) {
         service.addRecognition(ScriptedRecognition::noMatch());
         push(scribe(streams, k), utterance, 3);
         // The stop that the result asks for runs on the pipeline's executor and may come before
         // the result's line; the session's end is raised only once the result's handler, and so
         // its line, is done.
         ASSERT_TRUE(logger.waitFor("Session stopped.", k + 1));
       }},
      {"a client whose bursts are too long", "burst too long - audio dropped", ILogger::kWarning,
       20,
       [&](Streams& streams, size_t k) {
         TranscriptionJob& job = scribe(streams, k, TranscriptionJob::kModeCollecting);
         push(job, {}, 1);
         push(job, tooLong, 0);
       }},
      {"a client that ends a burst with every message", "end burst - sending 3200 bytes",
       ILogger::kInfo, 20,
       [&](Streams& streams, size_t k) {
         push(scribe(streams, k, TranscriptionJob::kModeCollecting), utterance, 3);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    forgetEveryLogLimit();
    logger.clear();
    AzureServices::g_settings = settings;
    service.setSynthesisScript(nullptr);
    auto lines = [&] {
      std::vector<WaitingLogger::Line> found;
      for (const WaitingLogger::Line& line : logger.lines()) {
        if (line.text.find(kind.line) != std::string::npos) found.push_back(line);
      }
      return found;
    };
    Streams streams;
    for (size_t k = 0; k < kind.times; ++k) kind.occur(streams, k);
    std::vector<WaitingLogger::Line> written = lines();
    EXPECT_EQ(written.size(), 1u);
    if (written.size() != 1) continue;  // the next kind is checked all the same
    EXPECT_EQ(written[0].level, kind.level);
    EXPECT_EQ(written[0].text.find("left out"), std::string::npos) << written[0].text;

    logClock.advance(LogLimiter::kDefaultIntervalMs);
    kind.occur(streams, kind.times);
    written = lines();
    EXPECT_EQ(written.size(), 2u);
    if (written.size() != 2) continue;
    EXPECT_EQ(written[1].level, kind.level);
    const std::string note = leftOutNote(kind.times - 1);
    ASSERT_GT(written[1].text.size(), note.size());
    EXPECT_EQ(written[1].text.substr(written[1].text.size() - note.size()), note)
        << written[1].text;
  }
}

}  // namespace
