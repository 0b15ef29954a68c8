#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/MainExecutor.h"
#include "service/MessageAdmission.h"
#include "service/MessageDispatcher.h"
#include "service/PipelineOutput.h"
#include "service/ServiceState.h"
#include "service/WireProtocol.h"
#include "service/azure/IPipeline.h"
#include "shared/LogLimiter.h"
#include "shared/SmartBuffer.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;

// Generous, so that sanitizer builds on a loaded machine still pass; waits end as soon as the
// condition holds.
constexpr auto kPatience = 20s;

SmartBuffer<unsigned char>* messageBuffer(uint16_t op, std::vector<uint8_t> payload = {}) {
  SmartBuffer<unsigned char>* buffer = acquireBuffer();
  const std::vector<uint8_t> bytes = WireClient::frame(op, payload);
  buffer->append(bytes.data(), bytes.size());
  parseMessageHeader(buffer->data, buffer->size);
  return buffer;
}

TEST(MessageDispatcherTest, CountsOpFiveDropsPipelineOpsAndEndsOnUnsupportedOps) {
  struct Case {
    uint16_t op;
    bool ends;
    uint64_t counted;
  };
  // Without a pipeline ops 2, 3, 6, 7 and 10 only log; op 1 with a payload that is not JSON ends.
  const Case cases[] = {{5, false, 1},   {1, true, 0},  {2, false, 0},  {3, false, 0},
                        {6, false, 0},   {7, false, 0}, {10, false, 0}, {0, true, 0},
                        {4, true, 0},    {8, true, 0},  {9, true, 0},   {11, true, 0},
                        {65535, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op);
    ClientDescriptor client(-1);
    SmartBuffer<unsigned char>* buffer = messageBuffer(c.op, {'x', 0, 1, 2});
    processClientMessage(&client, buffer);
    releaseBuffer(buffer);
    EXPECT_EQ(client.netError.load(), c.ends);
    EXPECT_EQ(client.op5Count.load(), c.counted);
  }
}

// Every received message holds a buffer, a reference and its admission; all three come back
// exactly once, whether the message is handled or dropped because there is no executor (any more).
TEST(MessageDispatcherTest, GivesBackBufferReferenceAndAdmissionWhetherHandledOrDropped) {
  auto* client = new ClientDescriptor(-1);
  client->addReference();
  auto submit = [&](SmartBuffer<unsigned char>* buffer) {
    EXPECT_TRUE(admitMessage(client));
    return submitClientMessage(client, buffer);
  };
  auto expectAllGivenBack = [&](SmartBuffer<unsigned char>* buffer) {
    EXPECT_EQ(client->referenceCount(), 1);
    EXPECT_EQ(client->messagesInFlight.load(), 0u);
    EXPECT_EQ(messagesInFlight(), 0u);
    SmartBuffer<unsigned char>* reused = acquireBuffer();
    EXPECT_EQ(reused, buffer) << "the message's buffer is back in the pool";
    releaseBuffer(reused);
  };

  SmartBuffer<unsigned char>* dropped = messageBuffer(OP_COUNTED);
  EXPECT_FALSE(submit(dropped)) << "no main executor";
  expectAllGivenBack(dropped);

  startMainExecutor();
  SmartBuffer<unsigned char>* handled = messageBuffer(OP_COUNTED);
  EXPECT_TRUE(submit(handled));
  ASSERT_TRUE(submitToMainExecutorAndWait("flush", [] {}));
  EXPECT_EQ(client->op5Count.load(), 1u);
  expectAllGivenBack(handled);
  stopMainExecutor();

  SmartBuffer<unsigned char>* late = messageBuffer(OP_COUNTED);
  EXPECT_FALSE(submit(late)) << "executor withdrawn";
  expectAllGivenBack(late);
  client->releaseReference();
}

