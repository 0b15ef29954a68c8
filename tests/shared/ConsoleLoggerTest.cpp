#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ThreadLaunchSeam.h"
#include "shared/ConsoleLogger.h"
#include "shared/Platform.h"
#include "support/Eventually.h"

namespace {

// Exposes the logger's writer executor so that a test can hold it with a gate task.
class TestLogger : public ConsoleLogger {
 public:
  using ConsoleLogger::ConsoleLogger;
  TaskExecutor& io() { return ioExecutor; }
};

struct HookLine {
  int level;
  std::string tag;
  std::string line;
};
std::mutex g_hookMutex;
std::vector<HookLine> g_hookLines;

void captureHook(int level, const char* tag, const char* line) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hookLines.push_back({level, tag, line});
}

std::vector<HookLine> takeHookLines() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  std::vector<HookLine> lines;
  lines.swap(g_hookLines);
  return lines;
}

// Reads frames (0x02, text, 0x03) from a pipe until `count` are complete; blocking.
std::vector<std::string> readFrames(int fd, size_t count) {
  std::vector<std::string> frames;
  std::string pending;
  char buffer[65536];
  while (frames.size() < count) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while (frames.size() < count && (end = pending.find('\x03')) != std::string::npos) {
      EXPECT_EQ(pending[0], '\x02') << "frame does not start with STX";
      frames.push_back(pending.substr(1, end - 1));
      pending.erase(0, end + 1);
    }
  }
  EXPECT_TRUE(pending.empty()) << "bytes outside a frame";
  return frames;
}

// The parts of a line: "<date> <time> [<pid>/0x<thread id>-<16 columns>] <rest>".
struct LineParts {
  std::string pid;
  std::string threadId;
  std::string threadColumn;
  std::string rest;
};

bool isDigits(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t k = from; k < from + count; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  return true;
}

std::optional<LineParts> splitLine(const std::string& line) {
  // "2026-01-02 03:04:05.678 [" is 25 characters.
  if (line.size() < 25 || !isDigits(line, 0, 4) || line[4] != '-' || !isDigits(line, 5, 2) ||
      line[7] != '-' || !isDigits(line, 8, 2) || line[10] != ' ' || !isDigits(line, 11, 2) ||
      line[13] != ':' || !isDigits(line, 14, 2) || line[16] != ':' || !isDigits(line, 17, 2) ||
      line[19] != '.' || !isDigits(line, 20, 3) || line.compare(23, 2, " [") != 0) {
    return std::nullopt;
  }
  LineParts parts;
  const size_t slash = line.find("/0x", 25);
  if (slash == std::string::npos || slash == 25 || !isDigits(line, 25, slash - 25)) {
    return std::nullopt;
  }
  parts.pid = line.substr(25, slash - 25);
  const size_t dash = line.find('-', slash + 3);
  if (dash == std::string::npos) return std::nullopt;
  parts.threadId = line.substr(slash + 3, dash - slash - 3);
  if (parts.threadId.size() < 8 ||
      parts.threadId.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  if (line.size() < dash + 1 + 16 + 2 || line.compare(dash + 17, 2, "] ") != 0) {
    return std::nullopt;
  }
  parts.threadColumn = line.substr(dash + 1, 16);
  parts.rest = line.substr(dash + 19);
  return parts;
}

class ConsoleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
    takeHookLines();
    ASSERT_EQ(pipe(fds), 0);
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    close(fds[0]);
    close(fds[1]);
  }

  static constexpr const char* kVariables[] = {"PLOVIK_LOG_LEVEL", "PLOVIK_LOG_USE_COLORS",
                                               "PLOVIK_LOG_USE_EMOJI"};
  int fds[2] = {-1, -1};
};

