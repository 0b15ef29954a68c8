#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "service/azure/IPipeline.h"
#include "shared/Stopwatch.h"

namespace AzureServices {

class ReferenceCountedJsonObject;

// Job: the base of the kinds of work in a pipeline (transcription, translation, synthesis). A
// kind derives from it, sets its type, id and maximum execution time in its constructor (after the
// base's reset()) and implements start() and stop(); everything else has a working default here.
//
// Ownership: the pipeline owns its jobs (it stops each one before deleting it). A job holds one
// reference on its pipeline from setPipeline() until it is destroyed. Targets are not owned and
// hold no reference: they belong to the same pipeline.
//
// Threads:
// - The configuration (type, id, targets, consumer, tag, want flags, pipeline, maximum execution
//   time, language) is set while the pipeline builds its jobs, before any task or speech-layer
//   event can reach the job, and only read afterwards.
// - start, stop, pushBytes and performHousekeeping run on the pipeline's executor, one at a time.
// - state, auxState and the deadline are atomics: any thread. The metrics and the stopwatch are
//   guarded by `mutex`; the metric operations may be called from any thread. The mutex is never
//   held while anything else is called, so a job's own operations never take it twice.
class Job {
 public:
  // Metric numbers of addCounter and addSeconds; also the metrics CSV column they fill.
  enum Metric : uint32_t {
    kTextBytesRead = 0,
    kTextBytesWritten = 1,
    kCharsRead = 2,
    kCharsWritten = 3,
    kAudioBytesRead = 4,
    kAudioBytesWritten = 5,
    kAudioSecondsRead = 6,
    kAudioSecondsWritten = 7,
  };
  enum State : int32_t { kIdle = 0, kStarted = 1, kStopped = 2, kFailed = 3 };

  Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Releases the reference on the pipeline. Does not stop the job: the pipeline does that first.
  virtual ~Job();

  virtual void setType(uint32_t type);
  virtual uint32_t getType();

  virtual void start() = 0;
  virtual void stop() = 0;

  // Audio and burst marks from the pipeline (flags bit 0: start of a burst, bit 1: its end). The
  // base drops them and returns 0.
  virtual long pushBytes(const unsigned char* data, unsigned long size, const char* info,
                         unsigned short flags);
  virtual long reserved1();
  // Text from a job that targets this one. The base drops it and returns 0.
  virtual int64_t pushString(const char* text, const char* language, const char* pipetag,
                             ReferenceCountedJsonObject* object);
  virtual size_t reserved2(std::string& text);

  virtual void setId(const char* id);
  // The job's own copy, valid until the next setId.
  virtual const char* getId();
  // The info text of the job's outputs; null here.
  virtual const char* getOutputInfo();

  virtual void setState(int32_t state);
  virtual int32_t getState();
  virtual bool isIdle();
  virtual bool isStarted();
  virtual bool isStopped();
  virtual bool isFailed();
  // True when the job's start could not get what it runs on (a thread, memory): the pipeline then
  // gives up as a whole instead of running half-built. A start refused for other reasons (a bad
  // key) is not this. Read by the pipeline's executor after start() and, for the first job (whose
  // recogniser starts with the audio), after each pushBytes(). The base reports markStartFailed().
  virtual bool startFailed();
  virtual void setAuxState(int32_t value);
  virtual int32_t getAuxState();

  virtual void addTarget(Job* job);
  // pushString of every target, in the order added, on the caller's thread; results ignored.
  virtual void forwardString(const char* text, const char* language, const char* pipetag,
                             ReferenceCountedJsonObject* object);

  virtual void setConsumer(PipelineConsumer consumer, unsigned short idx);
  virtual PipelineConsumer getConsumer();
  virtual unsigned short getConsumerIdx();

  // Releases the reference on the previous pipeline (if any), then holds one on the new one.
  virtual void setPipeline(IPipeline* pipeline);
  virtual IPipeline* getPipeline();

  virtual void setWantAudio(bool want);
  virtual bool getWantAudio();
  virtual void setWantText(bool want);
  virtual bool getWantText();

  virtual void setMaxExecutionTimeMs(uint32_t ms);
  virtual uint32_t getMaxExecutionTimeMs();
  // Utils::nowMs milliseconds; 0 means no deadline.
  virtual void setDeadline(uint64_t ms);
  virtual uint64_t getDeadline();
  // False without a deadline; otherwise whether it is at or before now.
  virtual bool isDeadlineExpired();
  // Deadline = now + maximum execution time.
  virtual void armDeadline();
  virtual void clearDeadline();
  // Once a housekeeping pass of the pipeline; the base does nothing.
  virtual void performHousekeeping();

  // Clears the metrics and the counted flag; the last elapsed time stays.
  virtual void resetMetrics();
  // Metrics 0 to 5; any other number changes nothing.
  virtual void addCounter(uint32_t metric, uint64_t amount);
  // Metrics 6 and 7; any other number changes nothing.
  virtual void addSeconds(uint32_t metric, double seconds);
  virtual void startStopwatch();
  // Stops the stopwatch and adds the measurement and `ops` to the execution totals.
  virtual void stopStopwatch(uint64_t ops);
  // False (row untouched) when nothing was counted since the last reset; else the row body.
  virtual bool writeMetrics(std::string& row);
  virtual uint64_t getLastElapsedMs();

  // The kind's language setter; each kind keeps the language in a field of its own.
  virtual void setLanguage(const char* language);

  // UTF-8 code points of a NUL-terminated text: every byte that is not a continuation byte. The
  // text is not validated; null counts 0.
  static uint64_t countCharacters(const char* text);
  // Seconds of 8 kHz 16-bit mono PCM in `bytes`.
  static double audioSeconds(uint64_t bytes) { return static_cast<double>(bytes) * 0.5 / 8000; }

 protected:
  // Back to the state after construction (no pipeline reference is released). Constructors only.
  void reset();
  // Replaces row with the metrics row body (type, "pipeline name", metrics...); true.
  bool formatMetricsRow(std::string& row);
  // For kinds whose start could not make a thread or allocate (see startFailed); the next start
  // clears it.
  void markStartFailed() { _startFailed.store(true); }
  void clearStartFailed() { _startFailed.store(false); }
  // Marks the start failed when error says the process had no thread or memory for it (as
  // opposed to a refused key or a bad setting, which the job handles itself).
  void markStartFailedIfOutOfResources(const std::exception& error) noexcept;

  uint32_t type = 0;
  std::string id;
  std::atomic<int32_t> state{0};
  std::atomic<int32_t> auxState{0};
  std::atomic<bool> _startFailed{false};
  std::vector<Job*> targets;
  PipelineConsumer consumer = nullptr;
  unsigned short consumerIdx = 0;
  IPipeline* pipeline = nullptr;
  std::atomic<uint64_t> deadline{0};
  uint32_t maxExecutionTimeMs = 10000;
  bool wantText = false;
  bool wantAudio = false;

  std::mutex mutex;                // guards everything below except lastElapsedMs's reads
  uint64_t counters[6] = {};       // metrics 0 to 5
  double audioSecondsRead = 0;     // metric 6
  double audioSecondsWritten = 0;  // metric 7
  uint64_t execMs = 0;
  uint64_t execOps = 0;
  bool counted = false;
  Utils::Stopwatch stopwatch;
  // Written under `mutex`; read without it by getLastElapsedMs, hence atomic.
  std::atomic<uint64_t> lastElapsedMs{0};
};

}  // namespace AzureServices
