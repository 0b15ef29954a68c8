#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "DaemonProcess.h"
#include "service/Service.h"
#include "service/ServiceState.h"
#include "shared/UtilsFiles.h"
#include "support/Eventually.h"
#include "support/HttpStub.h"
#include "support/StubServices.h"
#include "support/TestAudio.h"
#include "support/TranslatorStub.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits end as soon as their condition holds; the limits only matter when something is wrong.
constexpr auto kPatience = 30s;

// A speech service that recognises every utterance as "Hello." and synthesises every text as a
// RIFF header without samples (a synthesis that ends at once).
TestSupport::HttpStubResponse answerHelloAndSilence(const TestSupport::HttpStubRequest& request) {
  using TestSupport::HttpStubResponse;
  if (request.path == TestSupport::kRecognitionPath) {
    return HttpStubResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"Hello.",)"
                                       R"("Offset":0,"Duration":10000000})");
  }
  std::string riff = "RIFF";
  riff += std::string("\x24\0\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8);
  riff +=
      std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 12) + "data" + std::string("\0\0\0\0", 4);
  HttpStubResponse audio = HttpStubResponse::withStatus(200, riff);
  audio.headers = {{"Content-Type", "audio/x-wav"}};
  return audio;
}

// `count` SIGTERMs, and an end with exit code 0, nothing left to the exit and no watchdog abort.
void stopAndExpectExitZero(DaemonProcess& daemon, int count = 1) {
  for (int k = 0; k < count; ++k) ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(daemon.waitForExit(kPatience, &status));
  const std::string out = daemon.output();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("shutdown: left to the exit"), std::string::npos) << out;
  EXPECT_EQ(out.find("shutdown timeout - abort!"), std::string::npos) << out;
}

// The shutdown's first and last lines, in that order.
void expectShutdownLines(const std::string& out) {
  const size_t shutting = out.find("D/T1: shutting down");
  const size_t done = out.find("D/T1: done!");
  ASSERT_NE(shutting, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_LT(shutting, done);
}

// A daemon that has started and is listening; `port` is its port.
class RunningDaemon : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.startWithConfig(DaemonProcess::configText(0)));
    port = daemon.waitForPort(kPatience);
    ASSERT_NE(port, 0) << daemon.output();
    ASSERT_TRUE(daemon.waitForOutput("ready to accept clients", kPatience)) << daemon.output();
  }

  // Sends SIGTERM (`count` times: the handler ignores the ones after the first) and expects the
  // orderly end: everything ended by its deadline, so no warning of what was left to the exit
  // (which ends with code 0 as well), and no watchdog abort.
  void stopAndExpectOrderlyEnd(int count = 1) {
    stopAndExpectExitZero(daemon, count);
    expectShutdownLines(daemon.output());
  }

  DaemonProcess daemon;
  uint16_t port = 0;
};

