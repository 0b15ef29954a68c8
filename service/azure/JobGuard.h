#pragma once

#include <exception>
#include <utility>

namespace AzureServices {

class Job;

// Logs, tag "Pipeline", "[pl=%s] task '%s' failed in job '%s': %s" (the job's pipeline name, the
// task or handler name, the job's id, the reason) and sets the job's state to 3 (failed).
// Never throws.
void reportJobFailure(Job& job, const char* task, const char* reason) noexcept;

// Runs `work` for `job` and contains whatever it throws: the failure is reported as above and the
// caller goes on with its next job. True when `work` returned normally. Put it around every job
// operation that runs as a pipeline task and around every speech-layer event handler of a job,
// with the task's or the handler's name: no exception may leave a task, a thread or a callback.
template <typename Work>
bool guardJob(Job& job, const char* task, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::exception& error) {
    reportJobFailure(job, task, error.what());
  } catch (...) {
    reportJobFailure(job, task, "unknown exception");
  }
  return false;
}

}  // namespace AzureServices
