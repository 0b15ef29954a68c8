#include "shared/LogLimiter.h"

#include <atomic>

#include "shared/UtilsTime.h"

namespace {

uint64_t steadyMs() { return static_cast<uint64_t>(Utils::nowMs()); }

std::atomic<LogLimiter::ClockFn> g_clock{&steadyMs};

}  // namespace

void LogLimiter::setClock(ClockFn clock) { g_clock.store(clock != nullptr ? clock : &steadyMs); }

bool LogLimiter::allow(uint64_t* leftOut) {
  const uint64_t now = g_clock.load()();
  std::lock_guard<std::mutex> lock(_mutex);
  // A clock that went back (a test's) counts as a full interval, so the limiter never sticks.
  const bool due = !_passedOnce || now < _lastPassMs || now - _lastPassMs >= _intervalMs;
  if (!due) {
    ++_leftOut;
    return false;
  }
  _passedOnce = true;
  _lastPassMs = now;
  if (leftOut != nullptr) *leftOut = _leftOut;
  _leftOut = 0;
  return true;
}

void LogLimiter::reset() {
  std::lock_guard<std::mutex> lock(_mutex);
  _passedOnce = false;
  _lastPassMs = 0;
  _leftOut = 0;
}

std::string leftOutNote(uint64_t leftOut) {
  if (leftOut == 0) return std::string();
  return " (" + std::to_string(leftOut) + " more like this left out)";
}

std::string echoedText(const char* text, size_t length) {
  if (text == nullptr) return std::string();
  size_t kept = length;
  if (length > kMaxEchoedBytes) {
    kept = kMaxEchoedBytes;
    // Back off over continuation bytes so that no UTF-8 sequence is split (at most three: a
    // longer run is no UTF-8 anyway).
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80; ++i) --kept;
  }
  std::string out(text, kept);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  if (kept < length) out += "... [cut, " + std::to_string(length) + " bytes]";
  return out;
}
