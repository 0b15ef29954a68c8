#include "PipelineMode.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClientFrames.h"
#include "PipelineClients.h"
#include "PipelineStubs.h"
#include "ProcessProbe.h"
#include "Statistics.h"
#include "StreamingRun.h"
#include "UtteranceBook.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

struct PipelineResult {
  bool started = false;  // the server and the streams started, and the round was measured
  bool inOrder = false;  // ... and lost nothing, and the server ended in order
  int streams = 0;
  int utterances = 0;
  int lost = 0;
  double cpuShare = 0;
  double cpuSeconds = 0;  // from the first burst to the last output (or 10 s after the streams)
  double rssMiB = 0;
  int threads = 0;
  double inP50 = 0, inP99 = 0, finalP50 = 0, finalP99 = 0, audioP50 = 0, audioP99 = 0;
  // CPU the server spent from the first op 1 to the end of the set-up wait, per stream, in ms.
  double creationCpuMs = 0;
  // The generator's own CPU share over the streams' time, and that of its busiest thread.
  double generatorShare = 0;
  double generatorBusiestShare = 0;
  // The server's threads' time waiting for a core, summed, as a share of one core.
  double waitShare = 0;
  // The share of a core that the daemon's threads named sdkStream used (the streaming
  // recognisers' I/O), or -1 when it has none.
  double sdkStreamShare = -1;
};

// The share of one core that each of the generator's threads used between two readings.
std::string threadShares(const std::vector<double>& before, const std::vector<double>& after,
                         double elapsed) {
  std::string text;
  for (size_t k = 0; k < after.size() && k < before.size(); ++k) {
    char share[32];
    std::snprintf(share, sizeof share, "%s%.1f", k == 0 ? "" : " ",
                  (after[k] - before[k]) / elapsed * 100.0);
    text += share;
  }
  return text;
}

double busiest(const std::vector<double>& before, const std::vector<double>& after) {
  double most = 0;
  for (size_t k = 0; k < after.size() && k < before.size(); ++k) {
    most = std::max(most, after[k] - before[k]);
  }
  return most;
}

