#pragma once

#include <atomic>

#include "shared/ReferenceCountedObject.h"

namespace AzureServices {

// IPipeline: the speech processing behind one client connection, as the service core sees it.
// This is the part of the interface that the connection layer and the main loop use today: the
// owner's user data (the connection's ClientDescriptor) and the periodic housekeeping. The speech
// module extends it with the feeding and control operations and implements it.
//
// Ownership: reference counted; every holder releases exactly the references it added and nobody
// deletes a pipeline directly.
// Threads: performHousekeeping may be called from any thread and only queues work on the
// pipeline's own executor. The user data is set by the thread that owns the connection's pipeline
// field and read by the pipeline's output path, hence atomic.
class IPipeline : public ReferenceCountedObject {
 public:
  virtual void setUserData(void* data) { userData.store(data, std::memory_order_release); }
  virtual void* getUserData() { return userData.load(std::memory_order_acquire); }
  virtual void performHousekeeping() = 0;

 protected:
  std::atomic<void*> userData{nullptr};
};

}  // namespace AzureServices
