#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "service/azure/IPipeline.h"
#include "shared/SmartBuffer.h"

namespace AzureServices {

class Job;
class Pipeline;

// The jobs a builder makes, in pipeline order; the pipeline takes them over when the builder
// returns normally.
using JobList = std::vector<std::unique_ptr<Job>>;

// Builds a pipeline's job graph from its definition, on the pipeline's executor (task
// "createJobs"): names the pipeline (Pipeline::setName), makes the jobs, attaches each to the
// pipeline (Job::setPipeline), wires targets and consumers, and appends them to `jobs` in order.
// It does not start them. It may throw (a definition that cannot be built): the pipeline then logs
// "[pl=%s] createJobs failed: %s" and keeps no job.
using JobGraphBuilder =
    std::function<void(Pipeline& pipeline, const nlohmann::json& definition, JobList& jobs)>;

// Where housekeeping hands a finished metrics row body.
using MetricsRowWriter = std::function<void(const char* row)>;

// Called on the pipeline's executor (or the thread of its teardown) when the audio waiting for
// the first job has fallen below PipelineSetup::audioBacklogBytes after it had reached it.
using AudioDrainedHandler = std::function<void(Pipeline& pipeline)>;

// What a pipeline is made with besides its definition and output callback. The owner passes its
// settings in here: the pipeline reads no process-wide state of the service.
struct PipelineSetup {
  JobGraphBuilder buildJobs = nullptr;  // null: buildDefaultJobGraph
  // Where housekeeping hands each metrics row; null: no rows are written.
  MetricsRowWriter writeMetricsRow = nullptr;
  // Housekeeping writes rows only when enabled, and at most one per job and interval.
  bool metricsEnabled = false;
  uint32_t metricsIntervalSecs = 30;
  // Once the audio waiting reaches audioBacklogBytes (0: never watched), audioDrained is called
  // once when it falls below again, or when the teardown gives it back. One call per crossing.
  uint64_t audioBacklogBytes = 0;
  AudioDrainedHandler audioDrained = nullptr;
};

// The service's job graph: buildJobGraph (JobGraph.h).
void buildDefaultJobGraph(Pipeline& pipeline, const nlohmann::json& definition, JobList& jobs);

// Pipeline: the implementation of IPipeline. Every control and feeding operation queues a named
// task on the pipeline's executor ("pipeline"), so job control, audio, housekeeping and outputs run
// one at a time, in the order they were asked for; the first task is "createJobs", queued by the
// constructor, so everything else runs once the job graph exists.
//
// Audio goes through a ring of frames rather than one task per frame: pushBytes queues the task
// "pushBytes" only when the ring goes from empty (no task pending for it) to non-empty, and that
// task hands every frame waiting to the first job, oldest first, including those that join while
// it runs, so a stream costs the executor one wake-up per batch instead of one per frame. A batch
// of plain frames (no burst start or end) is queued lazily: a worker that has just handed audio on
// comes back for it within kAudioBatchMs by itself, so a stream in mid-burst (a frame every 20 ms)
// wakes it about once per kAudioBatchMs; a burst's start or end, kAudioBatchBytes of audio or any
// other task wakes it at once. The recogniser takes audio in steps of that size anyway. The
// pipeline's own tasks (start, stop, housekeeping, job control) end a batch: frames pushed before
// one are handed on before it runs, frames pushed after it, after it, as if each frame had its own
// task.
//
// Ownership: made by AzureServices::createPipeline (AzureServices.h), never deleted directly (the
// jobs hold references on it). The pipeline owns its jobs and the audio frames waiting for them.
// Its own tasks hold no reference: the teardown stops the executor before anything they use goes.
// Teardown (run by the module's reaper once the pipeline is released, or by the destructor): stop
// the executor (the task in hand finishes, queued tasks are dropped), stop every job in list order,
// delete the jobs, give the waiting audio buffers back to the pool. Every job operation that runs
// as a task is guarded (JobGuard.h): an exception fails that job, not the task or the process.
//
// Threads: public operations may be called from any thread, except teardown(), which must not run
// on the pipeline's own worker, a job's worker or a speech-layer thread. The job list is changed on
// the executor ("createJobs") and by the teardown, both under `jobsMutex`; tasks read it on the
// executor, pushString reads it under the lock.
class Pipeline : public IPipeline {
 public:
  // Bounds on the audio frames queued and not yet handed to the first job. A frame beyond them is
  // dropped (pushBytes returns 0) with one warning per overflow, through a limiter that all
  // pipelines share.
  static constexpr size_t kMaxPendingFrames = 4096;
  static constexpr uint64_t kMaxPendingBytes = 8u << 20;
  // The longest plain frames wait for the executor, and the audio that wakes it sooner (400 ms of
  // 8 kHz 16-bit mono: more than a stream sends in real time between two naps' ends, so only
  // clients sending faster or in large messages wake it). Every wake-up of the executor also
  // wakes the recogniser, which takes audio in steps of the same length: on a machine where a
  // context switch costs tens of microseconds, 200 ms rather than 100 ms halves what a stream in
  // mid-burst costs those two threads. Results do not wait for it: a burst's end is handed on at
  // once, and an utterance that ends in a pause has waited 500 ms of quiet already.
  static constexpr uint32_t kAudioBatchMs = 200;
  static constexpr uint64_t kAudioBatchBytes = 6400;
  // Spare frame buffers a pipeline keeps for itself: a batch's worth of 20-ms frames and some.
  static constexpr size_t kMaxSpareBuffers = 32;

