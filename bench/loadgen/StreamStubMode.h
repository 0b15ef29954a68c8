#pragma once

#include "Options.h"

namespace LoadGen {

// --serve-stream-stub S: the streaming recognition stub (SpeechStreamServer, one thread) alone for
// S seconds, for a daemon or a client started by hand; prints its port first, then what it saw.
// Returns the exit status; from the main thread.
int runStreamStubMode(const Options& options);

}  // namespace LoadGen
