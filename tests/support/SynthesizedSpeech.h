#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// Real speech for tests, made at test time with espeak-ng and sox (scripts/install-deps.sh
// installs both), and a telephone line made of it: the sentences between stretches of line noise,
// with white noise over the whole stream.

// Synthesises each text (espeak-ng, voice en-us) and converts it to 8 kHz 16-bit mono PCM (sox)
// in a temporary folder of its own that it removes again. Each sentence is trimmed to its first
// and last sample of magnitude 32 (-60 dBFS) or more, so that it starts and ends with its speech.
// Empty, with the reason in `error`, when a tool is missing or fails.
std::optional<std::vector<std::vector<int16_t>>> synthesizeSentences(
    const std::vector<std::string>& texts, std::string& error);

// Deterministic white Gaussian noise at an RMS level in dBFS (0 dBFS: RMS 32768), from a fixed
// seed; the same seed gives the same samples on every platform.
std::vector<double> whiteNoise(size_t count, double dbfs, uint64_t seed);

// The stream a noisy line carries: `gap` of line noise, then each sentence followed by `gap` of
// line noise, with the noise over everything (clipped to 16 bits).
struct NoisyLine {
  struct Span {
    size_t begin = 0;  // first sample of the sentence in `pcm`
    size_t end = 0;    // one past its last sample
  };
  std::vector<int16_t> pcm;
  std::vector<Span> sentences;
};
NoisyLine makeNoisyLine(const std::vector<std::vector<int16_t>>& sentences, size_t gapSamples,
                        double noiseDbfs, uint64_t seed);

}  // namespace TestSupport