TEST_F(RunningDaemon, PrintsTheBannerAndEndsInOrderOnSigterm) {
  const std::string out = daemon.output();
  // The banner, line by line; the build facts vary, their shapes do not.
  const std::string rule(81, '-');
  std::vector<std::string> lines;
  for (size_t at = 0, end; lines.size() < 6 && (end = out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[1].rfind("Vantrel (Microsoft Azure) version ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 24), " [RELEASE] for linux_x64") << lines[1];
  ASSERT_EQ(lines[2].rfind("Build time: ", 0), 0u) << lines[2];
  const std::string when = lines[2].substr(12);  // "Dec 13 2026 @ 14:02:34"
  ASSERT_EQ(when.size(), 22u) << when;
  EXPECT_EQ(when.substr(11, 3), " @ ");
  EXPECT_EQ(when[16], ':');
  EXPECT_EQ(when[19], ':');
  EXPECT_EQ(lines[3].rfind("Revision: ", 0), 0u) << lines[3];
  EXPECT_EQ(std::count(lines[3].begin(), lines[3].end(), '.'), 2) << lines[3];
  EXPECT_EQ(lines[4], "Protocol #: 3");
  EXPECT_EQ(lines[5], rule);
  EXPECT_TRUE(daemon.ignoresSignal(SIGPIPE)) << "a vanished peer must not end the process";
  EXPECT_TRUE(daemon.ignoresSignal(SIGXFSZ)) << "nor must a write past the file-size limit";
  stopAndExpectOrderlyEnd(2);
}

TEST_F(RunningDaemon, CountsOpFiveAndKeepsAnIdleClient) {
  WireClient idle;
  ASSERT_TRUE(idle.connect(port));
  WireClient counting;
  ASSERT_TRUE(counting.connect(port));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(counting.send(5, {1, 2, 3}));
  ASSERT_TRUE(counting.send(3, WireClient::infoPayload("", std::vector<uint8_t>(320, 0)), 1));
  counting.close();
  // The descriptor reports its counters when its last holder lets it go.
  EXPECT_TRUE(daemon.waitForOutput("op5Count=3", kPatience)) << daemon.output();
  EXPECT_TRUE(idle.staysOpen(500ms)) << "an idle client stays connected";
  stopAndExpectOrderlyEnd();
  EXPECT_TRUE(idle.waitForClose(kPatience)) << "shutdown ends every connection";
}

TEST_F(RunningDaemon, ClosesTheConnectionOnAnUnsupportedOpOrAForeignVersion) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  const Case cases[] = {
      {"op 8", WireClient::frame(8, {}), "unsupported op code 8"},
      {"version 2", WireClient::header(2, 0, 5, 0, 0), "invalid header version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.sendBytes(c.bytes));
    EXPECT_TRUE(client.waitForClose(kPatience));
    EXPECT_TRUE(daemon.waitForOutput(c.line, kPatience)) << daemon.output();
  }
  WireClient after;
  ASSERT_TRUE(after.connect(port));
  EXPECT_TRUE(after.send(5));
  EXPECT_TRUE(after.staysOpen(200ms)) << "other connections are not affected";
  stopAndExpectOrderlyEnd();
}

// Every connection has a thread and two descriptors in the daemon; when the clients leave, all must
// go.
TEST_F(RunningDaemon, TwoHundredClientsLeaveNoThreadOrDescriptorBehind) {
  // The logger's thread starts with the first line; the baseline is taken once it runs.
  ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() > 0; }));
  const int threads = daemon.workingThreadCount();
  const int descriptors = daemon.descriptorCount();
  ASSERT_GT(threads, 0);
  ASSERT_GT(descriptors, 0);

  constexpr int kClients = 200;
  std::vector<WireClient> clients(kClients);
  for (int k = 0; k < kClients; ++k) {
    ASSERT_TRUE(clients[k].connect(port));
    ASSERT_TRUE(clients[k].send(5));
    // One connection at a time: the listen backlog is short, and a burst of connects beyond it
    // would wait for the client's SYN retransmission (a second) instead of testing the daemon.
    ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() == threads + k + 1; }))
        << daemon.workingThreadCount() << " threads with " << k + 1 << " clients";
  }
  // Its socket and the eventfd that wakes its thread when output waits.
  EXPECT_TRUE(eventually([&] { return daemon.descriptorCount() == descriptors + 2 * kClients; }))
      << daemon.descriptorCount();

  for (WireClient& client : clients) client.close();
  EXPECT_TRUE(eventually([&] { return daemon.workingThreadCount() == threads; }))
      << daemon.workingThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return daemon.descriptorCount() == descriptors; }))
      << daemon.descriptorCount() << " descriptors, " << descriptors << " before";

  WireClient late;
  ASSERT_TRUE(late.connect(port));
  EXPECT_TRUE(late.staysOpen(100ms)) << "the daemon still serves";
  late.close();
  stopAndExpectOrderlyEnd();
}

// Address space of a process in bytes (VmSize), 0 when it cannot be read.
uint64_t addressSpaceBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

