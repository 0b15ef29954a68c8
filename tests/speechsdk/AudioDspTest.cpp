#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "speechsdk/AudioDsp.h"

namespace {

// The interpolation filter in double precision, tap by tap with a bounds check on every read: the
// definition that the single-precision upsampler must follow to within 1.
std::vector<int16_t> referenceUpsample(const std::vector<int16_t>& in) {
  constexpr int kHalf = 16;
  std::array<double, 2 * kHalf> taps{};
  double sum = 0.0;
  for (int k = 0; k < 2 * kHalf; ++k) {
    const double t = static_cast<double>(k - kHalf) + 0.5;
    const double x = std::numbers::pi * t;
    const double w = t / kHalf;
    taps[k] =
        std::sin(x) / x *
        (0.42 + 0.5 * std::cos(std::numbers::pi * w) + 0.08 * std::cos(2 * std::numbers::pi * w));
    sum += taps[k];
  }
  for (double& tap : taps) tap /= sum;
  std::vector<int16_t> out;
  const long count = static_cast<long>(in.size());
  for (long n = 0; n < count; ++n) {
    out.push_back(in[static_cast<size_t>(n)]);
    double acc = 0.0;
    for (int k = 0; k < 2 * kHalf; ++k) {
      const long i = n - kHalf + 1 + k;
      if (i >= 0 && i < count) acc += taps[k] * in[static_cast<size_t>(i)];
    }
    out.push_back(static_cast<int16_t>(std::clamp<double>(std::lround(acc), -32768.0, 32767.0)));
  }
  return out;
}

std::vector<int16_t> signal(const char* kind, size_t count) {
  std::vector<int16_t> out(count);
  uint32_t state = 12345;
  for (size_t n = 0; n < count; ++n) {
    const std::string k = kind;
    if (k == "tone") {
      out[n] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * n / 8000.0));
    } else if (k == "noise") {  // full-scale white noise: every rounding case, large sums
      state = state * 1664525u + 1013904223u;
      out[n] = static_cast<int16_t>(state >> 16);
    } else if (k == "square") {  // full-scale edges: the filter overshoots and must clamp
      out[n] = (n / 7) % 2 == 0 ? 32767 : -32768;
    } else {
      out[n] = static_cast<int16_t>(n * 37);
    }
  }
  return out;
}

// Every input sample is kept as it is, and every new sample is within 1 of the double-precision
// filter, for lengths shorter than the filter, around the block size and long, and for signals
// that exercise rounding and clamping.
TEST(AudioDspTest, UpsamplingFollowsTheDoublePrecisionFilterWithinOne) {
  for (const char* kind : {"tone", "noise", "square", "ramp"}) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{31}, size_t{63}, size_t{64},
                               size_t{65}, size_t{1000}, size_t{16000}}) {
      SCOPED_TRACE(std::string(kind) + " of " + std::to_string(count));
      const std::vector<int16_t> in = signal(kind, count);
      const std::vector<int16_t> out = SpeechEngine::upsampleByTwo(in.data(), in.size());
      const std::vector<int16_t> expected = referenceUpsample(in);
      ASSERT_EQ(out.size(), expected.size());
      int worst = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        if (i % 2 == 0) {
          ASSERT_EQ(out[i], in[i / 2]) << "input sample " << i / 2;
        }
        worst = std::max(worst, std::abs(out[i] - expected[i]));
      }
      EXPECT_LE(worst, 1);
    }
  }
}

// The PCM bytes are the samples in little-endian order, appended after what the text held.
TEST(AudioDspTest, PcmIsAppendedLittleEndian) {
  std::string out = "xy";
  const int16_t samples[] = {0x1234, -1, -32768, 32767};
  SpeechEngine::appendPcm(out, samples, 4);
  const std::string expected("xy\x34\x12\xff\xff\x00\x80\xff\x7f", 10);
  EXPECT_EQ(out, expected);
  SpeechEngine::appendWavHeader(out, 8000, 8);
  ASSERT_EQ(out.size(), 54u);
  EXPECT_EQ(out.substr(10, 4), "RIFF");
  EXPECT_EQ(static_cast<unsigned char>(out[14]), 44u);  // 36 + 8 data bytes
  EXPECT_EQ(static_cast<unsigned char>(out[38]) | static_cast<unsigned char>(out[39]) << 8,
            16000);  // bytes per second
}

}  // namespace
