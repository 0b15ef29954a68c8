#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/azure/ReferenceCountedJsonObject.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/TaskExecutor.h"

namespace AzureServices {

class IPipeline;
class Job;

// The output callback of a pipeline: op 9 carries JSON text, op 4 synthesised audio; `info` may be
// null; `tag` is the "idx" of the pipeline or of the target. Called on pipeline executors and on
// speech-layer threads, possibly on several at once.
using PipelineConsumer = void (*)(IPipeline* pipeline, unsigned short op, const unsigned char* data,
                                  unsigned long size, const char* info, unsigned short tag);

// IPipeline: the speech processing behind one client connection, as the service core and the jobs
// see it. Pipeline (Pipeline.h) is its implementation; the module (AzureServices.h) makes them.
//
// Ownership: reference counted; every holder releases exactly the references it added and nobody
// deletes a pipeline directly. The module's registry and the caller of createPipeline hold one
// each; every job holds one on its pipeline.
// Threads: every operation may be called from any thread. The control and feeding operations
// (start, stop, restartJob, stopJob, pushBytes, performHousekeeping) only queue a task on the
// pipeline's own executor `taskExecutor`, where all job control runs, one task at a time. The user
// data is set by the connection and read by the output path, hence atomic. `isStopping` turns true
// once the pipeline has been released by the module and its teardown is on the way; jobs end their
// long waits early when they see it.
// Never: stop or destroy `taskExecutor` from outside; the pipeline's teardown does that.
//
// The control operations have bodies that do nothing here so that small stand-ins in tests need
// only the operations they use; Pipeline implements all of them.
class IPipeline : public ReferenceCountedObject {
 public:
  // Under userDataMutex: once it returns, no reader that holds the lock can still see the old
  // value (see referenceUserData).
  virtual void setUserData(void* data) {
    std::lock_guard<std::mutex> lock(userDataMutex);
    userData.store(data, std::memory_order_release);
  }
  virtual void* getUserData() { return userData.load(std::memory_order_acquire); }
  // Reads the user data and, while setUserData cannot change it, lets `take` add the reference
  // the caller needs on it (never called with null). The lock is held only for `take`, which
  // must not block or call into the pipeline. Returns what was read.
  template <typename Take>
  void* referenceUserData(Take&& take) {
    std::lock_guard<std::mutex> lock(userDataMutex);
    void* data = userData.load(std::memory_order_acquire);
    if (data != nullptr) take(data);
    return data;
  }

  virtual void start() {}
  virtual void stop() {}
  virtual void restartJob(Job* /*job*/) {}
  virtual void stopJob(Job* /*job*/) {}
  // Copies the bytes and queues them for the first job; returns the byte count taken (0 when the
  // pipeline refused them).
  virtual long pushBytes(const unsigned char* /*data*/, unsigned long /*size*/,
                         const char* /*info*/, unsigned short /*flags*/) {
    return 0;
  }
  virtual long reserved1() { return 0; }
  // Hands a text to the first job directly, on the caller's thread.
  virtual int64_t pushString(const char* /*text*/, const char* /*language*/,
                             ReferenceCountedJsonObject* /*object*/) {
    return 0;
  }
  virtual long reserved2() { return 0; }
  virtual long reserved3() { return 0; }
  virtual long reserved4() { return 0; }
  virtual long reserved5() { return 0; }
  virtual long reserved6() { return 0; }
  virtual long reserved7() { return 0; }
  virtual void performHousekeeping() = 0;

  virtual const nlohmann::json& getDefinition() { return definition; }
  // The definition's "id" once the jobs are built, "" before. Set only while the jobs are built,
  // before any job or output can read it.
  virtual const char* getName() { return name.c_str(); }
  virtual TaskExecutor* getTaskExecutor() { return &taskExecutor; }
  // A new record with a count of 0 and a null value; the caller adds the references it needs.
  virtual ReferenceCountedJsonObject* createJsonObject() {
    return new ReferenceCountedJsonObject();
  }
  virtual void addRefObject(ReferenceCountedObject* object) {
    if (object != nullptr) object->addReference();
  }
  virtual void releaseObject(ReferenceCountedObject* object) {
    if (object != nullptr) object->releaseReference();
  }

  // True once the module has released the pipeline; its teardown follows.
  bool isStopping() const { return stopping.load(std::memory_order_acquire); }

  // A job's long wait (a speech it waits for) registers how to cut it short, instead of looking
  // at isStopping every few milliseconds, a wake-up each time for every waiting job. Once the
  // pipeline is released, every hook registered then is called once, on the releasing thread,
  // under the hooks' lock: it must not block, call into the pipeline or remove a hook. Returns
  // false, registering nothing, when the pipeline is stopping already. A registered hook must be
  // removed before it is destroyed.
  bool addStopHook(const std::function<void()>* hook) {
    std::lock_guard<std::mutex> lock(stopHooksMutex);
    if (stopping.load(std::memory_order_relaxed)) return false;
    stopHooks.push_back(hook);
    return true;
  }
  void removeStopHook(const std::function<void()>* hook) {
    std::lock_guard<std::mutex> lock(stopHooksMutex);
    stopHooks.erase(std::remove(stopHooks.begin(), stopHooks.end(), hook), stopHooks.end());
  }

 protected:
  // Sets isStopping and calls the stop hooks, once.
  void setStopping() {
    std::lock_guard<std::mutex> lock(stopHooksMutex);
    if (stopping.exchange(true, std::memory_order_acq_rel)) return;
    for (const std::function<void()>* hook : stopHooks) (*hook)();
  }

  std::string name;
  nlohmann::json definition;
  std::atomic<void*> userData{nullptr};
  std::mutex userDataMutex;  // held by setUserData and referenceUserData only
  TaskExecutor taskExecutor;
  std::atomic<bool> stopping{false};  // set under stopHooksMutex
  std::mutex stopHooksMutex;
  std::vector<const std::function<void()>*> stopHooks;  // guarded by stopHooksMutex
};

}  // namespace AzureServices
