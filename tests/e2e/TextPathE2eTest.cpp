// The whole path end to end: the daemon as a child process, the speech service and the
// Translator as loopback stubs in this process, a wire client sending a pipeline and a burst.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "DaemonProcess.h"
#include "support/HttpStub.h"
#include "support/StubServices.h"
#include "support/TestAudio.h"
#include "support/TranslatorStub.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using TestSupport::HttpStub;
using TestSupport::HttpStubRequest;
using TestSupport::HttpStubResponse;
using TestSupport::TranslatorStub;

#ifdef VTL_SANITIZED
constexpr auto kWait = 30s;
#else
constexpr auto kWait = 10s;
#endif

constexpr const char* kSpeechKey = "speech-k3y";

// 8 kHz 16-bit mono PCM in RIFF form: header and `samples` of a quiet ramp.
std::string riffAudio(size_t samples) {
  std::string pcm;
  for (size_t i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>((i % 64) * 16);
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  return "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + le32(16) + le16(1) +
         le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16) + "data" +
         le32(static_cast<uint32_t>(pcm.size())) + pcm;
}

struct Received {
  uint16_t op;
  uint16_t tag;
  std::string info;
  std::string data;
};

Received split(const WireClient::Message& message) {
  Received out{message.op, message.tag, {}, {}};
  const std::string payload(message.payload.begin(), message.payload.end());
  const size_t nul = payload.find('\0');
  out.info = payload.substr(0, nul);
  out.data = nul == std::string::npos ? std::string() : payload.substr(nul + 1);
  return out;
}

// The daemon with one HttpStub as both speech endpoints (hosts.stt and hosts.tts) and the
// Translator stub beside it. Recognition answers "Hello."; synthesis answers `spoken`, or stalls
// while `stallSynthesis` is set.
class TextPathDaemon : public testing::Test {
 protected:
  void SetUp() override {
    speech.setHandler([this](const HttpStubRequest& request) {
      if (request.path == TestSupport::kRecognitionPath) {
        const std::string problem = TestSupport::checkRecognitionRequest(request, kSpeechKey);
        if (!problem.empty()) return HttpStubResponse::withStatus(400, problem);
        return HttpStubResponse::json(200,
                                      R"({"RecognitionStatus":"Success","DisplayText":"Hello.",)"
                                      R"("Offset":0,"Duration":10000000})");
      }
      const std::string problem = TestSupport::checkSynthesisRequest(request, kSpeechKey);
      if (!problem.empty()) return HttpStubResponse::withStatus(400, problem);
      HttpStubResponse audio = HttpStubResponse::withStatus(200, spoken);
      audio.headers = {{"Content-Type", "audio/x-wav"}};
      audio.stall = stallSynthesis.load();
      return audio;
    });
    json config = json::parse(DaemonProcess::configText(0));
    TestSupport::useStubServices(config, kSpeechKey, speech.url(), translator.baseUrl());
    config["settings"]["azure"]["translation"]["requestTimeoutMs"] = 0;  // no limit
    ASSERT_TRUE(daemon.startWithConfig(config.dump()));
    port = daemon.waitForPort(kWait);
    ASSERT_NE(port, 0) << daemon.output();
  }

  // A client whose pipeline translates en-US into de-DE (voice v1, idx 0) and fr-FR (idx 3).
  void open(WireClient& client) {
    ASSERT_TRUE(client.connect(port));
    const json definition = {
        {"id", "e2e"},
        {"source", "en-US"},
        {"targets",
         {{{"language", "de-DE"}, {"voice", "v1"}}, {{"language", "fr-FR"}, {"idx", 3}}}}};
    const std::string text = definition.dump();
    ASSERT_TRUE(client.send(1, std::vector<uint8_t>(text.begin(), text.end())));
  }

  // One second of tone between ops 6 and 7.
  static void sendBurst(WireClient& client) {
    ASSERT_TRUE(client.send(6));
    const std::vector<uint8_t> tone = toneSecond();
    for (size_t at = 0; at < tone.size(); at += 320) {
      const std::vector<uint8_t> frame(tone.begin() + static_cast<long>(at),
                                       tone.begin() + static_cast<long>(at + 320));
      ASSERT_TRUE(client.send(3, WireClient::infoPayload("", frame)));
    }
    ASSERT_TRUE(client.send(7));
  }