  // Starts the executor and queues "createJobs". The new pipeline already holds one reference,
  // its maker's (the module's registry), so that nothing its first task does can end it.
  Pipeline(nlohmann::json definition, PipelineConsumer consumer, PipelineSetup setup = {});
  ~Pipeline() override;

  void start() override;
  void stop() override;
  void restartJob(Job* job) override;
  void stopJob(Job* job) override;
  long pushBytes(const unsigned char* data, unsigned long size, const char* info,
                 unsigned short flags) override;
  int64_t pushString(const char* text, const char* language,
                     ReferenceCountedJsonObject* object) override;
  void performHousekeeping() override;

  // Builds the job graph again from `definition` (task "createJobs"); the old jobs are stopped and
  // deleted first.
  void createJobs(const nlohmann::json& definition);
  // For job-graph builders, on the executor, before the jobs exist.
  void setName(const char* text) { name = text != nullptr ? text : ""; }
  PipelineConsumer getConsumer() const { return consumer; }

  // Bytes of pushed audio not yet handed to the first job. Any thread.
  uint64_t pendingAudioBytes();

  // False when the executor could not start (no thread): the pipeline can run nothing, and the
  // module refuses to hand it out (createPipeline).
  bool hasExecutor() const { return executorStarted; }
  // Set once a job could not start for want of a thread or memory (Job::startFailed): the pipeline
  // then feeds no job any more, and the module's failure handler has been told. Any thread.
  bool hasFailed() const { return failed.load(); }

  // Flags the pipeline as released (isStopping); the module calls it before the teardown.
  void markStopping() { setStopping(); }
  // See the class comment. Runs once; later calls return at once.
  void teardown();

  // Pipelines constructed and not yet destroyed, in the whole process.
  static int64_t livePipelines();
  // Test seam: forgets what the process-wide limiters of the dropped-audio lines (each pipeline
  // logs one per overflow and one when its executor refuses audio) and of the lines of jobs that
  // cannot be built or started let through and left out.
  static void forgetLogLimits();

 private:
  struct PendingFrame {
    SmartBuffer<unsigned char>* buffer;
    const char* info;
    unsigned short flags;
    uint64_t batch;  // frameBatch when it was pushed
  };

  void _createJobs(const nlohmann::json& definition);
  void _start();
  void _stop();
  void _restartJob(Job* job);
  void _stopJob(Job* job);
  // Queues one of the pipeline's own tasks (every one but "pushBytes") so that the frames pushed
  // before it are handed on before it runs and those pushed after it, after it.
  bool _submitInOrder(const char* name, std::function<void()> fn);
  // The task "pushBytes" of one batch: hands its frames to the first job, oldest first.
  void _pushWaitingFrames(uint64_t batch);
  // framesMutex held: takes the oldest frame out of the ring; true when the pending audio has just
  // fallen below the backlog watch's bound (the caller then calls audioDrained, unlocked).
  bool _takeOldestFrame(PendingFrame* frame);
  void _feedFirstJob(const PendingFrame& frame);
  // framesMutex held: a buffer for the next frame (a spare one, else one from the pool), and the
  // way back for a frame's buffer once handed on (kept as a spare, or given to the pool).
  SmartBuffer<unsigned char>* _takeBuffer();
  void _keepBuffer(SmartBuffer<unsigned char>* buffer);
  void _logRefusedPush();
  // Stops every job and tells the module's failure handler (see hasFailed). Executor only.
  void _giveUp(Job* unstarted);
  void _performHousekeeping();
  // Stops the jobs of `old` in order, then deletes them.
  static void _retireJobs(std::vector<Job*>& old, const char* task);
  bool _hasJob(Job* job) const;  // executor only

  std::vector<Job*> jobs;  // owned; changed under jobsMutex, on the executor or in the teardown
  mutable std::mutex jobsMutex;
  PipelineConsumer consumer = nullptr;
  nlohmann::json workingDefinition;  // executor only
  uint64_t lastMetricsMs = 0;        // executor only
  PipelineSetup setup;

  // Audio frames waiting for the task "pushBytes", oldest first: a ring that grows to its largest
  // backlog and keeps that room.
  std::mutex framesMutex;  // guards the fields below
  std::vector<PendingFrame> frames;
  size_t framesHead = 0;
  size_t framesCount = 0;
  uint64_t framesBytes = 0;
  bool overflowLogged = false;
  // Frames pushed between two of the pipeline's own tasks form one batch, handed on by one
  // "pushBytes" task queued with the batch's first frame.
  uint64_t frameBatch = 0;
  bool feedQueued = false;      // the current batch has its "pushBytes" task (queued or running)
  bool feedLazy = false;        // ... queued lazily, and the executor not woken for it since
  bool framesClosed = false;    // the teardown has given the ring back: no frame enters any more
  bool backlogReached = false;  // framesBytes reached setup.audioBacklogBytes since the last call
  // Buffers of frames already handed on, kept for the next frames: with the process-wide pool
  // alone, every frame would take its one mutex twice (the main executor taking, this pipeline's
  // executor giving back), and a thousand streams made it the busiest lock in the process. The
  // teardown gives them to the pool.
  std::vector<SmartBuffer<unsigned char>*> spareBuffers;

  std::once_flag teardownOnce;
  bool executorStarted = false;  // written by the constructor only
  std::atomic<bool> failed{false};
  std::atomic<bool> refusedPushLogged{false};  // "pushBytes" refused by the executor: one line
};

}  // namespace AzureServices
