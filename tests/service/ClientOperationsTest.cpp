#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/ClientOperations.h"
#include "service/MessageAdmission.h"
#include "service/MessageDispatcher.h"
#include "service/PipelineOutput.h"
#include "service/WireProtocol.h"
#include "service/azure/AzureServices.h"
#include "service/azure/Pipeline.h"
#include "shared/SmartBuffer.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"
#include "support/ServiceFixture.h"
#include "support/TestAudio.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;
using SpeechEngine::Testing::ScriptedRecognition;

size_t linesWith(const CapturingLogger& logger, const std::string& part) {
  size_t n = 0;
  for (const CapturingLogger::Line& line : logger.lines()) {
    n += line.text.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

// A pipeline stand-in that records what the handlers hand it.
class RecordingPipeline : public AzureServices::IPipeline {
 public:
  void performHousekeeping() override {}
  void stop() override { ++stops; }
  long pushBytes(const unsigned char*, unsigned long size, const char*,
                 unsigned short flags) override {
    pushes.push_back(std::to_string(size) + "/" + std::to_string(flags));
    return static_cast<long>(size);
  }
  std::vector<std::string> pushes;
  int stops = 0;
};

SmartBuffer<unsigned char>* message(uint16_t op, const std::vector<uint8_t>& payload,
                                    uint16_t flags = 0) {
  SmartBuffer<unsigned char>* buffer = acquireBuffer();
  const std::vector<uint8_t> bytes = WireClient::frame(op, payload, flags);
  buffer->size = 0;
  buffer->append(bytes.data(), bytes.size());
  parseMessageHeader(buffer->data, buffer->size);
  return buffer;
}

// What ops 2, 3, 6 and 7 hand to the connection's pipeline, and what a failed connection drops.
TEST(ClientOperationsDispatchTest, FeedsThePipelineWithinTheMessage) {
  std::vector<uint8_t> infoAndAudio = bytesOf("abcd");
  infoAndAudio.push_back(0);
  infoAndAudio.resize(325, 7);
  struct Case {
    const char* name;
    uint16_t op;
    std::vector<uint8_t> payload;
    uint16_t flags;
    bool failed;       // the connection has netError set
    const char* push;  // "" when nothing reaches the pipeline
    uint64_t pcmBytes;
  };
  const Case cases[] = {
      {"flags 3 count as a start only", 3, WireClient::infoPayload("", speech(320)), 3, false,
       "320/1", 320},
      {"a single NUL: no audio, flags kept", 3, {0}, 2, false, "0/2", 0},
      {"4-character info and 320 bytes", 3, infoAndAudio, 0, false, "320/0", 320},
      {"no NUL: no audio", 3, bytesOf("abcd"), 1, false, "0/1", 0},
      {"empty payload", 3, {}, 2, false, "0/2", 0},
      {"op 6", 6, {}, 0, false, "0/1", 0},
      {"op 7", 7, bytesOf("ignored"), 0, false, "0/2", 0},
      {"op 3 of a failed connection", 3, WireClient::infoPayload("", speech(320)), 0, true, "", 0},
      {"op 7 of a failed connection", 7, {}, 0, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceHolder<ClientDescriptor> client(new ClientDescriptor(-1));
    auto* pipeline = new RecordingPipeline();
    pipeline->addReference();  // the connection's
    client->addReference();    // the user data's
    pipeline->setUserData(client.get());
    {
      std::lock_guard<std::mutex> lock(clientsMutex);
      client->pipeline = pipeline;
    }
    client->netError.store(c.failed);
    SmartBuffer<unsigned char>* buffer = message(c.op, c.payload, c.flags);
    processClientMessage(client.get(), buffer);
    releaseBuffer(buffer);
    EXPECT_EQ(pipeline->pushes, std::string(c.push).empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.push});
    EXPECT_EQ(client->pcmBytesPushed.load(), c.pcmBytes);

    ReferenceHolder<AzureServices::IPipeline> watch(pipeline);
    buffer = message(OP_DESTROY_PIPEPLINE, {});
    processClientMessage(client.get(), buffer);
    releaseBuffer(buffer);
    EXPECT_EQ(pipeline->stops, 1);
    EXPECT_EQ(pipeline->getUserData(), nullptr);
    EXPECT_EQ(client->pipeline, nullptr);
    EXPECT_EQ(client->referenceCount(), 1) << "the user data's reference is back";
    EXPECT_EQ(pipeline->referenceCount(), 1) << "the connection's reference is back";
  }
}

class ClientOperationsTest : public testing::Test {
 protected:
  ClientOperationsTest() {
    logger.setMaxLevel(ILogger::kInfo);
    forgetConnectionLogLimits();  // what an earlier test let through holds back no line here
  }

  static std::vector<uint8_t> definition(const char* id, int idx = 0, int mode = 0) {
    return bytesOf("{\"id\":\"" + std::string(id) + "\",\"source\":\"en-US\",\"idx\":" +
                   std::to_string(idx) + ",\"mode\":" + std::to_string(mode) + ",\"targets\":[]}");
  }
  bool connect(WireClient& client) { return client.connect(service.port); }
  // Op 1 and a wait until the pipeline is registered.
  void createOn(WireClient& client, size_t registered, const std::vector<uint8_t>& payload) {
    ASSERT_TRUE(client.send(OP_CREATE_PIPEPLINE, payload));
    ASSERT_TRUE(eventually([&] { return AzureServices::registeredPipelines() == registered; }));
    // The module registers the pipeline before the handler stores it on the connection.
    ServiceFixture::drainMainExecutor();
  }

  CapturingLogger logger;
  ScopedGlobalLogger installed{&logger};
  ServiceFixture service;
};

// The main road: a definition, a burst of audio, and the transcriptions back with the
// definition's idx; op 2 releases the pipeline, and a new op 1 makes another.
TEST_F(ClientOperationsTest, AudioComesBackAsTranscriptionsUntilOpTwo) {
  ScriptedRecognition hello = ScriptedRecognition::recognized("Hello.");
  hello.interim = {"Hel"};
  service.speech.addRecognition(hello);
  WireClient client;
  ASSERT_TRUE(connect(client));
  createOn(client, 1, definition("p1", 7));
  ASSERT_TRUE(client.send(OP_PIPELINE_BURST_START));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_PCM, WireClient::infoPayload("", speech(320))));
  }
  ASSERT_TRUE(client.send(OP_PIPELINE_BURST_END));

  const char* stages[] = {"inProgress", "final"};
  for (const char* stage : stages) {
    SCOPED_TRACE(stage);
    WireClient::Message out;
    ASSERT_TRUE(client.receive(&out, ServiceFixture::kPatience));
    EXPECT_EQ(out.op, OP_PIPELINE_OUTPUT_TEXT);
    EXPECT_EQ(out.tag, 7);
    ASSERT_FALSE(out.payload.empty());
    EXPECT_EQ(out.payload[0], 0) << "empty info text";
    const std::string text(out.payload.begin() + 1, out.payload.end());
    EXPECT_NE(text.find(std::string("\"stage\":\"") + stage + "\""), std::string::npos) << text;
  }

  ASSERT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
  ASSERT_TRUE(eventually([] { return AzureServices::registeredPipelines() == 0; }));
  ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_PCM, WireClient::infoPayload("", speech(320))));
  ASSERT_TRUE(eventually(
      [&] { return linesWith(logger, "pushPcmToPipeline has no pipeline to push to") == 1; }));
  createOn(client, 1, definition("p2"));
  EXPECT_TRUE(client.staysOpen(100ms));
}

