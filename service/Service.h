#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

// The life of the vantreld process: start-up (banner, logger, configuration, main executor, signal
// handlers, accept thread), the once-a-second main loop with its housekeeping, and the ordered
// shutdown on SIGINT, SIGTERM, stopRunning() or the configured maximum run time. The shutdown
// waits for connection threads and pipeline teardowns only until fixed deadlines well inside its
// watchdog's 5 seconds; what has not ended by then is left to the exit (client sockets shut down,
// metrics file closed, one warning line saying what was left, log lines written, exit code 0). The
// process logger is never destroyed: threads nobody joins may log until the process has gone.
//
// Threads: runService, housekeeping and the shutdown run on the main thread; sigHandler runs in
// signal context and only touches lock-free atomics; shutdownWatchdog is the body of the detached
// thread, made at start-up, that aborts a shutdown still running 5 seconds after it was armed.

// Stack size of every thread the daemon makes, set process-wide at start-up (std::thread and the
// libraries' threads follow the C library's default). The C library keeps up to 40 MiB of freed
// stacks for reuse: 5 of the default 8 MiB, 160 of these, so that the threads of pipelines that
// come and go reuse stacks instead of mapping and unmapping them (the munmap and its TLB
// shoot-downs were most of the cost of ending a thread). The deepest work measured on a thread:
// a TLS handshake in libcurl and OpenSSL about 16-21 KiB, an op 1 definition or a Translator answer
// at its nesting bound about 18 KiB (deeper ones are refused by the parser), a log line a few KiB;
// the C library's resolver scales its stack buffers to the stack. 256 KiB leaves a tenfold margin.
#if defined(__SANITIZE_THREAD__)
#define VTL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VTL_THREAD_SANITIZER 1
#endif
#endif
#ifdef VTL_THREAD_SANITIZER
// ThreadSanitizer's runtime refuses to start a thread on a stack below about 1 MiB (EINVAL).
constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;
#else
constexpr size_t kThreadStackBytes = 256 * 1024;
#endif

// Makes kThreadStackBytes the stack size of threads made from now on. Call it before any thread
// starts. False (the default stays) when the C library refuses it.
bool applyThreadStackSize();

// Path of the configuration file when the command line names none.
extern const char* const kDefaultConfigPath;

// The whole life of the process; returns its exit code (0 after an orderly shutdown, 1 when the
// configuration cannot be loaded or its required settings are missing or invalid).
int runService(int argc, char** argv);

// The start-up banner, lines ended by '\n'.
std::string bannerText();

// Deadlines of the shutdown's waits, counted from its start. Connection threads end within one
// read once their sockets are shut down, and thousands of them end well inside the first unless
// the machine is starved. Connections and pipeline teardowns that have not ended by the second are
// left to the exit. The logger's queued lines get until the third, and the rest of the watchdog's
// 5 seconds is for the exit itself and for a machine that gives the process little time.
struct ShutdownDeadlines {
  std::chrono::milliseconds connections{1500};
  std::chrono::milliseconds module{2000};
  std::chrono::milliseconds logger{3000};
};

// The shutdown after the main loop, on the main thread, once `running` is cleared (and the
// watchdog armed): joins `acceptThread`, ends the client connections, shuts the speech services
// module down on the main executor, stops that executor, closes the metrics file for good and
// writes out the logger's lines, leaving the logger installed. Returns when all of it ended by its
// deadline. Otherwise it logs the warning "shutdown: left to the exit: N connections, N pipelines,
// N metrics rows lost" (connection threads still running, pipelines not yet torn down, metrics
// rows not stored: lost to failed writes or for want of a file, or handed to the closed file) and
// ends the process here with exit code 0.
void shutDownService(std::thread& acceptThread, const ShutdownDeadlines& deadlines = {});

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
