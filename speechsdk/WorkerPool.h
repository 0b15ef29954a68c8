#pragma once

#include <functional>
#include <memory>

namespace SpeechEngine {

class WorkerPool;

// Strand: a serial queue of tasks that run one at a time, in the order posted, on the speech
// layer's shared worker threads ("sdkWork"). Recognisers and synthesisers keep their state
// machines on a strand instead of on threads of their own, so a thousand of them cost a handful of
// threads. The pool's threads are started with the first strand and ended with the last.
//
// Tasks must not block for long: every strand of the process shares the few threads. A task that
// throws is logged and the strand goes on.
//
// Threads: every method may be called from any thread. Ownership: shared; a queued or running
// task holds the strand. close() is the owner's way to end it; dropping the last reference without
// close() destroys the queued tasks unrun.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  // Throws Speech::SpeechException (OutOfResources) when the pool has no thread and none can start.
  static std::shared_ptr<Strand> create();
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Queues a task; false once closed (the task is then destroyed unrun, on the caller's thread).
  bool post(std::function<void()> task);
  // No task starts afterwards; queued tasks are destroyed unrun. Returns once no task of this
  // strand runs, unless called from inside one of its tasks: then it returns at once and the
  // running task finishes.
  void close();
  // Runs `task` on the calling thread, as one of this strand's tasks, when the strand has nothing
  // queued or running; false (and `task` not run) otherwise, or once closed. Saves waking a
  // worker for a task that is short and safe on the caller's thread. Tasks posted while it runs
  // go to the pool afterwards.
  bool runHereIfIdle(const std::function<void()>& task);
  // The calling thread runs one of this strand's tasks now.
  bool runningHere() const;

  // Threads of the shared pool that exist now (0 when no strand exists). For tests.
  static int poolThreads();

 private:
  friend class WorkerPool;
  explicit Strand(std::shared_ptr<WorkerPool> pool);
  // Runs queued tasks on a pool thread until the queue is empty or a few ran (fairness).
  void drain();
  // Runs one task, whose record has been marked running under the state's lock.
  static void runTask(const std::function<void()>& task);

  struct State;
  std::shared_ptr<WorkerPool> _pool;
  std::unique_ptr<State> _state;
};

}  // namespace SpeechEngine