// A definition that cannot be used closes its own connection before any output, and only that
// one; no pipeline is left.
TEST_F(ClientOperationsTest, BadDefinitionsCloseOnlyTheirConnection) {
  WireClient bystander;
  ASSERT_TRUE(connect(bystander));
  createOn(bystander, 1, definition("bystander"));
  struct Case {
    const char* name;
    std::string payload;
    const char* line;
  };
  const Case cases[] = {
      {"not JSON", "{\"id\":", "createPipeline exception"},
      {"a comment", "{\"id\":\"a\",\"source\":\"en\",\"targets\":null} // x",
       "createPipeline exception"},
      {"target language",
       R"({"id":"a","source":"en","targets":[{"language":"de"},{"language":1}]})",
       "createPipeline: invalid definition: targets[1].language is not a string"},
      {"no id", R"({"source":"en","targets":[]})",
       "createPipeline: invalid definition: id is not a string"},
      {"an array", "[]", "createPipeline: invalid definition: the definition is not an object"},
      {"a number beyond a double", R"({"id":"a","source":"en","targets":null,"x":9e900})",
       "createPipeline exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    forgetConnectionLogLimits();  // the lines are limited process-wide: each case's are its first
    WireClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send(OP_CREATE_PIPEPLINE, bytesOf(c.payload)));
    EXPECT_TRUE(client.waitForClose(ServiceFixture::kPatience));
    EXPECT_EQ(linesWith(logger, c.line), 1u);
    EXPECT_EQ(linesWith(logger, "createPipeline failed - closing socket"), 1u);
    EXPECT_EQ(AzureServices::registeredPipelines(), 1u);
  }

  // A NUL and junk after the definition are not part of it.
  std::vector<uint8_t> withJunk = definition("junk");
  withJunk.push_back(0);
  withJunk.push_back('}');
  WireClient junk;
  ASSERT_TRUE(connect(junk));
  createOn(junk, 2, withJunk);
  // A second op 1 on a connection closes it; its first pipeline goes with it.
  ASSERT_TRUE(junk.send(OP_CREATE_PIPEPLINE, definition("again")));
  EXPECT_TRUE(junk.waitForClose(ServiceFixture::kPatience));
  EXPECT_TRUE(eventually([] { return AzureServices::registeredPipelines() == 1; }));
  EXPECT_EQ(linesWith(logger, "pipeline already exists"), 1u);
  EXPECT_TRUE(bystander.staysOpen(100ms));
}

