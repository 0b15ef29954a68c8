/*
 * Keeps the ledger's bytes in a ring buffer whose capacity is a power of two, so positions wrap
 * with a mask. The _size held bytes start at _head: the first _unconfirmed of them were sent in
 * this turn, and the rest are pending. append and sendInto move bytes in and out. confirm,
 * turnEnded and connectionLost drop the front or turn it back into pending. append, sendInto,
 * setOnline and connectionLost all end in trimToBound.
 */
#include "speechsdk/AudioLedger.h"

#include <algorithm>
#include <cstring>

namespace SpeechEngine {
namespace {

// A power of two; doubling from it keeps every capacity a power of two.
constexpr size_t kMinCapacity = 4096;
// 100-ns ticks, the unit of confirm's endTicks.
constexpr uint64_t kTicksPerSecond = 10000000;

}  // namespace

AudioLedger::AudioLedger(size_t maxHeldBytes, uint32_t bytesPerSecond)
    : _maxHeld(maxHeldBytes), _bytesPerSecond(bytesPerSecond) {}

void AudioLedger::grow(size_t needed) {
  if (needed <= _ring.size()) return;
  size_t capacity = std::max(kMinCapacity, _ring.size());
  while (capacity < needed) capacity *= 2;
  std::vector<uint8_t> bigger(capacity);
  // Held bytes may wrap past the ring's end; the part from _head to the end and the part from
  // index 0 are copied in order, so the data starts at 0 in the new ring.
  const size_t first = std::min(_size, _ring.size() - _head);
  if (_size > 0) {
    std::memcpy(bigger.data(), _ring.data() + _head, first);
    std::memcpy(bigger.data() + first, _ring.data(), _size - first);
  }
  _ring.swap(bigger);
  _head = 0;
}

void AudioLedger::append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  grow(_size + size);
  const size_t mask = _ring.size() - 1;
  const size_t tail = (_head + _size) & mask;
  // When the tail does not wrap, the second copy moves zero bytes.
  const size_t first = std::min(size, _ring.size() - tail);
  std::memcpy(_ring.data() + tail, data, first);
  std::memcpy(_ring.data(), data + first, size - first);
  _size += size;
  trimToBound();
}

void AudioLedger::setOnline(bool online) {
  _online = online;
  trimToBound();
}

void AudioLedger::dropFront(size_t n) {
  _size -= n;
  // n must not exceed _size. An emptied ring restarts at index 0.
  _head = _size == 0 ? 0 : (_head + n) & (_ring.size() - 1);
}

void AudioLedger::trimToBound() {
  if (_size <= _maxHeld) return;
  size_t excess = _size - _maxHeld;
  // Unconfirmed bytes go first and are not counted as dropped. E.g. a bound of 100 with 130 held,
  // 20 of them unconfirmed: those 20 go, then 10 pending go and are counted if offline; online,
  // 110 stay held.
  const size_t unconfirmed = std::min(excess, _unconfirmed);
  dropFront(unconfirmed);
  _unconfirmed -= unconfirmed;
  excess -= unconfirmed;
  if (excess > 0 && !_online) {
    dropFront(excess);
    _dropped += excess;
  }
}

size_t AudioLedger::sendInto(std::string& out, size_t max) {
  const size_t n = std::min(max, pending());
  if (n == 0) return 0;
  const size_t mask = _ring.size() - 1;
  const size_t start = (_head + _unconfirmed) & mask;
  const size_t first = std::min(n, _ring.size() - start);
  out.append(reinterpret_cast<const char*>(_ring.data() + start), first);
  out.append(reinterpret_cast<const char*>(_ring.data()), n - first);
  _unconfirmed += n;
  _turnSent += n;
  // The bytes just sent became unconfirmed, so the bound may now trim them even while online.
  trimToBound();
  return n;
}

void AudioLedger::confirm(int64_t endTicks) {
  uint64_t end = _turnSent;
  if (endTicks >= 0) {
    const uint64_t ticks = static_cast<uint64_t>(endTicks);
    const uint64_t samplesPerSecond = _bytesPerSecond / 2;
    // Whole seconds and the remainder are scaled apart to keep the product small; e.g. 15000000
    // ticks at 16000 samples/s give 16000 + 8000 = 24000 samples, 48000 bytes.
    const uint64_t samples = ticks / kTicksPerSecond * samplesPerSecond +
                             ticks % kTicksPerSecond * samplesPerSecond / kTicksPerSecond;
    // Only an end past _confirmedEnd counts, capped at what was sent; otherwise end stays
    // _turnSent and confirms everything sent.
    if (samples * 2 > _confirmedEnd) end = std::min<uint64_t>(samples * 2, _turnSent);
  }
  _confirmedEnd = std::max(_confirmedEnd, end);
  _lossesInARow = 0;
  // The ring's front lies where the turn's unconfirmed audio begins.
  const uint64_t front = _turnSent - _unconfirmed;
  // Bytes before the front were already confirmed or trimmed, so they are not dropped twice.
  if (end <= front) return;
  const size_t covered = static_cast<size_t>(end - front);  // end <= _turnSent
  dropFront(covered);
  _unconfirmed -= covered;
}

void AudioLedger::newTurn() {
  _unconfirmed = 0;
  _turnSent = 0;
  _confirmedEnd = 0;
}

void AudioLedger::turnEnded() {
  dropFront(_unconfirmed);
  newTurn();
  _lossesInARow = 0;
}

AudioLedger::Loss AudioLedger::connectionLost(bool idle) {
  Loss loss;
  loss.resent = _unconfirmed;
  // The turn's audio before the ring's front was either confirmed or trimmed by the bound; what
  // was trimmed beyond the furthest phrase is gone with the connection. Trimmed audio that a later
  // phrase reached was recognised, not lost.
  const uint64_t front = _turnSent - _unconfirmed;
  // E.g. 1000 sent, 300 unconfirmed, so the front is at 700; with phrases up to 500, 200 bytes are
  // lost.
  loss.lost = front > _confirmedEnd ? front - _confirmedEnd : 0;
  _dropped += loss.lost;
  if (loss.resent > 0 && !idle) ++_lossesInARow;
  loss.inARow = _lossesInARow;
  // The unconfirmed stretch is already in front of the pending one: it only changes name.
  newTurn();
  // The former unconfirmed bytes now count as pending, which the bound trims if offline.
  trimToBound();
  return loss;
}

void AudioLedger::clear() {
  // Swapping with an empty vector releases the memory, which clear() on the vector would keep.
  std::vector<uint8_t>().swap(_ring);
  _head = 0;
  _size = 0;
  newTurn();
  _dropped = 0;
  _lossesInARow = 0;
}

uint64_t AudioLedger::takeDropped() {
  const uint64_t dropped = _dropped;
  _dropped = 0;
  return dropped;
}

}  // namespace SpeechEngine
