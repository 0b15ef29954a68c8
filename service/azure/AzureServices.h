#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "service/azure/IPipeline.h"
#include "service/azure/Pipeline.h"
#include "shared/SmartBuffer.h"
#include "shared/TaskExecutor.h"

// The speech services module: its one-time set-up and shutdown, the factory and registry of
// pipelines, the module's copy of the configuration and the pool of audio buffers that carry
// pushed audio to the pipelines' executors.
//
// References on a pipeline: createPipeline returns it with two, the registry's and the caller's.
// The caller gives its own back with releaseReference and asks for the release of the registry's
// with releasePipeline (in either order, each once). releasePipeline removes the entry, flags the
// pipeline stopping and hands its teardown, with the registry's reference, to the reaper: a few
// threads ("azsReaper", min(processors, 8), made by initialize) that tear released pipelines down
// side by side, in the order they were released: the pipeline's executor is stopped, its jobs are
// stopped and deleted, and the last reference, wherever it goes, then only frees memory. Once the
// module is shut down (or before it is initialised) the teardown runs on the thread that asked for
// it. Each pipeline is torn down exactly once, and its registry reference released once.
//
// Threads: initialize and shutdown run once each, on the main executor, never concurrently with
// each other. createPipeline, releasePipeline and releaseAllPipelines may be called from any thread
// except a pipeline's own worker, a job's worker and speech-layer threads. g_settings is written
// only by initialize, before any pipeline exists, and only read afterwards.
namespace AzureServices {

// The module's copy of the configuration document; jobs read their settings.azure keys from it.
extern nlohmann::json g_settings;

// The member of g_settings at the end of `path` (object keys from the top, such as "settings",
// "azure", "synthesis", "maxExecutionTimeMs"), or null when a step is missing or is no object.
// Walks the document without building a JSON pointer: jobs read settings as they are made.
const nlohmann::json* findSetting(std::initializer_list<const char*> path);

// "azsMainQ": the module executor, started by initialize and stopped by shutdown.
extern TaskExecutor g_moduleExecutor;

// Spare buffers for Pipeline::pushBytes, most recently returned at the back; made on demand, grown
// as needed, kept for reuse until shutdown. At most kMaxPooledPushBuffers are kept; the rest are
// freed.
extern std::vector<SmartBuffer<unsigned char>*> g_pushBufferPool;
// Guards g_pushBufferPool; held only for the pool operation.
extern std::mutex g_pushBufferPoolMutex;
constexpr size_t kMaxPooledPushBuffers = 4096;

// How long shutdown waits, by default, for the teardowns of the pipelines it releases; the daemon
// passes what its connection threads left of the module's share of the shutdown watchdog's time.
constexpr std::chrono::milliseconds kShutdownBound{1500};

// Copies the configuration into g_settings and starts "azsMainQ" and the reaper's threads. Logs a
// warning for each service key (settings.azure.authentication.speech.key, .translator.key) that is
// empty or missing, naming the setting and never a key's value. The executor argument (the
// caller's main executor) is not used. May be called again after shutdown.
void initialize(TaskExecutor* executor, const nlohmann::json& config);

// Releases every registered pipeline (all are flagged stopping first), waits up to `bound` for
// their teardowns (all reaper threads at once), then ends the reaper's threads, stops "azsMainQ"
// so that later work for it is dropped, and frees the spare audio buffers. False, with the reaper
// and the module executor left running, when the teardowns did not finish in time: the caller
// must then leave the process without waiting for them (a teardown still holds the pipeline's
// resources and its threads).
bool shutdown(std::chrono::milliseconds bound = kShutdownBound);

// A new pipeline for `definition` with two references (see above), registered. Its executor runs
// and "createJobs" is queued. Errors of memory or of the system propagate as exceptions; a pipeline
// whose executor cannot start (no thread) is released again and reported as std::runtime_error;
// beyond the cap (setMaxPipelines) PipelineLimitReached is thrown and nothing is made. The
// definition is taken by value: a caller that no longer needs its own moves it in.
IPipeline* createPipeline(nlohmann::json definition, PipelineConsumer consumer,
                          PipelineSetup setup = {});

// The cap on pipelines that exist at once (made and not yet torn down, released ones whose
// teardown is pending included, since they still hold their threads). No cap by default.
void setMaxPipelines(uint64_t max);
uint64_t maxPipelines();

class PipelineLimitReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Told, on the pipeline's executor, when a started pipeline has given up because a job could not
// start for want of a thread or memory (Pipeline::hasFailed). The owner ends what uses the
// pipeline and releases it as usual; the handler must not block or release it there. Set once by
// the owner at start-up (the service closes the pipeline's connection); null calls nothing.
using PipelineFailureHandler = void (*)(IPipeline* pipeline);
void setPipelineFailureHandler(PipelineFailureHandler handler);
void reportPipelineFailure(IPipeline* pipeline);

// Removes the pipeline from the registry and hands its teardown to the reaper, releasing the
// registry's reference there. Does nothing when the pipeline is not registered (released before),
// so a second call is harmless. The pointer is compared, never used, unless it is registered.
void releasePipeline(IPipeline* pipeline);

// releasePipeline for every registered pipeline, front to back.
void releaseAllPipelines();

// True once every teardown handed to the reaper so far has finished; false when `bound` passed
// first. Not from a reaper thread.
bool waitForTeardowns(std::chrono::milliseconds bound);

// Threads the reaper runs now (0 before initialize and after shutdown).
size_t reaperThreads();

// Pipelines registered now.
size_t registeredPipelines();

// Buffers for pushed audio: one from the pool (or a new empty one), and back to the pool.
SmartBuffer<unsigned char>* takePushBuffer();
void givePushBuffer(SmartBuffer<unsigned char>* buffer);

}  // namespace AzureServices
