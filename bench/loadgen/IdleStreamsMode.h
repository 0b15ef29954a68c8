#pragma once

#include "Options.h"

namespace LoadGen {

// --idle-streams N, for the streaming engine or each one --engine names: N streams each send one
// utterance (2 s of tone, op 7), so that each streaming recogniser connects, then nobody talks for
// --seconds S. Reports the daemon's CPU share over that silence, its sdkStream thread's share, its
// threads by name, and the connections, pings and reconnections the streaming stub saw. With the
// REST engine the same run gives the share that is not the recognisers'. Returns the exit status:
// 1 when a run did not start, a stream could not connect, an utterance came back without its final,
// or the daemon did not end in order; from the main thread.
int runIdleStreamsMode(const Options& options);

}  // namespace LoadGen
