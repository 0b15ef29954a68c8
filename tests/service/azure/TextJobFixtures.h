#pragma once

// What the translation and synthesis job tests share: a small pipeline, records that count
// themselves, a consumer that records every output, a target job that records every text, a
// logger that tests can wait on, and a fixture holding them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/azure/AzureServices.h"
#include "service/azure/IPipeline.h"
#include "service/azure/Job.h"
#include "service/azure/ReferenceCountedJsonObject.h"
#include "shared/ILogger.h"
#include "shared/ReferenceCountedObject.h"
#include "support/CapturingLogger.h"

namespace TextJobs {

using namespace std::chrono_literals;

// Records that are alive: counted by construction and destruction.
class LiveRecords {
 public:
  static void changed(int delta) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      count += delta;
    }
    cv.notify_all();
  }
  static int now() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  static bool waitFor(int wanted, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return count == wanted; });
  }

 private:
  static inline std::mutex mutex;
  static inline std::condition_variable cv;
  static inline int count = 0;  // guarded by mutex
};

class CountedRecord : public AzureServices::ReferenceCountedJsonObject {
 public:
  CountedRecord() { LiveRecords::changed(+1); }
  ~CountedRecord() override { LiveRecords::changed(-1); }
};

// A pipeline stand-in named "p1" with a running executor. Its records count themselves.
class TestPipeline : public AzureServices::IPipeline {
 public:
  explicit TestPipeline(const char* pipelineName = "p1") {
    name = pipelineName;
    taskExecutor.name = "pipeline";
    taskExecutor.start();
  }
  ~TestPipeline() override { taskExecutor.stop(); }
  void performHousekeeping() override {}
  AzureServices::ReferenceCountedJsonObject* createJsonObject() override {
    return new CountedRecord();
  }
  void markStopping() { setStopping(); }
  // Stops the executor: captions still queued are dropped.
  void stopExecutor() { taskExecutor.stop(); }
};

// One output as the consumer saw it.
struct Output {
  unsigned short op;
  std::string data;
  std::string info;
  unsigned short tag;
};

// Every output of every pipeline, in call order (outputs come from several threads).
class Outputs {
 public:
  static void consumer(AzureServices::IPipeline*, unsigned short op, const unsigned char* data,
                       unsigned long size, const char* info, unsigned short tag) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      list.push_back({op, std::string(reinterpret_cast<const char*>(data), size),
                      info != nullptr ? info : "", tag});
    }
    cv.notify_all();
  }
  static std::vector<Output> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
  }
  // Waits until `count` outputs of `op` have been seen.
  static bool waitFor(unsigned short op, size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const Output& output : list) seen += output.op == op ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  static inline std::mutex mutex;
  static inline std::condition_variable cv;
  static inline std::vector<Output> list;  // guarded by mutex
};

// A target that records every text handed to it.
class RecordingJob : public AzureServices::Job {
 public:
  struct Received {
    std::string text;
    std::string language;
    std::string pipetag;
    std::string record;  // the record's JSON, "" without a record
  };

  void start() override {}
  void stop() override {}
  int64_t pushString(const char* text, const char* language, const char* pipetag,
                     AzureServices::ReferenceCountedJsonObject* record) override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _received.push_back({text, language != nullptr ? language : "",
                           pipetag != nullptr ? pipetag : "",
                           record != nullptr ? record->json().dump() : ""});
    }
    _changed.notify_all();
    return 0;
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _received;
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _received.size() >= count; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Received> _received;  // guarded by _mutex
};

// A logger that keeps every line (level and text) and lets a test wait for one.
class WaitingLogger : public ILogger {
 public:
  struct Line {
    int level;
    std::string text;
  };

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }
  // Lines containing `part`.
  size_t count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return countLocked(part);
  }
  bool waitFor(const std::string& part, size_t times = 1,
               std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return countLocked(part) >= times; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
  }

 private:
  void log(int level, const char*, const char* format, va_list args) override
      __attribute__((format(printf, 4, 0))) {
    char text[4096];
    if (vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back({level, text});
    }
    _changed.notify_all();
  }
  size_t countLocked(const std::string& part) const {
    size_t n = 0;
    for (const Line& line : _lines) n += line.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Line> _lines;  // guarded by _mutex
};

// The base of the job tests: a logger to wait on, a pipeline "p1", and the jobs made, which are
// stopped (and the pipeline's executor with them) before anything else goes.
class TextJobTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& job : jobs) job->stop();
    pipeline->stopExecutor();
    jobs.clear();
    AzureServices::g_settings = nlohmann::json();
  }

  // Takes the job, attached to the pipeline.
  template <typename Kind>
  Kind& attach(std::unique_ptr<Kind> job) {
    job->setPipeline(pipeline.get());
    Kind& kept = *job;
    jobs.push_back(std::move(job));
    return kept;
  }

  WaitingLogger logger;
  ScopedGlobalLogger installed{&logger};
  ReferenceHolder<TestPipeline> pipeline{new TestPipeline()};
  std::vector<std::unique_ptr<AzureServices::Job>> jobs;
};

}  // namespace TextJobs
