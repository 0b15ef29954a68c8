#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

// Runs `body` in a forked child, for tests of process-wide library state (providers, FIPS mode,
// the controlling terminal) that must not leak into other tests. Expectations inside `body` are
// reported by the child's copy of GoogleTest on the shared output; the child exits 0 when none
// failed. Returns the child's exit code, or -1 when it did not exit normally or was still running
// after `timeoutMs` (it is then killed). Call it only while the test process has one thread.
inline int runInChild(const std::function<void()>& body, int timeoutMs = 20000) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    int polled;
    do {
      polled = poll(&ready, 1, timeoutMs);
    } while (polled < 0 && errno == EINTR);
    close(pidfd);
    if (polled == 0) kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
