#pragma once

#include <string>

// The life of the vantreld process: start-up (banner, logger, configuration, main executor, signal
// handlers, accept thread), the once-a-second main loop with its housekeeping, and the ordered
// shutdown on SIGINT, SIGTERM, stopRunning() or the configured maximum run time.
//
// Threads: runService, housekeeping and the shutdown run on the main thread; sigHandler runs in
// signal context and only touches lock-free atomics; shutdownWatchdog is the body of the detached
// thread, made at start-up, that aborts a shutdown still running 5 seconds after it was armed.

// Path of the configuration file when the command line names none.
extern const char* const kDefaultConfigPath;

// The whole life of the process; returns its exit code (0 after an orderly shutdown, 1 when the
// configuration cannot be loaded or its required settings are missing or invalid).
int runService(int argc, char** argv);

// The start-up banner, lines ended by '\n'.
std::string bannerText();

// SIGINT and SIGTERM: ignores further signals of that kind and clears `running`.
void sigHandler(int signal);

// Asks the service to stop; any thread.
void stopRunning();

// The main loop's periodic work: prunes the metrics directory every 6 minutes and asks the
// pipeline of every connection for its housekeeping.
void housekeeping();

// Body of the shutdown watchdog: waits until `shuttingDown` is set (armShutdownWatchdog), then
// sleeps 5 seconds and aborts the process if the shutdown is still running then.
void shutdownWatchdog();

// Starts the watchdog's detached thread; false when no thread can be made. At start-up: a shutdown
// must never need a new thread, since it may come when the process is out of threads or memory.
bool startShutdownWatchdog();

// Sets `shuttingDown` and wakes the watchdog. Allocates nothing and makes no thread.
void armShutdownWatchdog();