// N streams, each `bursts` times: op 6, 2 s of tone in real-time 20-ms frames, op 7, 1 s pause.
// The streams' bursts are spread evenly over the 3-s cycle. The run has started (the set-up wait
// is over); the streams are closed on return, the server still runs.
PipelineResult runPipeline(StreamingRun& run, int clients, int bursts) {
  PipelineResult result;
  const pid_t pid = run.pid();
  const SendPlan& plan = run.plan();
  const ClientThreads& clientThreads = run.clients();
  const PipelineStub& stub = run.stub();
  UtteranceBook& book = run.book();
  const size_t streams = run.streams();
  result.creationCpuMs = run.creationCpuMs();

  const int totalTicks = plan.totalTicks;
  ProcessSample peak;
  const ProcessSample before = sampleProcess(pid);
  const double waitBefore = runQueueSeconds(pid);
  const std::map<std::string, ThreadNameUse> namesBefore = useByThreadName(pid);
  const ProcessSample generatorBefore = sampleProcess(getpid());
  const std::vector<double> clientsBefore = clientThreads.cpuSeconds();
  const std::vector<double> stubBefore = stub.cpuSeconds();
  const auto start = plan.start;
  // Samples the daemon while the streams run; the last cycle is the drain after the last burst.
  while (Clock::now() < start + totalTicks * kFramePeriod) {
    std::this_thread::sleep_for(250ms);
    const ProcessSample now = sampleProcess(pid);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.threads = std::max(peak.threads, now.threads);
  }
  while (!clientThreads.sentAll()) std::this_thread::sleep_for(5ms);
  const ProcessSample after = sampleProcess(pid);
  const double waitAfter = runQueueSeconds(pid);
  const std::map<std::string, ThreadNameUse> namesAfter = useByThreadName(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessSample generatorAfter = sampleProcess(getpid());
  const std::vector<double> clientsAfter = clientThreads.cpuSeconds();
  const std::vector<double> stubAfter = stub.cpuSeconds();
  // Late outputs still count (and show as latency): wait up to 10 s for the last ones.
  const auto allWhole = [&] {
    size_t whole = 0;
    for (size_t k = 0; k < streams; ++k) {
      for (int b = 0; b < bursts; ++b) {
        whole += isWhole(book.read(static_cast<uint32_t>(k), static_cast<uint32_t>(b))) ? 1 : 0;
      }
    }
    return whole >= streams * static_cast<size_t>(bursts);
  };
  for (const auto until = Clock::now() + 10s; Clock::now() < until && !allWhole();) {
    std::this_thread::sleep_for(100ms);
  }
  // The work of the whole run, the late outputs included: a server that falls behind (on a busy
  // machine a single-threaded one gets less of a core) does the same work later, not less.
  result.cpuSeconds = sampleProcess(pid).cpuSeconds - before.cpuSeconds;
  run.closeStreams();

  std::vector<double> in;
  std::vector<double> outFinal;
  std::vector<double> outAudio;
  std::vector<std::vector<double>> inByBurst(static_cast<size_t>(bursts));
  int lost = 0;
  int noFinal = 0;
  std::vector<int> notAsked(static_cast<size_t>(bursts), 0);  // no final and no request, by burst
  int noCaption = 0;
  int noAudio = 0;
  const Clock::time_point unset;
  for (size_t k = 0; k < streams; ++k) {
    for (int b = 0; b < bursts; ++b) {
      const Utterance u = book.read(static_cast<uint32_t>(k), static_cast<uint32_t>(b));
      if (!isWhole(u)) ++lost;
      // What is missing, of the utterances that left any trace.
      const bool traced = u.op7Sent != unset || u.recognitionArrived != unset ||
                          u.finalReceived != unset || u.caption[0] || u.caption[1] ||
                          u.firstAudioReceived[0] != unset || u.firstAudioReceived[1] != unset ||
                          u.synthesisAnswered[0] != unset || u.synthesisAnswered[1] != unset;
      if (!traced) continue;
      if (u.op7Sent != unset && u.recognitionArrived != unset) {
        in.push_back(millis(u.recognitionArrived - u.op7Sent));
        inByBurst[static_cast<size_t>(b)].push_back(in.back());
      }
      if (u.finalReceived != unset && u.recognitionAnswered != unset) {
        outFinal.push_back(millis(u.finalReceived - u.recognitionAnswered));
      }
      if (u.finalReceived == unset) {
        ++noFinal;
        if (u.recognitionArrived == unset) ++notAsked[static_cast<size_t>(b)];
      }
      for (int t = 0; t < kTargets; ++t) {
        if (!u.caption[t]) ++noCaption;
        if (u.firstAudioReceived[t] == unset) ++noAudio;
        if (u.firstAudioReceived[t] != unset && u.synthesisAnswered[t] != unset) {
          outAudio.push_back(millis(u.firstAudioReceived[t] - u.synthesisAnswered[t]));
        }
      }
    }
  }
  result.streams = clients;
  result.utterances = clients * bursts;
  result.lost = lost;
  result.cpuShare = (after.cpuSeconds - before.cpuSeconds) / elapsed;
  result.rssMiB = peak.rssKb / 1024.0;
  result.threads = peak.threads;
  result.inP50 = percentile(in, 0.5);
  result.inP99 = percentile(in, 0.99);
  result.finalP50 = percentile(outFinal, 0.5);
  result.finalP99 = percentile(outFinal, 0.99);
  result.audioP50 = percentile(outAudio, 0.5);
  result.audioP99 = percentile(outAudio, 0.99);
  result.waitShare = (waitAfter - waitBefore) / elapsed;
  result.sdkStreamShare = nameShare(namesBefore, namesAfter, "sdkStream", elapsed);
  result.generatorShare = (generatorAfter.cpuSeconds - generatorBefore.cpuSeconds) / elapsed;
  result.generatorBusiestShare =
      std::max(busiest(clientsBefore, clientsAfter), busiest(stubBefore, stubAfter)) / elapsed;
  std::printf("%8d %9d %6d %9.1f %9.1f %8d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f\n", clients,
              result.utterances, lost, result.cpuShare * 100.0, result.rssMiB, peak.threads,
              result.inP50, result.inP99, result.finalP50, result.finalP99, result.audioP50,
              result.audioP99, result.creationCpuMs);
  std::printf(
      "         the generator itself: %.1f %% of a core; its client threads %s %%, its stub "
      "threads %s %%\n",
      result.generatorShare * 100.0, threadShares(clientsBefore, clientsAfter, elapsed).c_str(),
      threadShares(stubBefore, stubAfter, elapsed).c_str());
  // Whether the server had the cores it wanted: its threads' time in the run queue, summed.
  std::printf("         the server's threads waited for a core: %.1f %% of a core\n",
              result.waitShare * 100.0);
  std::printf("         the server's threads by name, CPU and runs: %s\n",
              busiestThreadNames(namesBefore, namesAfter, elapsed).c_str());
  if (result.sdkStreamShare >= 0) {
    std::printf("         the streaming recognisers' I/O thread (sdkStream): %.1f %% of a core\n",
                result.sdkStreamShare * 100.0);
  }
  // A daemon that does not keep up shows "in" growing from one burst to the next.
  std::printf("         in p50 by burst:");
  for (const std::vector<double>& values : inByBurst) std::printf(" %.1f", percentile(values, 0.5));
  std::printf("\n");
  if (lost > 0) {
    std::printf("         missing: %d final transcriptions, %d captions, %d first audio blocks\n",
                noFinal, noCaption, noAudio);
    // A final that never came for want of a request is lost on the way in (reading, cutting),
    // one whose request came, on the way out.
    std::printf("         of the missing finals, never asked of the recogniser, by burst:");
    for (int count : notAsked) std::printf(" %d", count);
    std::printf("\n");
  }
  const uint64_t sendFailures = clientThreads.sendFailures();
  const uint64_t unmatched = clientThreads.unmatched();
  if (run.failed() > 0 || sendFailures > 0 || unmatched > 0) {
    std::printf("         failed connections %d, failed sends %llu, unmatched outputs %llu\n",
                run.failed(), static_cast<unsigned long long>(sendFailures),
                static_cast<unsigned long long>(unmatched));
  }
  std::fflush(stdout);
  return result;
}

// A server of its own (the daemon or the relay, both read the same configuration) for each N,
// pointed at a fresh stub, so that each run starts clean. The result's `started` says whether the
// server and the streams started, `inOrder` whether the whole round did (see StreamingRun::finish)
// and lost nothing.
PipelineResult pipelineRound(const std::string& serverPath, Engine engine, int clients, int bursts,
                             int threads) {
  StreamingRun run(serverPath, engine, clients, static_cast<size_t>(bursts), threads,
                   /*streamingStub=*/engine == Engine::Streaming);
  if (!run.start(bursts, bursts * kCycleFrames + kCycleFrames)) {
    run.finish();
    return {};
  }
  PipelineResult result = runPipeline(run, clients, bursts);
  result.started = true;
  const PipelineStub& stub = run.stub();
  if (stub.badRequests() > 0) {
    std::printf("         requests the stub could not read: %llu of %llu\n",
                static_cast<unsigned long long>(stub.badRequests()),
                static_cast<unsigned long long>(stub.requests()));
  }
  reportStreamStub(stub);
  std::fflush(stdout);
  result.inOrder = run.finish() && result.lost == 0;
  return result;
}

// A server that --pipeline runs: the daemon with one engine, or the relay (which speaks REST).
struct ServerUnderTest {
  std::string name;
  std::string path;
  Engine engine = Engine::Streaming;
  bool relay = false;
};

// --pipeline with more than one server (--engine streaming,rest, --compare relay, or both): per N,
// R rounds that run every server in turn (the order rotated every round, so that with two each
// goes first every other round), each with a fresh stub; then the CPU time ratio of each daemon to
// the relay (or of the first engine to the second) and each server's latencies, memory and losses
// as median and range over the rounds.
// Returns the rounds that did not go in order (a server that did not start, lost utterances, ...).
int comparePipeline(const std::vector<ServerUnderTest>& servers, const std::vector<int>& counts,
                    int rounds, int bursts, int threads) {
  int failedRounds = 0;
  const size_t n = servers.size();
  // The ratios to print: (numerator, denominator) indices into `servers`.
  std::vector<std::pair<size_t, size_t>> pairs;
  const auto relay = std::find_if(servers.begin(), servers.end(),
                                  [](const ServerUnderTest& server) { return server.relay; });
  for (size_t k = 0; k < n; ++k) {
    if (relay != servers.end() && !servers[k].relay) {
      pairs.emplace_back(k, static_cast<size_t>(relay - servers.begin()));
    }
  }
  if (relay == servers.end() && n >= 2) pairs.emplace_back(0, 1);
  for (const int clients : counts) {
    std::vector<std::vector<PipelineResult>> results(n);
    std::vector<std::vector<double>> ratios(pairs.size());
    for (int round = 0; round < rounds; ++round) {
      std::vector<PipelineResult> got(n);
      std::vector<bool> ran(n, false);
      for (size_t step = 0; step < n; ++step) {
        const size_t which = (step + static_cast<size_t>(round)) % n;
        const ServerUnderTest& server = servers[which];
        std::printf("round %d, %s, load average %.1f\n", round + 1, server.name.c_str(),
                    loadAverage());
        std::fflush(stdout);
        got[which] = pipelineRound(server.path, server.relay ? Engine::Rest : server.engine,
                                   clients, bursts, threads);
        ran[which] = got[which].started;
        if (ran[which]) results[which].push_back(got[which]);
        if (!got[which].inOrder) ++failedRounds;
      }
      // A server that lost utterances did less work, or did it after the run: such a round says
      // nothing about the ratio.
      for (size_t p = 0; p < pairs.size(); ++p) {
        const auto [top, bottom] = pairs[p];
        if (ran[top] && ran[bottom] && got[bottom].cpuSeconds > 0 && got[top].lost == 0 &&
            got[bottom].lost == 0) {
          ratios[p].push_back(got[top].cpuSeconds / got[bottom].cpuSeconds);
        }
      }
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
      const char* top = servers[pairs[p].first].name.c_str();
      const char* bottom = servers[pairs[p].second].name.c_str();
      const Range ratio = rangeOf(ratios[p]);
      if (ratios[p].empty()) {
        std::printf(
            "%8d streams: no round in which neither %s nor %s lost an utterance, so no cpu "
            "ratio\n",
            clients, top, bottom);
      } else {
        std::printf(
            "%8d streams: cpu time ratio %s / %s median %.2f (range %.2f-%.2f) over the %zu of %d "
            "rounds in which neither lost an utterance\n",
            clients, top, bottom, ratio.mid, ratio.low, ratio.high, ratios[p].size(), rounds);
      }
    }
    for (size_t k = 0; k < n; ++k) {
      std::vector<double> cpu, cpuTime, inMid, in, finMid, fin, audioMid, audio, lost, rss;
      std::vector<double> threadCounts, creation, generator, generatorBusiest, waits, sdkStream;
      for (const PipelineResult& r : results[k]) {
        cpu.push_back(r.cpuShare * 100.0);
        cpuTime.push_back(r.cpuSeconds);
        inMid.push_back(r.inP50);
        in.push_back(r.inP99);
        finMid.push_back(r.finalP50);
        fin.push_back(r.finalP99);
        audioMid.push_back(r.audioP50);
        audio.push_back(r.audioP99);
        lost.push_back(r.lost);
        rss.push_back(r.rssMiB);
        threadCounts.push_back(r.threads);
        creation.push_back(r.creationCpuMs);
        generator.push_back(r.generatorShare * 100.0);
        generatorBusiest.push_back(r.generatorBusiestShare * 100.0);
        waits.push_back(r.waitShare * 100.0);
        if (r.sdkStreamShare >= 0) sdkStream.push_back(r.sdkStreamShare * 100.0);
      }
      const auto show = [](const char* what, const std::vector<double>& values, const char* unit) {
        const Range r = rangeOf(values);
        std::printf("  %s %.1f (%.1f-%.1f)%s", what, r.mid, r.low, r.high, unit);
      };
      const int width = 20;
      std::printf("%*s:", width, servers[k].name.c_str());
      show("cpu", cpu, " %;");
      show("cpu time", cpuTime, " s;");
      show("rss", rss, " MiB;");
      show("threads", threadCounts, ";");
      show("lost", lost, "\n");
      std::printf("%*s ", width, "");
      show("in p50", inMid, ";");
      show("p99", in, " ms;");
      show("final p50", finMid, ";");
      show("p99", fin, " ms;");
      show("audio p50", audioMid, ";");
      show("p99", audio, " ms\n");
      std::printf("%*s ", width, "");
      show("creation cpu", creation, " ms per stream;");
      if (!sdkStream.empty()) show("sdkStream thread", sdkStream, " %;");
      show("server waiting for a core", waits, " %\n");
      std::printf("%*s ", width, "");
      show("generator cpu", generator, " %;");
      show("its busiest thread", generatorBusiest, " %\n");
    }
    std::fflush(stdout);
  }
  return failedRounds;
}

// The columns of the one-server rows, and of the comparison's progress.
void printPipelineTitles() {
  std::printf("%8s %9s %6s %9s %9s %8s %9s %9s %9s %9s %9s %9s %9s\n", "streams", "utter.", "lost",
              "cpu %", "rss MiB", "threads", "in p50", "in p99", "final p50", "final p99",
              "audio p50", "audio p99", "create ms");
}

}  // namespace

