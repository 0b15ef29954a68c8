#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/ReusableThreads.h"
#include "shared/TaskExecutor.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// The kernel's name of one of this process's threads, "" once it has ended.
std::string taskName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string ownName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

size_t ownStackBytes() {
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

// Runs one work on `park`, waits for it and returns the kernel id of the thread that ran it.
pid_t runAndJoin(ThreadPark& park) {
  std::atomic<pid_t> tid{0};
  ReusableThread thread;
  EXPECT_TRUE(park.launch(thread, [&tid] { tid = gettid(); }));
  EXPECT_TRUE(thread.joinable());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  return tid.load();
}

// Records into `destroyed` when the last copy of the capture goes, after a pause long enough that
// a join returning before the destruction would see the flag still clear.
struct SlowCapture {
  explicit SlowCapture(std::atomic<bool>* flag) : destroyed(flag) {}
  SlowCapture(const SlowCapture&) = delete;
  ~SlowCapture() {
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    destroyed->store(true);
  }
  std::atomic<bool>* destroyed;
};

TEST(ThreadParkTest, ReusesTheMostRecentlyParkedThread) {
  ThreadPark park(4, 30s);
  const pid_t first = runAndJoin(park);
  // Invariant: a thread whose work has returned and which is parked takes the next work.
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));
  EXPECT_EQ(runAndJoin(park), first);
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));

  // Two threads parked one after the other: the later one takes the next work (LIFO).
  std::latch releaseSecond(1);
  std::atomic<pid_t> a{0}, b{0};
  ReusableThread ta, tb;
  std::latch bothRunning(2);
  ASSERT_TRUE(park.launch(ta, [&] {
    a = gettid();
    bothRunning.arrive_and_wait();  // two threads, not one reused for both works
  }));
  ASSERT_TRUE(park.launch(tb, [&] {
    b = gettid();
    bothRunning.arrive_and_wait();
    releaseSecond.wait();
  }));
  ta.join();
  EXPECT_TRUE(eventually([&] { return taskName(a) == "vtlParked"; })) << taskName(a);
  // Named before it joins the park's list: b is released only once a is in it.
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));
  releaseSecond.count_down();
  tb.join();
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 2; }));
  EXPECT_EQ(runAndJoin(park), b.load());

  const ThreadPark::Counters figures = park.counters();
  EXPECT_EQ(figures.made, 2u);
  EXPECT_EQ(figures.reused, 3u);
}

TEST(ThreadParkTest, JoinWaitsForTheWorkAndTheDestructionOfItsCaptures) {
  ThreadPark park(4, 30s);
  // Invariant: join() returns only after the work has returned and what it captured is gone;
  // a second round runs on a reused thread, where the thread outlives the work.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> ran{false};
    std::atomic<bool> destroyed{false};
    auto capture = std::make_shared<SlowCapture>(&destroyed);
    ReusableThread thread;
    ASSERT_TRUE(park.launch(thread, [&ran, capture] {
      for (int i = 0; i < 2000; ++i) std::this_thread::yield();
      ran = true;
    }));
    capture.reset();  // the work holds the last copy
    thread.join();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(destroyed.load());
    ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));
  }
  EXPECT_EQ(park.counters().reused, 1u);
}

TEST(ThreadParkTest, FloodFromManyThreadsRunsEveryWorkOnceWithinTheBound) {
  constexpr size_t kMaxParked = 8;
  constexpr int kLaunchers = 8;
  constexpr int kWorksEach = 200;
  constexpr int kTotal = kLaunchers * kWorksEach;
  ThreadPark park(kMaxParked, 30s);
  std::vector<std::atomic<int>> runs(kTotal);
  std::latch allRan(kTotal);
  std::atomic<int> refused{0};
  // Invariant: every work runs exactly once whether it is joined or detached, and never more
  // than kMaxParked threads wait in the park, however many ended their work at once.
  {
    std::vector<std::thread> launchers;
    for (int l = 0; l < kLaunchers; ++l) {
      launchers.emplace_back([&, l] {
        for (int i = 0; i < kWorksEach; ++i) {
          const int index = l * kWorksEach + i;
          auto work = [&runs, &allRan, index] {
            runs[index].fetch_add(1);
            allRan.count_down();
          };
          if (i % 2 == 0) {
            if (!park.launchDetached(work)) refused.fetch_add(1);
          } else {
            ReusableThread thread;
            if (park.launch(thread, work)) {
              thread.join();
            } else {
              refused.fetch_add(1);
            }
          }
          EXPECT_LE(park.counters().parked, kMaxParked);
        }
      });
    }
    for (std::thread& launcher : launchers) launcher.join();
  }
  ASSERT_EQ(refused.load(), 0);
  allRan.wait();
  for (int index = 0; index < kTotal; ++index) {
    ASSERT_EQ(runs[index].load(), 1) << "work " << index;
  }
  const ThreadPark::Counters figures = park.counters();
  EXPECT_LE(figures.parkedMost, kMaxParked);
  EXPECT_EQ(figures.made + figures.reused, static_cast<uint64_t>(kTotal));
  EXPECT_GT(figures.reused, 0u);
}

