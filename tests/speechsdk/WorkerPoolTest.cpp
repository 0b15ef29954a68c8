#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "speechsdk/WorkerPool.h"
#include "tests/support/Eventually.h"

namespace SpeechEngine {
namespace {

// Invariant: every task given to a strand runs exactly once, in the order given, and never
// while another task of the same strand runs, however many strands and posting threads share
// the pool, and whether tasks are posted or run on the caller's thread when the strand is idle.
class StrandOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(StrandOrderTest, EachStrandRunsItsTasksInOrderOneAtATime) {
  const bool runHere = GetParam();
  constexpr int kStrands = 64;
  constexpr int kPosters = 4;
  constexpr int kTasksPerPoster = 300;
  struct Track {
    std::shared_ptr<Strand> strand = Strand::create();
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    std::vector<int> lastSeen = std::vector<int>(kPosters, -1);  // only touched inside tasks
    std::atomic<int> outOfOrder{0};
  };
  std::vector<std::unique_ptr<Track>> tracks;
  for (int i = 0; i < kStrands; ++i) tracks.push_back(std::make_unique<Track>());

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&tracks, p, runHere] {
      for (int n = 0; n < kTasksPerPoster; ++n) {
        for (auto& track : tracks) {
          Track* t = track.get();
          std::function<void()> task = [t, p, n] {
            if (t->inside.exchange(true)) t->overlaps.fetch_add(1);
            if (t->lastSeen[p] != n - 1) t->outOfOrder.fetch_add(1);
            t->lastSeen[p] = n;
            t->inside.store(false);
            t->ran.fetch_add(1);
          };
          if (runHere && n % 2 == 0 && t->strand->runHereIfIdle(task)) continue;
          ASSERT_TRUE(t->strand->post(std::move(task)));
        }
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  for (auto& track : tracks) {
    Track* t = track.get();
    ASSERT_TRUE(eventually([t] { return t->ran.load() == kPosters * kTasksPerPoster; }));
    EXPECT_EQ(t->overlaps.load(), 0);
    EXPECT_EQ(t->outOfOrder.load(), 0);
    t->strand->close();
  }
}

INSTANTIATE_TEST_SUITE_P(PostedOrRunHere, StrandOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SomeRunOnTheCallersThread" : "AllPosted";
                         });

// A task is run on the caller's thread only when the strand is idle: never beside a running or
// queued task, never after close. Tasks posted while it runs there follow it on the pool.
TEST(WorkerPoolTest, RunHereIfIdleRunsOnlyAnIdleStrandsTaskOnTheCallersThread) {
  std::shared_ptr<Strand> strand = Strand::create();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(strand->post([&] {
    entered.set_value();
    released.wait();
  }));
  entered.get_future().wait();
  bool ranBesideTheRunningTask = false;
  EXPECT_FALSE(strand->runHereIfIdle([&] { ranBesideTheRunningTask = true; }));
  std::promise<void> queuedRan;
  ASSERT_TRUE(strand->post([&] { queuedRan.set_value(); }));
  release.set_value();
  queuedRan.get_future().wait();

  // Idle once the queued task has returned.
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  bool wasRunningHere = false;
  std::promise<std::thread::id> followerRanOn;
  ASSERT_TRUE(eventually([&] {
    return strand->runHereIfIdle([&] {
      ranOn = std::this_thread::get_id();
      wasRunningHere = strand->runningHere();
      // Posted while the strand runs here: it waits for this task, then goes to the pool.
      strand->post([&] { followerRanOn.set_value(std::this_thread::get_id()); });
    });
  }));
  EXPECT_FALSE(ranBesideTheRunningTask);
  EXPECT_EQ(ranOn, caller);
  EXPECT_TRUE(wasRunningHere);
  EXPECT_FALSE(strand->runningHere());
  EXPECT_NE(followerRanOn.get_future().get(), caller);

  strand->close();
  bool ranAfterClose = false;
  EXPECT_FALSE(strand->runHereIfIdle([&] { ranAfterClose = true; }));
  EXPECT_FALSE(ranAfterClose);
}

TEST(WorkerPoolTest, CloseWaitsForTheRunningTaskAndDropsTheQueuedOnes) {
  std::shared_ptr<Strand> strand = Strand::create();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(strand->post([&] {
    entered.set_value();
    released.wait();
    finished.store(true);
  }));
  auto held = std::make_shared<int>(7);
  std::atomic<bool> queuedRan{false};
  ASSERT_TRUE(strand->post([held, &queuedRan] { queuedRan.store(true); }));
  held.reset();
  entered.get_future().wait();

  std::thread closer([&] {
    strand->close();
    // close() returned: the running task must have finished first.
    EXPECT_TRUE(finished.load());
  });
  // Released only once close() has begun (posts are refused from then on), while the first task
  // still runs: the queued one must then never run.
  ASSERT_TRUE(eventually([&] { return !strand->post([] {}); }));
  release.set_value();
  closer.join();
  EXPECT_FALSE(queuedRan.load());
  EXPECT_FALSE(strand->post([] {}));
}

TEST(WorkerPoolTest, CloseFromInsideATaskReturnsAtOnce) {
  std::shared_ptr<Strand> strand = Strand::create();
  std::promise<bool> inside;
  std::atomic<bool> laterRan{false};
  ASSERT_TRUE(strand->post([&] {
    const bool here = strand->runningHere();
    // A later task is queued behind this one; closing from here must neither wait for this very
    // task nor let the later one run.
    strand->post([&laterRan] { laterRan.store(true); });
    strand->close();
    inside.set_value(here);
  }));
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_FALSE(strand->runningHere());
  strand.reset();
  EXPECT_FALSE(laterRan.load());
}

TEST(WorkerPoolTest, ATaskThatThrowsLeavesTheStrandWorking) {
  std::shared_ptr<Strand> strand = Strand::create();
  std::promise<void> after;
  ASSERT_TRUE(strand->post([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(strand->post([&after] { after.set_value(); }));
  after.get_future().wait();
  strand->close();
}

TEST(WorkerPoolTest, ThePoolEndsWithTheLastStrandEvenWhenReleasedOnItsOwnThread) {
  ASSERT_TRUE(eventually([] { return Strand::poolThreads() == 0; }));
  std::shared_ptr<Strand> strand = Strand::create();
  std::promise<void> ran;
  ASSERT_TRUE(strand->post([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_GT(Strand::poolThreads(), 0);
  // The last reference goes inside the strand's own task, on a pool thread.
  std::shared_ptr<Strand>* last = new std::shared_ptr<Strand>(std::move(strand));
  ASSERT_TRUE((*last)->post([last] { delete last; }));
  EXPECT_TRUE(eventually([] { return Strand::poolThreads() == 0; }));
}

}  // namespace
}  // namespace SpeechEngine
