// Executor throughput and latency: tasks per second from one and from four producers, beside a
// minimal mutex-and-condition-variable queue with one worker running the same task, and the time
// from submit() to the start of the task on an idle executor.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/PlovikSemaphore.h"
#include "shared/TaskExecutor.h"

namespace {

constexpr int kBatch = 20000;

// Submits kBatch tasks in all from `producers` threads (the calling thread when one).
void runProducers(int producers, const std::function<void(int)>& produce) {
  if (producers == 1) {
    produce(kBatch);
    return;
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) threads.emplace_back(produce, kBatch / producers);
  for (std::thread& t : threads) t.join();
}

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
    runProducers(producers, produce);
    // Every task submitted above is queued ahead of this one.
    exec.submitAndWait("drain", [] {});
  }
  benchmark::DoNotOptimize(counter.load());
  state.SetItemsProcessed(state.iterations() * kBatch);
  exec.stop();
}
BENCHMARK(BM_ExecutorThroughput)->Arg(1)->Arg(4)->ArgName("producers")->UseRealTime();

// The yardstick: the smallest correct task queue, one mutex, one condition variable, a deque of
// std::function and one worker that pops one task per lock.
class MinimalQueue {
 public:
  MinimalQueue() : worker([this] { run(); }) {}
  ~MinimalQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    cv.notify_one();
    worker.join();
  }
  void submit(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(std::move(fn));
    }
    cv.notify_one();
  }
  // Returns once every task submitted before it has run.
  void drain() {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    submit([&] {
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneCv.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        fn = std::move(tasks.front());
        tasks.pop_front();
      }
      fn();
    }
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  std::thread worker;
};

void BM_MinimalQueueThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  MinimalQueue queue;
  std::atomic<uint64_t> counter{0};
  auto produce = [&queue, &counter](int count) {
    for (int k = 0; k < count; ++k) {
      queue.submit([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    }
  };
  for (auto _ : state) {
    runProducers(producers, produce);
    queue.drain();
  }
  benchmark::DoNotOptimize(counter.load());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MinimalQueueThroughput)->Arg(1)->Arg(4)->ArgName("producers")->UseRealTime();

// Tasks per second of one batch.
double ratePerSecond(const std::function<void()>& batch) {
  const auto start = std::chrono::steady_clock::now();
  batch();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kBatch / seconds;
}

// Both queues in turns, several rounds, for `producers`: the executor's rate as a ratio of the
// minimal queue's (median and range of the rounds). Rounds alternate so that drift of the
// machine's load hits both sides alike.
void BM_ExecutorVersusMinimalQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kRounds = 31;
  std::atomic<uint64_t> counter{0};
  auto task = [&counter] { counter.fetch_add(1, std::memory_order_relaxed); };
  std::vector<double> ratios;
  for (auto _ : state) {
    ratios.clear();
    for (int round = 0; round < kRounds; ++round) {
      TaskExecutor exec;
      exec.name = "benchQ";
      exec.start();
      MinimalQueue queue;
      auto ourBatch = [&] {
        runProducers(producers, [&](int count) {
          for (int k = 0; k < count; ++k) exec.submit("tiny", task);
        });
        exec.submitAndWait("drain", [] {});
      };
      auto minimalBatch = [&] {
        runProducers(producers, [&](int count) {
          for (int k = 0; k < count; ++k) queue.submit(task);
        });
        queue.drain();
      };
      // A first batch warms both (record pools, deque blocks) before the timed one.
      ourBatch();
      minimalBatch();
      const double ours = ratePerSecond(ourBatch);
      const double minimal = ratePerSecond(minimalBatch);
      ratios.push_back(ours / minimal);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_ExecutorVersusMinimalQueue)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("producers")
    ->Iterations(1)
    ->UseRealTime();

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

namespace {

// submitDelayed with N tasks already pending (delays of an hour and more, so that none fires):
// the cost of one more submission (a heap insert: it should grow about as log N), the cost per
// task of the stop() that cancels them all (linear in N), and the heap memory per pending task.
void BM_SubmitDelayedWithPending(benchmark::State& state) {
  const int64_t pending = state.range(0);
  constexpr int kTimed = 10000;
  constexpr uint64_t kHourMs = 3600 * 1000;
  double submitNs = 0;
  double cancelNs = 0;
  double bytesPerTask = 0;
  std::atomic<uint64_t> ran{0};
  for (auto _ : state) {
    TaskExecutor exec;
    exec.name = "delayQ";
    exec.start();
    const size_t heapBefore = mallinfo2().uordblks;
    for (int64_t k = 0; k < pending; ++k) {
      exec.submitDelayed("later", kHourMs + static_cast<uint64_t>(k % 7919), [&ran] { ++ran; });
    }
    bytesPerTask = static_cast<double>(mallinfo2().uordblks - heapBefore) / pending;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kTimed; ++k) {
      exec.submitDelayed("timed", kHourMs + static_cast<uint64_t>(k % 6007), [&ran] { ++ran; });
    }
    const auto submitted = std::chrono::steady_clock::now();
    exec.stop();
    const auto stopped = std::chrono::steady_clock::now();
    submitNs = std::chrono::duration<double, std::nano>(submitted - start).count() / kTimed;
    cancelNs = std::chrono::duration<double, std::nano>(stopped - submitted).count() /
               static_cast<double>(pending + kTimed);
  }
  benchmark::DoNotOptimize(ran.load());
  state.counters["submit_ns"] = submitNs;
  state.counters["cancel_ns_per_task"] = cancelNs;
  state.counters["bytes_per_pending_task"] = bytesPerTask;
}
BENCHMARK(BM_SubmitDelayedWithPending)
    ->Arg(10000)
    ->Arg(1000000)
    ->ArgName("pending")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One producer feeding many idle executors in turn, as "vtlMainQ" feeds the pipelines' executors
// one audio frame each: every submission finds its worker asleep and has to wake it. Reports the
// producer's CPU time per submission and the whole process's (the woken workers included).
void BM_WakeSleepingWorkers(benchmark::State& state) {
  const int executors = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<TaskExecutor>> pool;
  for (int i = 0; i < executors; ++i) {
    pool.push_back(std::make_unique<TaskExecutor>());
    pool.back()->name = "wakeBench";
    pool.back()->start(0);
  }
  std::atomic<uint64_t> ran{0};
  const auto cpu = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  uint64_t submitted = 0;
  const double threadBefore = cpu(CLOCK_THREAD_CPUTIME_ID);
  const double processBefore = cpu(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    for (auto& executor : pool) {
      executor->submit(
          "frame", [&ran] { ran.fetch_add(1, std::memory_order_relaxed); }, 0, 0, -1);
      ++submitted;
    }
    // Paced like audio: the workers go back to sleep before their next task.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  while (ran.load() < submitted) std::this_thread::yield();
  const double threadCpu = cpu(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
  const double processCpu = cpu(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
  for (auto& executor : pool) executor->stop();
  state.counters["producer_us_per_submit"] = threadCpu * 1e6 / static_cast<double>(submitted);
  state.counters["process_us_per_submit"] = processCpu * 1e6 / static_cast<double>(submitted);
}
BENCHMARK(BM_WakeSleepingWorkers)->Arg(64)->Arg(256)->ArgName("executors")->Iterations(400);

}  // namespace