int runPipelineMode(const Options& options) {
  std::printf(
      "cores: %u; per stream: op 1 with %d targets, then %d bursts of 2 s of 20-ms "
      "frames, each followed by a 1 s pause; latencies in ms\n",
      std::thread::hardware_concurrency(), kTargets, options.bursts);
  if (!options.comparisonPath.empty() || options.engines.size() > 1) {
    std::vector<ServerUnderTest> servers;
    for (const Engine engine : options.engines) {
      servers.push_back(
          {std::string("vantreld/") + engineName(engine), options.daemonPath, engine});
    }
    if (!options.comparisonPath.empty()) {
      servers.push_back({"relay", options.comparisonPath, Engine::Rest, true});
    }
    printPipelineTitles();
    const int failed = comparePipeline(servers, options.counts, options.rounds, options.bursts,
                                       options.generatorThreads);
    if (failed > 0) {
      std::fprintf(stderr,
                   "pipeline: %d server runs did not go in order (did not start, lost utterances "
                   "or connections, or the server did not end in order)\n",
                   failed);
      return 1;
    }
    return 0;
  }
  std::printf("engine: %s\n", engineName(options.engines.front()));
  printPipelineTitles();
  int failed = 0;
  for (const int clients : options.counts) {
    const PipelineResult result = pipelineRound(options.daemonPath, options.engines.front(),
                                                clients, options.bursts, options.generatorThreads);
    if (!result.started) return 1;
    if (!result.inOrder) ++failed;
  }
  if (failed > 0) {
    std::fprintf(stderr,
                 "pipeline: %d of %zu runs did not go in order (lost utterances or connections, or "
                 "the daemon did not end in order)\n",
                 failed, options.counts.size());
    return 1;
  }
  return 0;
}

}  // namespace LoadGen