// A shutdown may come when the process can make no more threads (its address space or thread
// limit reached by many clients): it must still end in order, never abort for want of a thread.
// The address-space limit binds also for root, who is not held by RLIMIT_NPROC. Under sanitizers
// the runtime itself needs fresh mappings for its bookkeeping, so the limit cannot be this tight.
TEST_F(RunningDaemon, EndsInOrderOnSigtermWhenNoThreadCanBeMade) {
#ifdef VTL_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes map memory of their own at every thread start";
#endif
  WireClient first;
  ASSERT_TRUE(first.connect(port));
  ASSERT_TRUE(first.send(5));
  ASSERT_TRUE(daemon.waitForOutput("clientThread running for", kPatience)) << daemon.output();
  const uint64_t size = addressSpaceBytes(daemon.pid());
  ASSERT_GT(size, 0u);
  // Room for small allocations, none for another thread's stack (kThreadStackBytes).
  const rlimit limit{size + kThreadStackBytes / 2, size + kThreadStackBytes / 2};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_AS, &limit, nullptr), 0) << strerror(errno);
  // The limit binds: a new connection finds no thread for it and is closed.
  WireClient refused;
  ASSERT_TRUE(refused.connect(port));
  EXPECT_TRUE(refused.waitForClose(kPatience));
  ASSERT_TRUE(daemon.waitForOutput("cannot set up client connection", kPatience))
      << daemon.output();
  // A pipeline whose executor cannot start is not made: the op 1 fails whole, as any failed
  // creation does, instead of taking audio that no job will ever see.
  const std::string definition =
      R"({"id": "p", "source": "en-US", "targets": [{"language": "de-DE"}]})";
  ASSERT_TRUE(first.send(1, std::vector<uint8_t>(definition.begin(), definition.end())));
  EXPECT_TRUE(first.waitForClose(kPatience));
  EXPECT_TRUE(daemon.waitForOutput("createPipeline failed - closing socket", kPatience))
      << daemon.output();
  stopAndExpectOrderlyEnd();
  EXPECT_EQ(daemon.output().find("terminate called"), std::string::npos) << daemon.output();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Attack: op 1 from more clients than the pipeline cap allows. Those over it are closed with the
// line of any failed creation; the others keep their pipelines; a pipeline given back makes room.
TEST(DaemonTest, AnOpOneOverThePipelineCapClosesItsConnection) {
  nlohmann::json config = nlohmann::json::parse(DaemonProcess::configText(0));
  config["settings"]["networking"]["maxPipelines"] = 2;
  config["settings"]["networking"]["maxConnections"] = 6;
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.startWithConfig(config.dump()));
  const uint16_t port = daemon.waitForPort(kPatience);
  ASSERT_NE(port, 0) << daemon.output();
  EXPECT_TRUE(daemon.waitForOutput("at most 6 connections and 2 pipelines", kPatience))
      << daemon.output();
  const std::string definition = R"({"id": "p", "source": "en-US", "targets": null})";

  // One after the other: the main executor handles an op 1 whole before the next message.
  std::vector<WireClient> holders(2);
  for (size_t k = 0; k < holders.size(); ++k) {
    ASSERT_TRUE(holders[k].connect(port));
    ASSERT_TRUE(holders[k].send(1, bytesOf(definition)));
    ASSERT_TRUE(eventually([&] { return occurrences(daemon.output(), "handle_OP_CREATE") > k; }));
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(testing::Message() << "flooder " << k);
    WireClient flooder;
    ASSERT_TRUE(flooder.connect(port));
    for (int n = 0; n < 50; ++n) {
      if (!flooder.send(1, bytesOf(definition))) break;
    }
    EXPECT_TRUE(flooder.waitForClose(kPatience));
  }
  EXPECT_TRUE(daemon.waitForOutput("createPipeline: limit of 2 pipelines reached", kPatience))
      << daemon.output();
  EXPECT_TRUE(daemon.waitForOutput("createPipeline failed - closing socket", kPatience));
  for (WireClient& holder : holders) {
    ASSERT_TRUE(holder.send(5));
    EXPECT_TRUE(holder.staysOpen(50ms)) << "a pipeline within the cap is kept\n" << daemon.output();
  }

  // Connections over their own cap are closed at once, with a line for the first.
  std::vector<WireClient> idle(4);
  for (WireClient& client : idle) ASSERT_TRUE(client.connect(port));
  WireClient over;
  ASSERT_TRUE(over.connect(port));
  EXPECT_TRUE(over.waitForClose(kPatience));
  EXPECT_TRUE(
      daemon.waitForOutput("client connection refused: limit of 6 connections reached", kPatience))
      << daemon.output();
  for (WireClient& client : idle) client.close();

  ASSERT_TRUE(holders[0].send(2));  // gives its pipeline back
  WireClient late;
  ASSERT_TRUE(late.connect(port));
  // The released pipeline is torn down on its own time: the late client retries until it is in.
  const bool admitted = eventually([&] {
    if (!late.connected() && !late.connect(port)) return false;
    if (!late.send(1, bytesOf(definition))) return false;
    if (late.staysOpen(100ms)) return true;
    late.close();
    return false;
  });
  EXPECT_TRUE(admitted) << daemon.output();
  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(daemon.waitForExit(kPatience, &status));
  EXPECT_EQ(status, 0) << daemon.output();
}

