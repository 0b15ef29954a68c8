/*
 * Runs the outage benchmark once for each stream count. Each run starts the daemon and its streams
 * through StreamingRun. It then passes through four timed phases on this thread: a warm-up sampled
 * for memory, the outage itself (the streaming stub set down, then up), a recovery watch over the
 * utterance book, and a settling tail. It prints four report lines and the stub's own report.
 */
#include "OutageMode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ClientFrames.h"
#include "Clock.h"
#include "PipelineClients.h"
#include "PipelineStubs.h"
#include "ProcessProbe.h"
#include "Statistics.h"
#include "StreamingRun.h"
#include "UtteranceBook.h"

namespace LoadGen {
namespace {

using namespace std::chrono_literals;

// What the daemon met while the service was down, for the report's first line.
std::string outageDescription(const SpeechStreamServer::Outage& outage) {
  // Any kind without its own case, kCloseOnAccept among them, reaches the closing return after the
  // switch.
  switch (outage.kind) {
    case SpeechStreamServer::OutageKind::kAnswerStatus:
      return "upgrades answered " + std::to_string(outage.status) +
             (outage.retryAfterSeconds >= 0
                  ? " with Retry-After: " + std::to_string(outage.retryAfterSeconds)
                  : std::string());
    case SpeechStreamServer::OutageKind::kCloseAfterUpgrade:
      return "upgrades completed, then closed before any message";
    case SpeechStreamServer::OutageKind::kCloseFrame:
      return "upgrades completed, then a close frame " + std::to_string(outage.closeCode) +
             " before any message";
    case SpeechStreamServer::OutageKind::kAnswerThenClose:
      return "turns answered with turn.start, then a close frame " +
             std::to_string(outage.closeCode);
    case SpeechStreamServer::OutageKind::kHypothesisThenClose:
      return "turns answered with a hypothesis, then a close frame " +
             std::to_string(outage.closeCode);
    case SpeechStreamServer::OutageKind::kPhraseError:
      return "every phrase answered with status Error";
    case SpeechStreamServer::OutageKind::kCloseOnAccept:
      break;
  }
  return "connections closed unanswered";
}

// Whether the run went in order: it started, every stream recovered, and every utterance begun
// once the service had been back for 5 s came back whole.
bool runOutage(const std::string& daemonPath, int clients, double outageSeconds,
               const SpeechStreamServer::Outage& outage, int threads) {
  // Three 3-second cycles, that is 150 frames × 0.02 s × 3 = 9 s, before the service goes down.
  constexpr double kWarmUpSeconds = 3 * kCycleFrames * 0.02;
  constexpr double kRecoverySeconds = 30;
  const double cycleSeconds = kCycleFrames * 0.02;
  // Enough bursts to cover warm-up, outage and 30 s of recovery. For example, with S = 20 s this
  // is ceil((9 + 20 + 30) / 3) = ceil(19.67) = 20 bursts per stream.
  const int bursts = static_cast<int>(
      std::ceil((kWarmUpSeconds + outageSeconds + kRecoverySeconds) / cycleSeconds));
  StreamingRun run(daemonPath, Engine::Streaming, clients, static_cast<size_t>(bursts), threads);
  // The extra cycle of ticks beyond the bursts lets the last burst's outputs drain. With 20 bursts
  // this is 3150 ticks, or 63 s. A failed start makes the run count as out of order.
  if (!run.start(bursts, bursts * kCycleFrames + kCycleFrames)) return false;
  const SendPlan& plan = run.plan();
  const pid_t pid = run.pid();
  std::this_thread::sleep_until(plan.start);

  // Warm-up: the daemon's memory before the outage.
  long warmRss = 0;
  // The outage begins at a fixed offset from the plan's start, not from the moment this thread
  // wakes, so warm-up always spans exactly three cycles of sends.
  const auto outageStart = plan.start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(kWarmUpSeconds));
  while (Clock::now() < outageStart) {
    std::this_thread::sleep_for(100ms);
    warmRss = std::max(warmRss, sampleProcess(pid).rssKb);
  }
  // Taken before the outage so the report can show that recognition worked during warm-up.
  const size_t warmFinals = run.finals(1);

  // Counters and CPU are read right before setDown so that the deltas printed later cover only the
  // outage.
  const ProcessSample before = sampleProcess(pid);
  const SpeechStreamServer::Counters downAt = run.stream().counters();
  const auto wentDown = Clock::now();
  run.stream().setDown(outage);
  ProcessSample peak;
  const auto returnAt = wentDown + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(outageSeconds));
  while (Clock::now() < returnAt) {
    // Each sleep is cut to the time left, so the service comes back near returnAt and not up to
    // 100 ms late; the max with 0 keeps the wait from going negative.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(100ms, std::max<Clock::duration>(returnAt - Clock::now(), 0ms)));
    const ProcessSample now = sampleProcess(pid);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.threads = std::max(peak.threads, now.threads);
  }
  run.stream().setUp();
  const auto cameBack = Clock::now();
  const ProcessSample afterOutage = sampleProcess(pid);
  const SpeechStreamServer::Counters upAt = run.stream().counters();
  // The outage's actual length, measured here, is the divisor for the CPU share and the connection
  // rate, rather than the requested S.
  const double downFor = std::chrono::duration<double>(cameBack - wentDown).count();

