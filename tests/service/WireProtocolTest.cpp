#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/WireProtocol.h"
#include "shared/ConsoleLogger.h"
#include "shared/SmartBuffer.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"

namespace {

// The header is packed: its fields may sit at odd addresses, so they are compared as copies
// (binding a reference to a misaligned field is undefined behaviour).
template <typename T>
T byValue(T field) {
  return field;
}

using Bytes = std::vector<unsigned char>;

TEST(WireProtocolTest, BuildWritesVersionThreeAndBigEndianFields) {
  struct Case {
    uint16_t flags, op, tag, length;
    Bytes expected;
  };
  const Case cases[] = {
      {1, 3, 5, 7, {3, 0, 1, 0, 3, 0, 5, 0, 7}},
      {0, 9, 0x0102, 0, {3, 0, 0, 0, 9, 0x01, 0x02, 0, 0}},
      {0xFFFF, 0xABCD, 0x8000, 65535, {3, 0xFF, 0xFF, 0xAB, 0xCD, 0x80, 0x00, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " length " << c.length);
    unsigned char bytes[kMessageHeaderSize + 1];
    std::memset(bytes, 0xEE, sizeof bytes);
    buildMessageHeader(reinterpret_cast<MessageHeader*>(bytes), c.flags, c.op, c.tag, c.length);
    EXPECT_EQ(Bytes(bytes, bytes + kMessageHeaderSize), c.expected);
    EXPECT_EQ(bytes[kMessageHeaderSize], 0xEE) << "wrote past the header";
  }
}

TEST(WireProtocolTest, ParseConvertsInPlaceAndRoundTrips) {
  Bytes bytes = {3, 0, 1, 0, 3, 0, 5, 0, 7};
  MessageHeader* header = parseMessageHeader(bytes.data(), bytes.size());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(static_cast<void*>(header), static_cast<void*>(bytes.data()));
  EXPECT_EQ(byValue(header->version), 3);
  EXPECT_EQ(byValue(header->flags), 1);
  EXPECT_EQ(byValue(header->op), 3);
  EXPECT_EQ(byValue(header->tag), 5);
  EXPECT_EQ(byValue(header->length), 7);

  for (const uint16_t length : {uint16_t{0}, uint16_t{1}, uint16_t{256}, uint16_t{65535}}) {
    SCOPED_TRACE(length);
    unsigned char raw[kMessageHeaderSize];
    buildMessageHeader(reinterpret_cast<MessageHeader*>(raw), 0x0201, 10, 0xFEDC, length);
    const MessageHeader* parsed = parseMessageHeader(raw, sizeof raw);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(byValue(parsed->flags), 0x0201);
    EXPECT_EQ(byValue(parsed->op), 10);
    EXPECT_EQ(byValue(parsed->tag), 0xFEDC);
    EXPECT_EQ(byValue(parsed->length), length);
  }
}

TEST(WireProtocolTest, ParseRefusesShortAndForeignHeadersWithTheirLines) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* line;
  };
  const Case cases[] = {
      {"eight bytes", {3, 0, 0, 0, 5, 0, 0, 0}, "insufficient header data\n"},
      {"empty", {}, "insufficient header data\n"},
      {"version 2", {2, 0, 0, 0, 5, 0, 0, 0, 0}, "invalid header version 2\n"},
      {"version 255", {255, 0, 0, 0, 5, 0, 0, 0, 0}, "invalid header version 255\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetWireProtocolLogLimits();
    Bytes bytes = c.bytes;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parseMessageHeader(bytes.empty() ? nullptr : bytes.data(), bytes.size()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// A connected socket pair; the test writes on `peer`, readSocketMessage reads from `local`.
class SocketPairTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    local = fds[0];
    peer = fds[1];
    buffer = new SmartBuffer<unsigned char>();
  }
  void TearDown() override {
    if (writer.joinable()) writer.join();
    delete buffer;
    close(local);
    if (peer >= 0) close(peer);
  }
  // Writes the chunks one by one from another thread, each after the reader had a chance to block.
  void writeInChunks(Bytes bytes, size_t chunk, bool closeAfter) {
    writer = std::thread([this, bytes = std::move(bytes), chunk, closeAfter] {
      for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        ASSERT_EQ(write(peer, bytes.data() + at, n), static_cast<ssize_t>(n));
        std::this_thread::yield();
      }
      if (closeAfter) {
        close(peer);
        peer = -1;
      }
    });
  }
  static Bytes message(uint16_t op, size_t length, uint8_t version = 3) {
    Bytes bytes(kMessageHeaderSize + length);
    buildMessageHeader(reinterpret_cast<MessageHeader*>(bytes.data()), 2, op, 9,
                       static_cast<uint16_t>(length));
    bytes[0] = version;
    for (size_t k = 0; k < length; ++k) bytes[kMessageHeaderSize + k] = static_cast<uint8_t>(k * 7);
    return bytes;
  }

  int local = -1;
  int peer = -1;
  SmartBuffer<unsigned char>* buffer = nullptr;
  std::thread writer;
};

TEST_F(SocketPairTest, JoinsHeaderAndPayloadSplitOverManyWrites) {
  struct Case {
    size_t length;
    size_t chunk;
  };
  const Case cases[] = {{0, 1}, {7, 1}, {320, 3}, {65535, 4096}, {65535, 65544}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " chunk " << c.chunk);
    const Bytes sent = message(OP_PUSH_PIPELINE_PCM, c.length);
    writeInChunks(sent, c.chunk, false);
    const MessageHeader* header = readSocketMessage(local, buffer);
    writer.join();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(byValue(header->op), OP_PUSH_PIPELINE_PCM);
    EXPECT_EQ(byValue(header->flags), 2);
    EXPECT_EQ(byValue(header->tag), 9);
    EXPECT_EQ(byValue(header->length), c.length);
    ASSERT_EQ(buffer->size, kMessageHeaderSize + c.length);
    EXPECT_EQ(Bytes(buffer->data + kMessageHeaderSize, buffer->data + buffer->size),
              Bytes(sent.begin() + kMessageHeaderSize, sent.end()));
    EXPECT_GT(buffer->capacity, kMaxMessageSize);
  }
  // The room is made once; later messages reuse it.
  EXPECT_EQ(buffer->allocations, 1u);
}

