#include "service/azure/Pipeline.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "service/azure/AzureServices.h"
#include "service/azure/Job.h"
#include "service/azure/JobGraph.h"
#include "service/azure/JobGuard.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/UtilsTime.h"

namespace AzureServices {

namespace {

constexpr const char* kTag = "Pipeline";

std::atomic<int64_t> livePipelineCount{0};

// Audio dropped for want of room or of an executor: a client can overfill every stream, and at
// shutdown every stream that still sends refuses its audio. One limiter per line for the whole
// process, on top of the one line per overflow (per pipeline) that each pipeline allows itself.
LogLimiter overflowLines;
LogLimiter refusedPushLines;
// A pipeline whose jobs cannot be built or started: a client can ask for one again and again by
// reconnecting with the same definition. One limiter per line for the whole process.
LogLimiter createJobsFailedLines;
LogLimiter givenUpLines;

}  // namespace

void buildDefaultJobGraph(Pipeline& pipeline, const nlohmann::json& definition, JobList& jobs) {
  buildJobGraph(pipeline, definition, jobs);
}

Pipeline::Pipeline(nlohmann::json definition, PipelineConsumer consumer, PipelineSetup setup)
    : consumer(consumer), workingDefinition(definition), setup(std::move(setup)) {
  livePipelineCount.fetch_add(1);
  // The working copy is the one the jobs are built from; the definition itself is moved in.
  this->definition = std::move(definition);
  if (!this->setup.buildJobs) this->setup.buildJobs = buildDefaultJobGraph;
  // The maker's reference, taken before the first task can run: a job made and deleted by
  // "createJobs" adds and releases its own, which must never be the pipeline's last.
  addReference();
  taskExecutor.name = "pipeline";
  taskExecutor.lazyDelayMs = kAudioBatchMs;
  executorStarted = taskExecutor.start(0);
  // Last: from here on the task may run, on the executor's thread.
  taskExecutor.submit("createJobs", [this] { _createJobs(workingDefinition); });
}

Pipeline::~Pipeline() {
  teardown();
  livePipelineCount.fetch_sub(1);
}

int64_t Pipeline::livePipelines() { return livePipelineCount.load(); }

void Pipeline::forgetLogLimits() {
  overflowLines.reset();
  refusedPushLines.reset();
  createJobsFailedLines.reset();
  givenUpLines.reset();
}

void Pipeline::teardown() {
  std::call_once(teardownOnce, [this] {
    markStopping();
    // The task in hand finishes; queued tasks, which hold nothing, are dropped.
    taskExecutor.stop();
    std::vector<Job*> old;
    {
      std::lock_guard<std::mutex> lock(jobsMutex);
      old.swap(jobs);
    }
    _retireJobs(old, "teardown");
    // Frames that no task will hand on any more; none enters after this.
    bool drained = false;
    {
      std::lock_guard<std::mutex> lock(framesMutex);
      framesClosed = true;
      for (; framesCount > 0; --framesCount) {
        givePushBuffer(frames[framesHead].buffer);
        framesHead = (framesHead + 1) % frames.size();
      }
      framesBytes = 0;
      for (SmartBuffer<unsigned char>* spare : spareBuffers) givePushBuffer(spare);
      spareBuffers.clear();
      drained = std::exchange(backlogReached, false);
    }
    if (drained && setup.audioDrained) setup.audioDrained(*this);
  });
}

void Pipeline::_retireJobs(std::vector<Job*>& old, const char* task) {
  // All are stopped before any is deleted: a job's stop may still wait for work that reaches its
  // targets.
  for (Job* job : old) guardJob(*job, task, [job] { job->stop(); });
  for (Job* job : old) delete job;
  old.clear();
}

bool Pipeline::_hasJob(Job* job) const {
  return std::find(jobs.begin(), jobs.end(), job) != jobs.end();
}

void Pipeline::createJobs(const nlohmann::json& definition) {
  auto copy = std::make_shared<const nlohmann::json>(definition);
  _submitInOrder("createJobs", [this, copy] {
    workingDefinition = *copy;
    _createJobs(workingDefinition);
  });
}

void Pipeline::_createJobs(const nlohmann::json& working) {
  std::vector<Job*> old;
  {
    std::lock_guard<std::mutex> lock(jobsMutex);
    old.swap(jobs);
  }
  _retireJobs(old, "createJobs");
  // A pipeline released before its jobs were built keeps none.
  if (isStopping()) return;

  JobList built;
  bool failed = true;
  try {
    setup.buildJobs(*this, working, built);
    failed = false;
  } catch (const std::exception& error) {
    VTL_LOGE_LIMITED(createJobsFailedLines, kTag, "[pl=%s] createJobs failed: %s", getName(),
                     error.what());
  } catch (...) {
    VTL_LOGE_LIMITED(createJobsFailedLines, kTag, "[pl=%s] createJobs failed: %s", getName(),
                     "unknown exception");
  }
  std::vector<Job*> fresh;
  fresh.reserve(built.size());
  for (std::unique_ptr<Job>& job : built) fresh.push_back(job.release());
  if (failed) {
    // A graph built halfway is of no use: the pipeline keeps no job and stays releasable.
    _retireJobs(fresh, "createJobs");
    return;
  }
  std::lock_guard<std::mutex> lock(jobsMutex);
  jobs.swap(fresh);
}

void Pipeline::start() {
  _submitInOrder("start", [this] { _start(); });
}

void Pipeline::_start() {
  if (failed.load()) return;
  lastMetricsMs = 0;
  Job* unstarted = nullptr;
  for (Job* job : jobs) {
    VTL_LOGD(kTag, "start job '%s'", job->getId());
    bool outOfResources = false;
    guardJob(*job, "start", [job, &outOfResources] {
      job->resetMetrics();
      try {
        job->start();
      } catch (const std::system_error&) {
        outOfResources = true;  // no thread
        throw;
      } catch (const std::bad_alloc&) {
        outOfResources = true;
        throw;
      }
    });
    if (outOfResources || job->startFailed()) {
      unstarted = job;
      break;
    }
  }
  if (unstarted != nullptr) _giveUp(unstarted);
}

void Pipeline::_giveUp(Job* unstarted) {
  // Half a pipeline would take audio and give nothing back: the whole of it is given up.
  failed.store(true);
  VTL_LOGE_LIMITED(givenUpLines, kTag,
                   "[pl=%s] job '%s' cannot start (no thread or memory): pipeline given up",
                   getName(), unstarted->getId());
  for (Job* job : jobs) guardJob(*job, "stop", [job] { job->stop(); });
  reportPipelineFailure(this);
}

void Pipeline::stop() {
  _submitInOrder("stop", [this] { _stop(); });
}

void Pipeline::_stop() {
  for (Job* job : jobs) {
    VTL_LOGD(kTag, "stopping job '%s'", job->getId());
    guardJob(*job, "stop", [job] { job->stop(); });
  }
}

void Pipeline::restartJob(Job* job) {
  _submitInOrder("restartJob", [this, job] { _restartJob(job); });
}

void Pipeline::_restartJob(Job* job) {
  // The graph may have been rebuilt since the job asked: only a job still in the list is touched.
  if (!_hasJob(job)) return;
  guardJob(*job, "restartJob", [job] {
    job->stop();
    job->start();
  });
}

void Pipeline::stopJob(Job* job) {
  _submitInOrder("stopJob", [this, job] { _stopJob(job); });
}

void Pipeline::_stopJob(Job* job) {
  if (!_hasJob(job)) return;
  guardJob(*job, "stopJob", [job] { job->stop(); });
}

long Pipeline::pushBytes(const unsigned char* data, unsigned long size, const char* info,
                         unsigned short flags) {
  if (data == nullptr) size = 0;
  std::unique_lock<std::mutex> lock(framesMutex);
  if (framesClosed) {
    lock.unlock();
    _logRefusedPush();
    return 0;
  }
  if (framesCount >= kMaxPendingFrames || framesBytes + size > kMaxPendingBytes) {
    const bool first = !std::exchange(overflowLogged, true);
    const size_t waitingFrames = framesCount;
    const uint64_t waitingBytes = framesBytes;
    lock.unlock();
    if (first) {
      VTL_LOGW_LIMITED(overflowLines, kTag,
                       "[pl=%s] pushBytes: %zu frames (%lu bytes) waiting, dropping audio",
                       getName(), waitingFrames, static_cast<unsigned long>(waitingBytes));
    }
    return 0;
  }
  SmartBuffer<unsigned char>* buffer = _takeBuffer();
  try {
    // A pooled buffer is never fixed: it grows as needed and keeps its memory for the next use.
    buffer->size = 0;
    if (size != 0) buffer->append(data, size);
    if (framesCount == frames.size()) {
      // Full ring: grow it, oldest frame first. Only a new largest backlog allocates.
      std::vector<PendingFrame> grown;
      grown.reserve(std::max<size_t>(16, frames.size() * 2));
      for (size_t k = 0; k < framesCount; ++k) {
        grown.push_back(frames[(framesHead + k) % frames.size()]);
      }
      grown.resize(grown.capacity());
      frames.swap(grown);
      framesHead = 0;
    }
  } catch (...) {
    _keepBuffer(buffer);
    throw;
  }
  // Only the frame that finds no task pending for its batch queues one: that task hands on every
  // frame that joins the batch meanwhile. It carries only its batch number and so never
  // allocates; frames whose task is dropped are given back by the teardown. Submitted under
  // framesMutex, so that a task and the flag stay paired.
  const bool urgent = flags != 0 || framesBytes + buffer->size >= kAudioBatchBytes;
  if (!feedQueued) {
    if (!taskExecutor.submit(
            "pushBytes", [this, batch = frameBatch] { _pushWaitingFrames(batch); },
            urgent ? 0 : TaskExecutor::FLAG_LAZY)) {
      _keepBuffer(buffer);
      lock.unlock();
      _logRefusedPush();
      return 0;
    }
    feedQueued = true;
    feedLazy = !urgent;
  } else if (feedLazy && urgent) {
    taskExecutor.wake();
    feedLazy = false;
  }
  const size_t tail = (framesHead + framesCount) % frames.size();
  frames[tail] = PendingFrame{buffer, info, flags, frameBatch};
  ++framesCount;
  framesBytes += buffer->size;
  if (setup.audioBacklogBytes != 0 && framesBytes >= setup.audioBacklogBytes) {
    backlogReached = true;
  }
  return static_cast<long>(size);
}

void Pipeline::_logRefusedPush() {
  // Refused for good (no worker, stopped, torn down): one line per pipeline, not one per frame.
  if (!refusedPushLogged.exchange(true)) {
    VTL_LOGW_LIMITED(refusedPushLines, kTag,
                     "[pl=%s] pushBytes: the pipeline's executor takes no audio, dropping it",
                     getName());
  }
}

uint64_t Pipeline::pendingAudioBytes() {
  std::lock_guard<std::mutex> lock(framesMutex);
  return framesBytes;
}

bool Pipeline::_takeOldestFrame(PendingFrame* frame) {
  *frame = frames[framesHead];
  framesHead = (framesHead + 1) % frames.size();
  --framesCount;
  framesBytes -= frame->buffer->size;
  if (framesCount == 0) overflowLogged = false;
  if (backlogReached && framesBytes < setup.audioBacklogBytes) {
    backlogReached = false;
    return true;
  }
  return false;
}

bool Pipeline::_submitInOrder(const char* name, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(framesMutex);
  const bool queued = taskExecutor.submit(name, std::move(fn));
  // Frames pushed from now on belong after this task: they start a new batch, whose task is
  // queued behind it, and the pending task stops at the batch's end.
  if (feedQueued) {
    ++frameBatch;
    feedQueued = false;
    feedLazy = false;  // woken by this task's submission
  }
  return queued;
}

SmartBuffer<unsigned char>* Pipeline::_takeBuffer() {
  if (spareBuffers.empty()) return takePushBuffer();
  SmartBuffer<unsigned char>* buffer = spareBuffers.back();
  spareBuffers.pop_back();
  return buffer;
}

void Pipeline::_keepBuffer(SmartBuffer<unsigned char>* buffer) {
  // Once the teardown has emptied the ring nobody would give a spare back: it goes to the pool.
  if (framesClosed || spareBuffers.size() >= kMaxSpareBuffers) {
    givePushBuffer(buffer);
    return;
  }
  try {
    spareBuffers.push_back(buffer);
  } catch (...) {
    givePushBuffer(buffer);
  }
}

void Pipeline::_pushWaitingFrames(uint64_t batch) {
  // The buffer of the frame handed on last goes back under the lock taken for the next one.
  SmartBuffer<unsigned char>* handedOn = nullptr;
  for (;;) {
    PendingFrame frame;
    bool drained = false;
    {
      std::lock_guard<std::mutex> lock(framesMutex);
      if (handedOn != nullptr) _keepBuffer(std::exchange(handedOn, nullptr));
      // The batch ends where a frame pushed after one of the pipeline's own tasks begins; a
      // released pipeline's teardown gives back what is left.
      if (framesCount == 0 || frames[framesHead].batch != batch || isStopping()) {
        if (frameBatch == batch) feedQueued = feedLazy = false;
        return;
      }
      drained = _takeOldestFrame(&frame);
    }
    if (drained && setup.audioDrained) setup.audioDrained(*this);
    _feedFirstJob(frame);
    handedOn = frame.buffer;
  }
}

void Pipeline::_feedFirstJob(const PendingFrame& frame) {
  if (!jobs.empty() && !failed.load()) {
    Job* first = jobs.front();
    guardJob(*first, "pushBytes", [first, &frame] {
      first->pushBytes(frame.buffer->data, frame.buffer->size, frame.info, frame.flags);
    });
    // The recogniser starts with the first audio: a start without a thread gives the pipeline up
    // here instead of failing again at every frame.
    if (first->startFailed()) _giveUp(first);
  }
}

int64_t Pipeline::pushString(const char* text, const char* language,
                             ReferenceCountedJsonObject* object) {
  // Under the lock that "createJobs" and the teardown hold while they change the list, so the job
  // cannot be deleted during the call.
  std::lock_guard<std::mutex> lock(jobsMutex);
  if (jobs.empty()) return 0;
  return jobs.front()->pushString(text, language, nullptr, object);
}

void Pipeline::performHousekeeping() {
  _submitInOrder("performHousekeeping", [this] { _performHousekeeping(); });
}

void Pipeline::_performHousekeeping() {
  const uint64_t since = lastMetricsMs;
  const uint64_t intervalMs = static_cast<uint64_t>(setup.metricsIntervalSecs) * 1000;
  const bool metricsOn = setup.metricsEnabled && setup.writeMetricsRow;
  for (Job* job : jobs) {
    guardJob(*job, "performHousekeeping", [this, job, since, intervalMs, metricsOn] {
      job->performHousekeeping();
      if (!metricsOn) return;
      const uint64_t now = static_cast<uint64_t>(Utils::nowMs());
      if (now - since < intervalMs) return;
      std::string row;
      if (!job->writeMetrics(row)) return;
      job->resetMetrics();
      lastMetricsMs = now;
      setup.writeMetricsRow(row.c_str());
    });
  }
}

}  // namespace AzureServices
