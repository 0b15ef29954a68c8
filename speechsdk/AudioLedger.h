#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SpeechEngine {

// AudioLedger: the audio a streaming recogniser holds between its input stream and the service,
// and what became of it. Two stretches, oldest first, in one ring buffer:
//   - unconfirmed: sent in the current turn, not yet covered by a phrase. Kept so that a new
//     connection can hear it again when the one it went into is lost.
//   - pending: taken from the input stream, not sent yet.
// A phrase confirms the turn's audio up to where its utterance ended; the end of a turn confirms
// everything; a lost connection turns the unconfirmed stretch into pending again, first in line.
//
// Bounds: at most maxHeldBytes are held. Beyond it the oldest unconfirmed audio goes first (it is
// lost only if its connection is lost before a phrase covers it); while offline the oldest
// pending audio goes too (the newest audio is worth the most), counted as dropped. While online
// pending audio is not trimmed: the recogniser takes more from its stream only once it has sent
// what it holds, so pending stays one read's worth.
//
// Pure bookkeeping: no I/O, no clock, no lock. One thread at a time (the recogniser's I/O thread).
class AudioLedger {
 public:
  // bytesPerSecond: of the stream's PCM (16-bit mono: 2 x the sample rate).
  AudioLedger(size_t maxHeldBytes, uint32_t bytesPerSecond);

  // New audio from the stream.
  void append(const uint8_t* data, size_t size);
  void setOnline(bool online);

  // Appends up to `max` pending bytes to `out` and counts them as sent in the current turn.
  // Returns how many.
  size_t sendInto(std::string& out, size_t max);

  // A phrase: the service recognised the turn's audio up to `endTicks` (100-ns ticks from the
  // turn's first sample; -1: the phrase did not say). Phrases whose ends do not advance are not
  // telling where the service is: everything sent so far then counts as recognised, so nothing is
  // held that no phrase will ever cover.
  void confirm(int64_t endTicks);
  // The turn ended: everything sent in it is done with; the next audio starts a new turn.
  void turnEnded();

  struct Loss {
    size_t resent = 0;    // unconfirmed bytes that go first on the next connection
    uint64_t lost = 0;    // unconfirmed bytes trimmed by the bound, gone with the connection
    unsigned inARow = 0;  // losses of carried audio since the last phrase (idle ones excluded)
  };
  // The connection the turn went into is gone. `idle`: it carried no audio lately, so a loss of
  // it says nothing about the service and does not count towards inARow.
  Loss connectionLost(bool idle);

  // Forgets everything (the session ended); the buffer's memory is released.
  void clear();

  size_t pending() const { return _size - _unconfirmed; }
  size_t unconfirmed() const { return _unconfirmed; }
  size_t held() const { return _size; }
  uint64_t turnSent() const { return _turnSent; }
  // Bytes dropped by the bound (pending ones while offline, and unconfirmed ones whose connection
  // was lost) since the last call.
  uint64_t takeDropped();

 private:
  // The turn's counters start again; the held bytes stay.
  void newTurn();
  void trimToBound();
  void dropFront(size_t n);
  void grow(size_t needed);

  const size_t _maxHeld;
  const uint32_t _bytesPerSecond;
  std::vector<uint8_t> _ring;  // capacity a power of two, or empty
  size_t _head = 0;            // index of the oldest held byte
  size_t _size = 0;            // held bytes: unconfirmed, then pending
  size_t _unconfirmed = 0;
  bool _online = false;
  uint64_t _turnSent = 0;      // bytes sent in this turn
  uint64_t _confirmedEnd = 0;  // how far into the turn phrases reached
  uint64_t _dropped = 0;
  unsigned _lossesInARow = 0;
};

}  // namespace SpeechEngine