// The default caps rest on what a pipeline of the largest definition costs. Measured here at its
// peak: 32 targets of their own languages with audio, the recogniser running, the Translator asked,
// and every target's synthesis requested through the speech layer's shared HTTP engine.
TEST(DaemonTest, ALargestPipelineCostsNoMoreThanTheCapsAssume) {
  TestSupport::HttpStub speech;
  TestSupport::TranslatorStub translator;
  speech.setHandler(answerHelloAndSilence);
  nlohmann::json config = nlohmann::json::parse(DaemonProcess::configText(0));
  TestSupport::useStubServices(config, "speech-k3y", speech.url(), translator.baseUrl());
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.startWithConfig(config.dump()));
  const uint16_t port = daemon.waitForPort(kPatience);
  ASSERT_NE(port, 0) << daemon.output();

  WireClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.send(5));
  ASSERT_TRUE(daemon.waitForOutput("clientThread running for", kPatience));
  ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() > 0; }));
  const int threads = daemon.workingThreadCount();
  const int descriptors = daemon.descriptorCount();

  constexpr size_t kTargets = 32;
  nlohmann::json targets = nlohmann::json::array();
  for (size_t k = 0; k < kTargets; ++k) {
    const std::string primary = {static_cast<char>('b' + k / 26), static_cast<char>('a' + k % 26)};
    targets.push_back({{"language", primary + "-XX"}, {"idx", k}});
  }
  const nlohmann::json definition = {{"id", "big"}, {"source", "en-US"}, {"targets", targets}};
  ASSERT_TRUE(client.send(1, bytesOf(definition.dump())));
  ASSERT_TRUE(client.send(6));
  const std::vector<uint8_t> tone = toneSecond();
  for (size_t at = 0; at < tone.size(); at += 320) {
    const std::vector<uint8_t> frame(tone.begin() + static_cast<long>(at),
                                     tone.begin() + static_cast<long>(at + 320));
    ASSERT_TRUE(client.send(3, WireClient::infoPayload("", frame)));
  }
  ASSERT_TRUE(client.send(7));
  // The recognition, then one synthesis per target.
  ASSERT_TRUE(speech.waitForRequests(1 + kTargets, kPatience))
      << speech.requestCount() << " requests\n"
      << daemon.output();
  // The speech layer's shared threads ("sdkWork", "sdkHttp") start with the first pipeline but are
  // a fixed few for the whole process, not a cost of each pipeline.
  const int pipelineThreads = daemon.workingThreadCount() - threads -
                              daemon.threadCount("sdkWork") - daemon.threadCount("sdkHttp");
  const int pipelineDescriptors = daemon.descriptorCount() - descriptors;
  std::printf("a pipeline of %zu targets: %d threads, %d descriptors\n", kTargets, pipelineThreads,
              pipelineDescriptors);
  const ResourceCosts costs;
  EXPECT_LE(pipelineThreads, static_cast<int>(costs.threadsPerPipeline));
  EXPECT_LE(pipelineDescriptors, static_cast<int>(costs.descriptorsPerPipeline));

  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(daemon.waitForExit(kPatience, &status));
  EXPECT_EQ(status, 0) << daemon.output();
}

