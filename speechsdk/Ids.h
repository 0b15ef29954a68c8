#pragma once

#include <string>

namespace SpeechEngine {

// A new random identifier for sessions and results: 32 lower-case hex digits. Thread-safe.
std::string newId();

// Names the calling thread (at most 15 characters are kept).
void nameThread(const char* name);

}  // namespace SpeechEngine
