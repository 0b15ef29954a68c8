#include "service/azure/AzureServices.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "shared/ILogger.h"

namespace AzureServices {

nlohmann::json g_settings;
TaskExecutor g_moduleExecutor;
std::vector<SmartBuffer<unsigned char>*> g_pushBufferPool;
std::mutex g_pushBufferPoolMutex;

namespace {

constexpr const char* kTag = "AZ";

std::atomic<uint64_t> pipelineCap{UINT64_MAX};
std::atomic<PipelineFailureHandler> failureHandler{nullptr};

std::mutex registryMutex;
std::vector<Pipeline*> pipelineRegistry;  // guarded by registryMutex; creation order

// The teardown of one released pipeline, then the release of the registry's reference it carries.
void tearDown(Pipeline* pipeline) noexcept {
  try {
    pipeline->teardown();
  } catch (const std::exception& error) {
    VTL_LOGE(kTag, "teardown: %s", error.what());
  } catch (...) {
    VTL_LOGE(kTag, "teardown: unknown exception");
  }
  pipeline->releaseReference();
}

// Most threads the reaper tears pipelines down on. A teardown mostly waits for the pipeline's
// threads to end, which the kernel does for many at once; beyond this the threads only contend.
constexpr unsigned kMaxReaperThreads = 8;

// The reaper: a few threads, made by initialize, that tear released pipelines down side by side,
// taking them from one queue in the order they were released. Each queued pipeline carries the
// registry's reference, released after its teardown. The queue holds only released pipelines that
// still exist, so the cap on pipelines bounds it.
//
// Threads: hand() and waitIdle() from any thread except the reaper's own; start() and stop() from
// initialize and shutdown. A teardown runs without the lock.
class Reaper {
 public:
  // A process that never shut the module down (a test) ends the threads at exit.
  ~Reaper() { stop(); }

  // Starts up to `count` threads; false when none could be made (teardowns then run on the thread
  // that asks for them).
  bool start(unsigned count) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!workers.empty()) return true;
    stopping = false;
    for (unsigned k = 0; k < count; ++k) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        break;  // no thread: fewer reapers
      }
    }
    return !workers.empty();
  }

  // Queues the teardown of `pipeline`; false, with nothing queued, when the reaper does not run.
  bool hand(Pipeline* pipeline) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (workers.empty() || stopping) return false;
      queue.push_back(pipeline);
    }
    workAvailable.notify_one();
    return true;
  }

  // True once every teardown queued so far has finished; false when `bound` passed first.
  bool waitIdle(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_for(lock, bound, [this] { return queue.empty() && inHand == 0; });
  }

  // Lets the threads finish what is queued, then joins them.
  void stop() {
    std::vector<std::thread> ending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      ending.swap(workers);
    }
    workAvailable.notify_all();
    for (std::thread& worker : ending) worker.join();
  }

  size_t threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return workers.size();
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "azsReaper");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      workAvailable.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, nothing left
      Pipeline* pipeline = queue.front();
      queue.pop_front();
      ++inHand;
      lock.unlock();
      tearDown(pipeline);
      lock.lock();
      --inHand;
      if (queue.empty() && inHand == 0) idle.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable workAvailable;  // a pipeline was queued, or stopping was set
  std::condition_variable idle;           // the queue is empty and no teardown is in hand
  std::deque<Pipeline*> queue;            // guarded by mutex
  size_t inHand = 0;                      // guarded by mutex
  bool stopping = false;                  // guarded by mutex
  std::vector<std::thread> workers;       // guarded by mutex
};

Reaper reaper;

void handOverTeardown(Pipeline* pipeline) {
  if (!reaper.hand(pipeline)) tearDown(pipeline);
}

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

const nlohmann::json* findSetting(std::initializer_list<const char*> path) {
  const nlohmann::json* node = &g_settings;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    const auto found = node->find(key);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

namespace {

// True when the string at `path` in g_settings is there and not empty.
bool hasKey(std::initializer_list<const char*> path) {
  const nlohmann::json* key = findSetting(path);
  return key != nullptr && key->is_string() && !key->get_ref<const std::string&>().empty();
}

// Without its key every request to a service is refused; said once at start-up, not first when a
// client's audio fails. Only whether a key is there is looked at, never its value.
void warnAboutMissingKeys() {
  // Each text stays whole on its line, so that it can be found with one search.
  // clang-format off
  if (!hasKey({"settings", "azure", "authentication", "speech", "key"})) {
    VTL_LOGW(kTag, "settings.azure.authentication.speech.key is empty: recognition and synthesis requests will be refused unless the configured host or endpoint needs no key");
  }
  if (!hasKey({"settings", "azure", "authentication", "translator", "key"})) {
    VTL_LOGW(kTag, "settings.azure.authentication.translator.key is empty: translation requests will be refused, so transcriptions get no captions or synthesised speech");
  }
  // clang-format on
}

}  // namespace

void initialize(TaskExecutor* /*executor*/, const nlohmann::json& config) {
  g_settings = config;
  warnAboutMissingKeys();
  {
    // A module shut down before (tests) takes work again.
    std::lock_guard<std::mutex> lock(g_moduleExecutor.queueMutex);
    g_moduleExecutor.accepting = true;
  }
  g_moduleExecutor.name = "azsMainQ";
  g_moduleExecutor.start(0);
  const unsigned processors = std::thread::hardware_concurrency();
  // Without a reaper thread, released pipelines are torn down where they are released.
  reaper.start(std::clamp(processors, 1u, kMaxReaperThreads));
}

bool shutdown(std::chrono::milliseconds bound) {
  unregisterAll();
  if (!reaper.waitIdle(bound)) return false;
  reaper.stop();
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

IPipeline* createPipeline(nlohmann::json definition, PipelineConsumer consumer,
                          PipelineSetup setup) {
  // Counted until destroyed: a released pipeline holds its threads until its teardown has run.
  const uint64_t cap = pipelineCap.load();
  if (static_cast<uint64_t>(Pipeline::livePipelines()) >= cap) {
    throw PipelineLimitReached("limit of " + std::to_string(cap) + " pipelines reached");
  }
  // Born with the registry's reference.
  auto* pipeline = new Pipeline(std::move(definition), consumer, std::move(setup));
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

bool waitForTeardowns(std::chrono::milliseconds bound) { return reaper.waitIdle(bound); }

size_t reaperThreads() { return reaper.threads(); }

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
