#pragma once

#include <vector>

#include "Clock.h"

// The figures the modes print over a run's samples or a comparison's rounds.
namespace LoadGen {

// The value at `share` (0.5: the median, 0.99: p99) of the sorted values, the nearest rank; 0 for
// none.
double percentile(std::vector<double> values, double share);

// The median: the middle value, or the mean of the two middle ones; 0 for none.
double median(std::vector<double> values);

struct Range {
  double low = 0, high = 0, mid = 0;
};

// The lowest, the highest and the median of the values; zeros for none.
Range rangeOf(const std::vector<double>& values);

double millis(Clock::duration d);

}  // namespace LoadGen
