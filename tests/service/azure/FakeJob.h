#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service/azure/AzureServices.h"
#include "service/azure/Job.h"
#include "service/azure/Pipeline.h"
#include "support/Eventually.h"
#include "support/ProcessThreads.h"

namespace AzureServices::Testing {

// A gate that tests open once; waiting on an open gate returns at once.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    condition.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  bool opened = false;
};

// What the fake jobs of one test did, in order ("A:start", "B:pushBytes 320/1", ...).
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
    condition.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  // Waits until `entry` has been logged `times` times.
  void waitFor(const std::string& entry, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return countLocked(entry) >= times; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
  }
  size_t count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return countLocked(entry);
  }

 private:
  size_t countLocked(const std::string& entry) {
    size_t n = 0;
    for (const std::string& e : entries) n += e == entry ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::condition_variable condition;
  std::vector<std::string> entries;  // guarded by mutex
};

// How one fake job behaves: FakeJobSpec("A").throwing("stop").typed(2) ...
struct FakeJobSpec {
  explicit FakeJobSpec(std::string id) : id(std::move(id)) {}

  // The operation named throws std::runtime_error("boom <operation>"): "start", "stop",
  // "pushBytes" or "performHousekeeping".
  FakeJobSpec throwing(std::string operation) const {
    return with(&FakeJobSpec::throwIn, operation);
  }
  // The first pushBytes logs "<id>:held" and waits for the gate.
  FakeJobSpec holdingPushBytes(Gate* gate) const { return with(&FakeJobSpec::holdPushBytes, gate); }
  FakeJobSpec holdingStop(Gate* gate) const { return with(&FakeJobSpec::holdStop, gate); }
  // start() starts a thread of the job's own, as a speech-layer thread would: it asks the
  // pipeline once to stop the job and then keeps queuing output tasks ("operator()") on the
  // pipeline's executor until the job is destroyed.
  FakeJobSpec chattering() const { return with(&FakeJobSpec::chatter, true); }
  // pushBytes appends each frame's bytes to `out` (on the pipeline's executor; read it after a
  // drain).
  FakeJobSpec recordingFramesInto(std::vector<std::string>* out) const {
    return with(&FakeJobSpec::recordFrames, out);
  }
  // pushBytes counts the audio as a transcription job does.
  FakeJobSpec countingAudio() const { return with(&FakeJobSpec::countAudio, true); }
  // start counts this many text bytes (and as many characters) read.
  FakeJobSpec countingTextOnStart(uint64_t bytes) const {
    return with(&FakeJobSpec::startCountsText, bytes);
  }
  FakeJobSpec typed(uint32_t kind) const { return with(&FakeJobSpec::type, kind); }
  // start() cannot get a thread: "throw" throws std::system_error as std::thread does, "mark"
  // reports it through Job::markStartFailed as a job that catches it itself does; "push" does so
  // at the first pushBytes, as a recogniser that starts with the audio does.
  FakeJobSpec startingWithoutThread(std::string how) const {
    return with(&FakeJobSpec::noThread, how);
  }

  std::string id;
  uint32_t type = 1;
  std::string throwIn;
  Gate* holdPushBytes = nullptr;
  Gate* holdStop = nullptr;
  bool chatter = false;
  bool countAudio = false;
  std::vector<std::string>* recordFrames = nullptr;
  uint64_t startCountsText = 0;
  std::string noThread;

 private:
  template <typename Field, typename Value>
  FakeJobSpec with(Field FakeJobSpec::*field, Value value) const {
    FakeJobSpec copy = *this;
    copy.*field = std::move(value);
    return copy;
  }
};

// Fake jobs alive in the process.
inline std::atomic<int> g_liveFakeJobs{0};
// Outputs that reached fakeConsumer.
inline std::atomic<int> g_consumerCalls{0};

inline void fakeConsumer(IPipeline*, unsigned short, const unsigned char*, unsigned long,
                         const char*, unsigned short) {
  g_consumerCalls.fetch_add(1);
}

class FakeJob : public Job {
 public:
  FakeJob(FakeJobSpec recipe, CallLog* log) : recipe(std::move(recipe)), log(log) {
    g_liveFakeJobs.fetch_add(1);
    setType(this->recipe.type);
    setId(this->recipe.id.c_str());
  }
  ~FakeJob() override {
    quit.store(true);
    if (chatterThread.joinable()) chatterThread.join();
    log->add(recipe.id + ":deleted");
    g_liveFakeJobs.fetch_sub(1);
  }

