// Logger costs seen by the caller: a suppressed debug call, an info line written to /dev/null,
// and lines per second from four threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "shared/ConsoleLogger.h"

namespace {

// Gives the benchmark the writer executor, to wait for the queue and read its refusals.
class BenchLogger : public ConsoleLogger {
 public:
  BenchLogger() : ConsoleLogger("com.example.bench") {
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    setOutputFd(devNull);
    setMaxLevel(kInfo);
  }
  ~BenchLogger() override { close(devNull); }
  void drain() {
    ioExecutor.submitAndWait("drain", [] {});
  }
  uint64_t refused() { return ioExecutor.getStatistics().refusedNormal; }

 private:
  int devNull = -1;
};

BenchLogger& sharedLogger() {
  static BenchLogger* logger = new BenchLogger();
  return *logger;
}

void BM_SuppressedDebug(benchmark::State& state) {
  ILogger* logger = &sharedLogger();
  benchmark::DoNotOptimize(logger);
  for (auto _ : state) {
    if (logger->shouldLog(ILogger::kDebug)) logger->d("Bench", "value %d", 42);
  }
}
BENCHMARK(BM_SuppressedDebug);

void BM_SuppressedDebugUnchecked(benchmark::State& state) {
  ILogger* logger = &sharedLogger();
  benchmark::DoNotOptimize(logger);
  for (auto _ : state) logger->d("Bench", "value %d", 42);
}
BENCHMARK(BM_SuppressedDebugUnchecked);

// Caller cost of one info line; the writer thread puts it on /dev/null meanwhile.
void BM_InfoLineToDevNull(benchmark::State& state) {
  BenchLogger& logger = sharedLogger();
  logger.drain();
  const uint64_t refusedBefore = logger.refused();
  for (auto _ : state) {
    logger.i("Bench", "client %d sent %zu bytes on op %s", 7, static_cast<size_t>(32768), "push");
  }
  logger.drain();
  state.counters["refused"] = static_cast<double>(logger.refused() - refusedBefore);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineToDevNull)->UseRealTime();

// Lines per second from four threads, counted until the writer has put every line out.
void BM_InfoLinesFourThreads(benchmark::State& state) {
  BenchLogger& logger = sharedLogger();
  uint64_t refusedBefore = 0;
  if (state.thread_index() == 0) {
    logger.drain();
    refusedBefore = logger.refused();
  }
  for (auto _ : state) {
    logger.i("Bench", "client %d sent %zu bytes on op %s", 7, static_cast<size_t>(32768), "push");
  }
  if (state.thread_index() == 0) {
    logger.drain();
    state.counters["refused"] = static_cast<double>(logger.refused() - refusedBefore);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLinesFourThreads)->Threads(4)->UseRealTime();

// End to end: four threads log a batch that fits the writer's queue (so nothing is refused), and
// the iteration ends when the writer has put the last line on /dev/null.
void BM_InfoLinesFourThreadsEndToEnd(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 2000;
  BenchLogger& logger = sharedLogger();
  logger.drain();
  const uint64_t refusedBefore = logger.refused();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger] {
        for (int k = 0; k < kLinesPerThread; ++k) {
          logger.i("Bench", "client %d sent %zu bytes on op %s", 7, static_cast<size_t>(32768),
                   "push");
        }
      });
    }
    for (std::thread& t : threads) t.join();
    logger.drain();
  }
  state.counters["refused"] = static_cast<double>(logger.refused() - refusedBefore);
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}
BENCHMARK(BM_InfoLinesFourThreadsEndToEnd)->UseRealTime();

}  // namespace
