/*
 * Builds the byte frames the load generator's clients send: a 9-byte big-endian header, then the
 * payload, for either the one fixed audio frame or a control frame.
 */
#include "ClientFrames.h"

namespace LoadGen {

std::vector<uint8_t> makeFrame() {
  // The length covers the NUL and the audio: 1 + 320 = 321, sent as bytes 1 and 65.
  const uint16_t length = static_cast<uint16_t>(1 + kAudioBytes);
  std::vector<uint8_t> frame = {
      3, 0, 0, 0, 3, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
  frame.push_back(0);
  // The audio bytes follow k * 31 cut to 8 bits, e.g. k = 9 gives 23.
  for (size_t k = 0; k < kAudioBytes; ++k) frame.push_back(static_cast<uint8_t>(k * 31));
  return frame;
}

std::vector<uint8_t> controlFrame(uint16_t op, const std::string& payload) {
  const auto length = static_cast<uint16_t>(payload.size());
  std::vector<uint8_t> frame = {3,
                                0,
                                0,
                                static_cast<uint8_t>(op >> 8),
                                static_cast<uint8_t>(op & 0xFF),
                                0,
                                0,
                                static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length & 0xFF)};
  for (const char c : payload) frame.push_back(static_cast<uint8_t>(c));
  return frame;
}

}  // namespace LoadGen