TEST_F(SocketPairTest, FailsWhenThePeerClosesMidMessage) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of a 100-byte message sent before the close
  };
  const Case cases[] = {{"nothing", 0}, {"inside the header", 5}, {"inside the payload", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Bytes sent = message(OP_COUNTED, 100);
    sent.resize(c.keep);
    if (!sent.empty()) {
      ASSERT_EQ(write(fds[1], sent.data(), sent.size()), (ssize_t)sent.size());
    }
    close(fds[1]);
    EXPECT_EQ(readSocketMessage(fds[0], buffer), nullptr);
    close(fds[0]);
  }
}

void ignoreSignal(int) {}

// A signal that interrupts the blocked reader (handlers are installed without SA_RESTART) must
// not end the connection: the read resumes and the message arrives whole.
TEST_F(SocketPairTest, ResumesAReadInterruptedByASignal) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  // Left installed: a signal still on its way must not end the test process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  const Bytes sent = message(OP_COUNTED, 20);
  ASSERT_EQ(write(peer, sent.data(), 4), 4);  // the reader blocks inside the header
  std::atomic<bool> done{false};
  const MessageHeader* header = nullptr;
  std::thread reader([&] {
    header = readSocketMessage(local, buffer);
    done.store(true);
  });
  for (int k = 0; k < 20 && !done.load(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  EXPECT_FALSE(done.load()) << "the read ended before the message was complete";
  ASSERT_EQ(write(peer, sent.data() + 4, sent.size() - 4), (ssize_t)(sent.size() - 4));
  reader.join();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(byValue(header->length), 20);
  EXPECT_EQ(buffer->size, sent.size());
}

TEST_F(SocketPairTest, RefusesAForeignVersionWithoutReadingThePayload) {
  const Bytes sent = message(OP_COUNTED, 4, 2);
  ASSERT_EQ(write(peer, sent.data(), sent.size()), (ssize_t)sent.size());
  forgetWireProtocolLogLimits();
  testing::internal::CaptureStdout();
  EXPECT_EQ(readSocketMessage(local, buffer), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid header version 2\n");
}

TEST_F(SocketPairTest, FixedBufferAppendsOnlyWhenItHasRoomForTheLargestMessage) {
  SmartBuffer<unsigned char> small;
  small.append(nullptr, 100);
  small.fixed = true;
  const Bytes sent = message(OP_COUNTED, 3);
  ASSERT_EQ(write(peer, sent.data(), sent.size()), (ssize_t)sent.size());
  EXPECT_EQ(readSocketMessage(local, &small), nullptr) << "a fixed buffer must not overflow";

  SmartBuffer<unsigned char> roomy;
  roomy.append(nullptr, kMaxMessageSize + 16);
  const unsigned char prefix[4] = {1, 2, 3, 4};
  roomy.append(prefix, sizeof prefix);
  roomy.fixed = true;
  const MessageHeader* header = readSocketMessage(local, &roomy);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(static_cast<const void*>(header), static_cast<const void*>(roomy.data + 4));
  EXPECT_EQ(roomy.size, 4 + sent.size());
  EXPECT_EQ(byValue(header->length), 3);
}

// Attack: clients that reconnect and send a foreign header, many at once, must not fill standard
// output with a line each, and neither must callers with a cut header. While time stands still (a
// fake clock) one line passes, process-wide; the first after the interval says how many were left
// out. The output is exactly these two lines, each whole.
TEST(WireProtocolLineTest, LinesAClientCanRepeatAreLimitedProcessWide) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // A foreign header on a connection of its own, read as a connection's thread reads it.
  auto foreignHeader = [](uint8_t version) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Bytes header(kMessageHeaderSize);
    buildMessageHeader(reinterpret_cast<MessageHeader*>(header.data()), 0, OP_COUNTED, 0, 0);
    header[0] = version;
    EXPECT_EQ(write(fds[1], header.data(), header.size()), (ssize_t)header.size());
    FrameReader reader;
    EXPECT_EQ(reader.receive(fds[0]), FrameReader::Receive::kData);
    SmartBuffer<unsigned char>* message = nullptr;
    EXPECT_EQ(reader.take(&message), FrameReader::Take::kInvalid);
    close(fds[0]);
    close(fds[1]);
  };
  auto cutHeader = [](uint8_t version) {
    unsigned char bytes[kMessageHeaderSize - 1] = {version, 0, 0, 0, 5};
    EXPECT_EQ(parseMessageHeader(bytes, sizeof bytes), nullptr);
  };
  struct Case {
    const char* name;
    std::function<void(uint8_t)> refuseOne;
    std::string first;
    std::string after;
  };
  const std::string leftOut =
      " (" + std::to_string(kThreads * kPerThread - 1) + " more like this left out)\n";
  const Case cases[] = {
      {"a foreign version on every connection", foreignHeader, "invalid header version 2\n",
       "invalid header version 7" + leftOut},
      {"a cut header", cutHeader, "insufficient header data\n",
       "insufficient header data" + leftOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogClock clock;
    forgetWireProtocolLogLimits();
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&c] {
        for (int k = 0; k < kPerThread; ++k) c.refuseOne(2);
      });
    }
    for (std::thread& thread : threads) thread.join();
    clock.advance(LogLimiter::kDefaultIntervalMs);
    c.refuseOne(7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.first + c.after);
  }
}