  // Reads until the final transcription and `captions` captions have come; the outputs of the
  // targets by (tag, info). False on time-out.
  static bool collect(WireClient& client, size_t captions,
                      std::map<std::pair<uint16_t, std::string>, std::vector<Received>>* byTarget) {
    bool transcribed = false;
    size_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (seen < captions || !transcribed) {
      WireClient::Message message;
      if (std::chrono::steady_clock::now() > until || !client.receive(&message, kWait)) {
        return false;
      }
      const Received r = split(message);
      if (r.info.empty()) {
        transcribed = transcribed || (r.op == 9 && r.data.find("\"final\"") != std::string::npos &&
                                      r.data.find("Hello.") != std::string::npos);
        continue;
      }
      (*byTarget)[{r.tag, r.info}].push_back(r);
      if (r.op == 9) ++seen;
    }
    return true;
  }

  const std::string spoken = riffAudio(4000);
  std::atomic<bool> stallSynthesis{false};
  HttpStub speech;
  TranslatorStub translator;
  DaemonProcess daemon;
  uint16_t port = 0;
};

TEST_F(TextPathDaemon, BurstComesBackAsTranscriptionAudioAndCaptions) {
  WireClient client;
  open(client);
  sendBurst(client);
  std::map<std::pair<uint16_t, std::string>, std::vector<Received>> byTarget;
  ASSERT_TRUE(collect(client, 2, &byTarget)) << daemon.output();

  // One request for both targets.
  ASSERT_EQ(translator.requestCount(), 1u);
  const HttpStubRequest request = translator.requests()[0];
  EXPECT_EQ(request.query, "api-version=3.0&from=en&to=de&to=fr");
  EXPECT_EQ(TestSupport::checkTranslatorRequest(request, "tr-k3y", "westeurope"), "");
  EXPECT_EQ(request.body, R"([{"Text":"Hello."}])");

  // Per target (order is fixed only within a tag): its audio, then its caption.
  ASSERT_EQ(byTarget.size(), 2u);
  for (const auto& [target, language] :
       {std::pair{std::pair<uint16_t, std::string>{0, "de-DE"}, "de"},
        std::pair{std::pair<uint16_t, std::string>{3, "fr-FR"}, "fr"}}) {
    SCOPED_TRACE(target.second);
    const std::vector<Received>& outputs = byTarget[target];
    ASSERT_GE(outputs.size(), 2u);
    std::string audio;
    for (size_t i = 0; i + 1 < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].op, 4);
      audio += outputs[i].data;
    }
    EXPECT_EQ(audio, spoken);
    EXPECT_EQ(outputs.back().op, 9);
    EXPECT_EQ(outputs.back().data,
              R"({"caption":{"languageCode":")" + target.second +
                  R"(","processor":"microsoft"},"subtype":"caption","text":")" + language +
                  R"(:Hello.","translation":{"source":{"languageCode":"en-US",)"
                  R"("processor":"microsoft","text":"Hello."}},"type":"text"})");
  }

  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(daemon.waitForExit(kWait, &status));
  EXPECT_EQ(status, 0);
  EXPECT_NE(daemon.output().find("done!"), std::string::npos);
}

// A Translator 500 gives the transcription and nothing else; the next utterance goes through.
TEST_F(TextPathDaemon, TranslatorFailureThenSuccess) {
  translator.enqueue(HttpStubResponse::json(500, TestSupport::translatorBody({{"de", "x"}})));
  WireClient client;
  open(client);
  sendBurst(client);
  std::map<std::pair<uint16_t, std::string>, std::vector<Received>> byTarget;
  ASSERT_TRUE(collect(client, 0, &byTarget));
  ASSERT_TRUE(daemon.waitForOutput("[status=500]", kWait)) << daemon.output();
  sendBurst(client);
  ASSERT_TRUE(collect(client, 2, &byTarget)) << daemon.output();
  EXPECT_EQ(translator.requestCount(), 2u);
  EXPECT_EQ(byTarget.size(), 2u);
}

