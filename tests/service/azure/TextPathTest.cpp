// From a recognised text to the client's outputs on a real pipeline: the translation job asks the
// Translator stub, the synthesis jobs speak with the scripted speech service, the consumer records.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TextJobFixtures.h"
#include "service/azure/AzureServices.h"
#include "service/azure/Pipeline.h"
#include "service/azure/SynthesisJob.h"
#include "service/azure/TranslationJob.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/CapturingLogger.h"
#include "support/TranslatorStub.h"

namespace {

using namespace std::chrono_literals;
using namespace AzureServices;
using json = nlohmann::json;
using SpeechEngine::Testing::ScriptedSpeechService;
using SpeechEngine::Testing::ScriptedSynthesis;
using SpeechEngine::Testing::silentWav;
using TestSupport::HttpStubResponse;
using TestSupport::TranslatorStub;
using TextJobs::Output;
using TextJobs::Outputs;

// The translation and synthesis part of the job graph: en-US to de-DE (idx 1) and fr-FR (idx 3).
void buildTextGraph(Pipeline& pipeline, const json&, JobList& jobs) {
  pipeline.setName("p2");
  auto translation = std::make_unique<TranslationJob>();
  translation->setPipeline(&pipeline);
  translation->setLanguage("en-US");
  for (const auto& [language, idx] : {std::pair{"de-DE", 1}, std::pair{"fr-FR", 3}}) {
    auto synthesis = std::make_unique<SynthesisJob>();
    synthesis->setPipeline(&pipeline);
    synthesis->setLanguage(language);
    synthesis->setVoice("v1");
    synthesis->setConsumer(&Outputs::consumer, static_cast<unsigned short>(idx));
    synthesis->setWantAudio(true);
    synthesis->setWantText(true);
    translation->addTargetLanguage(language);
    translation->addTarget(synthesis.get());
    jobs.push_back(std::move(synthesis));
  }
  jobs.insert(jobs.begin(), std::move(translation));
}

class TextPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TranslationJob::globalInit()); }

  void SetUp() override {
    Outputs::clear();
    json config;
    config["settings"]["azure"]["authentication"]["speech"] = {{"key", "k"}, {"region", "r"}};
    config["settings"]["azure"]["authentication"]["translator"] = {
        {"baseUrl", stub.baseUrl()}, {"key", "k3y"}, {"region", "westeurope"}};
    config["settings"]["azure"]["translation"]["requestTimeoutMs"] = 0;  // no limit
    config["settings"]["azure"]["synthesis"]["maxExecutionTimeMs"] = 60000;
    initialize(nullptr, config);
  }
  void TearDown() override {
    if (!shutDown) {
      EXPECT_TRUE(shutdown());
    }
    EXPECT_EQ(Pipeline::livePipelines(), 0);
    g_settings = json();
  }

  IPipeline* make() {
    IPipeline* pipeline = createPipeline(json{{"id", "p2"}}, &Outputs::consumer,
                                         PipelineSetup{.buildJobs = &buildTextGraph});
    pipeline->start();
    // The jobs exist and run once the tasks queued so far have run.
    EXPECT_TRUE(pipeline->getTaskExecutor()->submitAndWait("started", [] {}));
    return pipeline;
  }

  bool shutDown = false;
  TextJobs::WaitingLogger logger;
  ScopedGlobalLogger installed{&logger};
  ScriptedSpeechService speech;
  TranslatorStub stub;
};

TEST_F(TextPathTest, UtteranceReachesEveryTarget) {
  IPipeline* pipeline = make();
  pipeline->pushString("Hello.", nullptr, nullptr);
  ASSERT_TRUE(Outputs::waitFor(9, 2));

  // One request for both targets.
  ASSERT_EQ(stub.requestCount(), 1u);
  const TestSupport::HttpStubRequest request = stub.requests()[0];
  EXPECT_EQ(request.query, "api-version=3.0&from=en&to=de&to=fr");
  EXPECT_EQ(TestSupport::checkTranslatorRequest(request, "k3y", "westeurope"), "");
  EXPECT_EQ(request.body, R"([{"Text":"Hello."}])");

  // Per target: its audio, then its caption; order across targets is not fixed.
  std::map<unsigned short, std::vector<Output>> byTag;
  for (const Output& output : Outputs::all()) byTag[output.tag].push_back(output);
  ASSERT_EQ(byTag.size(), 2u);
  for (const auto& [tag, language] : {std::pair{1, "de"}, std::pair{3, "fr"}}) {
    SCOPED_TRACE(language);
    const std::vector<Output>& outputs = byTag[static_cast<unsigned short>(tag)];
    ASSERT_GE(outputs.size(), 2u);
    std::string audio;
    for (size_t i = 0; i + 1 < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].op, 4);
      audio += outputs[i].data;
    }
    EXPECT_EQ(audio, silentWav(8000));
    const Output& caption = outputs.back();
    EXPECT_EQ(caption.op, 9);
    EXPECT_EQ(caption.info, std::string(language) + (tag == 1 ? "-DE" : "-FR"));
    EXPECT_EQ(caption.data, std::string(R"({"caption":{"languageCode":")") + caption.info +
                                R"(","processor":"microsoft"},"subtype":"caption","text":")" +
                                language +
                                R"(:Hello.","translation":{"source":{"languageCode":"en-US",)" +
                                R"("processor":"microsoft","text":"Hello."}},"type":"text"})");
  }
  // Each synthesiser speaks its own language with the given voice.
  for (const auto& settings : speech.synthesizerSettings())
    EXPECT_EQ(settings.synthesisVoice, "v1");
  releasePipeline(pipeline);
  pipeline->releaseReference();
}

// Invariant: releasing pipelines whose translation worker is busy (one waits for a Translator
// that never answers and has no time limit, one for a speech that never ends) and shutting the
// module down stays inside the module's shutdown bound; nothing is left behind.
TEST_F(TextPathTest, BusyPipelinesShutDownWithinTheBound) {
  HttpStubResponse stall;
  stall.stall = true;
  stub.enqueue(stall);
  IPipeline* waitingForTranslator = make();
  waitingForTranslator->pushString("Hello.", nullptr, nullptr);
  ASSERT_TRUE(stub.waitForRequests(1, 5s));

  speech.addSynthesis(ScriptedSynthesis::hung({silentWav(320)}));
  IPipeline* speaking = make();
  speaking->pushString("Hello.", nullptr, nullptr);
  ASSERT_TRUE(speech.waitForSpoken(1, 5s));

  waitingForTranslator->releaseReference();
  speaking->releaseReference();
  shutDown = true;
  // True only when the module ended everything within its own bound.
  EXPECT_TRUE(shutdown());
  EXPECT_EQ(Pipeline::livePipelines(), 0);
  EXPECT_EQ(logger.count("translation failure [pipetag=][srcLang=en-US][src='Hello.'][res=42]"),
            1u);
}

}  // namespace
