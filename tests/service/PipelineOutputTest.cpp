/*
 * Tests how pipeline outputs reach a client socket: mypipelineConsumer cuts each output into
 * messages of a header plus payload, and the main executor writes them to the socket of the
 * ClientDescriptor found in the pipeline's user data. Each test links a BarePipeline's user data
 * to a descriptor on one end of a socket pair and reads the other end. After calls to
 * mypipelineConsumer, the tests call drain before checking the socket or the counters. The tests
 * cover message cutting, the bound on unsent bytes for a peer that never reads, and consumers
 * racing releaseClientPipeline.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/ClientOperations.h"
#include "service/MainExecutor.h"
#include "service/PipelineOutput.h"
#include "service/WireProtocol.h"
#include "service/azure/IPipeline.h"
#include "support/CapturingLogger.h"

namespace {

// A pipeline stand-in: the output path only reads its user data.
class BarePipeline : public AzureServices::IPipeline {
 public:
  void performHousekeeping() override {}
};

struct Received {
  uint16_t op;
  uint16_t tag;
  uint16_t length;
  std::string payload;
};

// Both ends of a socket pair; the service's end belongs to a descriptor.
struct Connection {
  Connection() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = new ClientDescriptor(fds[0]);
    client->addReference();
    peer = fds[1];
    // With a 5 s receive timeout, a read that would wait forever fails instead, so a blocked send
    // shows up as a failed receive.
    const timeval timeout{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Connection() {
    client->releaseReference();
    close(peer);
  }
  // The pipeline's user data points to the connection, holding a reference.
  void attach(AzureServices::IPipeline* pipeline) {
    client->addReference();
    pipeline->setUserData(client);
  }
  // Loops over partial reads and returns false on end of stream, an error or the timeout.
  bool readExactly(void* out, size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t got = 0; got < size;) {
      const ssize_t n = recv(peer, bytes + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // Header fields are big-endian pairs at bytes 3–4 (op), 5–6 (tag) and 7–8 (length); the payload
  // is exactly length bytes.
  bool receive(Received* out) {
    unsigned char header[kMessageHeaderSize];
    if (!readExactly(header, sizeof header)) return false;
    out->op = static_cast<uint16_t>(header[3] << 8 | header[4]);
    out->tag = static_cast<uint16_t>(header[5] << 8 | header[6]);
    out->length = static_cast<uint16_t>(header[7] << 8 | header[8]);
    out->payload.resize(out->length);
    return readExactly(out->payload.data(), out->length);
  }
  // Nothing more waits on the peer's side.
  bool nothingMore() {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  ClientDescriptor* client;
  int peer;
};

class PipelineOutputTest : public testing::Test {
 protected:
  PipelineOutputTest() {
    logger.setMaxLevel(ILogger::kInfo);
    startMainExecutor();
  }
  ~PipelineOutputTest() override { stopMainExecutor(); }

  // Submits an empty task and waits for it, so the tests check the socket and counters only after
  // it has run.
  static void drain() {
    submitToMainExecutorAndWait("drain", [] {});
  }

  CapturingLogger logger;
  ScopedGlobalLogger installed{&logger};
};

TEST_F(PipelineOutputTest, CutsOutputsIntoMessagesOfAtMost32768DataBytes) {
  struct Case {
    const char* name;
    uint16_t op;
    size_t size;
    const char* info;
    uint16_t idx;
    std::vector<uint16_t> lengths;
  };
  // Payload is info, a NUL, then up to 32768 data bytes. For example, 40000 bytes with "de" give
  // 3+32768=32771, then 3+7232=7235. A null info counts as empty, so 32769 bytes give 32769 and
  // 1+1=2. An empty output sends no message.
  const Case cases[] = {
      {"empty output", 4, 0, "", 0, {}},
      {"one full message", 4, 32768, "", 0, {32769}},
      {"one byte more", 4, 32769, nullptr, 0, {32769, 2}},
      {"40000 bytes with a two-character info", 4, 40000, "de", 0, {32771, 7235}},
      {"a caption", 9, 100, "de-DE", 7, {106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ReferenceHolder<BarePipeline> pipeline(new BarePipeline());
    connection.attach(pipeline.get());
    std::vector<unsigned char> data(c.size);
    // Multiplying by 7, truncated to a byte, gives data that is not uniform, so chunks joined in
    // the wrong order or misaligned fail the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    mypipelineConsumer(pipeline.get(), c.op, data.data(), data.size(), c.info, c.idx);
    drain();
    std::string joined;
    const std::string info = c.info != nullptr ? c.info : "";
    for (uint16_t length : c.lengths) {
      Received out;
      ASSERT_TRUE(connection.receive(&out));
      EXPECT_EQ(out.op, c.op);
      EXPECT_EQ(out.tag, c.idx);
      EXPECT_EQ(out.length, length);
      // Checks that the payload starts with the info and its terminating NUL before stripping
      // them.
      ASSERT_EQ(out.payload.compare(0, info.size() + 1, std::string(info.c_str(), info.size() + 1)),
                0);
      joined += out.payload.substr(info.size() + 1);
    }
    EXPECT_EQ(joined, std::string(data.begin(), data.end()));
    EXPECT_TRUE(connection.nothingMore());
    // No releaseClientPipeline runs here, so the user data and its reference are removed by hand.
    pipeline->setUserData(nullptr);
    connection.client->releaseReference();  // the user data's
  }
}

// A peer that never reads costs the service at most 1 MiB and then its connection; sends never
// block the main executor, so another connection's messages still arrive meanwhile.
TEST_F(PipelineOutputTest, APeerThatNeverReadsFailsAtTheBoundWithoutBlockingOthers) {
  Connection stuck;
  Connection reader;
  ReferenceHolder<BarePipeline> stuckPipeline(new BarePipeline());
  ReferenceHolder<BarePipeline> readerPipeline(new BarePipeline());
  stuck.attach(stuckPipeline.get());
  reader.attach(readerPipeline.get());
  const std::vector<unsigned char> audio(32768, 1);
  const unsigned char caption[] = "{}";
  uint64_t offered = 0;
  // 1000 × 32768 bytes is far beyond the 1 MiB bound, so the loop ends once netError is set.
  for (int i = 0; i < 1000 && !stuck.client->netError.load(); ++i) {
    mypipelineConsumer(stuckPipeline.get(), 4, audio.data(), audio.size(), "", 0);
    offered += audio.size();
    mypipelineConsumer(readerPipeline.get(), 9, caption, 2, "", 1);
    Received out;
    // Each round reads a 3-byte caption (empty info, NUL, two bytes) within the 5 s timeout; a
    // main executor blocked on the stuck peer would make this fail.
    ASSERT_TRUE(reader.receive(&out)) << "a send to a full peer held up the main executor";
    EXPECT_EQ(out.length, 3);
  }
  drain();
  EXPECT_TRUE(stuck.client->netError.load());
  EXPECT_GE(offered, kMaxUnsentBytes);
  EXPECT_EQ(stuck.client->outboundBytes, 0u) << "the unsent output is given back";
  EXPECT_TRUE(stuck.client->outbound.empty());
  size_t failures = 0;
  for (const CapturingLogger::Line& line : logger.lines()) failures += line.text == "send failure";
  EXPECT_EQ(failures, 1u);
  // Outputs for a failed connection are dropped before they are queued.
  const uint64_t sent = stuck.client->bytesSent.load();
  mypipelineConsumer(stuckPipeline.get(), 4, audio.data(), audio.size(), "", 0);
  drain();
  EXPECT_EQ(stuck.client->bytesSent.load(), sent);
  for (auto* pipeline : {stuckPipeline.get(), readerPipeline.get()}) pipeline->setUserData(nullptr);
  stuck.client->releaseReference();
  reader.client->releaseReference();
}

// Invariant: a consumer either finds the connection and holds its own reference on it, or finds no
// connection; releasing the pipeline never lets a consumer reach a descriptor whose user-data
// reference is gone (TSan and ASan watch the descriptor), and every reference comes back.
TEST_F(PipelineOutputTest, ConsumersRacingTheReleaseNeverOutliveTheirReference) {
  for (int round = 0; round < 20; ++round) {
    Connection connection;
    auto* pipeline = new BarePipeline();
    pipeline->addReference();  // the connection's
    connection.attach(pipeline);
    {
      // The pipeline field is set under clientsMutex, the lock releaseClientPipeline is expected
      // to honour.
      std::lock_guard<std::mutex> lock(clientsMutex);
      connection.client->pipeline = pipeline;
    }
    // Keeps the pipeline alive after the release drops the connection's reference, so its counts
    // can be read afterwards.
    ReferenceHolder<BarePipeline> watch(pipeline);
    std::atomic<bool> go{false};
    std::vector<std::thread> consumers;
    for (int t = 0; t < 3; ++t) {
      consumers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        const unsigned char text[] = "{\"x\":1}";
        for (int i = 0; i < 200; ++i) mypipelineConsumer(pipeline, 9, text, 7, "", 0);
      });
    }
    go.store(true);
    // The release runs on the main executor while the three threads each feed 200 captions through
    // the same pipeline.
    submitToMainExecutorAndWait("release", [&] { releaseClientPipeline(connection.client); });
    for (std::thread& consumer : consumers) consumer.join();
    drain();
    EXPECT_EQ(pipeline->getUserData(), nullptr);
    // Only the Connection's own reference remains; the one taken by attach is returned by the
    // release.
    EXPECT_EQ(connection.client->referenceCount(), 1);
    // Only watch's reference remains once the connection's is dropped.
    EXPECT_EQ(pipeline->referenceCount(), 1);
  }
}

}  // namespace
