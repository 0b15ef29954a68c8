#pragma once

#include "Options.h"

namespace LoadGen {

// --outage S (the streaming engine), once for each count of --clients: N streams talk all along
// (bursts as in --pipeline); after a warm-up of 3 cycles (9 s) the streaming stub drops every open
// connection and meets every new one with the outage's kind (options.outage: closed as soon as
// accepted, the upgrade answered with an HTTP error status, or the upgrade completed and the
// connection closed before any message) for S seconds, then serves again. Reports the daemon's
// peak resident memory and CPU during the outage, the connections it tried meanwhile, per stream
// the time from the service's return to the first final transcription that arrived after it (p50,
// p99, max), the streams that never recovered, and the utterances begun 5 s after the return that
// still did not come back whole. Returns the exit status: 1 when a run did not start, a stream
// never recovered or such an utterance was lost, else 0. From the main thread.
int runOutageMode(const Options& options);

}  // namespace LoadGen