// A language code that could change the Translator's URL ends the connection at op 1.
TEST_F(TextPathDaemon, CodeWithQuerySyntaxClosesTheConnection) {
  WireClient client;
  ASSERT_TRUE(client.connect(port));
  const std::string text =
      json{{"id", "bad"}, {"source", "en-US"}, {"targets", {{{"language", "de&x=1"}}}}}.dump();
  ASSERT_TRUE(client.send(1, std::vector<uint8_t>(text.begin(), text.end())));
  EXPECT_TRUE(client.waitForClose(kWait));
  EXPECT_EQ(translator.requestCount(), 0u);
}

// The fan-out attack end to end: 32 targets of one language and two utterances, the first one
// answered with 20,000 translations. Per utterance: one Translator call asking for de once, one
// synthesis call and one caption for each target.
TEST_F(TextPathDaemon, ThirtyTwoTargetsOfOneLanguageSpeakOncePerUtterance) {
  constexpr uint16_t kTargets = 32;
  translator.enqueue(
      TranslatorStub::translations(std::vector<TestSupport::Translation>(20000, {"de", "Hallo"})));
  WireClient client;
  ASSERT_TRUE(client.connect(port));
  json targets = json::array();
  for (uint16_t idx = 0; idx < kTargets; ++idx) {
    targets.push_back({{"language", "de-DE"}, {"idx", idx}});
  }
  const std::string text = json{{"id", "fan"}, {"source", "en-US"}, {"targets", targets}}.dump();
  ASSERT_TRUE(client.send(1, std::vector<uint8_t>(text.begin(), text.end())));

  std::map<uint16_t, int> captions;
  size_t seen = 0;
  for (int utterance = 1; utterance <= 2; ++utterance) {
    SCOPED_TRACE(utterance);
    sendBurst(client);
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (seen < utterance * size_t{kTargets}) {
      WireClient::Message message;
      ASSERT_TRUE(std::chrono::steady_clock::now() < until && client.receive(&message, kWait))
          << seen << " captions\n"
          << daemon.output();
      const Received r = split(message);
      if (r.op != 9 || r.info.empty()) continue;
      EXPECT_EQ(r.info, "de-DE");
      ++captions[r.tag];
      ++seen;
    }
  }
  ASSERT_EQ(translator.requestCount(), 2u);
  for (const HttpStubRequest& request : translator.requests()) {
    EXPECT_EQ(TestSupport::queryParams(request, "to"), std::vector<std::string>{"de"});
  }
  size_t syntheses = 0;
  for (const HttpStubRequest& request : speech.requests()) {
    syntheses += request.path == TestSupport::kSynthesisPath ? 1 : 0;
  }
  EXPECT_EQ(syntheses, 2u * kTargets);
  ASSERT_EQ(captions.size(), size_t{kTargets});
  for (const auto& [tag, count] : captions) EXPECT_EQ(count, 2) << "target " << tag;
}

// Shutdown ends in order, inside its watchdog and without leaving a teardown to the exit, while one
// pipeline waits for a Translator that never answers (no time limit) and another for a synthesis
// that never ends: the pipelines' stops cut both waits short. Which ending it was, the output
// tells (the watchdog's abort line, the warning of what was left to the exit), not a stopwatch.
TEST_F(TextPathDaemon, SigtermWithBusyPipelinesEndsInOrder) {
  HttpStubResponse stall;
  stall.stall = true;
  translator.enqueue(stall);
  WireClient waiting;
  open(waiting);
  sendBurst(waiting);
  ASSERT_TRUE(translator.waitForRequests(1, kWait)) << daemon.output();

  stallSynthesis = true;
  WireClient speaking;
  open(speaking);
  sendBurst(speaking);
  ASSERT_TRUE(translator.waitForRequests(2, kWait)) << daemon.output();
  ASSERT_TRUE(speech.waitForRequests(3, kWait)) << daemon.output();  // 2 recognitions, 1 speech

  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(daemon.waitForExit(kWait, &status));
  EXPECT_EQ(status, 0) << daemon.output();
  EXPECT_NE(daemon.output().find("done!"), std::string::npos);
  EXPECT_EQ(daemon.output().find("shutdown timeout - abort!"), std::string::npos);
  EXPECT_EQ(daemon.output().find("shutdown: left to the exit"), std::string::npos)
      << daemon.output();
}

}  // namespace