// SIGTERM while a few hundred pipelines are busy: every stream in a burst or between two, each
// utterance's synthesis held unanswered by the speech service, new recognitions arriving. The
// daemon must still end in order with exit code 0: its watchdog must never fire, and no teardown
// may be left to end the process with another code. (How fast, and with 2,000 pipelines, is
// measured by `vtl_loadgen --shutdown`.)
TEST(DaemonTest, EndsInOrderOnSigtermWithHundredsOfBusyPipelines) {
  constexpr size_t kClients = 200;
  using TestSupport::HttpStub;
  using TestSupport::HttpStubRequest;
  using TestSupport::HttpStubResponse;
  HttpStub speech;
  TestSupport::TranslatorStub translator;
  speech.setHandler([](const HttpStubRequest& request) {
    if (request.path == TestSupport::kRecognitionPath) {
      return HttpStubResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"Hello.",)"
                                         R"("Offset":0,"Duration":10000000})");
    }
    HttpStubResponse held = HttpStubResponse::withStatus(200);
    held.stall = true;  // synthesis in flight until the daemon gives it up
    return held;
  });
  nlohmann::json config = nlohmann::json::parse(DaemonProcess::configText(0));
  config["settings"]["azure"]["authentication"]["speech"] = {
      {"key", "speech-k3y"}, {"hosts", {{"stt", speech.url()}, {"tts", speech.url()}}}};
  config["settings"]["azure"]["transcription"] = {{"engine", "rest"}};  // the stub speaks REST
  config["settings"]["azure"]["authentication"]["translator"] = {
      {"baseUrl", translator.baseUrl()}, {"key", "tr-k3y"}, {"region", "westeurope"}};
  config["settings"]["networking"]["maxPipelines"] = 2 * kClients;
  config["settings"]["networking"]["maxConnections"] = 4 * kClients;
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.startWithConfig(config.dump()));
  const uint16_t port = daemon.waitForPort(kPatience);
  ASSERT_NE(port, 0) << daemon.output();

  std::vector<WireClient> clients(kClients);
  for (size_t k = 0; k < kClients; ++k) {
    const std::string definition = nlohmann::json{
        {"id", "p" + std::to_string(k)},
        {"source", "en-US"},
        {"targets",
         {{{"language", "de-DE"}}}}}.dump();
    ASSERT_TRUE(clients[k].connect(port));
    ASSERT_TRUE(clients[k].send(1, bytesOf(definition)));
  }
  // Each client in turn streams 20-ms frames in real time: 1 s of tone between ops 6 and 7, then
  // 0.2 s of pause; the clients start at different points of that cycle.
  const std::vector<uint8_t> tone = toneSecond();
  constexpr size_t kFrameBytes = 320;
  const size_t burstFrames = tone.size() / kFrameBytes;
  const size_t cycleFrames = burstFrames + 10;
  std::atomic<bool> stopSending{false};
  std::thread sender([&] {
    const auto start = Clock::now();
    for (size_t tick = 0; !stopSending.load(); ++tick) {
      std::this_thread::sleep_until(start + tick * 20ms);  // pacing, as a telephone line would
      for (size_t k = 0; k < kClients; ++k) {
        const size_t position = (tick + k * cycleFrames / kClients) % cycleFrames;
        if (position >= burstFrames || !clients[k].connected()) continue;
        bool sent = position != 0 || clients[k].send(6);
        const std::vector<uint8_t> frame(
            tone.begin() + static_cast<long>(position * kFrameBytes),
            tone.begin() + static_cast<long>((position + 1) * kFrameBytes));
        sent = sent && clients[k].send(3, WireClient::infoPayload("", frame));
        if (sent && position == burstFrames - 1) sent = clients[k].send(7);
        if (!sent) clients[k].close();  // the daemon has ended this connection
      }
    }
  });
  // Busy: recognitions keep coming and about every pipeline has a synthesis in flight.
  const bool busy = speech.waitForRequests(2 * kClients, kPatience * 2);
  EXPECT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  const bool ended = daemon.waitForExit(kPatience, &status);
  stopSending.store(true);
  sender.join();
  EXPECT_TRUE(busy) << speech.requestCount() << " requests";
  ASSERT_TRUE(ended) << daemon.output();
  const std::string out = daemon.output();
  EXPECT_EQ(status, 0) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
  const size_t shutting = out.find("D/T1: shutting down");
  const size_t done = out.find("D/T1: done!");
  ASSERT_NE(shutting, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(shutting, done);
  EXPECT_EQ(out.find("shutdown timeout - abort!"), std::string::npos);
}

// The listening socket is rebuilt after a failure: while another socket holds the port the daemon
// keeps reporting the bind failure, and it starts accepting once the port is free.
TEST(DaemonTest, WaitsForItsPortToBecomeFree) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.startWithConfig(DaemonProcess::configText(0, port)));
  EXPECT_TRUE(daemon.waitForOutput("F/T1: error binding socket to local address", kPatience))
      << daemon.output();
  EXPECT_EQ(daemon.output().find("ready to accept clients"), std::string::npos);
  close(holder);
  EXPECT_TRUE(daemon.waitForOutput("ready to accept clients", kPatience)) << daemon.output();
  WireClient client;
  EXPECT_TRUE(client.connect(port));
  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  EXPECT_TRUE(daemon.waitForExit(kPatience, &status));
  EXPECT_EQ(status, 0);
}

TEST(DaemonTest, EndsWhenMaxRunSecsIsReached) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.startWithConfig(DaemonProcess::configText(1)));
  int status = -1;
  ASSERT_TRUE(daemon.waitForExit(kPatience, &status));
  EXPECT_EQ(status, 0) << daemon.output();
  const std::string out = daemon.output();
  EXPECT_NE(out.find("I/T1: maxRunSecs of 1 reached, exiting"), std::string::npos) << out;
  EXPECT_NE(out.find("D/T1: done!"), std::string::npos) << out;
}

