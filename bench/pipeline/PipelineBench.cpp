// The pipeline sits on the audio path of every client: each op 3 frame (20 ms, 320 bytes) goes
// through Pipeline::pushBytes to the first job on the pipeline's executor. A pipeline is made and
// torn down per connection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/Service.h"
#include "service/azure/AzureServices.h"
#include "service/azure/Job.h"
#include "service/azure/Pipeline.h"
#include "service/azure/TranslationJob.h"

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

// CPU time of the whole process (every thread) so far, in ms, and its page faults.
struct ProcessUsage {
  double cpuMs = 0;
  double pageFaults = 0;
};

ProcessUsage processUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return ProcessUsage{
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3,
      static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

// Settings as the load generator gives the daemon: recognition over REST, the Translator and
// synthesis at a local address. Creation contacts none of them.
nlohmann::json stubbedSettings() {
  const std::string url = "http://127.0.0.1:9";
  return nlohmann::json::parse(R"({"settings": {"azure": {
      "authentication": {"speech": {"key": "bench-key", "region": "local",
                                    "hosts": {"stt": ")" +
                               url + R"(", "tts": ")" + url + R"("}},
                         "translator": {"baseUrl": ")" +
                               url + R"(/translate", "key": "bench-key",
                                        "region": "local"}},
      "transcription": {"engine": "rest"}}}})");
}

// What an op 1 of the load generator asks for: two targets.
nlohmann::json streamDefinition(size_t k) {
  return nlohmann::json::parse(R"({"id":"s)" + std::to_string(k) + R"(","source":"en-US-x-s)" +
                               std::to_string(k) +
                               R"(","targets":[{"language":"de-DE","idx":0},)"
                               R"({"language":"fr-FR","idx":1}]})");
}

// Pipelines made as an op 1 makes them (the default job graph: transcription, translation, two
// syntheses), started, and waited for until their "start" task has run; `range(0)` at a time, as
// many clients connect at once. "cpu ms/pipeline" is the CPU time of the whole process (the
// caller, the executors' workers, the speech layer's threads) per pipeline from the first
// creation to the last start; the teardowns are left out. allocs/pipeline counts allocations,
// faults/pipeline the process's page faults (each fresh page of stack or heap).
// With range(1) = 0 the pipelines get a single job that does nothing: what the pipeline and its
// executor cost alone, beside the whole job graph.
void BM_CreateStartPipelines(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const bool wholeGraph = state.range(1) != 0;
  const nlohmann::json saved = g_settings;
  g_settings = stubbedSettings();
  std::vector<nlohmann::json> definitions;
  for (size_t k = 0; k < batch; ++k) definitions.push_back(streamDefinition(k));
  double cpuMs = 0;
  double pageFaults = 0;
  uint64_t allocations = 0;
  uint64_t made = 0;
  std::vector<IPipeline*> pipelines;
  pipelines.reserve(batch);
  for (auto _ : state) {
    const ProcessUsage before = processUsage();
    const uint64_t allocationsBefore = allocationCount();
    for (size_t k = 0; k < batch; ++k) {
      IPipeline* pipeline = wholeGraph ? createPipeline(definitions[k], noConsumer, PipelineSetup{})
                                       : makePipeline(nullptr);
      pipeline->start();
      pipelines.push_back(pipeline);
    }
    for (IPipeline* pipeline : pipelines) {
      pipeline->getTaskExecutor()->submitAndWait("wait", [] {});
    }
    const ProcessUsage after = processUsage();
    cpuMs += after.cpuMs - before.cpuMs;
    pageFaults += after.pageFaults - before.pageFaults;
    allocations += allocationCount() - allocationsBefore;
    made += batch;
    state.PauseTiming();
    for (IPipeline* pipeline : pipelines) release(pipeline);
    pipelines.clear();
    waitForTeardowns(std::chrono::seconds(60));
    state.ResumeTiming();
  }
  g_settings = saved;
  state.SetItemsProcessed(static_cast<int64_t>(made));
  state.counters["cpu ms/pipeline"] = made != 0 ? cpuMs / static_cast<double>(made) : 0;
  state.counters["faults/pipeline"] = made != 0 ? pageFaults / static_cast<double>(made) : 0;
  state.counters["allocs/pipeline"] =
      made != 0 ? static_cast<double>(allocations) / static_cast<double>(made) : 0;
}
BENCHMARK(BM_CreateStartPipelines)
    ->ArgNames({"batch", "graph"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({100, 0})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // As the daemon starts: its thread stack size before the first thread, libcurl set up.
  applyThreadStackSize();
  if (!TranslationJob::globalInit()) return 1;
  initialize(nullptr, nlohmann::json::object());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return shutdown() ? 0 : 1;
}
