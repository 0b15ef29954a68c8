#include "shared/UtilsProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "shared/ILogger.h"
#include "shared/UtilsTime.h"

extern char** environ;

namespace {

constexpr size_t kReadChunk = 8192;
constexpr int64_t kMaxPollMs = 1000;
// Time a command gets to end after SIGTERM before its group is killed.
constexpr int64_t kTermGraceMs = 500;

int64_t elapsedMs(uint64_t startNs) {
  return static_cast<int64_t>((Utils::nowNs() - startNs) / 1000000);
}

void sleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// True once `pid` has ended (or cannot be waited for), without reaping it: while the leader is a
// zombie its process-group id cannot be reused, so the group may still be signalled safely.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// Waits until `pid` has ended or `deadlineMs` (on the runner's clock) has passed.
bool waitEnded(pid_t pid, uint64_t startNs, int64_t deadlineMs) {
  int64_t pauseMs = 1;
  for (;;) {
    if (hasEnded(pid)) return true;
    const int64_t left = deadlineMs - elapsedMs(startNs);
    if (left <= 0) return false;
    sleepMs(std::min(pauseMs, left));
    pauseMs = std::min<int64_t>(pauseMs * 2, 20);
  }
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

// Ends the command's whole process group: SIGTERM, a grace period, then SIGKILL; then reaps it.
void endGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  const uint64_t graceStart = Utils::nowNs();
  waitEnded(pid, graceStart, kTermGraceMs);
  // Also reaches members that outlive the shell (background jobs holding the pipe).
  kill(-pid, SIGKILL);
  reap(pid);
}

std::atomic<int> g_cachedPid{0};

void forgetCachedPid() { g_cachedPid.store(0, std::memory_order_relaxed); }

}  // namespace

std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs) {
  const uint64_t startNs = Utils::nowNs();
  if (logger == nullptr || command == nullptr) return std::string();
  const int64_t limitMs = static_cast<int64_t>(std::min<uint64_t>(timeoutMs, INT64_MAX / 2));

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == -1) {
    logger->e(tag, "popen() failed with error %d for '%s'", errno, command);
    return std::string();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the child's standard output; both pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char shell[] = "sh";
  char dashC[] = "-c";
  std::string commandCopy(command);
  char* argv[] = {shell, dashC, commandCopy.data(), nullptr};
  pid_t pid = -1;
  const int spawnError = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (spawnError != 0) {
    close(fds[0]);
    logger->e(tag, "popen() failed with error %d for '%s'", spawnError, command);
    return std::string();
  }

  std::string result;
  bool ok = false;
  try {
    char buffer[kReadChunk];
    bool endOfOutput = false;
    while (!endOfOutput) {
      const int64_t waitMs =
          std::max<int64_t>(0, std::min(kMaxPollMs, limitMs - elapsedMs(startNs)));
      pollfd pfd{fds[0], POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(waitMs));
      const int pollErrno = errno;
      // Checked before the outcome of the wait: output that arrives after the limit is not taken.
      if (elapsedMs(startNs) >= limitMs) {
        logger->e(tag, "command '%s' timed out", command);
        break;
      }
      if (ready == -1) {
        if (pollErrno == EINTR) continue;
        logger->e(tag, "select() failed on pipe for command '%s'", command);
        break;
      }
      if (ready == 0) continue;
      if ((pfd.revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
          result.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) {
          endOfOutput = true;
          continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
      }
      logger->e(tag, "pipe exception for command '%s'", command);
      break;
    }
    if (endOfOutput) {
      // The output has ended; the command still gets the rest of the limit to exit.
      if (waitEnded(pid, startNs, limitMs)) {
        ok = true;
      } else {
        logger->e(tag, "command '%s' timed out", command);
      }
    }
  } catch (...) {
    ok = false;
  }
  close(fds[0]);
  if (ok) {
    reap(pid);
    return result;
  }
  endGroup(pid);
  return std::string();
}

namespace Utils {

int getProcessId() {
  // getpid() is a system call, and every log line asks: the value is kept, and a fork() child
  // forgets it through the atfork handler.
  int pid = g_cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &forgetCachedPid); });
    pid = static_cast<int>(getpid());
    g_cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int killProcessGroup() { return kill(0, SIGKILL); }

bool setBlocking(int fd, bool blocking) {
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, wanted) != -1;
}

uint32_t getMaxOpenFiles() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  return static_cast<uint32_t>(limit.rlim_cur & 0xFFFFFFFFu);
}

uint32_t getProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count != 0 ? static_cast<uint32_t>(count) : 0xFFFFFFFFu;
}

int64_t getLastError() { return errno; }

int onWorkerThreadStart() { return 0; }

}  // namespace Utils