// The accept thread and connection threads in this process, on a port of the system's choice.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    logger.setMaxLevel(ILogger::kInfo);
    g_config = {{"settings", {{"networking", {{"listenPort", 0}}}}}};
    running.store(true);
    startMainExecutor();
    server = std::thread(serverThread);
    ASSERT_TRUE(eventually([] { return listeningPort() != 0; }));
    port = listeningPort();
  }
  void TearDown() override {
    maxConnections.store(std::numeric_limits<uint64_t>::max());
    for (ClientDescriptor* held : heldClients) held->releaseReference();
    running.store(false);
    server.join();
    EXPECT_TRUE(
        endClientConnections(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
    EXPECT_EQ(liveConnectionThreads(), 0u);
    stopMainExecutor();
  }

  // Connects and returns the service's descriptor of the new connection (held until TearDown).
  // The connection is found by its address, not by the length of the list: a connection that a
  // previous case ended may still be leaving the list.
  ClientDescriptor* connect(WireClient& client) {
    if (!client.connect(port)) return nullptr;
    const uint16_t clientPort = localPort(client.fd());
    ClientDescriptor* descriptor = nullptr;
    eventually([&] {
      std::lock_guard<std::mutex> lock(clientsMutex);
      for (_tagClientInfo_t* info : clientList) {
        if (clientPort != 0 && peerPort(info->client->fd) == clientPort) {
          descriptor = info->client;
          descriptor->addReference();
          return true;
        }
      }
      return false;
    });
    if (descriptor != nullptr) heldClients.push_back(descriptor);
    return descriptor;
  }

  static uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }
  static uint16_t peerPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }

  // Installed before the threads start and taken away after they have ended (members outlive
  // SetUp and TearDown).
  CapturingLogger logger;
  ScopedGlobalLogger installed{&logger};
  std::thread server;
  uint16_t port = 0;
  std::vector<ClientDescriptor*> heldClients;
};

TEST_F(ServerTest, HandsEveryMessageToTheMainExecutorAndKeepsTheConnection) {
  WireClient client;
  ClientDescriptor* descriptor = connect(client);
  ASSERT_NE(descriptor, nullptr);
  size_t sent = 0;
  auto send = [&](uint16_t op, std::vector<uint8_t> payload, uint16_t flags = 0) {
    ASSERT_TRUE(client.send(op, payload, flags));
    sent += kMessageHeaderSize + payload.size();
  };
  send(OP_COUNTED, {});
  send(OP_PUSH_PIPELINE_PCM, WireClient::infoPayload("", std::vector<uint8_t>(320, 1)), 1);
  send(OP_PIPELINE_BURST_START, {});
  send(OP_PIPELINE_BURST_END, {});
  send(OP_PUSH_PIPELINE_TEXT, {'h', 'i'});
  send(OP_DESTROY_PIPEPLINE, {});
  send(OP_COUNTED, std::vector<uint8_t>(65535, 7));
  ASSERT_TRUE(eventually([&] { return descriptor->op5Count.load() == 2; }));
  EXPECT_EQ(descriptor->bytesRead.load(), sent);
  EXPECT_FALSE(descriptor->netError.load());
  EXPECT_GE(descriptor->selectCount.load(), 1u);
  EXPECT_TRUE(client.staysOpen(300ms));
  // Outputs are small messages that must not wait for the client's delayed ACK (Nagle): an
  // interim text just before a final one held the final back by about 40 ms.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(descriptor->fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(ServerTest, EndsTheConnectionOnAnUnsupportedOpOrAForeignVersion) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"op 8", WireClient::frame(8, {})},
      {"op 4 from a client", WireClient::frame(OP_PIPELINE_OUTPUT_AUDIO, {0})},
      {"version 2", WireClient::header(2, 0, OP_COUNTED, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient client;
    ClientDescriptor* descriptor = connect(client);
    ASSERT_NE(descriptor, nullptr);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.sendBytes(c.bytes));
    EXPECT_TRUE(client.waitForClose(kPatience));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(descriptor->netError.load());
  }
  EXPECT_TRUE(eventually([] { return liveConnectionThreads() == 0; }));
}

