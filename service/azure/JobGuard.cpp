#include "service/azure/JobGuard.h"

#include "service/azure/Job.h"
#include "shared/ILogger.h"

namespace AzureServices {

void reportJobFailure(Job& job, const char* task, const char* reason) noexcept {
  try {
    IPipeline* pipeline = job.getPipeline();
    VTL_LOGE("Pipeline", "[pl=%s] task '%s' failed in job '%s': %s",
             pipeline != nullptr ? pipeline->getName() : "", task != nullptr ? task : "?",
             job.getId(), reason != nullptr ? reason : "");
    job.setState(Job::kFailed);
  } catch (...) {
    // A job whose own accessors throw: mark it failed at least.
    job.Job::setState(Job::kFailed);
  }
}

}  // namespace AzureServices
