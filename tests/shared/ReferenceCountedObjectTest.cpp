#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "shared/ReferenceCountedObject.h"

namespace {

// Counts its destructions, so a test sees whether (and how often) the last release deleted it.
class Tracked : public ReferenceCountedObject {
 public:
  explicit Tracked(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { destroyed_.fetch_add(1); }

 private:
  std::atomic<int>& destroyed_;
};

// Records the last release instead of deleting, so a test can run many rounds on one object.
class LastReferenceCounter : public ReferenceCountedObject {
 public:
  void onLastReference() override { lastReferences.fetch_add(1); }
  std::atomic<int> lastReferences{0};
};

TEST(ReferenceCountedObjectTest, LastReleaseDeletesOnceAndOnlyThen) {
  std::atomic<int> destroyed{0};
  auto* object = new Tracked(destroyed);
  EXPECT_EQ(object->referenceCount(), 0);

  object->addReference();
  object->addReference();
  EXPECT_EQ(object->referenceCount(), 2);
  object->releaseReference();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(object->referenceCount(), 1);

  object->releaseReference();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCountedObjectTest, ObjectWithoutReferencesBelongsToItsCreator) {
  std::atomic<int> destroyed{0};
  {
    Tracked object(destroyed);  // never referenced: its creator ends it, nothing else does
    object.extensionHook();
    EXPECT_EQ(object.referenceCount(), 0);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCountedObjectTest, ReleaseOnZeroIsCaughtInDebugAndHarmlessOtherwise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<int> destroyed{0};
  auto* object = new Tracked(destroyed);
  // Debug builds stop on the assertion; release builds must neither delete nor go below 0.
  EXPECT_DEBUG_DEATH(object->releaseReference(), "releaseReference on a count of 0");
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(object->referenceCount(), 0);
  object->addReference();
  object->releaseReference();
  EXPECT_EQ(destroyed.load(), 1);
}

// Invariant: add/release pairs from several threads on an object that another holder keeps
// alive leave the count where it was and never reach the last release.
TEST(ReferenceCountedObjectTest, ConcurrentPairsLeaveTheCountUnchanged) {
  constexpr int kThreads = 4;
  constexpr int kPairs = 20000;
  LastReferenceCounter object;
  object.addReference();  // the holder that keeps it alive

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPairs; ++i) {
        object.addReference();
        object.releaseReference();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(object.referenceCount(), 1);
  EXPECT_EQ(object.lastReferences.load(), 0);
}

// Invariant: when several threads drop the last references at the same moment, exactly one
// release observes the transition to 0. The workers live across all rounds (thread start-up
// would dominate otherwise); each round the main thread makes an object holding one reference
// per worker, the workers release together, and the main thread counts the destructions.
TEST(ReferenceCountedObjectTest, ExactlyOneConcurrentReleaseIsTheLast) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> destroyed{0};
  Tracked* object = nullptr;  // written by the main thread between the two barriers of a round
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();  // the object is ready
        object->releaseReference();
        sync.arrive_and_wait();  // every worker has released
      }
    });
  }
  int wrongRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    destroyed.store(0);
    object = new Tracked(destroyed);
    for (int t = 0; t < kThreads; ++t) object->addReference();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (destroyed.load() != 1) ++wrongRounds;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrongRounds, 0);
}

TEST(ReferenceHolderTest, HoldsOneReferencePerHolder) {
  std::atomic<int> destroyed{0};
  auto* object = new Tracked(destroyed);
  {
    ReferenceHolder<Tracked> first(object);
    EXPECT_EQ(object->referenceCount(), 1);
    {
      ReferenceHolder<Tracked> copy = first;
      EXPECT_EQ(object->referenceCount(), 2);
      ReferenceHolder<Tracked> moved = std::move(copy);
      EXPECT_FALSE(copy);
      EXPECT_EQ(moved.get(), object);
      EXPECT_EQ(object->referenceCount(), 2);
    }
    EXPECT_EQ(object->referenceCount(), 1);

    object->addReference();
    ReferenceHolder<Tracked> adopted = ReferenceHolder<Tracked>::adopt(object);
    EXPECT_EQ(object->referenceCount(), 2);
    adopted.reset();
    EXPECT_EQ(object->referenceCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceHolderTest, ClosureReleasesWhetherItRunsOrIsDropped) {
  std::atomic<int> destroyed{0};
  auto* object = new Tracked(destroyed);
  object->addReference();  // the test's own reference

  std::function<void()> ran = [held = ReferenceHolder<Tracked>(object)] { (void)held; };
  std::function<void()> dropped = [held = ReferenceHolder<Tracked>(object)] { (void)held; };
  EXPECT_EQ(object->referenceCount(), 3);
  ran();
  ran = nullptr;
  dropped = nullptr;  // destroyed unrun, as a stopped executor destroys its queue
  EXPECT_EQ(object->referenceCount(), 1);

  object->releaseReference();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