  void start() override {
    record("start");
    if (recipe.noThread == "throw") {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    if (recipe.noThread == "mark") markStartFailed();
    setState(kStarted);
    if (recipe.startCountsText != 0) {
      addCounter(kTextBytesRead, recipe.startCountsText);
      addCounter(kCharsRead, recipe.startCountsText);
    }
    if (recipe.chatter && !chatterThread.joinable()) {
      chatterThread = std::thread([this] { _chatter(); });
    }
  }
  void stop() override {
    record("stop");
    if (recipe.holdStop != nullptr) recipe.holdStop->wait();
    if (getState() != kFailed) setState(kStopped);
  }
  long pushBytes(const unsigned char* data, unsigned long size, const char*,
                 unsigned short flags) override {
    if (recipe.holdPushBytes != nullptr && !held.exchange(true)) {
      log->add(recipe.id + ":held");
      recipe.holdPushBytes->wait();
    }
    if (recipe.recordFrames != nullptr) {
      recipe.recordFrames->emplace_back(reinterpret_cast<const char*>(data), size);
    }
    record("pushBytes " + std::to_string(size) + "/" + std::to_string(flags));
    if (recipe.noThread == "push") markStartFailed();
    if (recipe.countAudio && size != 0) {
      addCounter(kAudioBytesWritten, size);
      addSeconds(kAudioSecondsWritten, audioSeconds(size));
    }
    return static_cast<long>(size);
  }
  void performHousekeeping() override { record("performHousekeeping"); }
  void resetMetrics() override {
    log->add(recipe.id + ":resetMetrics");
    Job::resetMetrics();
  }
  int64_t pushString(const char* text, const char*, const char*,
                     ReferenceCountedJsonObject*) override {
    log->add(recipe.id + ":pushString " + (text != nullptr ? text : ""));
    return 1;
  }

 private:
  void record(const char* operation) { record(std::string(operation)); }
  void record(const std::string& operation) {
    log->add(recipe.id + ":" + operation);
    const std::string name = operation.substr(0, operation.find(' '));
    if (name == recipe.throwIn) throw std::runtime_error("boom " + name);
  }
  void _chatter() {
    getPipeline()->stopJob(this);
    while (!quit.load()) {
      // At most a few outputs in flight, so the executor's queue stays short.
      if (inFlight.load() >= 8) {
        std::this_thread::yield();
        continue;
      }
      inFlight.fetch_add(1);
      const bool queued = getPipeline()->getTaskExecutor()->submit("operator()", [this] {
        static const unsigned char kText[] = "{}";
        getConsumer()(getPipeline(), 9, kText, 2, getOutputInfo(), getConsumerIdx());
        inFlight.fetch_sub(1);
      });
      if (!queued) inFlight.fetch_sub(1);
    }
  }

  const FakeJobSpec recipe;
  CallLog* const log;
  std::atomic<bool> held{false};
  std::atomic<bool> quit{false};
  std::atomic<int> inFlight{0};
  std::thread chatterThread;
};

// A builder of fake jobs: names the pipeline after the definition's "id", then makes one job per
// recipe, attached to the pipeline and wired to fakeConsumer. With a gate it logs "builder:entered"
// and waits for the gate first. The jobs made are also appended to `made` when given (read it only
// once the pipeline's executor has run "createJobs").
inline JobGraphBuilder fakeGraph(CallLog* log, std::vector<FakeJobSpec> recipes,
                                 Gate* gate = nullptr, std::vector<Job*>* made = nullptr) {
  return [log, recipes, gate, made](Pipeline& pipeline, const nlohmann::json& definition,
                                    JobList& jobs) {
    if (gate != nullptr) {
      log->add("builder:entered");
      gate->wait();
    }
    pipeline.setName(definition.at("id").get<std::string>().c_str());
    for (const FakeJobSpec& recipe : recipes) {
      auto job = std::make_unique<FakeJob>(recipe, log);
      job->setPipeline(&pipeline);
      job->setConsumer(fakeConsumer, 0);
      job->setWantText(true);
      if (made != nullptr) made->push_back(job.get());
      jobs.push_back(std::move(job));
    }
  };
}

// Threads of this process that work now: those parked for reuse are idle and end on their own.
inline int threadCount() { return workingThreadsOf(getpid()); }

// The working thread count once it has settled at `expected`: a thread whose work has just been
// joined still bears its work's name until it has parked.
inline bool threadCountSettlesAt(int expected) {
  return eventually([expected] { return threadCount() == expected; });
}

// Returns once every task queued on the pipeline's executor before the call has run.
inline void drain(IPipeline* pipeline) {
  pipeline->getTaskExecutor()->submitAndWait("drain", [] {});
}

// Returns once every teardown handed to the reaper before the call has finished.
inline void drainReaper() { EXPECT_TRUE(waitForTeardowns(std::chrono::seconds(60))); }

}  // namespace AzureServices::Testing
