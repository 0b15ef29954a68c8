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
void startMainExecutor();

// Withdraws the executor, stops it (tasks still queued are destroyed unrun, which releases what
// they hold) and deletes it. Main thread, at shutdown.
void stopMainExecutor();

// Queues a task on the main executor. False when there is none (not started, or withdrawn) or it
// refuses the task; `fn` is then destroyed here, unrun, before the call returns.
bool submitToMainExecutor(const char* name, std::function<void()> fn);

// Queues `fn` and waits until it has run. False, without running it, when there is no executor.
// Must not be called from a task of the main executor.
bool submitToMainExecutorAndWait(const char* name, std::function<void()> fn);
