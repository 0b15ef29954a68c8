// The synthesis job with the scripted in-process speech service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "TextJobFixtures.h"
#include "service/azure/AzureServices.h"
#include "service/azure/SynthesisJob.h"
#include "shared/ReferenceCountedObject.h"
#include "speechsdk/SpeechSynthesizer.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/CapturingLogger.h"
#include "support/FakeLogClock.h"

namespace {

using namespace std::chrono_literals;
using AzureServices::ReferenceCountedJsonObject;
using AzureServices::SynthesisJob;
using json = nlohmann::json;
using SpeechEngine::Testing::ScriptedSpeechService;
using SpeechEngine::Testing::ScriptedSynthesis;
using SpeechEngine::Testing::silentWav;
using TextJobs::Output;
using TextJobs::Outputs;

// Speech settings that the scripted service accepts; the synthesis bound when given.
json speechSettings(const json& maxExecutionTimeMs = json()) {
  json settings;
  settings["settings"]["azure"]["authentication"]["speech"] = {{"key", "k"},
                                                               {"region", "westeurope"}};
  if (!maxExecutionTimeMs.is_null()) {
    settings["settings"]["azure"]["synthesis"]["maxExecutionTimeMs"] = maxExecutionTimeMs;
  }
  return settings;
}

// A record as the translation job makes it.
ReferenceCountedJsonObject* translationRecord(const char* source) {
  auto* record = new ReferenceCountedJsonObject();
  record->json()["translation"] = {
      {"source", {{"languageCode", "en-US"}, {"text", source}, {"processor", "microsoft"}}}};
  return record;
}

class SynthesisJobTest : public TextJobs::TextJobTest {
 protected:
  void SetUp() override {
    AzureServices::g_settings = speechSettings();
    Outputs::clear();
    // The job's warnings are limited for the whole process: what an earlier test let through
    // must not hold back this one's lines.
    SynthesisJob::forgetLogLimits();
    Microsoft::CognitiveServices::Speech::SpeechSynthesizer::forgetLogLimits();
  }

  SynthesisJob& makeJob(const char* language, bool wantAudio, bool wantText,
                        unsigned short idx = 7) {
    SynthesisJob& job = attach(std::make_unique<SynthesisJob>());
    job.setLanguage(language);
    job.setVoice("");
    job.setConsumer(&Outputs::consumer, idx);
    job.setWantAudio(wantAudio);
    job.setWantText(wantText);
    job.start();
    return job;
  }

  // Returns once every caption queued so far has been handed to the consumer.
  void flushCaptions() {
    ASSERT_TRUE(pipeline->getTaskExecutor()->submitAndWait("flush", [] {}));
  }

  ScriptedSpeechService service;
  FakeLogClock logClock;
};

std::string audioOf(const std::vector<Output>& outputs) {
  std::string audio;
  for (const Output& output : outputs) {
    if (output.op == 4) audio += output.data;
  }
  return audio;
}

TEST_F(SynthesisJobTest, TakesTextsOfItsPrimaryLanguage) {
  struct Case {
    const char* job;
    const char* text;  // the translation's language
    bool taken;
  };
  const Case cases[] = {
      {"de-DE", "de", true},   {"de-AT", "de", true},      {"fr-FR", "de", false},
      {"fi-FI", "fil", false}, {"fil-PH", "fi", false},    {"de-DE", "DE-ch", true},
      {"en", "en-US", true},   {"zh-Hant-TW", "zh", true}, {"de-DE", nullptr, false},
      {"de-DE", "", false},    {"de-DE", "-de", false},
  };
  size_t taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " / " + (c.text != nullptr ? c.text : "null"));
    SynthesisJob& job = makeJob(c.job, false, true);
    EXPECT_EQ(job.pushString("Hallo", c.text, "{t}", nullptr), c.taken ? 5 : 0);
    taken += c.taken ? 1 : 0;
  }
  flushCaptions();
  EXPECT_EQ(Outputs::all().size(), taken);
}

