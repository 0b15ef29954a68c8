// The streaming recogniser's audio bookkeeping: what is sent, confirmed, resent after a lost
// connection, and dropped by the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speechsdk/AudioLedger.h"

namespace {

using SpeechEngine::AudioLedger;

constexpr uint32_t kBytesPerSecond = 16000;  // 8 kHz, 16-bit mono
constexpr int64_t kTicksPerSecond = 10000000;

// Bytes that say where they were in the input: byte i is (i * 7 + i / 251) mod 256.
std::string pattern(size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i) out.push_back(static_cast<char>(i * 7 + i / 251));
  return out;
}

void append(AudioLedger& ledger, const std::string& bytes) {
  ledger.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

::testing::AssertionResult same(const std::string& sent, const std::string& expected) {
  if (sent == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < sent.size() && at < expected.size() && sent[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << sent.size() << " bytes sent, " << expected.size()
                                       << " expected, first difference at " << at;
}

std::string sendAll(AudioLedger& ledger, size_t chunk = 3200) {
  std::string sent;
  while (ledger.sendInto(sent, chunk) > 0) {
  }
  return sent;
}

// A phrase that ends a quarter second into the turn releases exactly that much; a lost connection
// hands the rest on, first, before anything newer.
TEST(AudioLedgerTest, APhraseReleasesWhatItCoversAndALossResendsTheRestFirst) {
  AudioLedger ledger(10 * kBytesPerSecond, kBytesPerSecond);
  ledger.setOnline(true);
  append(ledger, pattern(0, 8000));
  EXPECT_TRUE(same(sendAll(ledger), pattern(0, 8000)));
  EXPECT_EQ(ledger.unconfirmed(), 8000u);
  ledger.confirm(kTicksPerSecond / 4);
  EXPECT_EQ(ledger.unconfirmed(), 4000u);

  append(ledger, pattern(8000, 1000));  // arrived, not sent yet
  const AudioLedger::Loss loss = ledger.connectionLost(false);
  EXPECT_EQ(loss.resent, 4000u);
  EXPECT_EQ(loss.lost, 0u);
  EXPECT_EQ(loss.inARow, 1u);
  EXPECT_EQ(ledger.pending(), 5000u);
  ledger.setOnline(true);
  EXPECT_TRUE(same(sendAll(ledger, 1234), pattern(4000, 5000)))
      << "the unsent tail follows the resent";
  EXPECT_EQ(ledger.turnSent(), 5000u) << "a new connection starts a new turn";
}

TEST(AudioLedgerTest, WhatAPhraseConfirms) {
  struct Case {
    const char* name;
    std::vector<int64_t> ends;  // phrases, in order
    size_t unconfirmed;         // after them, of 16000 bytes sent
  };
  const std::vector<Case> cases = {
      {"no end given: everything", {-1}, 0},
      {"a quarter second", {kTicksPerSecond / 4}, 12000},
      {"two phrases advance", {kTicksPerSecond / 4, kTicksPerSecond / 2}, 8000},
      {"an end that does not advance confirms everything", {kTicksPerSecond / 2, 0}, 0},
      {"beyond what was sent: what was sent", {3 * kTicksPerSecond}, 0},
      {"a fraction of a sample rounds down to whole samples", {1250}, 16000 - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioLedger ledger(10 * kBytesPerSecond, kBytesPerSecond);
    ledger.setOnline(true);
    append(ledger, pattern(0, 16000));
    sendAll(ledger);
    for (int64_t end : c.ends) ledger.confirm(end);
    EXPECT_EQ(ledger.unconfirmed(), c.unconfirmed);
    const AudioLedger::Loss loss = ledger.connectionLost(false);
    EXPECT_TRUE(same(sendAll(ledger), pattern(16000 - c.unconfirmed, c.unconfirmed)));
    EXPECT_EQ(loss.inARow, c.unconfirmed > 0 ? 1u : 0u);
  }
}

// While no connection is up the newest audio is kept; the oldest beyond the bound is dropped and
// counted once.
TEST(AudioLedgerTest, OfflineTheNewestTenSecondsAreKept) {
  AudioLedger ledger(10 * kBytesPerSecond, kBytesPerSecond);
  for (size_t at = 0; at < 12 * kBytesPerSecond; at += 320) append(ledger, pattern(at, 320));
  EXPECT_EQ(ledger.held(), 10 * kBytesPerSecond);
  EXPECT_EQ(ledger.takeDropped(), 2 * kBytesPerSecond);
  EXPECT_EQ(ledger.takeDropped(), 0u);
  ledger.setOnline(true);
  EXPECT_TRUE(same(sendAll(ledger), pattern(2 * kBytesPerSecond, 10 * kBytesPerSecond)));
}

// Online, audio waiting to be sent is never dropped; unconfirmed audio beyond the bound is, and
// counts as lost only when its connection goes.
TEST(AudioLedgerTest, OnlineOnlyUnconfirmedAudioGivesWayAndCountsWhenItsConnectionIsLost) {
  AudioLedger ledger(4000, kBytesPerSecond);
  ledger.setOnline(true);
  append(ledger, pattern(0, 3000));
  sendAll(ledger);
  append(ledger, pattern(3000, 6000));
  EXPECT_EQ(ledger.pending(), 6000u) << "pending audio is never trimmed online";
  EXPECT_EQ(ledger.unconfirmed(), 0u);
  EXPECT_EQ(ledger.takeDropped(), 0u);
  sendAll(ledger);
  EXPECT_EQ(ledger.unconfirmed(), 4000u);
  const AudioLedger::Loss loss = ledger.connectionLost(false);
  EXPECT_EQ(loss.resent, 4000u);
  EXPECT_EQ(loss.lost, 5000u);
  EXPECT_EQ(ledger.takeDropped(), 5000u);
  EXPECT_TRUE(same(sendAll(ledger), pattern(5000, 4000)));
}

// Unconfirmed audio the bound trimmed is lost only when no phrase reached past it: a phrase that
// confirms beyond the trimmed stretch makes its loss nothing to report.
TEST(AudioLedgerTest, TrimmedAudioAPhraseReachedPastIsNotLost) {
  struct Case {
    const char* name;
    int64_t phraseEndBytes;  // -1: no phrase
    uint64_t lost;
  };
  // 6000 bytes sent through a bound of 4000: the first 2000 are trimmed while unconfirmed.
  const Case cases[] = {
      {"no phrase", -1, 2000},
      {"a phrase within the trimmed stretch", 1000, 1000},
      {"a phrase past the trimmed stretch", 3000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioLedger ledger(4000, kBytesPerSecond);
    ledger.setOnline(true);
    append(ledger, pattern(0, 6000));
    sendAll(ledger);
    if (c.phraseEndBytes >= 0) ledger.confirm(c.phraseEndBytes * kTicksPerSecond / kBytesPerSecond);
    const AudioLedger::Loss loss = ledger.connectionLost(false);
    EXPECT_EQ(loss.lost, c.lost);
    EXPECT_EQ(ledger.takeDropped(), c.lost);
  }
}

// Losses of carried audio count in a row until a phrase or the turn's end; idle losses and losses
// with nothing to resend do not count.
TEST(AudioLedgerTest, LossesInARow) {
  AudioLedger ledger(10 * kBytesPerSecond, kBytesPerSecond);
  auto carry = [&](bool idle) {
    ledger.setOnline(true);
    append(ledger, pattern(0, 640));
    sendAll(ledger);
    return ledger.connectionLost(idle).inARow;
  };
  EXPECT_EQ(carry(false), 1u);
  EXPECT_EQ(carry(true), 1u) << "idle";
  EXPECT_EQ(carry(false), 2u);
  EXPECT_EQ(carry(false), 3u);
  ledger.setOnline(true);
  sendAll(ledger);
  ledger.confirm(-1);
  EXPECT_EQ(ledger.connectionLost(false).inARow, 0u) << "a phrase ends the run; nothing resent";
  EXPECT_EQ(carry(false), 1u);
  ledger.setOnline(true);
  sendAll(ledger);
  ledger.turnEnded();
  EXPECT_EQ(ledger.unconfirmed(), 0u);
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(carry(false), 1u);
}

// Invariant: through any mix of appends, sends, confirmations and losses in a ring that wraps and
// grows, the bytes sent are the input in order, with only resent stretches repeated.
TEST(AudioLedgerTest, TheRingKeepsTheOrderThroughWrapsAndGrowth) {
  AudioLedger ledger(10 * kBytesPerSecond, kBytesPerSecond);
  ledger.setOnline(true);
  size_t appended = 0;
  size_t expectedNext = 0;  // input offset of the next byte to be sent
  for (int round = 0; round < 400; ++round) {
    const size_t n = 100 + static_cast<size_t>(round * 37) % 5000;
    append(ledger, pattern(appended, n));
    appended += n;
    std::string sent;
    ledger.sendInto(sent, 700 + static_cast<size_t>(round * 13) % 3000);
    ASSERT_TRUE(same(sent, pattern(expectedNext, sent.size()))) << "round " << round;
    expectedNext += sent.size();
    if (round % 7 == 3) ledger.confirm(static_cast<int64_t>(ledger.turnSent()) * 625 / 2);
    if (round % 11 == 5) {
      const AudioLedger::Loss loss = ledger.connectionLost(false);
      expectedNext -= loss.resent;
      ledger.setOnline(true);
    }
  }
  EXPECT_TRUE(same(sendAll(ledger), pattern(expectedNext, appended - expectedNext)));
}

}  // namespace