TEST_F(ConsoleLoggerTest, EnvironmentSetsLevelColoursAndEmoji) {
  struct Case {
    const char* level;  // null: unset
    const char* colours;
    const char* emoji;
    int expectedLevel;
    bool expectedColours;
    bool expectedEmoji;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 3, true, false}, {"2", nullptr, nullptr, 2, true, false},
      {"4", nullptr, nullptr, 4, true, false},     {"9", nullptr, nullptr, 3, true, false},
      {"-1", nullptr, nullptr, 3, true, false},    {"abc", nullptr, nullptr, 0, true, false},
      {"", nullptr, nullptr, 3, true, false},      {nullptr, "no", nullptr, 3, false, false},
      {nullptr, "yes", nullptr, 3, true, false},   {nullptr, "Y", nullptr, 3, true, false},
      {nullptr, "", nullptr, 3, true, false},      {nullptr, "n", "y", 3, false, true},
      {nullptr, nullptr, "Yes", 3, true, true},    {nullptr, nullptr, "", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("level=") + (c.level ? c.level : "(unset)") + " colours=" +
                 (c.colours ? c.colours : "(unset)") + " emoji=" + (c.emoji ? c.emoji : "(unset)"));
    const char* values[] = {c.level, c.colours, c.emoji};
    for (int k = 0; k < 3; ++k) {
      if (values[k] != nullptr) {
        setenv(kVariables[k], values[k], 1);
      } else {
        unsetenv(kVariables[k]);
      }
    }
    ConsoleLogger logger("com.example.test");
    EXPECT_EQ(logger.getMaxLevel(), c.expectedLevel);
    EXPECT_EQ(logger.getUseColors(), c.expectedColours);
    EXPECT_EQ(logger.getUseEmoji(), c.expectedEmoji);
  }
}

TEST_F(ConsoleLoggerTest, HookReceivesTheWholeLine) {
  TestLogger logger("com.example.test");
  logger.setOutputHook(&captureHook);
  std::thread named([&] {
    setThreadName("worker1");
    logger.i("TAG", "hello %d", 5);
  });
  named.join();
  std::vector<HookLine> lines = takeHookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ILogger::kInfo);
  EXPECT_EQ(lines[0].tag, "TAG");
  std::optional<LineParts> parts = splitLine(lines[0].line);
  ASSERT_TRUE(parts.has_value()) << lines[0].line;
  EXPECT_EQ(parts->pid, std::to_string(getpid()));
  EXPECT_EQ(parts->threadColumn, "         worker1") << "right-aligned in 16 columns";
  EXPECT_EQ(parts->rest, "I/TAG: hello 5");
  EXPECT_FALSE(logger.io().running.load()) << "a hooked line queues no i/o task";
}

TEST_F(ConsoleLoggerTest, LevelGate) {
  struct Case {
    int maxLevel;
    bool disabled;
    char op;
    bool emitted;
  };
  const Case cases[] = {
      {3, false, 'd', false}, {3, false, 'i', true},   {4, false, 'd', true},
      {2, false, 'i', false}, {2, false, 'w', true},   {0, false, 'e', false},
      {0, false, 'f', true},  {-1, false, 'f', false}, {4, true, 'f', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("max ") + std::to_string(c.maxLevel) + " op " + c.op +
                 (c.disabled ? " disabled" : ""));
    TestLogger logger("com.example.test");
    logger.setOutputHook(&captureHook);
    logger.setMaxLevel(c.maxLevel);
    if (c.disabled) logger.disable();
    switch (c.op) {
      case 'd':
        logger.d("T", "x");
        break;
      case 'i':
        logger.i("T", "x");
        break;
      case 'w':
        logger.w("T", "x");
        break;
      case 'e':
        logger.e("T", "x");
        break;
      default:
        logger.f("T", "x");
        break;
    }
    EXPECT_EQ(takeHookLines().size(), c.emitted ? 1u : 0u);
    EXPECT_FALSE(logger.io().running.load());
  }
}

TEST_F(ConsoleLoggerTest, ControlBytesOfTheMessageAreEscaped) {
  TestLogger logger("com.example.test");
  logger.setOutputHook(&captureHook);
  logger.w("T", "a\nb\x02%s\x1b[31m\ttab\x7f", "c\x03\r");
  std::vector<HookLine> lines = takeHookLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].line;
  const std::string expected = "W/T: a\\x0Ab\\x02c\\x03\\x0D\\x1B[31m\ttab\\x7F";
  ASSERT_GE(line.size(), expected.size());
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
}