TEST(DaemonTest, PrunesOldMetricsFilesAtItsFirstHousekeeping) {
  char pattern[] = "/tmp/vtl-e2e-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const std::string old = directory + "/vtl-azure-old.csv";
  const std::string young = directory + "/vtl-azure-young.csv";
  std::ofstream(old) << "x";
  std::ofstream(young) << "x";
  const time_t monthAgo = time(nullptr) - 31 * 86400;
  const timeval times[2] = {{monthAgo, 0}, {monthAgo, 0}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.startWithConfig(DaemonProcess::configText(0, 0, directory, 30)));
  EXPECT_TRUE(
      daemon.waitForOutput("removed 1 files older than 30 days in metrics directory", kPatience))
      << daemon.output();
  struct stat info {};
  EXPECT_NE(stat(old.c_str(), &info), 0);
  EXPECT_EQ(stat(young.c_str(), &info), 0);
  ASSERT_TRUE(daemon.signal(SIGTERM));
  int status = -1;
  EXPECT_TRUE(daemon.waitForExit(kPatience, &status));
  EXPECT_EQ(status, 0);
  Utils::removeDirectoryTree(directory.c_str());
}

// The numbers N of the lines "failed to write to csv file '...': File too large; rows lost so
// far: N", in the order written.
std::vector<unsigned long> lostRowCounts(const std::string& out) {
  static const std::string kMarker = "rows lost so far: ";
  std::vector<unsigned long> counts;
  for (size_t at = out.find("failed to write to csv file '"); at != std::string::npos;
       at = out.find("failed to write to csv file '", at + 1)) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    const size_t count = line.find(kMarker);
    if (line.find(std::string(": ") + std::strerror(EFBIG) + "; ") == std::string::npos ||
        count == std::string::npos) {
      counts.push_back(0);  // not the line of a write past the limit
      continue;
    }
    counts.push_back(std::strtoul(line.c_str() + count + kMarker.size(), nullptr, 10));
  }
  return counts;
}

// The daemon under a file-size limit (ulimit -f, a service manager's limit) of kFileSizeLimit,
// in a directory the test owns: the speech service and the Translator as loopback stubs, metrics
// rows every second into the directory, and a client whose pipeline (a long name, so that a few
// rows reach the limit) translates into two languages.
class FileSizeLimitedDaemon : public testing::Test {
 protected:
  static constexpr uint64_t kFileSizeLimit = 4096;

  void SetUp() override {
    char pattern[] = "/tmp/vtl-e2e-fsize-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    speech.setHandler(answerHelloAndSilence);
  }
  void TearDown() override {
    if (!directory.empty()) Utils::removeDirectoryTree(directory.c_str());
  }

  // Starts the daemon (its output to `outputFile` when not empty) and connects the client with
  // its pipeline.
  void start(const std::string& outputFile) {
    nlohmann::json config = nlohmann::json::parse(DaemonProcess::configText(0, 0, directory));
    config["settings"]["metrics"]["intervalSecs"] = 1;
    TestSupport::useStubServices(config, "speech-k3y", speech.url(), translator.baseUrl());
    daemon.setFileSizeLimit(kFileSizeLimit);
    if (!outputFile.empty()) daemon.setOutputFile(outputFile);
    ASSERT_TRUE(daemon.startWithConfig(config.dump()));
    const uint16_t port = daemon.waitForPort(kPatience);
    ASSERT_NE(port, 0) << daemon.output();
    ASSERT_TRUE(daemon.waitForOutput("ready to accept clients", kPatience)) << daemon.output();
    EXPECT_TRUE(daemon.ignoresSignal(SIGXFSZ));
    ASSERT_TRUE(client.connect(port));
    const nlohmann::json definition = {
        {"id", std::string(300, 'n')},
        {"source", "en-US"},
        {"targets", {{{"language", "de-DE"}, {"voice", "v1"}}, {{"language", "fr-FR"}}}}};
    ASSERT_TRUE(client.send(1, bytesOf(definition.dump())));
  }

