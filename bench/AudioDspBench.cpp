// The recogniser's audio work per utterance: upsampling 2 s of 8 kHz audio to 16 kHz and the WAV
// body around it, beside the double-precision filter with a bounds-checked read per tap that the
// upsampler replaced (same taps, same rounding within 1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "speechsdk/AudioDsp.h"

namespace {

constexpr size_t kUtteranceSamples = 16000;  // 2 s at 8 kHz

std::vector<int16_t> utterance() {
  std::vector<int16_t> in(kUtteranceSamples);
  for (size_t n = 0; n < in.size(); ++n) {
    in[n] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * n / 8000.0));
  }
  return in;
}

std::vector<int16_t> doubleReference(const int16_t* samples, size_t count) {
  constexpr int kHalf = 16;
  static const std::array<double, 2 * kHalf> taps = [] {
    std::array<double, 2 * kHalf> t{};
    double sum = 0.0;
    for (int k = 0; k < 2 * kHalf; ++k) {
      const double d = static_cast<double>(k - kHalf) + 0.5;
      const double w = d / kHalf;
      t[k] =
          std::sin(std::numbers::pi * d) / (std::numbers::pi * d) *
          (0.42 + 0.5 * std::cos(std::numbers::pi * w) + 0.08 * std::cos(2 * std::numbers::pi * w));
      sum += t[k];
    }
    for (double& v : t) v /= sum;
    return t;
  }();
  std::vector<int16_t> out;
  out.reserve(count * 2);
  const auto at = [&](long i) -> double {
    return (i < 0 || i >= static_cast<long>(count)) ? 0.0 : static_cast<double>(samples[i]);
  };
  for (size_t n = 0; n < count; ++n) {
    out.push_back(samples[n]);
    double acc = 0.0;
    const long first = static_cast<long>(n) - kHalf + 1;
    for (int k = 0; k < 2 * kHalf; ++k) acc += taps[k] * at(first + k);
    out.push_back(static_cast<int16_t>(std::clamp<double>(std::lround(acc), -32768.0, 32767.0)));
  }
  return out;
}

void BM_UpsampleUtterance(benchmark::State& state) {
  const std::vector<int16_t> in = utterance();
  for (auto _ : state) {
    std::vector<int16_t> out = SpeechEngine::upsampleByTwo(in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_UpsampleUtterance);

void BM_UpsampleUtteranceDoubleReference(benchmark::State& state) {
  const std::vector<int16_t> in = utterance();
  for (auto _ : state) {
    std::vector<int16_t> out = doubleReference(in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_UpsampleUtteranceDoubleReference);

// The recognition request's body: header and 4 s of 16 kHz PCM into a buffer kept between calls.
void BM_WavBody(benchmark::State& state) {
  const std::vector<int16_t> wide(kUtteranceSamples * 2, 1234);
  std::string body;
  for (auto _ : state) {
    body.clear();
    SpeechEngine::appendWavHeader(body, 16000, static_cast<uint32_t>(wide.size() * 2));
    SpeechEngine::appendPcm(body, wide.data(), wide.size());
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_WavBody);

}  // namespace