TEST_F(SynthesisJobTest, FlagsChooseTheOutputs) {
  struct Case {
    bool audio;
    bool text;
  };
  const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("audio ") + (c.audio ? "on" : "off") + ", text " +
                 (c.text ? "on" : "off"));
    Outputs::clear();
    const size_t synthesizers = service.synthesizerSettings().size();
    ReferenceHolder<ReferenceCountedJsonObject> record(translationRecord("Hello"));
    SynthesisJob& job = makeJob("de-DE", c.audio, c.text);
    EXPECT_EQ(job.pushString("Hallo", "de", "{f}", record.get()), 5);
    flushCaptions();

    const std::vector<Output> outputs = Outputs::all();
    // Every block of the text comes before its caption.
    size_t blocks = 0;
    size_t captions = 0;
    for (const Output& output : outputs) {
      EXPECT_EQ(output.info, "de-DE");
      EXPECT_EQ(output.tag, 7);
      if (output.op == 4) {
        EXPECT_EQ(captions, 0u) << "audio after the caption";
        EXPECT_LE(output.data.size(), 3200u);
        ++blocks;
      } else {
        EXPECT_EQ(output.op, 9);
        ++captions;
      }
    }
    EXPECT_EQ(captions, c.text ? 1u : 0u);
    EXPECT_EQ(audioOf(outputs), c.audio ? silentWav(8000) : "");
    EXPECT_EQ(service.synthesizerSettings().size(), synthesizers + (c.audio ? 1 : 0));
    // Only a speech counts text; only a caption holds the record.
    std::string row;
    EXPECT_EQ(job.writeMetrics(row), c.audio);
    EXPECT_EQ(record->referenceCount(), 1);
  }
  // The synthesiser is asked for the job's language, the given (empty) voice, raw profanity.
  const auto settings = service.synthesizerSettings().back();
  EXPECT_EQ(settings.synthesisLanguage, "de-DE");
  EXPECT_EQ(settings.synthesisVoice, "");
  EXPECT_EQ(settings.profanity, Microsoft::CognitiveServices::Speech::ProfanityOption::Raw);
}

TEST_F(SynthesisJobTest, CaptionsByteForByte) {
  struct Case {
    const char* name;
    ReferenceCountedJsonObject* record;
    const char* text;
    std::string caption;
  };
  auto* withoutTranslation = new ReferenceCountedJsonObject();
  withoutTranslation->json()["other"] = 1;
  auto* notAnObject = new ReferenceCountedJsonObject();
  notAnObject->json() = json::array({1, 2});
  const char* head = R"({"caption":{"languageCode":"de-DE","processor":"microsoft"},)"
                     R"("subtype":"caption",)";
  const Case cases[] = {
      {"with a record", translationRecord("Hello \"you\""), "Grüße \"dich\"",
       std::string(head) + R"("text":"Grüße \"dich\"",)" +
           R"("translation":{"source":{"languageCode":"en-US","processor":"microsoft",)" +
           R"("text":"Hello \"you\""}},"type":"text"})"},
      {"without a record", nullptr, "Hallo",
       std::string(head) + R"("text":"Hallo","type":"text"})"},
      {"record without translation", withoutTranslation, "Hallo",
       std::string(head) + R"("text":"Hallo","type":"text"})"},
      {"record not an object", notAnObject, "Hallo",
       std::string(head) + R"("text":"Hallo","type":"text"})"},
  };
  SynthesisJob& job = makeJob("de-DE", false, true, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs::clear();
    ReferenceHolder<ReferenceCountedJsonObject> held(c.record);
    job.pushString(c.text, "de", "{c}", c.record);
    flushCaptions();
    const std::vector<Output> outputs = Outputs::all();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].op, 9);
    EXPECT_EQ(outputs[0].data, c.caption);
    EXPECT_EQ(outputs[0].info, "de-DE");
    EXPECT_EQ(outputs[0].tag, 3);
    EXPECT_EQ(logger.count("[pl=p1] sending caption text [pipetag={c}]: '" + c.caption + "'"), 1u);
    logger.clear();
  }
}

TEST_F(SynthesisJobTest, UnlikelyBlocksAreCountedNotSent) {
  SynthesisJob& job = makeJob("de-DE", true, true);
  uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(SynthesisJob::onAudioData(&job, block, 0), 0);
  EXPECT_EQ(SynthesisJob::onAudioData(&job, block, 0x80000000u), static_cast<int>(0x80000000u));
  EXPECT_EQ(SynthesisJob::onAudioData(&job, block, 4), 4);
  EXPECT_EQ(logger.count("[pl=p1][lang=de-DE] 0 bytes seems unlikely - ignoring"), 1u);
  EXPECT_EQ(logger.count("[pl=p1][lang=de-DE] 2147483648 bytes seems unlikely - ignoring"), 1u);
  const std::vector<Output> outputs = Outputs::all();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].data, std::string("\x01\x02\x03\x04", 4));
  std::string row;
  ASSERT_TRUE(job.writeMetrics(row));
  // audioBytesRead counts all three blocks.
  EXPECT_NE(row.find(",2147483652,"), std::string::npos) << row;
}