TEST(ThreadParkTest, ParkedThreadEndsAfterItsTimeAndWhenTheBoundIsFull) {
  // Invariant: a parked thread that gets no work ends once its time is over; one that finds the
  // park full ends at once. Both leave the process (no task left under /proc).
  ThreadPark timed(4, 20ms);
  const pid_t tid = runAndJoin(timed);
  EXPECT_TRUE(eventually([&] { return timed.counters().ended == 1; }));
  EXPECT_EQ(timed.counters().parked, 0u);
  EXPECT_TRUE(eventually([&] { return taskName(tid).empty(); }));

  ThreadPark none(0, 30s);
  const pid_t other = runAndJoin(none);
  EXPECT_TRUE(eventually([&] { return none.counters().ended == 1; }));
  EXPECT_TRUE(eventually([&] { return taskName(other).empty(); }));
  EXPECT_EQ(none.counters().parkedMost, 0u);
}

TEST(ThreadParkTest, DetachedWorkRunsWithNobodyWaiting) {
  ThreadPark park(4, 30s);
  std::latch go(1);
  std::latch done(2);
  // Invariant: a detached work (either way of detaching) runs to its end on its own.
  ASSERT_TRUE(park.launchDetached([&] {
    go.wait();
    done.count_down();
  }));
  ReusableThread thread;
  ASSERT_TRUE(park.launch(thread, [&] {
    go.wait();
    done.count_down();
  }));
  thread.detach();
  EXPECT_FALSE(thread.joinable());
  go.count_down();
  done.wait();
  // The park's destructor waits for both threads: they must end although nobody joined them.
}

TEST(ThreadParkTest, ParkedThreadIsNamedAndAReusedOneBearsItsLaunchersName) {
  ThreadPark park(4, 30s);
  const pid_t tid = runAndJoin(park);
  // Invariant: a parked thread says so by its name; a reused one starts with the name a new
  // thread would have had (its launcher's), as the work may rely on it until it names itself.
  EXPECT_TRUE(eventually([&] { return taskName(tid) == "vtlParked"; }));
  // The thread takes the name before it joins the park's list: launch only once it is there.
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));
  std::string seen;
  pid_t ranOn = 0;
  std::thread launcher([&] {
    pthread_setname_np(pthread_self(), "tpLauncher");
    ReusableThread thread;
    ASSERT_TRUE(park.launch(thread, [&] {
      seen = ownName();
      ranOn = gettid();
    }));
    thread.join();
  });
  launcher.join();
  EXPECT_EQ(ranOn, tid);
  EXPECT_EQ(seen, "tpLauncher");
}

TEST(ThreadParkTest, ThreadMadeWithAnotherStackSizeIsNotReused) {
  ThreadPark park(4, 30s);
  const pid_t old = runAndJoin(park);
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));

  pthread_attr_t previous;
  ASSERT_EQ(pthread_getattr_default_np(&previous), 0);
  size_t oldSize = 0;
  ASSERT_EQ(pthread_attr_getstacksize(&previous, &oldSize), 0);
  pthread_attr_t changed;
  ASSERT_EQ(pthread_getattr_default_np(&changed), 0);
  const size_t newSize = oldSize + 1024 * 1024;
  ASSERT_EQ(pthread_attr_setstacksize(&changed, newSize), 0);
  ASSERT_EQ(pthread_setattr_default_np(&changed), 0);
  pthread_attr_destroy(&changed);

  // Invariant: a work always runs on a stack of the size the process gives threads at launch.
  std::atomic<pid_t> tid{0};
  std::atomic<size_t> stack{0};
  ReusableThread thread;
  const bool launched = park.launch(thread, [&] {
    tid = gettid();
    stack = ownStackBytes();
  });
  if (launched) thread.join();
  pthread_setattr_default_np(&previous);
  pthread_attr_destroy(&previous);
  ASSERT_TRUE(launched);
  EXPECT_NE(tid.load(), old);
  EXPECT_GT(stack.load(), oldSize);
  EXPECT_EQ(park.counters().made, 2u);
  EXPECT_EQ(park.counters().reused, 0u);
  EXPECT_TRUE(eventually([&] { return taskName(old).empty(); }));
}

TEST(ThreadParkTest, ThrowingWorkIsCaughtAndItsThreadServesAgain) {
  ThreadPark park(4, 30s);
  std::atomic<pid_t> tid{0};
  ReusableThread thread;
  ASSERT_TRUE(park.launch(thread, [&] {
    tid = gettid();
    throw std::runtime_error("work failed");
  }));
  thread.join();
  ASSERT_TRUE(eventually([&] { return park.counters().parked == 1; }));
  EXPECT_EQ(runAndJoin(park), tid.load());
}

TEST(ThreadParkTest, StoppedExecutorsThreadServesTheNextStart) {
  // The executors' default launcher uses the process's park: a restart takes the parked worker
  // back instead of making a thread.
  TaskExecutor executor;
  executor.name = "tpExec";
  auto workerTid = [&] {
    pid_t tid = 0;
    EXPECT_TRUE(executor.submitAndWait("tid", [&tid] { tid = gettid(); }));
    return tid;
  };
  ASSERT_TRUE(executor.start());
  const pid_t first = workerTid();
  const size_t parkedBefore = ThreadPark::global().counters().parked;
  ASSERT_TRUE(executor.stop());
  // The name changes before the stop's join returns; the thread stands in the park only once the
  // park holds one more, and then it is the most recently parked, taken first.
  EXPECT_EQ(taskName(first), "vtlParked");
  ASSERT_TRUE(
      eventually([&] { return ThreadPark::global().counters().parked == parkedBefore + 1; }));
  const uint64_t reusedBefore = ThreadPark::global().counters().reused;
  ASSERT_TRUE(executor.start());
  EXPECT_EQ(workerTid(), first);
  EXPECT_EQ(taskName(first), "tpExec");
  EXPECT_EQ(ThreadPark::global().counters().reused, reusedBefore + 1);
  executor.stop();
}

}  // namespace
