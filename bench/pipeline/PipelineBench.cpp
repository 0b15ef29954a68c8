// The pipeline sits on the audio path of every client: each op 3 frame (20 ms, 320 bytes) goes
// through Pipeline::pushBytes to the first job on the pipeline's executor. A pipeline is made and
// torn down per connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "service/azure/AzureServices.h"
#include "service/azure/Job.h"
#include "service/azure/Pipeline.h"

// Counted by the replacement operator new of AllocationCounter.cpp.
uint64_t allocationCount();

namespace {

using namespace AzureServices;

// The first job of a pipeline, reduced to counting what reaches it.
class SinkJob : public Job {
 public:
  void start() override {}
  void stop() override {}
  long pushBytes(const unsigned char*, unsigned long size, const char*, unsigned short) override {
    frames.fetch_add(1, std::memory_order_release);
    return static_cast<long>(size);
  }
  std::atomic<uint64_t> frames{0};
};

void noConsumer(IPipeline*, unsigned short, const unsigned char*, unsigned long, const char*,
                unsigned short) {}

const nlohmann::json kDefinition = {{"id", "bench"}};

IPipeline* makePipeline(SinkJob** sink) {
  return createPipeline(
      kDefinition, noConsumer,
      PipelineSetup{.buildJobs = [sink](Pipeline& pipeline, const nlohmann::json&, JobList& jobs) {
        pipeline.setName("bench");
        auto job = std::make_unique<SinkJob>();
        job->setPipeline(&pipeline);
        if (sink != nullptr) *sink = job.get();
        jobs.push_back(std::move(job));
      }});
}

void release(IPipeline* pipeline) {
  releasePipeline(pipeline);
  pipeline->releaseReference();
}

// Frames of 320 bytes pushed in bursts of `range(0)` and waited for, as a client's frames arrive
// a few at a time; items/s is frames handled per second end to end. allocs/frame counts every
// allocation of the process during the run (after a warm-up that grows the pools).
void BM_PushBytes(benchmark::State& state) {
  const uint64_t burst = static_cast<uint64_t>(state.range(0));
  SinkJob* sink = nullptr;
  IPipeline* pipeline = makePipeline(&sink);
  pipeline->getTaskExecutor()->submitAndWait("wait", [] {});
  static const unsigned char kFrame[320] = {};
  uint64_t pushed = 0;
  auto pushBurst = [&] {
    for (uint64_t k = 0; k < burst; ++k) {
      while (pipeline->pushBytes(kFrame, sizeof kFrame, nullptr, 0) == 0) {
        std::this_thread::yield();
      }
    }
    pushed += burst;
    while (sink->frames.load(std::memory_order_acquire) < pushed) std::this_thread::yield();
  };
  for (int k = 0; k < 8; ++k) pushBurst();
  const uint64_t allocationsBefore = allocationCount();
  const uint64_t framesBefore = pushed;
  for (auto _ : state) pushBurst();
  const uint64_t frames = pushed - framesBefore;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["allocs/frame"] =
      static_cast<double>(allocationCount() - allocationsBefore) / static_cast<double>(frames);
  release(pipeline);
}
BENCHMARK(BM_PushBytes)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// Pipelines made (executor thread started, job graph built) and released (teardown on the
// reaper); items/s is cycles per second, the reaper's work included.
void BM_CreateRelease(benchmark::State& state) {
  for (auto _ : state) {
    IPipeline* pipeline = makePipeline(nullptr);
    release(pipeline);
  }
  waitForTeardowns(std::chrono::seconds(60));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateRelease)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  initialize(nullptr, nlohmann::json::object());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return shutdown() ? 0 : 1;
}
