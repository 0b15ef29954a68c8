#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service/Service.h"
#include "service/ServiceState.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VTL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VTL_TEST_SANITIZED 1
#endif
#endif
#ifndef VTL_TEST_SANITIZED
#define VTL_TEST_SANITIZED 0
#endif

namespace {

void ignoreSignal(int) {}

// The watchdog must give the shutdown its full 5 seconds even when a signal (SIGINT after SIGTERM,
// say) lands on its thread meanwhile: an interrupted wait that ends early aborts an orderly
// shutdown. The faulty form aborts this test process during the signals below.
TEST(ShutdownWatchdogTest, ASignalDoesNotShortenTheWait) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART, as the service installs its handlers
  sigemptyset(&action.sa_mask);
  // Left installed: a signal still on its way must not end the test process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  shuttingDown.store(true);
  std::thread watchdog(shutdownWatchdog);
  for (int k = 0; k < 20; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pthread_kill(watchdog.native_handle(), SIGUSR1), 0);
  }
  // Still alive: the shutdown "ends" now, and the watchdog finds nothing to do when it wakes.
  shuttingDown.store(false);
  watchdog.detach();
}

// Address space of this process in bytes (VmSize).
uint64_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

// A shutdown may begin when no thread can be made any more (the address-space or thread limit
// reached by many clients). The watchdog made at start-up is armed without a new thread and still
// ends a shutdown that hangs; arming it must not throw (which would end the process with
// std::terminate instead).
TEST(ShutdownWatchdogTest, ArmedWhenNoThreadCanBeMadeItStillEndsAHungShutdown) {
#if VTL_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime maps memory of its own at every thread start";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto hungShutdown = [] {
    if (!startShutdownWatchdog()) std::_Exit(3);
    // Threads are started until none can be: the C library may start the first ones on stacks it
    // kept from ended threads, which the limit does not see. They wait for the end of the process.
    constexpr int kMostThreads = 1000;
    std::vector<std::thread> held;
    held.reserve(kMostThreads);
    const uint64_t size = addressSpaceBytes();
    const rlimit limit{size + (1u << 20), size + (1u << 20)};
    if (size == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    try {
      for (int k = 0; k < kMostThreads; ++k) {
        held.emplace_back([] {
          for (;;) pause();
        });
      }
      std::_Exit(5);  // the limit does not bind: the case shows nothing
    } catch (const std::system_error&) {
    }
    armShutdownWatchdog();
    for (;;) pause();  // a shutdown step that never ends
  };
  EXPECT_EXIT(hungShutdown(), testing::KilledBySignal(SIGABRT),
              testing::Not(testing::HasSubstr("terminate")));
}

}  // namespace
