#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sample-rate conversion and WAV framing for the REST engine. Pure functions, thread-safe.
namespace SpeechEngine {

// Doubles the sample rate (8 kHz to 16 kHz): every input sample is kept and each new sample in
// between comes from a 32-tap Blackman-windowed sinc, a half-band interpolation filter that
// passes the band below the input's Nyquist frequency and suppresses its mirror image. Computed in
// single precision: each new sample is within 1 of the double-precision result rounded to the
// nearest integer (half away from zero) and clamped to 16 bits.
std::vector<int16_t> upsampleByTwo(const int16_t* samples, size_t count);

// Appends a 44-byte RIFF/WAVE header for 16-bit mono PCM holding dataBytes of samples.
void appendWavHeader(std::string& out, uint32_t sampleRate, uint32_t dataBytes);

// Appends samples as little-endian 16-bit PCM.
void appendPcm(std::string& out, const int16_t* samples, size_t count);

}  // namespace SpeechEngine
