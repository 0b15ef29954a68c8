#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// 8 kHz 16-bit mono PCM (a 440 Hz tone of peak `amplitude`) loud enough to count as speech.
inline std::vector<uint8_t> speech(size_t bytes, double amplitude = 3000.0) {
  std::vector<uint8_t> pcm(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto sample =
        static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * (i / 2) / 8000.0));
    pcm[i] = static_cast<uint8_t>(sample & 0xFF);
    pcm[i + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
  }
  return pcm;
}

// One second of the tone at a higher level: speech as far as segmentation goes.
inline std::vector<uint8_t> toneSecond() { return speech(16000, 8000.0); }
