#include "ShutdownMode.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "ProcessProbe.h"
#include "ServerProcess.h"
#include "StreamingRun.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// One run: a daemon with `clients` pipelines, then SIGTERM, and the run's row. True when the daemon
// exited with status 0 within the time allowed (and everything before went in order).
bool shutdownRound(const std::string& daemonPath, Engine engine, int clients, bool released,
                   int run, int threads) {
  const double load = loadAverage();
  // Only the streams' sends matter here: the book keeps no utterance.
  StreamingRun streams(daemonPath, engine, clients, 0, threads,
                       /*streamingStub=*/engine == Engine::Streaming);
  // Busy: after the set-up wait every stream sends bursts until the daemon has gone, each starting
  // at its own point of the cycle. Released: nothing is sent.
  if (!streams.start(0, released ? 0 : std::numeric_limits<int>::max())) {
    std::printf("%4d %9s %8d %9s %16s\n", run, engineName(engine), clients,
                released ? "released" : "busy", "did not start");
    std::fflush(stdout);
    return false;
  }
  const ProcessSample loaded = sampleProcess(streams.pid());
  if (!released) {
    std::this_thread::sleep_for(4s);  // every stream mid-burst or with an utterance in flight
  } else {
    streams.closeStreams();
  }
  const ProcessEnd end = streams.stopServer();
  std::printf("%4d %9s %8d %9s %16s %9.2f %12.2f %9d %9.1f %6.1f\n", run, engineName(engine),
              clients, released ? "released" : "busy", end.text().c_str(), end.seconds,
              streams.creationCpuMs(), loaded.threads, loaded.rssKb / 1024.0, load);
  std::fflush(stdout);
  return streams.finish();
}

}  // namespace

int runShutdownMode(const Options& options) {
  std::printf("%4s %9s %8s %9s %16s %9s %12s %9s %9s %6s\n", "run", "engine", "streams",
              "pipelines", "outcome", "seconds", "creation ms", "threads", "rss MiB", "load");
  int failed = 0;
  int runs = 0;
  for (int run = 1; run <= options.rounds; ++run) {
    for (const Engine engine : options.engines) {
      ++runs;
      if (!shutdownRound(options.daemonPath, engine, options.shutdownPipelines, options.released,
                         run, options.generatorThreads)) {
        ++failed;
      }
    }
  }
  if (failed > 0) {
    std::fprintf(stderr, "shutdown: %d of %d runs did not end in order (exit 0 within %lld s)\n",
                 failed, runs, static_cast<long long>(ServerProcess::kStopLimit.count()));
    return 1;
  }
  return 0;
}

}  // namespace LoadGen