TEST_F(ConsoleLoggerTest, LongLinesAreCutInsideTheBuffer) {
  TestLogger logger("com.example.test");
  logger.setOutputHook(&captureHook);
  const std::string longText(40000, 'a');
  const std::string longTag(40000, 'T');
  const std::string newlines(20000, '\n');
  logger.i("T", "%s", longText.c_str());
  logger.i(longTag.c_str(), "message");
  logger.i("T", "%s", newlines.c_str());
  std::vector<HookLine> lines = takeHookLines();
  ASSERT_EQ(lines.size(), 3u);

  EXPECT_EQ(lines[0].line.size(), 32767u);
  EXPECT_EQ(lines[0].line.back(), 'a');

  EXPECT_EQ(lines[1].line.size(), 32767u);
  EXPECT_EQ(lines[1].line.find("message"), std::string::npos);
  EXPECT_EQ(lines[1].line.back(), 'T');

  const std::string& escaped = lines[2].line;
  EXPECT_LE(escaped.size(), 32767u);
  EXPECT_GT(escaped.size(), 32767u - 4u);
  EXPECT_EQ(escaped.substr(escaped.size() - 4), "\\x0A") << "an escape is never cut";
}

TEST_F(ConsoleLoggerTest, DescriptorLinesAreFramed) {
  TestLogger logger("com.example.test");
  logger.setOutputFd(fds[1]);
  logger.i("T", "first");
  logger.e("T", "second %s", "line");
  std::vector<std::string> frames = readFrames(fds[0], 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find("] I/T: first"), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find("] E/T: second line"), std::string::npos) << frames[1];
  for (const std::string& frame : frames) {
    EXPECT_EQ(frame.find('\n'), std::string::npos);
    EXPECT_EQ(frame.find('\033'), std::string::npos);
  }
}

// Standard output: colours win over emoji; each line ends with a newline.
TEST_F(ConsoleLoggerTest, StandardOutputStyles) {
  struct Case {
    bool colours;
    bool emoji;
    int level;
    std::string expected;
  };
  const Case cases[] = {
      {true, false, 1, "\033[31;1mtext\033[0m\n"},
      {true, true, 0, "\033[37;1;41mtext\033[0m\n"},
      {false, true, 1, " \xE2\x9D\xA4\xEF\xB8\x8F text\n"},
      {false, true, 4, " \xF0\x9F\x92\x99 text\n"},
      {false, false, 3, "text\n"},
  };
  const char* colours[] = {"\033[37;1;41m", "\033[31;1m", "\033[33;1m", "\033[32;1m", "\033[37m"};
  const char* emoji[] = {" \xF0\x9F\x92\x94 ", " \xE2\x9D\xA4\xEF\xB8\x8F ", " \xF0\x9F\x92\x9B ",
                         " \xF0\x9F\x92\x9A ", " \xF0\x9F\x92\x99 "};
  TestLogger logger("com.example.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    logger.setUseColors(c.colours);
    logger.setUseEmoji(c.emoji);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
    logger.writeLine(c.level, colours[c.level], emoji[c.level], "text");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out(c.expected.size(), '\0');
    ASSERT_EQ(read(fds[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(out, c.expected);
  }
}

// With the writer held and 8192 lines waiting, the next call returns without writing anything:
// its line is dropped and counted, and the count is reported as soon as the writer writes again,
// ahead of the lines that were waiting.
TEST_F(ConsoleLoggerTest, FullQueueDropsAndCountsTheLine) {
  TestLogger logger("com.example.test");
  logger.setOutputFd(fds[1]);
  logger.i("T", "line 0");  // starts the writer
  std::latch entered{1};
  std::latch open{1};
  ASSERT_TRUE(logger.io().submit("gate", [&] {
    entered.count_down();
    open.wait();
  }));
  entered.wait();
  for (int k = 1; k <= 8194; ++k) logger.i("T", "line %d", k);
  EXPECT_EQ(logger.droppedLines(), 2u);
  std::vector<std::string> first = readFrames(fds[0], 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("I/T: line 0"), std::string::npos) << first[0];
  int waiting = -1;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0) << "nothing is written while the writer is held";
  open.count_down();
  std::vector<std::string> rest = readFrames(fds[0], 8193);
  ASSERT_EQ(rest.size(), 8193u);
  EXPECT_EQ(rest[0], "Logger failed to submit the i/o task: 2 lines dropped");
  EXPECT_NE(rest[1].find("I/T: line 1"), std::string::npos) << rest[1];
  EXPECT_NE(rest.back().find("I/T: line 8192"), std::string::npos) << rest.back();
  EXPECT_EQ(logger.droppedLines(), 0u);
}

// Reads frames from a pipe on a thread of its own until the write end is closed.
class FrameCollector {
 public:
  explicit FrameCollector(int fd)
      : thread([this, fd] {
          std::string pending;
          char buffer[65536];
          for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\x03')) != std::string::npos) {
              std::lock_guard<std::mutex> lock(mutex);
              if (pending[0] != '\x02') ++broken;
              frames.push_back(pending.substr(1, end - 1));
              pending.erase(0, end + 1);
            }
          }
          std::lock_guard<std::mutex> lock(mutex);
          if (!pending.empty()) ++broken;
        }) {}
  ~FrameCollector() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  int brokenFrames() {
    std::lock_guard<std::mutex> lock(mutex);
    return broken;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> frames;  // guarded by mutex
  int broken = 0;                   // guarded by mutex
  std::thread thread;
};

constexpr const char* kFiller = "fill";

// Fills a pipe with small frames until it takes no more, so that a writer finds no room from its
// first line on. Returns the number of frames written.
int fillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string frame = std::string("\x02") + kFiller + "\x03";
  int count = 0;
  while (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) ++count;
  fcntl(fd, F_SETFL, flags);
  return count;
}