  // Recovery: per stream, the first final that arrived after the return.
  const auto planEnd = plan.start + plan.totalTicks * kFramePeriod;
  const uint32_t perStream = static_cast<uint32_t>(bursts);
  std::vector<double> recovery(run.streams(), -1);
  long afterPeakRss = 0;
  // Each stream's recovery time is the earliest final at or after the return, across all its
  // utterances. A stream that already has a value is not scanned again, and -1 means it has not
  // recovered yet. The lambda returns how many streams have a value.
  const auto recovered = [&] {
    size_t done = 0;
    for (size_t k = 0; k < run.streams(); ++k) {
      if (recovery[k] < 0) {
        for (uint32_t u = 0; u < perStream; ++u) {
          const Utterance utterance = run.book().read(static_cast<uint32_t>(k), u);
          if (utterance.finalReceived >= cameBack) {
            const double ms = millis(utterance.finalReceived - cameBack);
            if (recovery[k] < 0 || ms < recovery[k]) recovery[k] = ms;
          }
        }
      }
      done += recovery[k] >= 0 ? 1 : 0;
    }
    return done;
  };
  // Recovery is watched until every stream has a final or the plan's sends run out.
  while (Clock::now() < planEnd && recovered() < run.streams()) {
    std::this_thread::sleep_for(200ms);
    afterPeakRss = std::max(afterPeakRss, sampleProcess(pid).rssKb);
  }
  const size_t recoveredStreams = recovered();
  const auto measuredTo = Clock::now();
  // A few more cycles of normal service, to see that it stays normal.
  const auto evaluateAt = std::min(planEnd, std::max(measuredTo, cameBack + 5s) + 10s);
  while (Clock::now() < evaluateAt) {
    std::this_thread::sleep_for(200ms);
    afterPeakRss = std::max(afterPeakRss, sampleProcess(pid).rssKb);
  }

  // Utterances that began 5 s or more after the return, and ended 2 s or more before this point,
  // should all have come back whole.
  int lateTotal = 0;
  int lateLost = 0;
  const auto settled = cameBack + 5s;
  for (size_t k = 0; k < run.streams(); ++k) {
    for (uint32_t u = 0; u < perStream; ++u) {
      const Utterance utterance = run.book().read(static_cast<uint32_t>(k), u);
      // This uses the same start tick as the client threads' stagger: u × 150 + k × 150 / N. For
      // example, stream 3 of 10, utterance 4, starts at tick 645, which is 12.9 s after
      // plan.start.
      const auto burstStart =
          plan.start + (static_cast<int>(u) * kCycleFrames +
                        static_cast<int>(k) * kCycleFrames / static_cast<int>(run.streams())) *
                           kFramePeriod;
      // Only utterances that started after the settle point are counted. Their 2-s burst must also
      // have ended at least 2 s before evaluateAt, to leave time for the final to arrive.
      if (burstStart < settled || burstStart + kBurstFrames * kFramePeriod + 2s > evaluateAt) {
        continue;
      }
      ++lateTotal;
      lateLost += isWhole(utterance) ? 0 : 1;
    }
  }
  std::vector<double> times;
  for (const double ms : recovery) {
    if (ms >= 0) times.push_back(ms);
  }
  // This is 0 when no stream recovered, which keeps max_element off an empty range.
  const double maxTime = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  std::printf(
      "outage: %zu streams (failed %d), %.1f s without the recognition service (%s), after %.0f "
      "s of warm-up (finals of the 2nd utterance %zu)\n",
      run.streams(), run.failed(), downFor, outageDescription(outage).c_str(), kWarmUpSeconds,
      warmFinals);
  std::printf(
      "  daemon during the outage: cpu %.1f %% of a core; peak rss %.1f MiB (warm-up %.1f MiB, "
      "after the return %.1f MiB); peak threads %d\n",
      (afterOutage.cpuSeconds - before.cpuSeconds) / downFor * 100.0, peak.rssKb / 1024.0,
      warmRss / 1024.0, afterPeakRss / 1024.0, peak.threads);
  std::printf(
      "  connections the daemon tried during the outage: %llu (%.0f per second); open ones "
      "dropped: %llu\n",
      static_cast<unsigned long long>(upAt.accepted - downAt.accepted),
      static_cast<double>(upAt.accepted - downAt.accepted) / downFor,
      static_cast<unsigned long long>(upAt.dropped - downAt.dropped));
  std::printf(
      "  after the return: time to each stream's next final p50 %.0f ms, p99 %.0f ms, max %.0f "
      "ms; %zu of %zu streams never recovered within %.0f s\n",
      percentile(times, 0.5), percentile(times, 0.99), maxTime, run.streams() - recoveredStreams,
      run.streams(), std::chrono::duration<double>(measuredTo - cameBack).count());
  std::printf("  utterances begun 5 s or more after the return: %d, of which not whole %d\n",
              lateTotal, lateLost);
  reportStreamStub(run.stub());
  std::fflush(stdout);
  // The run fails if any stream lacked a final after the return or any settled utterance was not
  // whole. Utterances lost during the outage itself do not count.
  return lateLost == 0 && recoveredStreams == run.streams();
}

}  // namespace

int runOutageMode(const Options& options) {
  int status = 0;
  // Every count is run even after one fails, so that all reports appear. A single failure is
  // enough to make the status 1.
  for (const int clients : options.counts) {
    if (!runOutage(options.daemonPath, clients, options.outageSeconds, options.outage,
                   options.generatorThreads)) {
      status = 1;
    }
  }
  return status;
}

}  // namespace LoadGen
