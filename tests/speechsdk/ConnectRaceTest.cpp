// When each address of a connection attempt starts: the first at once, each further one a stagger
// after the one before or at once after a failure, and the attempt failed only when every address
// failed. Time is injected; nothing here waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "speechsdk/ConnectRace.h"

namespace {

using SpeechEngine::ConnectRace;
using Kind = ConnectRace::Step::Kind;
using Clock = ConnectRace::Clock;
using std::chrono::milliseconds;

// A fixed start far from the clock's zero; every event time, query time and expected wake time is
// an offset from it, so no real clock is read.
const Clock::time_point t0{std::chrono::seconds(1000)};
// Taken from the race itself, so the rows follow whatever stagger it uses.
constexpr milliseconds kStagger = ConnectRace::kStagger;

// One report to the race, replayed in the order listed before the race is asked for its next step.
struct Event {
  bool failed;  // else started
  size_t address;
  milliseconds at;
};
Event started(size_t address, milliseconds at) { return {false, address, at}; }
Event failed(size_t address, milliseconds at) { return {true, address, at}; }

// Only the field that matches the kind is compared: the address for Start, the time for WakeAt.
struct Expected {
  Kind kind;
  size_t address = 0;  // Start
  milliseconds at{0};  // WakeAt
};

// inFlight is the count the race reports after the query: addresses reported started and not yet
// failed. In the row where 0 and 1 start and 0 fails, it is 1.
struct Row {
  std::string name;
  size_t addresses;
  std::vector<Event> events;
  milliseconds now;
  Expected next;
  size_t inFlight;
};

TEST(ConnectRaceTest, EachAddressStartsInItsTurnAndTheAttemptFailsOnlyWhenAllHaveFailed) {
  const std::vector<Row> rows = {
      {"the first address starts at once", 3, {}, milliseconds(0), {Kind::Start, 0}, 0},
      {"the second waits while the first is silent for less than the stagger",
       3,
       {started(0, milliseconds(0))},
       kStagger - milliseconds(1),
       {Kind::WakeAt, 0, kStagger},
       1},
      {"the second starts beside a first silent for the stagger",
       3,
       {started(0, milliseconds(0))},
       kStagger,
       {Kind::Start, 1},
       1},
      {"a failure starts the next at once",
       3,
       {started(0, milliseconds(0)), failed(0, milliseconds(40))},
       milliseconds(40),
       {Kind::Start, 1},
       0},
      {"an earlier address failing while a later one runs starts the next at once",
       3,
       {started(0, milliseconds(0)), started(1, kStagger), failed(0, kStagger + milliseconds(10))},
       kStagger + milliseconds(10),
       {Kind::Start, 2},
       1},
      {"the stagger counts from the latest start",
       3,
       {started(0, milliseconds(0)), started(1, milliseconds(260))},
       milliseconds(400),
       {Kind::WakeAt, 0, milliseconds(260) + kStagger},
       2},
      {"the third starts a stagger after the second",
       3,
       {started(0, milliseconds(0)), started(1, kStagger)},
       2 * kStagger,
       {Kind::Start, 2},
       2},
      {"every address started and silent: wait for one to end, however long",
       2,
       {started(0, milliseconds(0)), started(1, kStagger)},
       milliseconds(60000),
       {Kind::Await},
       2},
      {"one failed, another still running: wait for it",
       2,
       {started(0, milliseconds(0)), started(1, kStagger), failed(1, milliseconds(300))},
       milliseconds(300),
       {Kind::Await},
       1},
      {"every address failed: the attempt fails",
       2,
       {started(0, milliseconds(0)), failed(0, milliseconds(5)), started(1, milliseconds(5)),
        failed(1, milliseconds(9))},
       milliseconds(9),
       {Kind::Fail},
       0},
      {"a single address that failed fails the attempt",
       1,
       {started(0, milliseconds(0)), failed(0, milliseconds(30))},
       milliseconds(30),
       {Kind::Fail},
       0},
      {"no address: the attempt fails", 0, {}, milliseconds(0), {Kind::Fail}, 0},
      {"a failure reported twice counts once",
       2,
       {started(0, milliseconds(0)), started(1, kStagger), failed(0, milliseconds(300)),
        failed(0, milliseconds(310))},
       milliseconds(310),
       {Kind::Await},
       1},
      {"a failure of an address not started changes nothing",
       3,
       {started(0, milliseconds(0)), failed(2, milliseconds(10))},
       milliseconds(10),
       {Kind::WakeAt, 0, kStagger},
       1},
      {"a start out of turn changes nothing",
       3,
       {started(1, milliseconds(0))},
       milliseconds(0),
       {Kind::Start, 0},
       0},
  };
  // Each row builds a fresh race, so no row sees another's starts or failures.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectRace race(row.addresses);
    for (const Event& e : row.events) {
      if (e.failed) {
        race.failed(e.address, t0 + e.at);
      } else {
        race.started(e.address, t0 + e.at);
      }
    }
    // next only proposes a step and records nothing. The first row's answer is Start, yet inFlight
    // there is still 0, because no start was reported.
    const ConnectRace::Step step = race.next(t0 + row.now);
    EXPECT_EQ(step.kind, row.next.kind);
    // A WakeAt or Await carries no meaningful address, and a Start carries no meaningful time, so
    // each is checked only where its kind gives it a meaning.
    if (row.next.kind == Kind::Start) {
      EXPECT_EQ(step.address, row.next.address);
    }
    if (row.next.kind == Kind::WakeAt) {
      EXPECT_EQ(step.at, t0 + row.next.at);
    }
    EXPECT_EQ(race.inFlight(), row.inFlight);
  }
}

