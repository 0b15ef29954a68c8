#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The frames the generator's clients send the daemon: its wire protocol, version 3, a 9-byte header
// (version, flags, op and tag in 16 bits each, the payload length in 16 bits, big-endian).
namespace LoadGen {

constexpr size_t kAudioBytes = 320;  // 20 ms at 8 kHz, 16 bit, mono
constexpr std::chrono::milliseconds kFramePeriod{20};

// An op 3 frame: the header (version 3, flags 0, op 3, tag 0, length), an empty info text, its NUL,
// then kAudioBytes of audio.
std::vector<uint8_t> makeFrame();

// A frame of op `op`, tag 0, with `payload` as its whole payload (op 1's pipeline definition; op 6
// and op 7 have none).
std::vector<uint8_t> controlFrame(uint16_t op, const std::string& payload = {});

}  // namespace LoadGen
