/*
 * Builds each identifier from two 64-bit draws of a per-thread generator, seeded once per thread,
 * so threads share no lock.
 */
#include "speechsdk/Ids.h"

#include <cstdint>
#include <random>

namespace SpeechEngine {

std::string newId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (int part = 0; part < 2; ++part) {
    uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4) id.push_back(kHex[bits & 0x0f]);
  }
  return id;
}

}  // namespace SpeechEngine