// The whole attempt as its socket code drives it, against addresses that stay silent: each starts
// in its turn, the attempt waits while any still runs and fails with the last failure.
TEST(ConnectRaceTest, SilentAddressesEachGetTheirTurnAndTheLastFailureEndsTheAttempt) {
  // Drives the race as socket code would: a Start is reported back as started at the same instant,
  // a WakeAt moves the clock straight to the time asked, and Await or Fail ends the loop; the
  // guard of 20 rounds stops a race that never awaits from spinning forever.
  ConnectRace race(3);
  std::vector<std::pair<size_t, milliseconds>> starts;
  milliseconds now{0};
  for (int guard = 0; guard < 20; ++guard) {
    const ConnectRace::Step step = race.next(t0 + now);
    if (step.kind == Kind::Start) {
      starts.emplace_back(step.address, now);
      race.started(step.address, t0 + now);
    } else if (step.kind == Kind::WakeAt) {
      // The offsets are whole milliseconds from t0, so the cast back to milliseconds loses
      // nothing.
      now = std::chrono::duration_cast<milliseconds>(step.at - t0);
    } else {
      break;
    }
  }
  // None of the addresses fails during the loop, so each one starts a stagger after the one
  // before: 0, then kStagger, then 2 * kStagger.
  const std::vector<std::pair<size_t, milliseconds>> expected = {
      {0, milliseconds(0)}, {1, kStagger}, {2, 2 * kStagger}};
  EXPECT_EQ(starts, expected);
  // Every address has started and none has failed, so the race waits, however long it has been.
  EXPECT_EQ(race.next(t0 + now).kind, Kind::Await);
  // Failures are reported out of turn, 2 before 0. While address 1 still runs, the attempt keeps
  // waiting.
  race.failed(2, t0 + now + milliseconds(1));
  race.failed(0, t0 + now + milliseconds(2));
  EXPECT_EQ(race.next(t0 + now + milliseconds(2)).kind, Kind::Await);
  race.failed(1, t0 + now + milliseconds(3));
  // Only the failure of the last running address turns the wait into Fail.
  EXPECT_EQ(race.next(t0 + now + milliseconds(3)).kind, Kind::Fail);
}

}  // namespace
