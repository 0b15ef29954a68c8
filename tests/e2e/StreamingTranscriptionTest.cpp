// The daemon with the streaming engine (its default) against the loopback WebSocket stub: a
// client gets interim transcriptions before the final one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DaemonProcess.h"
#include "support/Eventually.h"
#include "support/SpeechStreamStub.h"
#include "support/TestAudio.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::SpeechStreamStub;

constexpr auto kPatience = 30s;
constexpr const char* kKey = "e2e-stream-key";

std::string transcription(const std::string& stage, const std::string& text) {
  return R"({"languageCode":"en-US","processor":"microsoft","stage":")" + stage +
         R"(","subtype":"transcription","text":")" + text + R"(","type":"text"})";
}

// The daemon with the stub as its recognition host and no engine setting: streaming is the
// default.
class StreamingTranscription : public testing::Test {
 protected:
  void SetUp() override {
    SpeechStreamStub::Script script;
    script.expectedKey = kKey;
    script.phrase = [](const std::string&, size_t) { return std::string("Hello."); };
    stub.setScript(script);
    nlohmann::json config = nlohmann::json::parse(DaemonProcess::configText(0));
    config["settings"]["azure"]["authentication"]["speech"] = {{"key", kKey},
                                                               {"hosts", {{"stt", stub.url()}}}};
    ASSERT_TRUE(daemon.startWithConfig(config.dump()));
    port = daemon.waitForPort(kPatience);
    ASSERT_NE(port, 0) << daemon.output();
  }

  // Op 1, then half a second of speech in one burst; the job appends silence after it, which
  // ends the utterance for the stub.
  void start(WireClient& client, const std::string& id) {
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(
        client.send(1, bytesOf(R"({"id":")" + id + R"(","source":"en-US","idx":3,"targets":[]})")));
    ASSERT_TRUE(client.send(6));
    const std::vector<uint8_t> frame = WireClient::infoPayload("", speech(320));
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(client.send(3, frame));
    ASSERT_TRUE(client.send(7));
  }

  SpeechStreamStub stub;
  DaemonProcess daemon;
  uint16_t port = 0;
};

TEST_F(StreamingTranscription, InterimTranscriptionsComeBeforeTheFinalOne) {
  WireClient client;
  start(client, "stream");

  const std::vector<std::string> expected = {transcription("inProgress", "Hello. (1)"),
                                             transcription("inProgress", "Hello. (2)"),
                                             transcription("final", "Hello.")};
  for (const std::string& json : expected) {
    SCOPED_TRACE(json);
    WireClient::Message out;
    ASSERT_TRUE(client.receive(&out, kPatience)) << daemon.output();
    EXPECT_EQ(out.version, 3);
    EXPECT_EQ(out.op, 9);
    EXPECT_EQ(out.tag, 3);
    std::vector<uint8_t> payload{0};  // the job's info text: empty
    payload.insert(payload.end(), json.begin(), json.end());
    EXPECT_EQ(out.payload, payload);
  }
  const auto connections = stub.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].keyMatched);
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
  EXPECT_EQ(daemon.output().find(kKey), std::string::npos) << "the key is never logged";
}

// Burst marks with nothing between them send nothing to the service, and the silence after a
// burst is at most as long as its audio: after a burst of speech, 200 empty op 6/op 7 pairs, a
// burst of 100 ms and another burst of speech, the service has received at most twice the audio
// the client sent (each burst and its silence).
TEST_F(StreamingTranscription, BurstMarksWithoutAudioSendNothingToTheService) {
  WireClient client;
  start(client, "marks");  // 25 frames of 320 bytes
  size_t sent = 25 * 320;
  auto awaitFinal = [&] {
    WireClient::Message out;
    do {
      ASSERT_TRUE(client.receive(&out, kPatience)) << daemon.output();
    } while (std::string(out.payload.begin(), out.payload.end()).find("final") ==
             std::string::npos);
  };
  awaitFinal();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(client.send(6));
    ASSERT_TRUE(client.send(7));
  }
  ASSERT_TRUE(client.send(6));
  ASSERT_TRUE(client.send(3, WireClient::infoPayload("", speech(1600))));
  ASSERT_TRUE(client.send(7));
  sent += 1600;
  ASSERT_TRUE(client.send(6));
  const std::vector<uint8_t> frame = WireClient::infoPayload("", speech(320));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(client.send(3, frame));
  ASSERT_TRUE(client.send(7));
  sent += 25 * 320;
  // The service has had everything before the last burst's silence once it answers that burst.
  awaitFinal();
  EXPECT_GE(stub.audio("en-US").size(), sent);
  EXPECT_LE(stub.audio("en-US").size(), 2 * sent);
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

// The streams share one I/O thread, which ends with the last recogniser: once the clients are
// gone the daemon has as many threads as before the first stream.
TEST_F(StreamingTranscription, TheSharedIoThreadEndsWithTheLastStream) {
  ASSERT_TRUE(daemon.waitForOutput("ready to accept clients", kPatience));
  ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() > 0; }));
  const int baseline = daemon.workingThreadCount();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<WireClient>());
      start(*clients.back(), "s" + std::to_string(i));
    }
    for (auto& client : clients) {
      WireClient::Message out;
      do {
        ASSERT_TRUE(client->receive(&out, kPatience)) << daemon.output();
      } while (std::string(out.payload.begin(), out.payload.end()).find("final") ==
               std::string::npos);
    }
  }
  EXPECT_TRUE(eventually([&] { return daemon.workingThreadCount() == baseline; }))
      << daemon.workingThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
