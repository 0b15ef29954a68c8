// Executor throughput and latency: tasks per second from one and from four producers, and the
// time from submit() to the start of the task on an idle executor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shared/PlovikSemaphore.h"
#include "shared/TaskExecutor.h"

namespace {

constexpr int kBatch = 20000;

// Tasks per second, end to end: each iteration submits kBatch small tasks from `producers`
// threads and waits until all of them have run.
void BM_ExecutorThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  TaskExecutor exec;
  exec.name = "benchQ";
  exec.start();
  std::atomic<uint64_t> counter{0};
  auto produce = [&exec, &counter](int count) {
    for (int k = 0; k < count; ++k) {
      exec.submit("tiny", [&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    }
  };
  for (auto _ : state) {
    if (producers == 1) {
      produce(kBatch);
    } else {
      std::vector<std::thread> threads;
      for (int p = 0; p < producers; ++p) threads.emplace_back(produce, kBatch / producers);
      for (std::thread& t : threads) t.join();
    }
    // Every task submitted above is queued ahead of this one.
    exec.submitAndWait("drain", [] {});
  }
  benchmark::DoNotOptimize(counter.load());
  state.SetItemsProcessed(state.iterations() * kBatch);
  exec.stop();
}
BENCHMARK(BM_ExecutorThroughput)->Arg(1)->Arg(4)->ArgName("producers")->UseRealTime();

void BM_SubmitToStartLatency(benchmark::State& state) {
  TaskExecutor exec;
  exec.name = "latencyQ";
  exec.start();
  PlovikSemaphore started;
  std::atomic<int64_t> startNs{0};
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t submitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    exec.submit("probe", [&] {
      startNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
      started.post();
    });
    started.wait();
    samples.push_back(startNs.load() - submitNs);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
  exec.stop();
}
BENCHMARK(BM_SubmitToStartLatency)->UseRealTime();

}  // namespace
