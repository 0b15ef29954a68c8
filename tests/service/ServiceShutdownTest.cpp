// The service's shutdown in this process: its two endings, and the logger it leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "service/ClientConnections.h"
#include "service/MainExecutor.h"
#include "service/MetricsCsv.h"
#include "service/Service.h"
#include "service/ServiceState.h"
#include "service/azure/AzureServices.h"
#include "service/azure/Job.h"
#include "service/azure/Pipeline.h"
#include "shared/ILogger.h"
#include "support/Eventually.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;

// Writes every line to standard error at once, so that a child process's lines are there however
// it ends (a shutdown that leaves threads to the exit ends the process without running anything
// else). Counts the lines it was given.
class StderrLogger : public ILogger {
 public:
  std::atomic<int> lines{0};

 private:
  void log(int level, const char* tag, const char* format, va_list args) override
      __attribute__((format(printf, 4, 0))) {
    char text[1024];
    if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    std::fprintf(stderr, "%d/%s: %s\n", level, tag, text);
    std::fflush(stderr);
    lines.fetch_add(1);
  }
};

// A job whose stop never returns: its pipeline's teardown outlasts any deadline.
class StuckJob : public AzureServices::Job {
 public:
  void start() override {}
  void stop() override { never().wait(); }

 private:
  static std::latch& never() {
    static std::latch* const latch = new std::latch(1);
    return *latch;
  }
};

void ignoreOutput(AzureServices::IPipeline*, unsigned short, const unsigned char*, unsigned long,
                  const char*, unsigned short) {}

// The service as the daemon runs it, minus the main loop: main executor, module, accept thread.
void startService(std::thread* acceptThread) {
  g_config = {
      {"settings", {{"general", {{"maxRunSecs", 0}}}, {"networking", {{"listenPort", 0}}}}}};
  running.store(true);
  if (!startMainExecutor()) std::_Exit(3);
  submitToMainExecutorAndWait("initialize",
                              [] { AzureServices::initialize(TaskExecutor::current, g_config); });
  *acceptThread = std::thread(serverThread);
  if (!eventually([] { return listeningPort() != 0; })) std::_Exit(4);
}

// Invariant: a shutdown that ends everything by its deadlines returns (the process goes on to exit
// in order) and logs no warning; one that leaves a pipeline's teardown to the exit ends the process
// itself with code 0, after one warning line that says what it left, rows not written included.
// Either way a client connected at the time sees its connection end, and the logger stays
// installed: a thread that logs through the whole shutdown and after it never meets a destroyed
// logger (ASan would report the use, TSan a race on the pointer).
TEST(ServiceShutdownTest, AnOrderlyEndAndOneLeftToTheExitAreToldApart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool stuckPipeline;
    int exitCode;  // 7: shutDownService returned
    testing::Matcher<const std::string&> output;
  };
  const Case cases[] = {
      {"orderly", false, 7,
       testing::AllOf(testing::HasSubstr("4/T1: done!"),
                      testing::HasSubstr("returned, logger kept"),
                      testing::Not(testing::HasSubstr("left to the exit")))},
      {"left to the exit", true, 0,
       testing::AllOf(testing::HasSubstr("2/T1: shutdown: left to the exit: 0 connections, 1 "
                                         "pipelines, 2 metrics rows lost\n"),
                      testing::HasSubstr("4/T1: done!"),
                      testing::Not(testing::HasSubstr("returned")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shutdown = [&c] {
      auto* logger = new StderrLogger();  // never destroyed, as the service's own
      g_logger.store(logger);
      std::thread acceptThread;
      startService(&acceptThread);
      WireClient client;
      if (!client.connect(listeningPort()) || !client.send(5)) std::_Exit(5);
      if (!eventually([] { return liveConnectionThreads() == 1; })) std::_Exit(6);
      if (c.stuckPipeline) {
        std::latch built(1);
        AzureServices::PipelineSetup setup;
        setup.buildJobs = [&built](AzureServices::Pipeline&, const nlohmann::json&,
                                   AzureServices::JobList& jobs) {
          jobs.push_back(std::make_unique<StuckJob>());
          built.count_down();
        };
        AzureServices::IPipeline* pipeline =
            AzureServices::createPipeline(nlohmann::json::object(), ignoreOutput, setup);
        pipeline->releaseReference();  // the module's own is released by its shutdown
        built.wait();  // a teardown before the jobs exist would have nothing to stop
        // Rows the metrics file never took, and the warning counts: one lost (its directory
        // cannot be made, so there is no file), and one that reaches the file after its close,
        // as one from a pipeline still running would.
        ServiceSettings metrics;
        metrics.metricsEnabled = true;
        metrics.metricsDirectory = "/dev/null/metrics";
        applyServiceSettings(metrics);
        writeToCsv("synthesis,\"p\",0.000,0.000,0,0,0,0,0,0,0,0");
        closeCsvFile();
        writeToCsv("synthesis,\"p\",0.000,0.000,0,0,0,0,0,0,0,0");
      }
      std::atomic<bool> stop{false};
      std::atomic<bool> afterShutdown{false};
      std::thread chatter([&] {
        for (int k = 0; !stop.load(); ++k) {
          VTL_LOGD("X", "%s %d", afterShutdown.load() ? "after" : "during", k);
          std::this_thread::sleep_for(1ms);
        }
      });
      running.store(false);
      shutDownService(acceptThread, {20s, c.stuckPipeline ? 300ms : 20000ms, 20s});
      // Only an orderly end comes back here.
      afterShutdown.store(true);
      const int before = logger->lines.load();
      const bool kept = g_logger.load() == logger &&
                        eventually([&] { return logger->lines.load() > before + 10; });
      stop.store(true);
      chatter.join();
      if (!client.waitForClose(20s)) std::_Exit(8);
      std::fprintf(stderr, "returned, logger %s\n", kept ? "kept" : "lost");
      std::fflush(stderr);
      std::_Exit(7);
    };
    // A sanitizer's report in the child (a destroyed logger used, a race on the pointer) fails it.
    EXPECT_EXIT(shutdown(), testing::ExitedWithCode(c.exitCode),
                testing::AllOf(c.output, testing::Not(testing::HasSubstr("Sanitizer"))));
  }
}

}  // namespace
