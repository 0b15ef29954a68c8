#pragma once

#include <functional>

class TaskExecutor;

// The main executor "vtlMainQ": it handles every received client message and every send to a
// client, one at a time.
//
// g_mainExecutor is published by startMainExecutor and withdrawn by stopMainExecutor, both on the
// main thread. Other threads never read the pointer directly: they go through submitToMainExecutor,
// which holds the same lock as the withdrawal, so no submission can reach an executor that is being
// stopped or deleted. Never call stopMainExecutor from a task of the main executor.
extern TaskExecutor* g_mainExecutor;

// Creates, names and starts the main executor. Main thread, before any connection exists.
// False when no worker thread could be made (the executor has logged why).
bool startMainExecutor();

// Test seam: while set, startMainExecutor asks it first and fails, as when no worker thread can be
// made, when it returns false. Null removes it. Set it before start-up, from the main thread.
using MainExecutorStartHook = bool (*)();
void setMainExecutorStartHook(MainExecutorStartHook hook);

// Withdraws the executor, stops it (tasks still queued are destroyed unrun, which releases what
// they hold) and deletes it. Main thread, at shutdown.
void stopMainExecutor();

// Queues a task on the main executor. False when there is none (not started, or withdrawn) or it
// refuses the task; `fn` is then destroyed here, unrun, before the call returns.
bool submitToMainExecutor(const char* name, std::function<void()> fn);

// One unit of work handed to the main executor through its inbox (submitToMainExecutorInBatch).
// Owned by the inbox once submitted: it is run, then destroyed, or destroyed unrun when it is
// dropped; its destructor gives back whatever it holds either way.
class MainExecutorItem {
 public:
  MainExecutorItem() = default;
  virtual ~MainExecutorItem() = default;
  MainExecutorItem(const MainExecutorItem&) = delete;
  MainExecutorItem& operator=(const MainExecutorItem&) = delete;

  // Does the work on the main executor. An exception is caught and logged by the caller.
  virtual void run() = 0;

 private:
  friend class MainExecutorInbox;
  MainExecutorItem* _next = nullptr;  // the inbox's link
};

// Appends `item` to the main executor's inbox, for any number of threads without a common lock: a
// compare-and-swap on the inbox's head. The thread that finds the inbox empty (and no drain
// running) queues one task "clientThread", which takes everything appended until then, and what
// arrives while it works, and runs it in the order of appending (so the items of one thread keep
// their order); while it runs, appending queues no further task. Takes ownership of `item`. False
// when there is no executor (not started, or withdrawn): the item, and whatever else waits in the
// inbox, is then destroyed unrun before the call returns. A task dropped by a stopping executor
// destroys the items waiting in the inbox the same way.
bool submitToMainExecutorInBatch(MainExecutorItem* item);

// Queues `fn` and waits until it has run. False, without running it, when there is no executor.
// Must not be called from a task of the main executor.
bool submitToMainExecutorAndWait(const char* name, std::function<void()> fn);
