#include "ShutdownMode.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "LoopbackClient.h"
#include "PipelineClients.h"
#include "PipelineStubs.h"
#include "ProcessProbe.h"
#include "ServerProcess.h"
#include "UtteranceBook.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// One run: a daemon with `clients` pipelines, then SIGTERM, and the run's row.
void shutdownRound(const std::string& daemonPath, Engine engine, int clients, bool released,
                   int run, int threads) {
  // Only the streams' sends matter here: the book keeps no utterance.
  UtteranceBook book(static_cast<size_t>(std::max(clients, 0)), 0);
  PipelineStub stub(book, stubThreads(threads), engine == Engine::Streaming);
  if (!stub.start()) {
    std::perror("stub");
    return;
  }
  const uint16_t port = freePort();
  std::string configPath;
  const pid_t pid = startDaemon(daemonPath, port, &configPath, stubSettings(stub, engine), clients);
  if (pid < 0 || !waitUntilListening(port)) {
    std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
    if (pid > 0) kill(pid, SIGKILL);
    return;
  }
  int failed = 0;
  const double load = loadAverage();
  std::vector<int> fds = openConnections(port, clients, &failed);
  const ProcessSample beforeCreation = sampleProcess(pid);
  createPipelines(fds, &failed);
  const auto setUp = Clock::now();
  // Busy: after the set-up wait every stream sends bursts until the daemon has gone, each starting
  // at its own point of the cycle.
  SendPlan plan;
  plan.start = std::chrono::time_point_cast<Clock::duration>(setUp + 1s + fds.size() * 10ms);
  plan.totalTicks = released ? 0 : std::numeric_limits<int>::max();
  plan.bursts = 0;
  ClientThreads clientThreads(fds, threads, plan, book);
  if (!clientThreads.start()) std::perror("client threads");
  std::this_thread::sleep_until(plan.start);
  const double creationMs = fds.empty()
                                ? 0
                                : (sampleProcess(pid).cpuSeconds - beforeCreation.cpuSeconds) *
                                      1000.0 / static_cast<double>(fds.size());
  const ProcessSample loaded = sampleProcess(pid);
  if (!released) {
    std::this_thread::sleep_for(4s);  // every stream mid-burst or with an utterance in flight
  } else {
    clientThreads.stop();
    for (int& fd : fds) close(std::exchange(fd, -1));
  }
  const auto signalled = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  while (Clock::now() - signalled < 30s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  clientThreads.stop();
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  unlink(configPath.c_str());
  char outcome[48];
  if (!ended) {
    std::snprintf(outcome, sizeof outcome, "no exit in 30 s");
  } else if (WIFSIGNALED(status)) {
    std::snprintf(outcome, sizeof outcome, "signal %d", WTERMSIG(status));
  } else {
    std::snprintf(outcome, sizeof outcome, "exit %d", WEXITSTATUS(status));
  }
  std::printf("%4d %9s %8d %9s %16s %9.2f %12.2f %9d %9.1f %6.1f\n", run, engineName(engine),
              clients, released ? "released" : "busy", outcome, seconds, creationMs, loaded.threads,
              loaded.rssKb / 1024.0, load);
  std::fflush(stdout);
}

}  // namespace

int runShutdownMode(const Options& options) {
  std::printf("%4s %9s %8s %9s %16s %9s %12s %9s %9s %6s\n", "run", "engine", "streams",
              "pipelines", "outcome", "seconds", "creation ms", "threads", "rss MiB", "load");
  for (int run = 1; run <= options.rounds; ++run) {
    for (const Engine engine : options.engines) {
      shutdownRound(options.daemonPath, engine, options.shutdownPipelines, options.released, run,
                    options.generatorThreads);
    }
  }
  return 0;
}

}  // namespace LoadGen