// The count in a report of dropped lines, or -1 for any other frame.
long long droppedCount(const std::string& frame) {
  long long count = -1;
  char tail[32] = {};
  if (sscanf(frame.c_str(), "Logger failed to submit the i/o task: %lld lines %31s", &count,
             tail) == 2 &&
      std::string(tail) == "dropped") {
    return count;
  }
  return -1;
}

// Invariant: with an output nobody reads, every log call of every thread returns; each line is
// then either written whole or counted in the one report of dropped lines that follows once the
// output moves again. The writer holds the first line and the queue the next 8192, so exactly the
// rest is dropped.
TEST_F(ConsoleLoggerTest, AnOutputNobodyReadsNeverHoldsACallerUp) {
  constexpr int kThreads = 8;
  constexpr long long kPerThread = 2500;
  constexpr long long kLogged = kThreads * kPerThread + 1;
  constexpr size_t kKept = 1 + ConsoleLogger::kIoQueueDepth;
  const size_t fillers = static_cast<size_t>(fillPipe(fds[1]));
  ASSERT_GT(fillers, 0u);
  auto logger = std::make_unique<TestLogger>("com.example.test");
  logger->setOutputFd(fds[1]);
  // The first line is in the writer's hand, waiting for room, before the threads start.
  logger->e("T", "t%d k%d", kThreads, 0);
  ASSERT_TRUE(eventually([&] { return logger->io().getActiveTaskName() == "e"; }));
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) logger->e("T", "t%d k%d", t, k);
      ++finished;
    });
  }
  const bool allReturned =
      eventually([&] { return finished.load() == kThreads; }, std::chrono::seconds(120));
  EXPECT_TRUE(allReturned) << "a log call blocked on the output";
  EXPECT_EQ(logger->droppedLines(), static_cast<uint64_t>(kLogged) - kKept);

  // Now the output moves: the line in hand, the count, then what was waiting.
  FrameCollector collector(fds[0]);
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(eventually([&] { return collector.take().size() == fillers + kKept + 1; },
                         std::chrono::seconds(120)));
  logger.reset();
  close(fds[1]);
  fds[1] = -1;
  collector.join();

  std::vector<std::string> frames = collector.take();
  EXPECT_EQ(collector.brokenFrames(), 0);
  ASSERT_EQ(frames.size(), fillers + kKept + 1);
  frames.erase(frames.begin(), frames.begin() + fillers);
  EXPECT_EQ(droppedCount(frames[1]), kLogged - static_cast<long long>(kKept)) << frames[1];
  frames.erase(frames.begin() + 1);
  for (const std::string& frame : frames) {
    std::optional<LineParts> parts = splitLine(frame);
    ASSERT_TRUE(parts.has_value()) << frame;
    EXPECT_EQ(parts->rest.rfind("E/T: t", 0), 0u) << frame;
  }
}

