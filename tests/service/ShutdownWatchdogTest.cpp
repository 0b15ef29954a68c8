#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "service/Service.h"
#include "service/ServiceState.h"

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

}  // namespace
