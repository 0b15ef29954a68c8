#pragma once

#include "Options.h"

namespace LoadGen {

// --shutdown N: for each of --rounds R runs and each engine --engine names, a daemon with N
// pipelines against fresh stubs, then SIGTERM: while every stream is sending bursts (recognition,
// translation and synthesis in flight), or with --released right after every client has closed
// its connection. A row per run: the exit status, the time from the signal to the exit (a daemon
// still there after 30 s is killed), the creation CPU per pipeline, and the daemon's threads and
// resident memory before the signal. Returns the exit status: 1 when any run did not start, lost a
// stream's connection or op 1, or its daemon did not exit with status 0 within 30 s of the signal;
// from the main thread.
int runShutdownMode(const Options& options);

}  // namespace LoadGen
