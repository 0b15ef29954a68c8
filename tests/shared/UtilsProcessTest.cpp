#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/ILogger.h"
#include "shared/UtilsProcess.h"
#include "support/CapturingLogger.h"

namespace {

TEST(UtilsProcessTest, RunCommandCollectsStandardOutput) {
  struct Case {
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"printf 'a\\nb\\n'", "a\nb\n"},
      {"printf 'last'", "last"},
      {"true", ""},
      {"echo out; echo err >&2", "out\n"},
      {"head -c 100000 /dev/zero | tr '\\000' x", std::string(100000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CapturingLogger logger;
    EXPECT_EQ(runCommand(&logger, "Run", c.command, 10000), c.expected);
    EXPECT_TRUE(logger.lines().empty());
  }
}

// The time limit bounds the call whatever the command does: it is ended (SIGTERM, then SIGKILL)
// with everything it started, reaped, and the call returns the empty text.
TEST(UtilsProcessTest, RunCommandTimeLimitEndsTheCommand) {
  char pidFile[] = "/tmp/vtl-runcmd-XXXXXX";
  const int fd = mkstemp(pidFile);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string background =
      std::string("sleep 30 & echo $! > ") + pidFile + "; echo started; wait";
  struct Case {
    std::string command;
    uint64_t timeoutMs;
  };
  const Case cases[] = {
      {"sleep 30", 200},
      {"echo early; sleep 30", 200},
      {"trap '' TERM; sleep 30", 200},
      {"exec >&-; sleep 30", 200},
      {background, 1000},  // time for the shell to write the pid file under load
      {"echo never taken", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CapturingLogger logger;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runCommand(&logger, "Run", c.command.c_str(), c.timeoutMs), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the limit did not bound the call";
    const std::vector<CapturingLogger::Line> lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::kError);
    EXPECT_EQ(lines[0].tag, "Run");
    EXPECT_EQ(lines[0].text, "command '" + c.command + "' timed out");
  }

  // The background sleep shared the command's process group and was ended with it.
  std::ifstream in(pidFile);
  int sleeper = 0;
  in >> sleeper;
  unlink(pidFile);
  ASSERT_GT(sleeper, 0);
  // SIGKILL takes effect asynchronously for a process that is not our child: wait (bounded)
  // until it is gone or a zombie.
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    if (!stat) {
      state.clear();
      break;
    }
    std::string pid, comm;
    stat >> pid >> comm >> state;
    if (state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(state.empty() || state == "Z") << "the background child is still alive: " << state;
}

// What the daemon ignores for itself (a vanished peer, a write past the file-size limit) is not
// handed down: a command gets the default dispositions, and ends on SIGXFSZ as any program would.
TEST(UtilsProcessTest, RunCommandGivesTheCommandDefaultSignalDispositions) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedPipe {};
  struct sigaction savedFileSize {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &savedPipe), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedFileSize), 0);
  CapturingLogger logger;
  const std::string status = runCommand(&logger, "Run", "grep '^SigIgn:' /proc/self/status", 10000);
  sigaction(SIGPIPE, &savedPipe, nullptr);
  sigaction(SIGXFSZ, &savedFileSize, nullptr);
  ASSERT_EQ(status.rfind("SigIgn:", 0), 0u) << status;
  const unsigned long long ignored = std::strtoull(status.c_str() + 7, nullptr, 16);
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ((ignored >> (sig - 1)) & 1u, 0u) << status;
  }
}

TEST(UtilsProcessTest, ProcessIdIsTheChildsAfterFork) {
  const int parent = Utils::getProcessId();
  EXPECT_EQ(parent, static_cast<int>(getpid()));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int seen = Utils::getProcessId();
    const bool ok = seen == static_cast<int>(getpid()) && seen != parent;
    (void)!write(fds[1], ok ? "1" : "0", 1);
    _exit(0);
  }
  char answer = 0;
  EXPECT_EQ(read(fds[0], &answer, 1), 1);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(answer, '1');
}

TEST(UtilsProcessTest, SetBlockingTogglesNonBlockingFlag) {
  EXPECT_FALSE(Utils::setBlocking(-1, true));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(Utils::setBlocking(fds[0], false));
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(Utils::setBlocking(fds[0], true));
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(Utils::setBlocking(fds[0], true)) << "closed descriptor";
}

TEST(UtilsProcessTest, ProcessFacts) {
  EXPECT_EQ(Utils::getProcessId(), static_cast<int>(getpid()));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(Utils::getMaxOpenFiles(), static_cast<uint32_t>(limit.rlim_cur & 0xFFFFFFFFu));
  EXPECT_GE(Utils::getProcessorCount(), 1u);
  errno = EBADF;
  EXPECT_EQ(Utils::getLastError(), EBADF);
  EXPECT_EQ(Utils::onWorkerThreadStart(), 0);
}

}  // namespace
