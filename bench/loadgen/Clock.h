#pragma once

#include <chrono>

namespace LoadGen {

// The one clock of the generator and its stubs: every time a run compares was read from it, and
// the client threads' timers run on the same monotonic clock.
using Clock = std::chrono::steady_clock;

}  // namespace LoadGen