  // One utterance: a second of tone, answered with its final transcription.
  bool utteranceAnswered() {
    if (!client.send(6)) return false;
    for (size_t at = 0; at < tone.size(); at += 320) {
      const std::vector<uint8_t> frame(tone.begin() + static_cast<long>(at),
                                       tone.begin() + static_cast<long>(at + 320));
      if (!client.send(3, WireClient::infoPayload("", frame))) return false;
    }
    if (!client.send(7)) return false;
    for (;;) {
      WireClient::Message message;
      if (!client.receive(&message, kPatience)) return false;
      const std::string payload(message.payload.begin(), message.payload.end());
      // Outputs of the source have an empty info text: the payload starts with its NUL.
      if (message.op == 9 && !payload.empty() && payload[0] == '\0' &&
          payload.find("\"final\"") != std::string::npos) {
        return true;
      }
    }
  }

  std::string directory;
  TestSupport::HttpStub speech;
  TestSupport::TranslatorStub translator;
  const std::vector<uint8_t> tone = toneSecond();
  DaemonProcess daemon;
  WireClient client;
};

// The metrics file reaches the limit while the client talks. The write past it fails, as on a
// full disk, instead of ending the process with every stream: the daemon keeps serving, counts
// the rows it loses, keeps its file whole and ends in order on SIGTERM.
TEST_F(FileSizeLimitedDaemon, KeepsServingAndCountsTheLostRows) {
  start("");
  // Utterances until rows are lost twice, the second time in a line of its own (the first line
  // holds back those that follow within its interval): every one is answered all along. Rows are
  // written once a second: after each utterance the loop waits (a while at most) for the next
  // row stored or the next line of rows lost, so that it does not spin meanwhile.
  const std::string wrote = "wrote to csv file";
  const std::string failed = "failed to write to csv file";
  auto rowEvents = [&](const std::string& out) {
    return occurrences(out, wrote) + occurrences(out, failed);
  };
  const auto giveUpAt = Clock::now() + 2 * kPatience;
  int utterances = 0;
  while (lostRowCounts(daemon.output()).size() < 2 && Clock::now() < giveUpAt) {
    const size_t before = rowEvents(daemon.output());
    ASSERT_TRUE(utteranceAnswered()) << "utterance " << utterances << "\n" << daemon.output();
    ++utterances;
    daemon.waitForOutputWhere([&](const std::string& out) { return rowEvents(out) > before; }, 2s);
  }
  ASSERT_TRUE(utteranceAnswered()) << "still serving once the limit is reached\n"
                                   << daemon.output();

  const std::vector<unsigned long> counts = lostRowCounts(daemon.output());
  ASSERT_GE(counts.size(), 2u) << utterances << " utterances\n" << daemon.output();
  EXPECT_EQ(counts[0], 1u) << "the first row lost";
  for (size_t k = 1; k < counts.size(); ++k) EXPECT_GT(counts[k], counts[k - 1]) << k;

  // The file ends with its last whole row and holds nothing past the limit.
  std::string path;
  {
    const std::string out = daemon.output();
    const size_t at = out.find(failed + " '") + failed.size() + 2;
    path = out.substr(at, out.find('\'', at) - at);
  }
  ASSERT_EQ(path.rfind(directory + "/vtl-azure-", 0), 0u) << path;
  const std::string stored = Utils::readTextFile(path.c_str());
  EXPECT_LE(stored.size(), kFileSizeLimit);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), '\n');
  size_t rows = 0;
  for (size_t at = 0, end; (end = stored.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = stored.substr(at, end - at);
    if (at == 0) {
      EXPECT_EQ(line.rfind("date,time,intervalSecs,", 0), 0u) << line;
      continue;
    }
    ++rows;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 14) << line;
  }
  EXPECT_GT(rows, 0u);

  stopAndExpectExitZero(daemon);
  expectShutdownLines(daemon.output());
  // Rows the pipelines hand in while they end are lost the same way: the file stays whole.
  const std::string last = Utils::readTextFile(path.c_str());
  EXPECT_LE(last.size(), kFileSizeLimit);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), '\n');
}

// The daemon's own output is a file under the same limit (debug lines fill it within the first
// utterances): the lines past the limit are dropped, as on a full disk, and the logger never holds
// anyone up; the client is answered all along and the daemon ends in order on SIGTERM.
TEST_F(FileSizeLimitedDaemon, DropsItsOwnLinesPastTheLimitAndKeepsServing) {
  const std::string outputFile = directory + "/output.log";
  start(outputFile);
  // Far more than the limit takes: every utterance writes a few hundred bytes of debug lines.
  constexpr int kUtterances = 20;
  for (int k = 0; k < kUtterances; ++k) {
    ASSERT_TRUE(utteranceAnswered()) << "utterance " << k << "\n" << daemon.output();
  }
  EXPECT_EQ(Utils::readTextFile(outputFile.c_str()).size(), kFileSizeLimit)
      << "the output reached the limit";
  stopAndExpectExitZero(daemon);
  EXPECT_LE(Utils::readTextFile(outputFile.c_str()).size(), kFileSizeLimit);
}

