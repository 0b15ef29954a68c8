#pragma once

// Utils::Stopwatch times one execution on the steady clock, in whole milliseconds.
//
// A small value class embedded by value in its owner. It holds no lock: the owner serialises the
// calls of start, stop and elapsedMs.

#include <cstdint>

#include "shared/UtilsTime.h"

namespace Utils {

class Stopwatch {
 public:
  virtual ~Stopwatch() {}

  // Starts (or restarts) a measurement.
  void start() {
    startNs = nowNs();
    running = true;
    stopNs = 0;
  }

  void stop() {
    running = false;
    stopNs = nowNs();
  }

  // Milliseconds from start to stop, or to now while running; 0 when never started (also when
  // stopped without a start, which would otherwise measure from the clock's origin).
  uint64_t elapsedMs() const {
    const uint64_t end = running ? nowNs() : stopNs;
    if (startNs == 0 || end < startNs) return 0;
    return static_cast<uint64_t>((static_cast<double>(end) - static_cast<double>(startNs)) /
                                 1000000.0);
  }

  uint64_t startNs = 0;
  uint64_t stopNs = 0;
  bool running = false;
};

}  // namespace Utils