TEST_F(ServerTest, ConnectionEndsWhenThePeerCloses) {
  WireClient client;
  ClientDescriptor* descriptor = connect(client);
  ASSERT_NE(descriptor, nullptr);
  client.close();
  ASSERT_TRUE(eventually([] { return liveConnectionThreads() == 0; }));
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    EXPECT_TRUE(clientList.empty());
  }
  // The connection's last task (the release of its pipeline) may still be on "vtlMainQ" with its
  // own reference when the thread has ended.
  EXPECT_TRUE(eventually([descriptor] { return descriptor->referenceCount() == 1; }))
      << "only the test's own reference is left";
  EXPECT_NE(fcntl(descriptor->fd, F_GETFD), -1) << "the socket closes with the last reference";
}

// Invariant: while "vtlMainQ" is held, no flooding connection has more than its bound of messages
// in flight (so memory stays bounded), and once it runs again every byte sent is read and every
// message handled: back-pressure slows the senders, it never drops.
TEST_F(ServerTest, FloodIsHeldAtTheBoundPerConnectionAndNothingIsDropped) {
  constexpr int kFlooders = 8;
  ASSERT_EQ(messagesInFlight(), 0u);
  std::latch gate(1);
  ASSERT_TRUE(submitToMainExecutor("hold", [&] { gate.wait(); }));

  std::vector<WireClient> clients(kFlooders);
  std::vector<ClientDescriptor*> descriptors;
  for (WireClient& client : clients) {
    descriptors.push_back(connect(client));
    ASSERT_NE(descriptors.back(), nullptr);
  }
  std::atomic<bool> stop{false};
  std::vector<uint64_t> framesSent(kFlooders, 0);
  const std::vector<uint8_t> frame = WireClient::frame(OP_COUNTED, std::vector<uint8_t>(200, 5));
  std::vector<std::thread> senders;
  for (int k = 0; k < kFlooders; ++k) {
    senders.emplace_back([&, k] {
      while (!stop.load() && clients[k].sendBytes(frame)) ++framesSent[k];
    });
  }
  ASSERT_TRUE(eventually([&] {
    for (ClientDescriptor* d : descriptors) {
      if (d->messagesInFlight.load() < kMaxMessagesInFlightPerConnection) return false;
    }
    return true;
  }));
  for (ClientDescriptor* d : descriptors) {
    EXPECT_EQ(d->messagesInFlight.load(), kMaxMessagesInFlightPerConnection);
  }
  EXPECT_EQ(messagesInFlight(), kFlooders * kMaxMessagesInFlightPerConnection);

  gate.count_down();
  // The flood goes on; a quiet connection's message does not wait behind it for long.
  WireClient quiet;
  ClientDescriptor* quietDescriptor = connect(quiet);
  ASSERT_NE(quietDescriptor, nullptr);
  ASSERT_TRUE(quiet.send(OP_COUNTED));
  EXPECT_TRUE(eventually([&] { return quietDescriptor->op5Count.load() == 1; }));

  stop.store(true);
  for (std::thread& sender : senders) sender.join();
  for (int k = 0; k < kFlooders; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(eventually([&] { return descriptors[k]->op5Count.load() == framesSent[k]; }));
    EXPECT_EQ(descriptors[k]->bytesRead.load(), framesSent[k] * frame.size());
    EXPECT_FALSE(descriptors[k]->netError.load());
  }
  EXPECT_TRUE(eventually([] { return messagesInFlight() == 0; }));
}

