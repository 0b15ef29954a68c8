/*
 * Runs the daemon as a separate process with an HTTP stub as its speech service and drives it over
 * the wire protocol with WireClient. The fixture points the daemon's config at the stub, with a
 * fixed key and the REST engine, then starts it and waits for its port. Each test connects, sends
 * a definition as op 1, then bursts of audio between ops 6 and 7. It then checks the output
 * message, the stub's requests, the daemon's log lines or its thread count. The stub answers 400
 * to any request that checkRecognitionRequest finds wrong and hands the rest to the replaceable
 * `answer` member.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.h"
#include "support/Eventually.h"
#include "support/HttpStub.h"
#include "support/TestAudio.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::HttpStub;
using TestSupport::HttpStubRequest;
using TestSupport::HttpStubResponse;

constexpr auto kPatience = 30s;
constexpr const char* kKey = "e2e-key";

HttpStubResponse recognized(const std::string& text) {
  // A successful recognition result whose DisplayText is the given text, sent as a JSON body with
  // status 200.
  return HttpStubResponse::json(200, nlohmann::json{{"RecognitionStatus", "Success"},
                                                    {"DisplayText", text},
                                                    {"Offset", 0},
                                                    {"Duration", 10000000}}
                                         .dump());
}

// The daemon with the stub as its speech service (hosts.stt), through the REST engine.
class TranscribingDaemon : public testing::Test {
 protected:
  void SetUp() override {
    // The handler reads `answer` on each request, so a test may replace it before sending any
    // audio.
    stub.setHandler([this](const HttpStubRequest& request) {
      const std::string wrong = TestSupport::checkRecognitionRequest(request, kKey);
      if (!wrong.empty()) return HttpStubResponse::withStatus(400, wrong);
      return answer(request);
    });
    // Starts from the daemon's own config text and overrides only the speech authentication and
    // the transcription engine.
    nlohmann::json config = nlohmann::json::parse(DaemonProcess::configText(0));
    config["settings"]["azure"]["authentication"]["speech"] = {{"key", kKey},
                                                               {"hosts", {{"stt", stub.url()}}}};
    config["settings"]["azure"]["transcription"]["engine"] = "rest";  // the stub speaks REST
    ASSERT_TRUE(daemon.startWithConfig(config.dump()));
    // A port of 0 means none was reported within kPatience; the daemon's output is printed to show
    // why.
    port = daemon.waitForPort(kPatience);
    ASSERT_NE(port, 0) << daemon.output();
  }

  // One burst of half a second of speech, between ops 6 and 7.
  static void sendBurst(WireClient& client) {
    ASSERT_TRUE(client.send(6));
    const std::vector<uint8_t> frame = WireClient::infoPayload("", speech(320));
    // 25 frames make the half second, so each frame of speech(320) carries 20 ms.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(client.send(3, frame));
    ASSERT_TRUE(client.send(7));
  }

  static std::vector<uint8_t> definition(const std::string& id) {
    // The idx value 3 is what the first test expects back as the output message's tag.
    return bytesOf(R"({"id":")" + id + R"(","source":"en-US","idx":3,"targets":[]})");
  }

  std::function<HttpStubResponse(const HttpStubRequest&)> answer = [](const HttpStubRequest&) {
    return recognized("Hello.");
  };
  HttpStub stub;
  DaemonProcess daemon;
  uint16_t port = 0;
};

const std::string kHelloJson =
    R"({"languageCode":"en-US","processor":"microsoft","stage":"final","subtype":"transcription","text":"Hello.","type":"text"})";

TEST_F(TranscribingDaemon, AnUtteranceComesBackAsOneFinalTranscription) {
  WireClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send(1, definition("e2e")));
  sendBurst(client);
  WireClient::Message out;
  ASSERT_TRUE(client.receive(&out, kPatience)) << daemon.output();
  EXPECT_EQ(out.version, 3);
  EXPECT_EQ(out.flags, 0);
  EXPECT_EQ(out.op, 9);
  EXPECT_EQ(out.tag, 3);
  // The expected payload is one zero byte followed by the JSON text.
  std::vector<uint8_t> expected{0};
  expected.insert(expected.end(), kHelloJson.begin(), kHelloJson.end());
  EXPECT_EQ(out.payload, expected);
  ASSERT_EQ(stub.requestCount(), 1u);
  EXPECT_EQ(TestSupport::checkRecognitionRequest(stub.requests()[0], kKey), "");
}

// A service error gives the client nothing; the next utterance starts a new recogniser and works.
TEST_F(TranscribingDaemon, AServiceErrorGivesNoOutputAndTheNextUtteranceWorks) {
  int calls = 0;
  // Only the first request fails with 500; `calls` is captured by reference and outlives every
  // request the test waits for.
  answer = [&calls](const HttpStubRequest&) {
    return ++calls == 1 ? HttpStubResponse::withStatus(500) : recognized("Hello.");
  };
  WireClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send(1, definition("retry")));
  sendBurst(client);
  ASSERT_TRUE(stub.waitForRequests(1, kPatience));
  // Waiting for the cancel line makes sure the second burst starts only after the first recogniser
  // has failed.
  ASSERT_TRUE(daemon.waitForOutput("CANCELED: ErrorCode=", kPatience)) << daemon.output();
  sendBurst(client);
  WireClient::Message out;
  ASSERT_TRUE(client.receive(&out, kPatience)) << daemon.output();
  EXPECT_EQ(std::string(out.payload.begin() + 1, out.payload.end()), kHelloJson)
      << "the first message is the second utterance's";
  EXPECT_EQ(stub.requestCount(), 2u);
}

// A definition that cannot be built closes its own connection only.
TEST_F(TranscribingDaemon, ABadDefinitionClosesOnlyItsOwnConnection) {
  WireClient good;
  ASSERT_TRUE(good.connect(port));
  ASSERT_TRUE(good.send(1, definition("good")));
  WireClient bad;
  ASSERT_TRUE(bad.connect(port));
  // The language is a number, not a string, so building this pipeline fails.
  ASSERT_TRUE(bad.send(1, bytesOf(R"({"id":"bad","source":"en-US","targets":[{"language":7}]})")));
  EXPECT_TRUE(bad.waitForClose(kPatience));
  EXPECT_TRUE(daemon.waitForOutput(
      "createPipeline: invalid definition: targets[0].language is not a string", kPatience));
  sendBurst(good);
  WireClient::Message out;
  ASSERT_TRUE(good.receive(&out, kPatience)) << daemon.output();
  EXPECT_EQ(out.op, 9);
}

// Closing in the middle of a stream ends the connection and its pipeline with all their threads.
TEST_F(TranscribingDaemon, ClosingMidStreamLeavesNoThreadBehind) {
  ASSERT_TRUE(daemon.waitForOutput("ready to accept clients", kPatience));
  ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() > 0; }));
  // The baseline is taken once the daemon is ready and idle, before any client connects.
  const int baseline = daemon.workingThreadCount();
  for (int round = 0; round < 3; ++round) {
    WireClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(1, definition("brief")));
    // Op 6 is sent without a closing op 7, so the close below lands mid-burst.
    ASSERT_TRUE(client.send(6));
    const std::vector<uint8_t> frame = WireClient::infoPayload("", speech(320));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.send(3, frame));
    // Closing only after the extra threads exist makes each round end a live stream.
    ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() > baseline + 2; }))
        << "connection, pipeline and recogniser threads";
    client.close();
  }
  // After three rounds the count must return exactly to the baseline, not just drop.
  EXPECT_TRUE(eventually([&] { return daemon.workingThreadCount() == baseline; }))
      << daemon.workingThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
