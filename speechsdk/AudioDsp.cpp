#include "speechsdk/AudioDsp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace SpeechEngine {
namespace {

constexpr int kHalfTaps = 16;  // taps on each side of the new sample

// Taps for the sample half-way between x[n] and x[n+1]: tap k weighs x[n - kHalfTaps + 1 + k].
std::array<double, 2 * kHalfTaps> makeTaps() {
  std::array<double, 2 * kHalfTaps> taps{};
  double sum = 0.0;
  for (int k = 0; k < 2 * kHalfTaps; ++k) {
    const double t = static_cast<double>(k - kHalfTaps) + 0.5;  // distance in input samples
    const double x = std::numbers::pi * t;
    const double sinc = std::sin(x) / x;
    const double w = t / static_cast<double>(kHalfTaps);  // -1 .. 1
    const double blackman =
        0.42 + 0.5 * std::cos(std::numbers::pi * w) + 0.08 * std::cos(2.0 * std::numbers::pi * w);
    taps[k] = sinc * blackman;
    sum += taps[k];
  }
  for (double& tap : taps) tap /= sum;  // unity gain at 0 Hz
  return taps;
}

void putLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::vector<int16_t> upsampleByTwo(const int16_t* samples, size_t count) {
  static const std::array<double, 2 * kHalfTaps> taps = makeTaps();
  std::vector<int16_t> out;
  out.reserve(count * 2);
  const auto at = [&](long i) -> double {
    return (i < 0 || i >= static_cast<long>(count)) ? 0.0 : static_cast<double>(samples[i]);
  };
  for (size_t n = 0; n < count; ++n) {
    out.push_back(samples[n]);
    double acc = 0.0;
    const long first = static_cast<long>(n) - kHalfTaps + 1;
    for (int k = 0; k < 2 * kHalfTaps; ++k) acc += taps[k] * at(first + k);
    const double rounded = std::lround(acc);
    out.push_back(static_cast<int16_t>(std::clamp(rounded, -32768.0, 32767.0)));
  }
  return out;
}

void appendWavHeader(std::string& out, uint32_t sampleRate, uint32_t dataBytes) {
  out.append("RIFF", 4);
  putLe32(out, 36 + dataBytes);
  out.append("WAVEfmt ", 8);
  putLe32(out, 16);              // fmt chunk size
  putLe16(out, 1);               // PCM
  putLe16(out, 1);               // mono
  putLe32(out, sampleRate);      // samples per second
  putLe32(out, sampleRate * 2);  // bytes per second
  putLe16(out, 2);               // block alignment
  putLe16(out, 16);              // bits per sample
  out.append("data", 4);
  putLe32(out, dataBytes);
}

void appendPcm(std::string& out, const int16_t* samples, size_t count) {
  out.reserve(out.size() + count * 2);
  for (size_t i = 0; i < count; ++i) putLe16(out, static_cast<uint16_t>(samples[i]));
}

}  // namespace SpeechEngine
