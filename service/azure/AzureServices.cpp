#include "service/azure/AzureServices.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <utility>

#include "shared/ReferenceCountedObject.h"

namespace AzureServices {

nlohmann::json g_settings;
TaskExecutor g_moduleExecutor;
std::vector<SmartBuffer<unsigned char>*> g_pushBufferPool;
std::mutex g_pushBufferPoolMutex;

namespace {

std::atomic<uint64_t> pipelineCap{UINT64_MAX};
std::atomic<PipelineFailureHandler> failureHandler{nullptr};

std::mutex registryMutex;
std::vector<Pipeline*> pipelineRegistry;  // guarded by registryMutex; creation order

// The teardown of one released pipeline, with the registry's reference. It runs exactly once:
// where the reaper's task runs it, or else wherever the last copy of the task is destroyed (a
// refused or dropped task), which is the asking thread once the reaper no longer takes work.
class PendingTeardown {
 public:
  explicit PendingTeardown(Pipeline* pipeline) : held(ReferenceHolder<Pipeline>::adopt(pipeline)) {}
  PendingTeardown(const PendingTeardown&) = delete;
  PendingTeardown& operator=(const PendingTeardown&) = delete;
  ~PendingTeardown() { run(); }

  void run() {
    if (!held) return;
    held->teardown();
    held.reset();
  }

 private:
  ReferenceHolder<Pipeline> held;
};

void handOverTeardown(Pipeline* pipeline) {
  auto pending = std::make_shared<PendingTeardown>(pipeline);
  g_moduleExecutor.submit("teardown", [pending] { pending->run(); });
}

// Opened when the marker task that holds it is destroyed: after it has run (every teardown queued
// before it is done) or when it was dropped unrun.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    condition.notify_all();
  }
  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, bound, [this] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  bool opened = false;  // guarded by mutex
};

class OpenOnDestroy {
 public:
  explicit OpenOnDestroy(std::shared_ptr<Latch> latch) : latch(std::move(latch)) {}
  OpenOnDestroy(const OpenOnDestroy&) = delete;
  OpenOnDestroy& operator=(const OpenOnDestroy&) = delete;
  ~OpenOnDestroy() { latch->open(); }

 private:
  std::shared_ptr<Latch> latch;
};

// Takes the whole registry, flags every pipeline stopping, then hands their teardowns over.
void unregisterAll() {
  std::vector<Pipeline*> taken;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    taken.swap(pipelineRegistry);
  }
  for (Pipeline* pipeline : taken) pipeline->markStopping();
  for (Pipeline* pipeline : taken) handOverTeardown(pipeline);
}

}  // namespace

void initialize(TaskExecutor* /*executor*/, const nlohmann::json& config) {
  g_settings = config;
  {
    // A module shut down before (tests) takes work again.
    std::lock_guard<std::mutex> lock(g_moduleExecutor.queueMutex);
    g_moduleExecutor.accepting = true;
  }
  g_moduleExecutor.name = "azsMainQ";
  g_moduleExecutor.start(0);
}

bool shutdown(std::chrono::milliseconds bound) {
  unregisterAll();
  auto latch = std::make_shared<Latch>();
  {
    auto marker = std::make_shared<OpenOnDestroy>(latch);
    g_moduleExecutor.submit("shutdown", [marker] {});
  }
  if (!latch->waitFor(bound)) return false;
  {
    std::lock_guard<std::mutex> lock(g_moduleExecutor.queueMutex);
    g_moduleExecutor.accepting = false;
  }
  g_moduleExecutor.stop();
  // No pipeline is left to use the spare audio buffers; a late one makes new ones.
  std::vector<SmartBuffer<unsigned char>*> spare;
  {
    std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
    spare.swap(g_pushBufferPool);
  }
  for (SmartBuffer<unsigned char>* buffer : spare) delete buffer;
  return true;
}

IPipeline* createPipeline(const nlohmann::json& definition, PipelineConsumer consumer,
                          PipelineSetup setup) {
  // Counted until destroyed: a released pipeline holds its threads until its teardown has run.
  const uint64_t cap = pipelineCap.load();
  if (static_cast<uint64_t>(Pipeline::livePipelines()) >= cap) {
    throw PipelineLimitReached("limit of " + std::to_string(cap) + " pipelines reached");
  }
  // Born with the registry's reference.
  auto* pipeline = new Pipeline(definition, consumer, std::move(setup));
  if (!pipeline->hasExecutor()) {
    pipeline->teardown();
    pipeline->releaseReference();
    throw std::runtime_error("the pipeline's executor cannot start");
  }
  pipeline->addReference();  // the caller's
  std::lock_guard<std::mutex> lock(registryMutex);
  pipelineRegistry.push_back(pipeline);
  return pipeline;
}

void releasePipeline(IPipeline* pipeline) {
  Pipeline* removed = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto found = std::find_if(pipelineRegistry.begin(), pipelineRegistry.end(),
                              [pipeline](Pipeline* entry) { return entry == pipeline; });
    if (found == pipelineRegistry.end()) return;
    removed = *found;
    pipelineRegistry.erase(found);
  }
  removed->markStopping();
  handOverTeardown(removed);
}

void releaseAllPipelines() {
  for (;;) {
    IPipeline* first = nullptr;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      if (pipelineRegistry.empty()) return;
      first = pipelineRegistry.front();
    }
    releasePipeline(first);
  }
}

size_t registeredPipelines() {
  std::lock_guard<std::mutex> lock(registryMutex);
  return pipelineRegistry.size();
}

SmartBuffer<unsigned char>* takePushBuffer() {
  {
    std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
    if (!g_pushBufferPool.empty()) {
      SmartBuffer<unsigned char>* buffer = g_pushBufferPool.back();
      g_pushBufferPool.pop_back();
      return buffer;
    }
  }
  return new SmartBuffer<unsigned char>();
}

void givePushBuffer(SmartBuffer<unsigned char>* buffer) {
  if (buffer == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_pushBufferPoolMutex);
    if (g_pushBufferPool.size() < kMaxPooledPushBuffers) {
      g_pushBufferPool.push_back(buffer);
      return;
    }
  }
  delete buffer;
}

}  // namespace AzureServices

namespace AzureServices {

void setMaxPipelines(uint64_t max) { pipelineCap.store(max); }

uint64_t maxPipelines() { return pipelineCap.load(); }

void setPipelineFailureHandler(PipelineFailureHandler handler) { failureHandler.store(handler); }

void reportPipelineFailure(IPipeline* pipeline) {
  if (const PipelineFailureHandler handler = failureHandler.load()) handler(pipeline);
}

}  // namespace AzureServices
