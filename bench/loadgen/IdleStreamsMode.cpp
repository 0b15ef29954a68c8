/*
 * Starts the daemon with many streams that each send one utterance and then fall silent, then
 * measures what the idle daemon costs over a set number of seconds: its CPU share overall and for
 * its sdkStream thread, resident memory, thread count, use by thread name, and the streaming
 * stub's open connections, pings and new connections. runIdleStreamsMode repeats this for each
 * configured engine and turns any failed run into the exit status.
 */
#include "IdleStreamsMode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "PipelineClients.h"
#include "PipelineStubs.h"
#include "ProcessProbe.h"
#include "SpeechStreamServer.h"
#include "StreamingRun.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// One run; true when it went in order and every stream's one utterance came back final.
bool runIdleStreams(const std::string& daemonPath, Engine engine, int clients, double seconds,
                    int threads) {
  StreamingRun run(daemonPath, engine, clients, 1, threads);
  // One burst per stream, spread over the first cycle, and one cycle to drain.
  if (!run.start(1, 2 * kCycleFrames)) return false;
  // The plan is read only for its start, to report how long after the first burst the silence
  // began.
  const SendPlan& plan = run.plan();
  while (!run.clients().sentAll()) std::this_thread::sleep_for(20ms);
  // Waits at most 10 s for all finals; a timeout does not stop the run, and the shortfall is
  // reported and fails it below.
  for (const auto until = Clock::now() + 10s;
       Clock::now() < until && run.finals(0) < run.streams();) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // the last outputs written, the last acknowledgements read
  const size_t finals = run.finals(0);
  // Counters and samples are taken here, after the burst has settled, so every figure below covers
  // only the silence.
  const SpeechStreamServer::Counters atStart = run.stream().counters();
  const ProcessSample before = sampleProcess(run.pid());
  const std::map<std::string, ThreadNameUse> namesBefore = useByThreadName(run.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const ProcessSample after = sampleProcess(run.pid());
  const std::map<std::string, ThreadNameUse> namesAfter = useByThreadName(run.pid());
  // The measured elapsed time, not the requested seconds, divides every CPU figure, e.g. 0.3 CPU
  // seconds over 60 s prints 0.50 %.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const SpeechStreamServer::Counters atEnd = run.stream().counters();
  const double sdkStream = nameShare(namesBefore, namesAfter, "sdkStream", elapsed);
  std::printf(
      "idle streams: %zu (failed %d, %s engine), finals of their one utterance %zu; %.0f s of "
      "silence from %.1f s after the first burst\n",
      run.streams(), run.failed(), engineName(engine), finals, elapsed,
      std::chrono::duration<double>(start - plan.start).count());
  std::printf(
      "  daemon cpu %.2f %% of a core (sdkStream thread %.2f %%); rss %.1f MiB; threads %d\n",
      (after.cpuSeconds - before.cpuSeconds) / elapsed * 100.0, std::max(sdkStream, 0.0) * 100.0,
      after.rssKb / 1024.0, after.threads);
  std::printf("  the daemon's threads by name, CPU and runs: %s\n",
              busiestThreadNames(namesBefore, namesAfter, elapsed).c_str());
  // Open counts are snapshots at both ends; pings and accepted connections are differences over
  // the silence.
  std::printf(
      "  streaming stub: %llu connections open at the start of the silence, %llu at its end; "
      "%llu pings and %llu connections during it\n",
      static_cast<unsigned long long>(atStart.open), static_cast<unsigned long long>(atEnd.open),
      static_cast<unsigned long long>(atEnd.pings - atStart.pings),
      static_cast<unsigned long long>(atEnd.accepted - atStart.accepted));
  reportStreamStub(run.stub());
  std::fflush(stdout);
  if (finals < run.streams()) {
    std::fprintf(stderr, "idle streams: %zu of %zu streams had no final of their one utterance\n",
                 run.streams() - finals, run.streams());
  }
  // finish() runs even when finals are short, and the result needs both an in-order run and every
  // final.
  const bool inOrder = run.finish();
  return inOrder && finals == run.streams();
}

}  // namespace

int runIdleStreamsMode(const Options& options) {
  int failed = 0;
  for (const Engine engine : options.engines) {
    if (!runIdleStreams(options.daemonPath, engine, options.idleStreams, options.seconds,
                        options.generatorThreads)) {
      ++failed;
    }
  }
  // The exit status is 1 when any engine's run failed; an empty engine list yields 0.
  return failed > 0 ? 1 : 0;
}

}  // namespace LoadGen