// Mid-burst the connection thread raises its socket's low-water mark so that it wakes once per
// two frames. Invariant: whatever follows audio, alone or behind more audio, small or not, is
// read and handled without the client sending anything more; the mark never strands a message.
TEST_F(ServerTest, MessagesThatFollowAudioAreReadWhateverTheirSize) {
  WireClient client;
  ClientDescriptor* descriptor = connect(client);
  ASSERT_NE(descriptor, nullptr);
  const std::vector<uint8_t> frame = WireClient::frame(
      OP_PUSH_PIPELINE_PCM, WireClient::infoPayload("", std::vector<uint8_t>(320, 1)));
  const std::vector<uint8_t> counted = WireClient::frame(OP_COUNTED, {});
  uint64_t sent = 0;
  uint64_t countedSent = 0;
  auto sendAndWait = [&](const std::vector<std::vector<uint8_t>>& messages) {
    for (const std::vector<uint8_t>& message : messages) {
      ASSERT_TRUE(client.sendBytes(message));
      sent += message.size();
      if (message == counted) ++countedSent;
    }
    ASSERT_TRUE(eventually([&] {
      return descriptor->bytesRead.load() == sent && descriptor->op5Count.load() == countedSent;
    }));
  };
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> messages;
  } steps[] = {
      {"a frame alone", {frame}},
      {"a small message alone after it", {counted}},
      {"another small message alone", {counted}},
      {"two frames", {frame, frame}},
      {"three frames, then a small message", {frame, frame, frame, counted}},
      {"a small message alone after them", {counted}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    sendAndWait(step.messages);
  }
  EXPECT_FALSE(descriptor->netError.load());
}

std::atomic<bool> failNextSetUp{false};
void failOneSetUp() {
  if (failNextSetUp.exchange(false)) throw std::bad_alloc();
}

// A connection whose set-up fails is closed; the accept loop lives on and serves the next one.
TEST_F(ServerTest, AcceptLoopSurvivesAFailedConnectionSetUp) {
  failNextSetUp.store(true);
  setConnectionSetUpHook(failOneSetUp);
  WireClient refused;
  ASSERT_TRUE(refused.connect(port));
  EXPECT_TRUE(refused.waitForClose(kPatience));
  EXPECT_FALSE(failNextSetUp.load());

  WireClient served;
  ClientDescriptor* descriptor = connect(served);
  setConnectionSetUpHook(nullptr);
  ASSERT_NE(descriptor, nullptr);
  ASSERT_TRUE(served.send(OP_COUNTED));
  EXPECT_TRUE(eventually([&] { return descriptor->op5Count.load() == 1; }));
  EXPECT_NE(listeningPort(), 0);
}