// An op 1 read just before the connection ends is handled before the connection's final release,
// so it never leaves a pipeline behind.
TEST_F(ClientOperationsTest, OpOneJustBeforeACloseLeavesNoPipeline) {
  for (int round = 0; round < 20; ++round) {
    WireClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send(OP_CREATE_PIPEPLINE, definition("brief")));
    client.close();
  }
  // A connection the accept thread has not taken yet still comes (its op 1 waits in the socket),
  // so no thread running is not yet the end: a pipeline left behind is one that never goes.
  ASSERT_TRUE(eventually([] { return liveConnectionThreads() == 0; }));
  ServiceFixture::drainMainExecutor();
  EXPECT_TRUE(eventually(
      [] { return AzureServices::registeredPipelines() == 0 && liveConnectionThreads() == 0; }));
}

// The log-flood attack: a client repeating lines at will (op 10 with long texts, ops 3, 6, 7 and
// 10 without a pipeline) gets the first of each kind, then at most one a second per connection
// with the count left out, and its text echoed cut. The time stands still unless advanced.
TEST_F(ClientOperationsTest, RepeatedLinesAreLimitedPerConnectionAndEchoesCut) {
  FakeLogClock clock;
  WireClient client;
  ASSERT_TRUE(connect(client));
  createOn(client, 1, definition("flood", 0, 7));
  auto descriptor =
      ReferenceHolder<ClientDescriptor>::adopt(ServiceFixture::descriptorFor(client.fd()));
  ASSERT_TRUE(descriptor);
  // Messages of a connection are handled in order: once op 5 has been counted, all before it.
  uint64_t marks = 0;
  auto handled = [&] {
    ++marks;
    ASSERT_TRUE(client.send(OP_COUNTED));
    ASSERT_TRUE(eventually([&] { return descriptor->op5Count.load() == marks; }));
  };
  const std::string notImplemented = "handle_OP_PUSH_PIPELINE_TEXT is not implemented";
  const std::vector<uint8_t> longText(65000, 'x');
  logger.clear();  // the service's start

  constexpr int kFlood = 200;  // 13 MB of text
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, longText));
  handled();
  std::vector<CapturingLogger::Line> lines = logger.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ILogger::kFatal);
  EXPECT_EQ(lines[0].text, notImplemented + " at this time - would have processed [" +
                               std::string(kMaxEchoedBytes, 'x') + "... [cut, 65000 bytes]]");

  clock.advance(999);
  ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, bytesOf("short")));
  handled();
  EXPECT_TRUE(logger.take().empty()) << "within the second";
  clock.advance(1);
  ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, bytesOf("short")));
  handled();
  lines = logger.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, notImplemented +
                               " at this time - would have processed [short] (200 more like this "
                               "left out)");

  // Without a pipeline: one line per kind, however many messages.
  ASSERT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
  const std::vector<uint8_t> audio = WireClient::infoPayload("", speech(320));
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_PCM, audio));
    ASSERT_TRUE(client.send(i % 2 == 0 ? OP_PIPELINE_BURST_START : OP_PIPELINE_BURST_END));
    ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, longText));
  }
  handled();
  EXPECT_EQ(linesWith(logger, "pushPcmToPipeline has no pipeline to push to"), 1u);
  EXPECT_EQ(linesWith(logger, "handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to"), 1u);
  EXPECT_EQ(logger.take().size(), 2u) << "nothing else at info level";

  // Per connection: another client has its own first line.
  WireClient other;
  ASSERT_TRUE(connect(other));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(other.send(OP_PUSH_PIPELINE_PCM, audio));
  ASSERT_TRUE(eventually(
      [&] { return linesWith(logger, "pushPcmToPipeline has no pipeline to push to") == 1; }));
  // ... while the first connection's limiter still holds its own back.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_PCM, audio));
  handled();
  ServiceFixture::drainMainExecutor();
  EXPECT_EQ(linesWith(logger, "pushPcmToPipeline has no pipeline to push to"), 1u);
  EXPECT_TRUE(client.staysOpen(50ms));
}