// The destructor returns while the output stays full and nobody reads it; the writer it had is
// joined, not left behind (ThreadSanitizer and the leak checker see to the rest).
TEST_F(ConsoleLoggerTest, DestructionReturnsWhileTheOutputStaysFull) {
  ASSERT_GT(fillPipe(fds[1]), 0);
  int before = 0;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &before), 0);
  auto logger = std::make_unique<TestLogger>("com.example.test");
  logger->setOutputFd(fds[1]);
  logger->i("T", "n=%05d", 0);
  ASSERT_TRUE(eventually([&] { return logger->io().getActiveTaskName() == "i"; }));
  for (int k = 1; k < 12000; ++k) logger->i("T", "n=%05d", k);
  EXPECT_EQ(logger->droppedLines(), 12000u - 1 - ConsoleLogger::kIoQueueDepth);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    logger.reset();
    destroyed = true;
  });
  const bool returned = eventually([&] { return destroyed.load(); }, std::chrono::seconds(120));
  EXPECT_TRUE(returned) << "the destructor waits for an output nobody reads";
  if (!returned) {
    // Let a stuck writer go so that the test ends.
    FrameCollector drain(fds[0]);
    destroyer.join();
    close(fds[1]);
    fds[1] = -1;
    return;
  }
  destroyer.join();
  int after = 0;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &after), 0);
  EXPECT_EQ(after, before) << "the output stayed full: nothing was read, nothing written";
}

TEST_F(ConsoleLoggerTest, DestructionWritesWhatIsQueued) {
  {
    TestLogger logger("com.example.test");
    logger.setOutputFd(fds[1]);
    for (int k = 0; k < 100; ++k) logger.i("T", "n=%03d", k);
  }
  close(fds[1]);
  fds[1] = -1;
  std::vector<std::string> frames = readFrames(fds[0], 101);
  ASSERT_EQ(frames.size(), 100u);
  for (int k = 0; k < 100; ++k) {
    char expected[16];
    snprintf(expected, sizeof(expected), "n=%03d", k);
    EXPECT_NE(frames[k].find(expected), std::string::npos) << frames[k];
  }
}

// A writer that cannot be started costs no line: each is written at once, whole and once, the
// next line tries the writer again, and the destructor returns whether a writer exists or not.
TEST_F(ConsoleLoggerTest, LinesSurviveAWriterThatCannotStart) {
  {
    FailThreadLaunches fail(1000);
    TestLogger logger("com.example.test");
    logger.setOutputFd(fds[1]);
    for (int k = 0; k < 3; ++k) logger.e("T", "direct %d", k);
    EXPECT_FALSE(logger.io().running.load());
    EXPECT_EQ(FailThreadLaunches::remaining(), 1000 - 3) << "one start attempt per line";
  }
  {
    FailThreadLaunches fail(1);
    TestLogger logger("com.example.test");
    logger.setOutputFd(fds[1]);
    logger.i("T", "direct 3");
    logger.i("T", "queued 4");  // the writer starts on this line
    EXPECT_TRUE(logger.io().running.load());
  }
  close(fds[1]);
  fds[1] = -1;
  std::vector<std::string> frames = readFrames(fds[0], 6);
  ASSERT_EQ(frames.size(), 5u);
  const char* expected[] = {"E/T: direct 0", "E/T: direct 1", "E/T: direct 2", "I/T: direct 3",
                            "I/T: queued 4"};
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    std::optional<LineParts> parts = splitLine(frames[k]);
    ASSERT_TRUE(parts.has_value()) << frames[k];
    EXPECT_EQ(parts->rest, expected[k]);
  }
}

// Invariant: logging threads racing disable()/enable() and the settings never corrupt a line or
// a frame, and every line read is one whole line. Run under ThreadSanitizer.
TEST_F(ConsoleLoggerTest, StressLoggingAgainstDisableAndEnable) {
  std::atomic<int> framesRead{0};
  std::atomic<int> badFrames{0};
  std::thread reader([&] {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\x03')) != std::string::npos) {
        const std::string frame = pending.substr(1, end - 1);
        std::optional<LineParts> parts = splitLine(frame);
        if (pending[0] != '\x02' || !parts || parts->rest.rfind("I/T: t", 0) != 0) ++badFrames;
        ++framesRead;
        pending.erase(0, end + 1);
      }
    }
  });
  {
    TestLogger logger("com.example.test");
    logger.setOutputFd(fds[1]);
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
      loggers.emplace_back([&, t] {
        for (int k = 0; k < 400; ++k) logger.i("T", "t%d k%d", t, k);
      });
    }
    std::thread toggler([&] {
      while (!done.load()) {
        logger.disable();
        logger.setUseColors(false);
        logger.enable();
        logger.setSyslogEnabled(false);
        logger.sync();
      }
    });
    for (std::thread& t : loggers) t.join();
    done = true;
    toggler.join();
  }
  close(fds[1]);
  fds[1] = -1;
  reader.join();
  EXPECT_EQ(badFrames.load(), 0);
  EXPECT_LE(framesRead.load(), 1200);
}

}  // namespace
