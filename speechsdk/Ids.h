#pragma once

#include <string>

namespace SpeechEngine {

// A new random identifier for sessions and results: 32 lower-case hex digits. Thread-safe.
std::string newId();

}  // namespace SpeechEngine