// Each block adds its bytes and bytes/16000 seconds; each completed synthesis one operation; a
// cancelled one adds none and fails the job, which still takes the next text.
TEST_F(SynthesisJobTest, MetricsPerBlockAndPerSynthesis) {
  service.addSynthesis(ScriptedSynthesis::pieces({silentWav(6400)}));
  service.addSynthesis(ScriptedSynthesis::failure(
      Microsoft::CognitiveServices::Speech::CancellationErrorCode::ServiceError, "busy"));
  SynthesisJob& job = makeJob("de-DE", true, false);
  job.pushString("café", "de", "{m}", nullptr);
  std::vector<Output> outputs = Outputs::all();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].data.size(), 3200u);
  EXPECT_EQ(outputs[1].data.size(), 3200u);
  EXPECT_EQ(outputs[2].data.size(), 44u);
  EXPECT_EQ(job.getState(), 1);

  job.pushString("Tag", "de", "{n}", nullptr);
  EXPECT_EQ(job.getState(), 3);
  EXPECT_EQ(logger.count("[pl=p1][lang=de-DE] synthesis cancelled"), 1u);
  EXPECT_EQ(job.getDeadline(), 0u);

  std::string row;
  ASSERT_TRUE(job.writeMetrics(row));
  // audioSecondsRead 6444/16000, charsWritten 4+3, audioBytesRead 6444, textBytesWritten 5+3,
  // then execMs and one operation.
  const std::string head = "synthesis,\"p1\",0.403,0.000,0,7,6444,0,0,8,";
  EXPECT_EQ(row.substr(0, head.size()), head);
  EXPECT_EQ(row.substr(row.rfind(',')), ",1");
}

TEST_F(SynthesisJobTest, MaxExecutionTimeSetting) {
  struct Case {
    const char* name;
    json value;
    uint32_t ms;
  };
  const Case cases[] = {{"absent", json(), 5000},   {"7000", 7000, 7000},
                        {"a string", "7000", 5000}, {"2500.9", 2500.9, 2500},
                        {"negative", -1, 5000},     {"beyond 32 bits", 1e12, 4294967295u},
                        {"0: no limit", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AzureServices::g_settings = speechSettings(c.value);
    EXPECT_EQ(SynthesisJob().getMaxExecutionTimeMs(), c.ms);
  }
}

// A speech that never ends is cut at maxExecutionTimeMs: warning, state 3, its blocks before
// its caption, and the job takes the next text normally.
TEST_F(SynthesisJobTest, HungSynthesisEndsAtTheBound) {
  AzureServices::g_settings = speechSettings(300);
  service.addSynthesis(ScriptedSynthesis::hung({silentWav(1000)}));
  SynthesisJob& job = makeJob("de-DE", true, true);
  EXPECT_EQ(job.pushString("Hallo", "de", "{h}", nullptr), 5);
  // The bound ended it, not anything else: its line says so.
  EXPECT_EQ(logger.count("[pl=p1][lang=de-DE] synthesis timed out after 300 ms"), 1u);
  EXPECT_EQ(job.getState(), 3);
  flushCaptions();
  std::vector<Output> outputs = Outputs::all();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().op, 9);
  EXPECT_EQ(audioOf(outputs), silentWav(1000));

  Outputs::clear();
  job.pushString("Noch", "de", "{n}", nullptr);
  flushCaptions();
  outputs = Outputs::all();
  EXPECT_EQ(audioOf(outputs), silentWav(8000));
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().op, 9);
}

// A pipeline whose stop hooks a test can call without flagging the pipeline stopping.
class HookOnlyPipeline : public TextJobs::TestPipeline {
 public:
  void callStopHooksOnly() {
    std::lock_guard<std::mutex> lock(stopHooksMutex);
    for (const std::function<void()>* hook : stopHooks) (*hook)();
  }
};

