#pragma once

#include <cstddef>
#include <string>

namespace SpeechEngine {

// Overwrites a secret (a subscription key, or a header line that holds one) with zeros before
// its memory is freed. The writes go through a volatile pointer so that the compiler cannot drop
// them as dead stores. Only the string's current buffer is wiped. Thread-safe on distinct strings.
inline void wipeSecret(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace SpeechEngine
