/*
 * Computes order statistics over the samples. percentile and median each sort their own copy, so
 * the caller's vector keeps its order.
 */
#include "Statistics.h"

#include <algorithm>
#include <cstddef>

namespace LoadGen {

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // This is the nearest rank found by rounding. For 5 values and share 0.99, 0.99*4+0.5 = 4.46,
  // giving index 4, the largest value. The min below caps a share above 1.
  const size_t index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Range rangeOf(const std::vector<double>& values) {
  Range r;
  if (values.empty()) return r;
  r.low = *std::min_element(values.begin(), values.end());
  r.high = *std::max_element(values.begin(), values.end());
  r.mid = median(values);
  return r;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace LoadGen