TEST(DaemonTest, ExitsWithOneOnAConfigurationThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string text;  // written to the file; "<missing>" uses a path that does not exist
  };
  const Case cases[] = {
      {"missing file", "<missing>"},
      {"empty", ""},
      {"comment", "// settings\n" + DaemonProcess::configText(0)},
      {"second value", DaemonProcess::configText(0) + "\n{}"},
      {"maxRunSecs missing", R"({"settings": {"networking": {"listenPort": 0}}})"},
      {"maxRunSecs negative",
       R"({"settings": {"general": {"maxRunSecs": -1}, "networking": {"listenPort": 0}}})"},
      {"listenPort as text",
       R"({"settings": {"general": {"maxRunSecs": 0}, "networking": {"listenPort": "80"}}})"},
      {"listenPort out of range",
       R"({"settings": {"general": {"maxRunSecs": 0}, "networking": {"listenPort": 70000}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess daemon;
    std::string path;
    if (c.text == "<missing>") {
      path = "/tmp/vtl-e2e-no-such-config.json";
      ASSERT_TRUE(daemon.start({path}));
    } else {
      ASSERT_TRUE(daemon.startWithConfig(c.text));
      path = daemon.configPath();
    }
    int status = -1;
    ASSERT_TRUE(daemon.waitForExit(kPatience, &status));
    EXPECT_EQ(status, 1);
    const std::string out = daemon.output();
    EXPECT_NE(out.find("F/T1: failed to load configuration from '" + path + "'"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("ready to accept clients"), std::string::npos);
  }
}

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Clients that send faster than the daemon handles cannot grow its memory past the bounds on
// messages in flight, and what the flood took comes back once they have gone. The margins are
// generous (sanitizers keep freed memory in quarantine); without the bounds the same flood takes
// hundreds of MiB.
TEST_F(RunningDaemon, AFloodKeepsMemoryBoundedAndItFallsBackAfterwards) {
#ifdef VTL_SANITIZED
  constexpr long kDuringMarginKb = 384 * 1024;
  constexpr long kAfterMarginKb = 320 * 1024;
#else
  constexpr long kDuringMarginKb = 96 * 1024;
  constexpr long kAfterMarginKb = 32 * 1024;
#endif
  constexpr int kFlooders = 8;
  // About 115,000 messages per connection: unbounded, a 64 KiB buffer each would be many GiB; the
  // cap keeps the time the daemon needs to read the backlog short under sanitizers.
  constexpr size_t kBytesPerFlooder = 1 << 20;
  const int threadsBefore = daemon.workingThreadCount();
  const long before = residentKb(daemon.pid());
  ASSERT_GT(before, 0);

  std::vector<WireClient> clients(kFlooders);
  for (WireClient& client : clients) ASSERT_TRUE(client.connect(port));
  std::vector<uint8_t> burst;
  for (int k = 0; k < 1000; ++k) {
    const std::vector<uint8_t> frame = WireClient::frame(5, {});  // op 5: counted, nothing else
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (WireClient& client : clients) {
    senders.emplace_back([&] {
      for (size_t sent = 0; sent < kBytesPerFlooder && !stop.load(); sent += burst.size()) {
        if (!client.sendBytes(burst)) break;
      }
    });
  }
  // The load lasts two seconds at most; only the memory it takes and leaves is asserted.
  long peak = before;
  for (const auto end = Clock::now() + 2s; Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, residentKb(daemon.pid()));
  }
  stop.store(true);
  for (WireClient& client : clients) shutdown(client.fd(), SHUT_RDWR);
  for (std::thread& sender : senders) sender.join();
  for (WireClient& client : clients) client.close();

  ASSERT_TRUE(eventually([&] { return daemon.workingThreadCount() <= threadsBefore; }))
      << "the connection threads end";
  // The messages still in flight are handled (or dropped) by then; what is left is the pool.
  EXPECT_LT(peak - before, kDuringMarginKb) << "peak " << peak << " KiB, before " << before;
  const long after = residentKb(daemon.pid());
  EXPECT_LT(after - before, kAfterMarginKb) << "after " << after << " KiB, before " << before;
  EXPECT_NE(daemon.output().find("ready to accept clients"), std::string::npos);
}

}  // namespace
