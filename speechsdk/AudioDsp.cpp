#include "speechsdk/AudioDsp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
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

// The first half of the taps, as floats: the second half mirrors it.
std::array<float, kHalfTaps> foldedTaps() {
  const std::array<double, 2 * kHalfTaps> taps = makeTaps();
  std::array<float, kHalfTaps> half{};
  for (int k = 0; k < kHalfTaps; ++k) half[static_cast<size_t>(k)] = static_cast<float>(taps[k]);
  return half;
}

void putLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v & 0xff);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::vector<int16_t> upsampleByTwo(const int16_t* samples, size_t count) {
  static const std::array<float, kHalfTaps> folded = foldedTaps();
  std::vector<int16_t> out(count * 2);
  if (count == 0) return out;
  // The input as floats behind kHalfTaps - 1 zeros and ahead of kHalfTaps zeros: the taps read
  // outside the input without a bounds check. Kept per thread: a recogniser thread converts one
  // utterance after another, and the buffer keeps its memory between them.
  // Rounded up to whole blocks, so that the inner loops have a fixed length.
  constexpr size_t kBlock = 64;
  const size_t blocks = (count + kBlock - 1) / kBlock;
  thread_local std::vector<float> padded;
  padded.assign(blocks * kBlock + 2 * kHalfTaps, 0.0f);
  for (size_t n = 0; n < count; ++n) padded[kHalfTaps - 1 + n] = static_cast<float>(samples[n]);

  // A block of outputs at a time, each tap over the whole block: every output has its own
  // accumulator, so the inner loop is a vector multiply-add without reordering any sum. The taps
  // are symmetric (tap k equals tap 2*kHalfTaps-1-k), so each pair of inputs is added first.
  float acc[kBlock];
  for (size_t base = 0; base < count; base += kBlock) {
    const size_t length = std::min(kBlock, count - base);
    const float* x = padded.data() + base;
    for (size_t i = 0; i < kBlock; ++i) acc[i] = 0.0f;
    for (int k = 0; k < kHalfTaps; ++k) {
      const float tap = folded[static_cast<size_t>(k)];
      const float* low = x + k;
      const float* high = x + (2 * kHalfTaps - 1 - k);
      for (size_t i = 0; i < kBlock; ++i) acc[i] += tap * (low[i] + high[i]);
    }
    for (size_t i = 0; i < length; ++i) {
      const size_t n = base + i;
      out[2 * n] = samples[n];
      const float v = std::clamp(acc[i], -32768.0f, 32767.0f);
      out[2 * n + 1] = static_cast<int16_t>(std::lrint(v));
    }
  }
  return out;
}

void appendWavHeader(std::string& out, uint32_t sampleRate, uint32_t dataBytes) {
  uint8_t header[44];
  std::memcpy(header, "RIFF", 4);
  putLe32(header + 4, 36 + dataBytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  putLe32(header + 16, 16);              // fmt chunk size
  putLe16(header + 20, 1);               // PCM
  putLe16(header + 22, 1);               // mono
  putLe32(header + 24, sampleRate);      // samples per second
  putLe32(header + 28, sampleRate * 2);  // bytes per second
  putLe16(header + 32, 2);               // block alignment
  putLe16(header + 34, 16);              // bits per sample
  std::memcpy(header + 36, "data", 4);
  putLe32(header + 40, dataBytes);
  out.append(reinterpret_cast<const char*>(header), sizeof header);
}

void appendPcm(std::string& out, const int16_t* samples, size_t count) {
  const size_t at = out.size();
  out.resize(at + count * 2);
  char* dest = out.data() + at;
  if constexpr (std::endian::native == std::endian::little) {
    if (count > 0) std::memcpy(dest, samples, count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) {
      putLe16(reinterpret_cast<uint8_t*>(dest + 2 * i), static_cast<uint16_t>(samples[i]));
    }
  }
}

}  // namespace SpeechEngine