// An unsupported op ends the connection; the messages read before it ends add at most one line.
TEST_F(ClientOperationsTest, UnsupportedOpsAfterTheFirstAddNoLines) {
  FakeLogClock clock;
  WireClient client;
  ASSERT_TRUE(connect(client));
  std::vector<uint8_t> burst;
  for (int i = 0; i < 64; ++i) {
    const std::vector<uint8_t> frame = WireClient::frame(8, bytesOf("junk"));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(client.sendBytes(burst));
  EXPECT_TRUE(client.waitForClose(ServiceFixture::kPatience));
  ASSERT_TRUE(eventually([] { return liveConnectionThreads() == 0; }));
  ServiceFixture::drainMainExecutor();
  EXPECT_EQ(linesWith(logger, "unsupported op code 8"), 1u);
}

// The log-flood attack by reconnecting: a client whose every connection is refused (a definition
// that is not JSON or not valid, a pipeline over the limit or a second one, an op that ends the
// connection) cannot fill the log. Each line of the refusal passes one limiter for the whole
// process: while time stands still it is written once however many connections repeat it, and the
// first after the interval says how many were left out. The texts are those of a single refusal.
TEST_F(ClientOperationsTest, AReconnectingClientWritesEachLineOfARefusalOnceAnInterval) {
  const std::string closing = "createPipeline failed - closing socket";
  const std::string netError = "existing netError, break";  // when the thread sees it first
  struct Shape {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;  // what each connection sends
    std::vector<std::string> lines;            // what each refusal writes, in order
    uint64_t maxPipelines;
  };
  const std::vector<uint8_t> valid = WireClient::frame(OP_CREATE_PIPEPLINE, definition("again"));
  const Shape shapes[] = {
      {"malformed JSON",
       {WireClient::frame(OP_CREATE_PIPEPLINE, bytesOf("{\"id\":"))},
       {"createPipeline exception", closing},
       UINT64_MAX},
      {"invalid definition",
       {WireClient::frame(OP_CREATE_PIPEPLINE, bytesOf(R"({"source":"en","targets":[]})"))},
       {"createPipeline: invalid definition: id is not a string", closing},
       UINT64_MAX},
      {"over the pipeline limit",
       {valid},
       {"createPipeline: limit of 0 pipelines reached", closing},
       0},
      {"a pipeline that already exists",
       {valid, valid},
       {"pipeline already exists", closing},
       UINT64_MAX},
      {"an op that ends the connection",
       {WireClient::frame(8, {})},
       {"unsupported op code 8"},
       UINT64_MAX},
  };
  constexpr int kConnections = 10;
  struct LimitRestored {
    ~LimitRestored() { AzureServices::setMaxPipelines(max); }
    uint64_t max;
  } restored{AzureServices::maxPipelines()};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    FakeLogClock clock;
    forgetConnectionLogLimits();
    AzureServices::setMaxPipelines(shape.maxPipelines);
    logger.clear();
    // A connection is refused once its lines are written: its thread logs the last of them before
    // it shuts the socket down.
    auto refusedOnce = [&] {
      WireClient client;
      ASSERT_TRUE(connect(client));
      for (const std::vector<uint8_t>& frame : shape.frames) ASSERT_TRUE(client.sendBytes(frame));
      EXPECT_TRUE(client.waitForClose(ServiceFixture::kPatience));
    };
    for (int k = 0; k < kConnections; ++k) refusedOnce();
    std::vector<std::string> texts;
    size_t netErrorLines = 0;
    for (const CapturingLogger::Line& line : logger.take()) {
      if (line.text.find(netError) != std::string::npos) {
        ++netErrorLines;
      } else {
        texts.push_back(line.text);
      }
    }
    EXPECT_EQ(texts, shape.lines) << "one line of each kind for " << kConnections << " refusals";
    EXPECT_LE(netErrorLines, 1u);

    clock.advance(LogLimiter::kDefaultIntervalMs);
    refusedOnce();
    std::vector<std::string> expected;
    for (const std::string& line : shape.lines) {
      expected.push_back(line + " (" + std::to_string(kConnections - 1) +
                         " more like this left out)");
    }
    texts.clear();
    for (const CapturingLogger::Line& line : logger.take()) {
      if (line.text.find(netError) == std::string::npos) texts.push_back(line.text);
    }
    EXPECT_EQ(texts, expected) << "the next interval's line says how many were left out";
  }
  ASSERT_TRUE(eventually([] { return liveConnectionThreads() == 0; }));
  ServiceFixture::drainMainExecutor();
  EXPECT_TRUE(eventually([] { return AzureServices::registeredPipelines() == 0; }));
}