// Standard output redirected to a pipe for one scope; the pipe is closed after it is put back.
class StandardOutputPipe {
 public:
  StandardOutputPipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    capacity = fcntl(fds[1], F_SETPIPE_SZ, 1);  // the least the kernel allows: one page
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    redirected = capacity > 0 && saved >= 0 && dup2(fds[1], STDOUT_FILENO) >= 0;
  }
  ~StandardOutputPipe() {
    restore();
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  StandardOutputPipe(const StandardOutputPipe&) = delete;
  StandardOutputPipe& operator=(const StandardOutputPipe&) = delete;

  void restore() {
    if (saved < 0) return;
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    saved = -1;
  }
  int buffered() const {
    int bytes = 0;
    return ioctl(fds[0], FIONREAD, &bytes) == 0 ? bytes : -1;
  }
  // Reads until `lines` newlines have come, or nothing has come for the limit.
  std::string readLines(int lines) {
    std::string text;
    char chunk[4096];
    while (std::count(text.begin(), text.end(), '\n') < lines) {
      pollfd ready{fds[0], POLLIN, 0};
      if (poll(&ready, 1, 30000) <= 0) break;
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

  int fds[2] = {-1, -1};
  int capacity = 0;
  bool redirected = false;

 private:
  int saved = -1;
};

// Whether the thread `tid` of this process is asleep (waiting for a lock or for the output).
bool isAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Invariant: the line goes out whole and never inside a line of the process logger, not even one
// longer than the pipe takes at once, which the logger writes in pieces as the pipe drains. Here
// the logger's writer is held inside such a line by a full pipe when a foreign header comes; which
// of the two moves first once the pipe drains is up to the scheduler, so this is done a few times.
TEST(WireProtocolLineTest, ALineNeverLandsInsideALoggerLine) {
  StandardOutputPipe output;
  ASSERT_TRUE(output.redirected);
  ConsoleLogger logger("com.example.test");
  logger.setUseColors(false);
  logger.setUseEmoji(false);
  logger.setMaxLevel(ILogger::kInfo);
  ScopedGlobalLogger installed(&logger);
  const std::string longText(5 * static_cast<size_t>(output.capacity), 'L');
  constexpr int kRounds = 10;
  std::vector<std::string> texts;
  std::vector<bool> waited;
  for (int round = 0; round < kRounds; ++round) {
    forgetWireProtocolLogLimits();
    VTL_LOGI("T", "%s", longText.c_str());
    // The writer is inside its line, waiting for room.
    if (!eventually([&] { return output.buffered() >= output.capacity; })) break;
    std::atomic<pid_t> tid{0};
    std::thread refusing([&tid] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      unsigned char header[kMessageHeaderSize] = {2, 0, 0, 0, 5, 0, 0, 0, 0};
      EXPECT_EQ(parseMessageHeader(header, sizeof header), nullptr);
    });
    // The line waits (for the logger's output, or for room in the pipe) before any is read.
    waited.push_back(eventually([&tid] { return tid.load() != 0 && isAsleep(tid.load()); }));
    texts.push_back(output.readLines(2));
    refusing.join();
  }
  output.restore();

  ASSERT_EQ(texts.size(), static_cast<size_t>(kRounds))
      << "the logger's writer never filled the pipe";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string& text = texts[round];
    EXPECT_TRUE(waited[round]);
    const size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << text;
    const std::string first = text.substr(0, firstEnd);
    const size_t message = first.find("I/T: ");
    ASSERT_NE(message, std::string::npos) << first;
    EXPECT_EQ(first.substr(message + 5), longText) << "the logger line is whole";
    EXPECT_EQ(text.substr(firstEnd + 1), "invalid header version 2\n");
  }
}

}  // namespace