// poll() instead of select(): a connection whose descriptor number is 1024 or more is served.
TEST_F(ServerTest, ServesDescriptorNumbersBeyondTheSelectLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
    rlimit raised = limit;
    raised.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_cur < 1200) GTEST_SKIP() << "the descriptor limit is below 1200";

  std::vector<int> fillers;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  WireClient client;
  ClientDescriptor* descriptor = connect(client);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_GE(descriptor->fd, 1024);
  ASSERT_TRUE(client.send(OP_COUNTED));
  EXPECT_TRUE(eventually([&] { return descriptor->op5Count.load() == 1; }));
  ASSERT_TRUE(client.send(8));
  EXPECT_TRUE(client.waitForClose(kPatience));
  for (const int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Shutdown must not leave a connection thread behind, even one blocked inside a message that its
// peer never finishes: ending the connections unblocks it, and the wait sees it finish.
TEST_F(ServerTest, EndingConnectionsReleasesAThreadBlockedMidMessage) {
  WireClient idle;
  WireClient blocked;
  ASSERT_NE(connect(idle), nullptr);
  ClientDescriptor* descriptor = connect(blocked);
  ASSERT_NE(descriptor, nullptr);
  std::vector<uint8_t> partial = WireClient::header(3, 0, OP_COUNTED, 0, 100);
  partial.resize(partial.size() + 10, 0);
  ASSERT_TRUE(blocked.sendBytes(partial));
  ASSERT_TRUE(eventually([&] { return descriptor->selectCount.load() > 0; }));

  running.store(false);
  ASSERT_TRUE(
      endClientConnections(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
  EXPECT_EQ(liveConnectionThreads(), 0u);
  EXPECT_EQ(descriptor->op5Count.load(), 0u) << "the incomplete message is never handled";
  EXPECT_TRUE(idle.waitForClose(kPatience));
  EXPECT_TRUE(blocked.waitForClose(kPatience));
}

// A pipeline stand-in: the output path only reads its user data.
class BarePipeline : public AzureServices::IPipeline {
 public:
  void performHousekeeping() override {}
};

// Output that the socket could not take while the client paused waits in the connection's queue.
// Invariant: once the client reads, all of it arrives, in order and whole, although the client
// sends nothing, and without the connection thread's receive having to return first (its wait for
// the socket lasts 5 s; the queue is flushed on the socket's room alone). Nothing is dropped. The
// same holds for a client that sends audio as fast as it can all the while: a connection thread
// that finds its socket's queue full reads again without waiting for the socket, and must still
// watch its room while output waits.
TEST_F(ServerTest, QueuedOutputReachesAClientThatOnlyReadsOrFloodsAudio) {
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "client floods audio" : "client only reads");
    WireClient client;
    ClientDescriptor* descriptor = connect(client);
    ASSERT_NE(descriptor, nullptr);
    // A small send buffer, so that the output below overflows what the sockets hold (the client's
    // receive buffer stays at its initial size while it does not read).
    const int small = 4096;
    ASSERT_EQ(setsockopt(descriptor->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    BarePipeline pipeline;
    descriptor->addReference();  // the user data's
    pipeline.setUserData(descriptor);

    // Audio frames back to back until the output has been read (op 3 without a pipeline is
    // dropped, with a limited log line).
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> framesSent{0};
    std::thread streamer;
    if (streams) {
      const std::vector<uint8_t> frame = WireClient::frame(
          OP_PUSH_PIPELINE_PCM, WireClient::infoPayload("", std::vector<uint8_t>(320, 1)));
      const int fd = client.fd();
      streamer = std::thread([&, frame, fd] {
        while (!stop.load()) {
          if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(frame.size())) {
            return;
          }
          framesSent.fetch_add(1);
        }
      });
      ASSERT_TRUE(eventually([&] { return descriptor->bytesRead.load() > 0; }));
    }
    const uint64_t receivesBefore = descriptor->selectCount.load();

    // The client pauses its reading: about 800 KiB of audio output, below the 1 MiB bound on
    // unsent output.
    constexpr int kMessages = 25;
    std::vector<uint8_t> data(kMaxOutboundDataBytes);
    for (int k = 0; k < kMessages; ++k) {
      std::fill(data.begin(), data.end(), static_cast<uint8_t>(k));
      mypipelineConsumer(&pipeline, 4, data.data(), data.size(), "", 7);
    }
    ASSERT_TRUE(submitToMainExecutorAndWait("drain", [] {}));
    ASSERT_TRUE(descriptor->outboundPending.load()) << "the paused client's socket is full";

    // Now it reads.
    for (int k = 0; k < kMessages; ++k) {
      SCOPED_TRACE(testing::Message() << "message " << k);
      WireClient::Message message;
      ASSERT_TRUE(client.receive(&message, kPatience));
      EXPECT_EQ(message.op, 4);
      EXPECT_EQ(message.tag, 7);
      ASSERT_EQ(message.payload.size(), 1 + data.size());
      EXPECT_EQ(message.payload[1], static_cast<uint8_t>(k));
      EXPECT_EQ(message.payload.back(), static_cast<uint8_t>(k));
    }
    stop.store(true);
    if (streamer.joinable()) streamer.join();
    EXPECT_TRUE(eventually([&] { return !descriptor->outboundPending.load(); }));
    EXPECT_FALSE(descriptor->netError.load()) << "nothing was dropped";
    if (streams) {
      EXPECT_TRUE(eventually([&] {
        return descriptor->bytesRead.load() == framesSent.load() * (kMessageHeaderSize + 1 + 320);
      })) << "every frame was read";
    } else {
      EXPECT_EQ(descriptor->selectCount.load(), receivesBefore)
          << "the output waited for the connection thread's receive to end";
    }
    pipeline.setUserData(nullptr);
    descriptor->releaseReference();
  }
}

// Attack: many connections at once. Over the cap a connection is closed at once; the connections
// within the cap are served, and a place that frees up is taken by the next client. (What the
// refusals log: LinesAClientCanRepeatAreLimited.)
TEST_F(ServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  constexpr uint64_t kCap = 4;
  maxConnections.store(kCap);
  std::vector<WireClient> served(kCap);
  for (WireClient& client : served) ASSERT_NE(connect(client), nullptr);

  constexpr int kRefused = 40;
  for (int k = 0; k < kRefused; ++k) {
    SCOPED_TRACE(testing::Message() << "connection " << k);
    WireClient refused;
    ASSERT_TRUE(refused.connect(port));
    EXPECT_TRUE(refused.waitForClose(kPatience));
  }
  for (WireClient& client : served) {
    ASSERT_TRUE(client.send(OP_COUNTED));
    EXPECT_TRUE(client.staysOpen(20ms));
  }

  served.front().close();
  ASSERT_TRUE(eventually([] { return liveConnectionThreads() < kCap; }));
  WireClient next;
  ClientDescriptor* descriptor = connect(next);
  ASSERT_NE(descriptor, nullptr);
  ASSERT_TRUE(next.send(OP_COUNTED));
  EXPECT_TRUE(eventually([&] { return descriptor->op5Count.load() == 1; }));
}

void failEverySetUp() { throw std::bad_alloc(); }

// Texts of the lines that begin with `head`.
std::vector<std::string> linesBeginning(const CapturingLogger& logger, const std::string& head) {
  std::vector<std::string> found;
  for (const CapturingLogger::Line& line : logger.lines()) {
    if (line.text.rfind(head, 0) == 0) found.push_back(line.text);
  }
  return found;
}

// Attack: a client that connects as fast as it can while its connections are refused (over the
// cap) or cannot be set up (no memory, no thread) must not fill the log. While time stands still
// (a fake clock) only the first connection gets a line; the first line after the interval says
// how many were left out. The accept thread handles connections one after the other, so once that
// line is there every earlier connection has been counted.
TEST_F(ServerTest, LinesAClientCanRepeatAreLimited) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* head;  // the line's text up to its variable part
    const char* tail;  // its end before the note
  };
  const Case cases[] = {
      {"over the cap", [] { maxConnections.store(0); },
       "client connection refused: limit of 0 connections reached", ""},
      {"set-up fails", [] { setConnectionSetUpHook(failEverySetUp); },
       "cannot set up client connection ", ": std::bad_alloc"},
  };
  constexpr int kConnections = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogClock clock;
    forgetConnectionLogLimits();
    logger.clear();
    c.arrange();
    auto refuseOne = [&] {
      WireClient refused;
      ASSERT_TRUE(refused.connect(port));
      EXPECT_TRUE(refused.waitForClose(kPatience));
    };
    for (int k = 0; k < kConnections; ++k) refuseOne();
    clock.advance(LogLimiter::kDefaultIntervalMs);
    refuseOne();
    const std::string note =
        std::string(c.tail) + " (" + std::to_string(kConnections - 1) + " more like this left out)";
    auto endsWithNote = [&note](const std::string& text) {
      return text.size() >= note.size() &&
             text.compare(text.size() - note.size(), note.size(), note) == 0;
    };
    ASSERT_TRUE(eventually([&] { return linesBeginning(logger, c.head).size() == 2; }));
    const std::vector<std::string> lines = linesBeginning(logger, c.head);
    EXPECT_FALSE(endsWithNote(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::strlen(c.tail)), c.tail) << lines[0];
    EXPECT_TRUE(endsWithNote(lines[1])) << lines[1];
    setConnectionSetUpHook(nullptr);
    maxConnections.store(std::numeric_limits<uint64_t>::max());
  }
}

}  // namespace