// Invariant: the pipeline's release ends a speak in progress through its stop hook, and no new
// speak starts once the pipeline is stopping. The hook is called here without the stopping flag,
// so neither of the speak's other ways out (its once-a-second look at that flag, its execution
// bound) can end it; had the hook not acted, the bound would, with its "timed out" line.
TEST_F(SynthesisJobTest, StoppingPipelineEndsTheSpeak) {
  AzureServices::g_settings = speechSettings(30000);
  service.addSynthesis(ScriptedSynthesis::hung());
  ReferenceHolder<HookOnlyPipeline> own(new HookOnlyPipeline());
  SynthesisJob job;
  job.setPipeline(own.get());
  job.setLanguage("de-DE");
  job.setVoice("");
  job.setConsumer(&Outputs::consumer, 7);
  job.setWantAudio(true);
  job.setWantText(false);
  job.start();
  std::thread speaker([&] { job.pushString("Hallo", "de", "{s}", nullptr); });
  ASSERT_TRUE(service.waitForSpoken(1, 5s));
  own->callStopHooksOnly();
  speaker.join();
  EXPECT_FALSE(own->isStopping());
  EXPECT_EQ(logger.count("timed out"), 0u) << "the bound ended the speak, not the hook";

  own->markStopping();
  job.pushString("Danach", "de", "{d}", nullptr);
  EXPECT_EQ(service.spokenTexts().size(), 1u);
  job.stop();
  own->stopExecutor();
}

// maxExecutionTimeMs 0 is no limit: a slow speech is heard whole, with its caption after it, and
// no deadline is armed; a speech that never ends is still ended by the pipeline's stop.
TEST_F(SynthesisJobTest, ZeroMaxExecutionTimeMeansNoLimit) {
  AzureServices::g_settings = speechSettings(0);
  const std::string wav = silentWav(4000);
  service.addSynthesis(ScriptedSynthesis::pieces(
      {wav.substr(0, 1000), wav.substr(1000, 2000), wav.substr(3000)}, 100ms));
  SynthesisJob& job = makeJob("de-DE", true, true);
  ASSERT_EQ(job.getMaxExecutionTimeMs(), 0u);
  EXPECT_EQ(job.pushString("Hallo", "de", "{z}", nullptr), 5);
  EXPECT_EQ(job.getDeadline(), 0u);
  flushCaptions();
  const std::vector<Output> outputs = Outputs::all();
  EXPECT_EQ(audioOf(outputs), wav);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().op, 9);
  EXPECT_EQ(job.getState(), 1);

  service.addSynthesis(ScriptedSynthesis::hung());
  std::thread speaker([&] { job.pushString("Noch", "de", "{h}", nullptr); });
  ASSERT_TRUE(service.waitForSpoken(2, 5s));
  pipeline->markStopping();
  speaker.join();
  EXPECT_EQ(logger.count("timed out"), 0u);
}

// A synthesiser that cannot be made fails the job, yet captions still come; the next start
// tries again. A stopped job has no synthesiser either.
TEST_F(SynthesisJobTest, NoSynthesizerStillSendsCaptions) {
  service.failNextSynthesizer("engine down");
  SynthesisJob& job = makeJob("de-DE", true, true);
  EXPECT_EQ(job.getState(), 3);
  EXPECT_EQ(logger.count("[pl=p1][lang=de-DE] synthesizer start failed: engine down"), 1u);
  job.pushString("Hallo", "de", "{a}", nullptr);
  flushCaptions();
  EXPECT_EQ(logger.count("[pl=p1][lang=de-DE] no synthesizer - audio skipped"), 1u);
  ASSERT_EQ(Outputs::all().size(), 1u);
  EXPECT_EQ(Outputs::all()[0].op, 9);

  Outputs::clear();
  job.start();
  EXPECT_EQ(job.getState(), 1);
  job.pushString("Hallo", "de", "{b}", nullptr);
  flushCaptions();
  EXPECT_EQ(audioOf(Outputs::all()), silentWav(8000));

  Outputs::clear();
  job.stop();
  EXPECT_EQ(job.getState(), 2);
  logClock.advance(LogLimiter::kDefaultIntervalMs);  // the line is limited for the process
  job.pushString("Hallo", "de", "{c}", nullptr);
  flushCaptions();
  EXPECT_EQ(logger.count("no synthesizer - audio skipped"), 2u);
  ASSERT_EQ(Outputs::all().size(), 1u);
  EXPECT_EQ(Outputs::all()[0].op, 9);
}

}  // namespace
