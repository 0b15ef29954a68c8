#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// What keeps outside input from flooding the log: a limiter for lines that a peer can make the
// daemon repeat at will, and the cut of outside text echoed in a line.
//
// LogLimiter: one limiter per kind of line and per source (a connection, a pipeline). The first
// line passes; after it at most one line per interval, and a line that passes after others were
// left out says how many (leftOutNote). The limiter only decides; the caller logs, with its text
// and level unchanged and the note at its end.
//
// Time comes from the steady clock (Utils::nowMs) unless a test installs its own with setClock.
//
// Threads: allow() may be called from any thread; a mutex guards each limiter's state.
class LogLimiter {
 public:
  // Milliseconds of a steady clock.
  using ClockFn = uint64_t (*)();

  static constexpr uint64_t kDefaultIntervalMs = 1000;

  explicit LogLimiter(uint64_t intervalMs = kDefaultIntervalMs) : _intervalMs(intervalMs) {}
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // True when a line may be written now; `*leftOut` (when not null) is then the number of lines
  // refused since the last one that passed. False counts one more line left out.
  bool allow(uint64_t* leftOut = nullptr);

  // Forgets what passed and what was left out: the next line passes and counts none left out.
  void reset();

  // The clock of every limiter in the process; null puts the steady clock back. For tests.
  static void setClock(ClockFn clock);

 private:
  std::mutex _mutex;
  const uint64_t _intervalMs;
  bool _passedOnce = false;  // guarded by _mutex
  uint64_t _lastPassMs = 0;  // guarded by _mutex
  uint64_t _leftOut = 0;     // guarded by _mutex
};

// The ending of a line that passed a limiter: "" when nothing was left out, else
// " (N more like this left out)".
std::string leftOutNote(uint64_t leftOut);

// At most this many bytes of outside text are echoed in a line.
constexpr size_t kMaxEchoedBytes = 256;

// Outside text as a line may echo it: its first kMaxEchoedBytes bytes (never half a UTF-8
// sequence), control characters shown as '?', and when it was longer the mark
// "... [cut, N bytes]" with its whole length. `text` need not end with a NUL.
std::string echoedText(const char* text, size_t length);