// Back-pressure: while the pipeline's executor is held, the connection stops reading once its
// audio waiting there reaches the bound (plus the messages already admitted), the client is slowed
// by TCP, and once the executor runs again every byte reaches the pipeline; nothing is dropped.
// The socket buffers are fixed small, so that what the kernel can hold (it may grow a buffer to
// tens of MiB on its own) stays far below the flood and the client must be held up.
TEST_F(ClientOperationsTest, AFloodWaitsForThePipelineInsteadOfBeingDropped) {
  WireClient client;
  ASSERT_TRUE(connect(client));
  createOn(client, 1, definition("flood", 0, 7));  // mode 7: the job takes audio and ignores it
  ReferenceHolder<ClientDescriptor> descriptor =
      ReferenceHolder<ClientDescriptor>::adopt(ServiceFixture::descriptorFor(client.fd()));
  ASSERT_TRUE(descriptor);
  const int buffer = 64 * 1024;
  ASSERT_EQ(setsockopt(descriptor->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  auto pipeline = ReferenceHolder<AzureServices::IPipeline>::adopt(
      ServiceFixture::pipelineOf(descriptor.get()));
  ASSERT_TRUE(pipeline);
  auto* concrete = static_cast<AzureServices::Pipeline*>(pipeline.get());

  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool released = false;
  pipeline->getTaskExecutor()->submit("hold", [&] {
    std::unique_lock<std::mutex> lock(holdMutex);
    holdChanged.wait(lock, [&] { return released; });
  });

  constexpr size_t kFrame = 65000;
  constexpr size_t kFrames = 256;  // 16 MiB: far more than the bound and the socket buffers
  std::atomic<bool> floodDone{false};
  const std::vector<uint8_t> payload = WireClient::infoPayload("", std::vector<uint8_t>(kFrame, 1));
  std::thread flood([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      if (!client.send(OP_PUSH_PIPELINE_PCM, payload)) break;
    }
    floodDone.store(true);
  });
  // The bounds here only end a failing test.
  constexpr auto kGenerous = std::chrono::milliseconds(120000);
  ASSERT_TRUE(eventually([&] { return descriptor->audioBacklogged.load(); }, kGenerous));
  // The bound: less than kMaxWaitingAudioBytes before the message that reached it, that message,
  // the others it had handed over by then (its in-flight bound counts that message too), and the
  // one message it may have read before it saw the backlog.
  const uint64_t bound = kMaxWaitingAudioBytes + (kMaxMessagesInFlightPerConnection + 1) * kFrame;
  // Once the messages it had handed over are handled, the connection reads nothing more.
  ASSERT_TRUE(eventually(
      [&] {
        return descriptor->messagesInFlight.load() == 0 && descriptor->audioBacklogged.load();
      },
      kGenerous));
  EXPECT_LE(concrete->pendingAudioBytes(), bound);
  EXPECT_GE(concrete->pendingAudioBytes(), kMaxWaitingAudioBytes);
  EXPECT_FALSE(floodDone.load()) << "the client was slowed down";
  EXPECT_LT(descriptor->pcmBytesPushed.load(), kFrames * kFrame);
  {
    std::lock_guard<std::mutex> lock(holdMutex);
    released = true;
  }
  holdChanged.notify_all();
  flood.join();
  EXPECT_TRUE(
      eventually([&] { return descriptor->pcmBytesPushed.load() == kFrames * kFrame; }, kGenerous));
  EXPECT_TRUE(eventually([&] { return concrete->pendingAudioBytes() == 0; }, kGenerous));
  EXPECT_EQ(linesWith(logger, "dropping audio"), 0u);
}

// Output the socket cannot take at once waits in the connection's queue and reaches the client
// whole and in order once it reads; the main executor never waits for it. (A connection thread
// that is inside its receive notices pending output when the client next sends or, for a silent
// client, at the receive time-out.)
TEST_F(ClientOperationsTest, OutputASlowClientCannotTakeArrivesWholeOnceItReads) {
  WireClient client;
  ASSERT_TRUE(connect(client));
  createOn(client, 1, definition("slow", 0, 7));
  auto descriptor =
      ReferenceHolder<ClientDescriptor>::adopt(ServiceFixture::descriptorFor(client.fd()));
  ASSERT_TRUE(descriptor);
  const int small = 4096;
  ASSERT_EQ(setsockopt(descriptor->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto pipeline = ReferenceHolder<AzureServices::IPipeline>::adopt(
      ServiceFixture::pipelineOf(descriptor.get()));
  ASSERT_TRUE(pipeline);

  std::vector<unsigned char> audio(512 * 1024);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<unsigned char>(i % 251);
  mypipelineConsumer(pipeline.get(), OP_PIPELINE_OUTPUT_AUDIO, audio.data(), audio.size(), "de", 9);
  ServiceFixture::drainMainExecutor();
  EXPECT_TRUE(descriptor->outboundPending.load()) << "the socket took only part of it";
  // A streaming client keeps sending, which is what brings its connection thread out of its
  // receive to wait for room on the socket as well.
  ASSERT_TRUE(client.send(OP_COUNTED));

  std::vector<unsigned char> received;
  while (received.size() < audio.size()) {
    WireClient::Message out;
    ASSERT_TRUE(client.receive(&out, ServiceFixture::kPatience)) << received.size();
    ASSERT_EQ(out.op, OP_PIPELINE_OUTPUT_AUDIO);
    ASSERT_EQ(out.tag, 9);
    ASSERT_GE(out.payload.size(), 3u);
    ASSERT_EQ(std::string(out.payload.begin(), out.payload.begin() + 3), std::string("de\0", 3));
    received.insert(received.end(), out.payload.begin() + 3, out.payload.end());
  }
  EXPECT_TRUE(received == audio);
  EXPECT_TRUE(eventually([&] { return !descriptor->outboundPending.load(); }));
  EXPECT_FALSE(descriptor->netError.load());
}

}  // namespace
