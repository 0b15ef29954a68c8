// The process's shared name lookup: one lookup per address however many callers ask at once, a
// cache on injected time that a failed connection can drop, failures that reach every waiter and
// are not kept, lookups of different addresses that do not wait for one another, literal
// addresses answered without a lookup, callers that leave, and lookups that never return: replaced
// after their limit, within bounds, their late answers kept in order. Every lookup here goes to
// the test resolver, never to the machine's name service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/HostLookup.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"

namespace {

using SpeechEngine::HostLookup;
using Answer = HostLookup::Answer;
using Clock = HostLookup::Clock;
using Endpoints = HostLookup::Endpoints;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ip = boost::asio::ip;

// Far above anything a lookup here takes; only a broken lookup that never answers reaches it.
constexpr seconds kHangGuard{30};

const Clock::time_point t0{seconds(5000)};

// A count-down that a test can wait for with a guard against hanging forever.
class Countdown {
 public:
  explicit Countdown(int count) : _count(count) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (--_count == 0) _reached.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(_mutex);
    return _reached.wait_for(lock, kHangGuard, [this] { return _count <= 0; });
  }
  bool reached() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _count <= 0;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _reached;
  int _count;  // guarded by _mutex
};

// Installs a resolver for the lookups started in its lifetime; getaddrinfo comes back after.
class ScopedResolver {
 public:
  explicit ScopedResolver(HostLookup::Resolver resolver) {
    HostLookup::setResolverForTests(std::move(resolver));
  }
  ~ScopedResolver() { HostLookup::setResolverForTests({}); }
};

Endpoints endpointsOf(int lastByte) {
  return {ip::tcp::endpoint(ip::make_address_v4("10.0.0." + std::to_string(lastByte)), 443)};
}

// A resolver that answers 10.0.0.<n> for its n-th lookup and counts them.
struct CountingResolver {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  HostLookup::Resolver hook() const {
    return [calls = calls](const std::string&, const std::string&, Endpoints* out, std::string*) {
      *out = endpointsOf(++*calls);
      return true;
    };
  }
};

// A name server whose lookups each wait until the test answers them, numbered in the order they
// began (1, 2, ...): lookup n finds 10.0.0.<n>, or fails. answerAll() (or the destructor) lets
// every lookup, waiting or to come, find its address. The lookups' threads share its state, not
// the object.
class HeldNameServer {
 public:
  HostLookup::Resolver hook() const {
    return [state = _state](const std::string&, const std::string&, Endpoints* out,
                            std::string* error) {
      std::unique_lock<std::mutex> lock(state->mutex);
      const int me = ++state->begun;
      state->changed.notify_all();
      state->changed.wait_for(lock, kHangGuard,
                              [&] { return state->all || state->found.count(me) != 0; });
      const auto verdict = state->found.find(me);
      if (verdict != state->found.end() && !verdict->second) {
        *error = "no such host";
        return false;
      }
      *out = endpointsOf(me);
      return true;
    };
  }
  ~HeldNameServer() { answerAll(); }

  void answer(int lookup, bool found) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->found[lookup] = found;
    _state->changed.notify_all();
  }
  void answerAll() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->all = true;
    _state->changed.notify_all();
  }
  // Waits until `count` lookups have begun; false after kHangGuard.
  bool waitForBegun(int count) const {
    std::unique_lock<std::mutex> lock(_state->mutex);
    return _state->changed.wait_for(lock, kHangGuard, [&] { return _state->begun >= count; });
  }
  int begun() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->begun;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;              // guarded by mutex
    std::map<int, bool> found;  // guarded by mutex: the lookups answered, and how
    bool all = false;           // guarded by mutex
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

struct Asked {
  Answer answer;
  bool atOnce = false;  // answered on the calling thread before resolve() returned
  bool answered = false;
};

// Asks `lookup` and waits for the answer.
Asked ask(HostLookup& lookup, Clock::time_point now) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    Asked asked;            // guarded by mutex
    bool returned = false;  // guarded by mutex; resolve() returned
  };
  auto state = std::make_shared<State>();
  const std::thread::id caller = std::this_thread::get_id();
  lookup.resolve(now, [state, caller](const Answer& answer) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->asked.answer = answer;
    state->asked.atOnce = !state->returned && std::this_thread::get_id() == caller;
    state->asked.answered = true;
    state->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->returned = true;
  state->done.wait_for(lock, kHangGuard, [&] { return state->asked.answered; });
  EXPECT_TRUE(state->asked.answered) << "no answer";
  return state->asked;
}

// Invariant: however 60 callers interleave with the lookup, one lookup runs for all of them; each
// caller is answered exactly once, with the same answer, on the lookup's thread; the answer is
// cached before any waiter hears it, and a waiter may ask again from its callback.
TEST(HostLookupTest, SixtyCallersAtOnceShareOneLookup) {
  constexpr int kCallers = 60;
  // A slow name server without a timer: it answers once every caller has asked.
  auto allAsked = std::make_shared<Countdown>(kCallers);
  auto calls = std::make_shared<std::atomic<int>>(0);
  ScopedResolver resolver([allAsked, calls](const std::string& host, const std::string& port,
                                            Endpoints* out, std::string*) {
    ++*calls;
    EXPECT_TRUE(allAsked->wait());
    EXPECT_EQ(host, "speech.sixty.invalid");
    EXPECT_EQ(port, "443");
    *out = endpointsOf(60);
    return true;
  });
  std::shared_ptr<HostLookup> lookup = HostLookup::of("speech.sixty.invalid", "443");
  const uint64_t before = HostLookup::lookupsStarted();

  std::mutex mutex;
  std::vector<Answer> answers;              // guarded by mutex
  std::vector<std::thread::id> answeredOn;  // guarded by mutex
  std::vector<std::thread::id> callers;     // guarded by mutex
  int againAtOnce = 0;                      // guarded by mutex
  Countdown answered(kCallers);
  Countdown start(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        callers.push_back(std::this_thread::get_id());
      }
      start.wait();
      lookup->resolve(t0, [&](const Answer& answer) {
        const std::thread::id me = std::this_thread::get_id();
        auto again = std::make_shared<std::atomic<bool>>(false);
        lookup->resolve(t0, [again, me](const Answer& cached) {
          again->store(cached.endpoints && std::this_thread::get_id() == me);
        });
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(answer);
        answeredOn.push_back(me);
        if (again->load()) ++againAtOnce;
        answered.countDown();
      });
      allAsked->countDown();
    });
  }
  start.countDown();
  ASSERT_TRUE(answered.wait());
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(HostLookup::lookupsStarted() - before, 1u);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCallers));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].endpoints);
    EXPECT_EQ(*answers[i].endpoints, endpointsOf(60));
    EXPECT_EQ(answers[i].endpoints, answers[0].endpoints) << "one answer shared by all";
    EXPECT_EQ(answers[i].generation, answers[0].generation);
    EXPECT_NE(answers[i].generation, 0u);
    EXPECT_EQ(answers[i].error, "");
    EXPECT_EQ(answeredOn[i], answeredOn[0]) << "all on the lookup's thread";
    for (const std::thread::id& caller : callers) EXPECT_NE(answeredOn[i], caller);
  }
  EXPECT_EQ(againAtOnce, kCallers) << "asking again from a callback finds the cache";
}

TEST(HostLookupTest, TheCacheAnswersAtOnceForItsTimeThenLooksUpAgain) {
  struct Case {
    const char* name;
    Clock::duration later;  // from the first lookup's start to the next ask
    bool looksUpAgain;
  };
  const Case cases[] = {
      {"at once", Clock::duration(0), false},
      {"just within the cache's time", HostLookup::kCacheFor - milliseconds(1), false},
      {"with a clock read before the lookup started", -seconds(1), false},
      {"at the end of the cache's time", HostLookup::kCacheFor, true},
      {"an hour later", std::chrono::hours(1), true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingResolver counting;
    ScopedResolver resolver(counting.hook());
    std::shared_ptr<HostLookup> lookup =
        HostLookup::of("cache-" + std::to_string(++row) + ".invalid", "443");
    const Asked first = ask(*lookup, t0);
    ASSERT_TRUE(first.answer.endpoints);
    EXPECT_FALSE(first.atOnce) << "nothing cached yet";
    const uint64_t before = HostLookup::lookupsStarted();
    const Asked second = ask(*lookup, t0 + c.later);
    ASSERT_TRUE(second.answer.endpoints);
    EXPECT_EQ(HostLookup::lookupsStarted() - before, c.looksUpAgain ? 1u : 0u);
    EXPECT_EQ(second.atOnce, !c.looksUpAgain);
    EXPECT_EQ(*second.answer.endpoints, endpointsOf(c.looksUpAgain ? 2 : 1));
    EXPECT_EQ(second.answer.generation == first.answer.generation, !c.looksUpAgain);
  }
}

TEST(HostLookupTest, ForgetDropsOnlyTheAnswerItNames) {
  // Each row: the name is looked up (answer A), A is forgotten, the name is looked up again
  // (answer B, now cached); then the row's generation is forgotten.
  enum class Forget { kCached, kOlder, kNone, kUnknown };
  struct Case {
    const char* name;
    Forget forget;
    bool looksUpAgain;
  };
  const Case cases[] = {
      {"the cached answer", Forget::kCached, true},
      {"an older answer: the newer one stays", Forget::kOlder, false},
      {"generation 0 (a literal's)", Forget::kNone, false},
      {"a generation never given", Forget::kUnknown, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingResolver counting;
    ScopedResolver resolver(counting.hook());
    std::shared_ptr<HostLookup> lookup =
        HostLookup::of("forget-" + std::to_string(++row) + ".invalid", "443");
    const Answer a = ask(*lookup, t0).answer;
    lookup->forget(a.generation);
    const Asked b = ask(*lookup, t0);
    EXPECT_FALSE(b.atOnce) << "a forgotten answer is looked up again";
    ASSERT_TRUE(b.answer.endpoints);
    EXPECT_EQ(*b.answer.endpoints, endpointsOf(2));
    ASSERT_NE(a.generation, b.answer.generation);

    const uint64_t forgotten = c.forget == Forget::kCached  ? b.answer.generation
                               : c.forget == Forget::kOlder ? a.generation
                               : c.forget == Forget::kNone  ? 0
                                                            : b.answer.generation + 1000;
    lookup->forget(forgotten);
    const Asked next = ask(*lookup, t0 + seconds(1));
    EXPECT_EQ(next.atOnce, !c.looksUpAgain);
    ASSERT_TRUE(next.answer.endpoints);
    EXPECT_EQ(*next.answer.endpoints, endpointsOf(c.looksUpAgain ? 3 : 2));
  }
}

// Invariant: a failed lookup answers every caller that waited for it, with the resolver's error,
// and leaves nothing behind: the next caller starts a new lookup.
TEST(HostLookupTest, AFailureReachesEveryWaiterAndIsNotCached) {
  enum class Fails { kSaysNo, kFindsNoAddress, kThrows };
  struct Case {
    const char* name;
    Fails fails;
    const char* error;
  };
  const Case cases[] = {
      {"the resolver says no", Fails::kSaysNo, "no such host"},
      {"the name has no address", Fails::kFindsNoAddress, "the name has no address"},
      {"the resolver throws", Fails::kThrows, "lookup failed"},
  };
  constexpr int kWaiters = 10;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto allAsked = std::make_shared<Countdown>(kWaiters);
    auto calls = std::make_shared<std::atomic<int>>(0);
    const Fails fails = c.fails;
    ScopedResolver resolver([allAsked, calls, fails](const std::string&, const std::string&,
                                                     Endpoints*, std::string* error) -> bool {
      // The first lookup answers once every waiter queued; later ones at once.
      if (++*calls == 1) {
        EXPECT_TRUE(allAsked->wait());
      }
      switch (fails) {
        case Fails::kSaysNo:
          *error = "no such host";
          return false;
        case Fails::kFindsNoAddress:
          return true;
        case Fails::kThrows:
          throw std::runtime_error("resolver broke");
      }
      return false;
    });
    std::shared_ptr<HostLookup> lookup =
        HostLookup::of("failing-" + std::to_string(++row) + ".invalid", "443");
    const uint64_t before = HostLookup::lookupsStarted();
    std::mutex mutex;
    std::vector<Answer> answers;  // guarded by mutex
    Countdown answered(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      lookup->resolve(t0, [&](const Answer& answer) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(answer);
        answered.countDown();
      });
      allAsked->countDown();
    }
    ASSERT_TRUE(answered.wait());
    EXPECT_EQ(HostLookup::lookupsStarted() - before, 1u);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(answers.size(), static_cast<size_t>(kWaiters));
      for (const Answer& answer : answers) {
        EXPECT_FALSE(answer.endpoints);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_FALSE(answer.local);
      }
    }
    const Asked again = ask(*lookup, t0);
    EXPECT_FALSE(again.atOnce);
    EXPECT_FALSE(again.answer.endpoints);
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(HostLookup::lookupsStarted() - before, 2u);
  }
}

// Invariant: a lookup that has not ended (its resolver blocked) holds up only the callers of its
// own address; another address is looked up and answered meanwhile.
TEST(HostLookupTest, ASlowAddressDoesNotHoldUpAnother) {
  auto slowStarted = std::make_shared<Countdown>(1);
  auto releaseSlow = std::make_shared<Countdown>(1);
  ScopedResolver resolver([slowStarted, releaseSlow](const std::string& host, const std::string&,
                                                     Endpoints* out, std::string*) {
    if (host == "slow.invalid") {
      slowStarted->countDown();
      EXPECT_TRUE(releaseSlow->wait());
      *out = endpointsOf(1);
    } else {
      *out = endpointsOf(2);
    }
    return true;
  });
  std::shared_ptr<HostLookup> slow = HostLookup::of("slow.invalid", "443");
  std::shared_ptr<HostLookup> fast = HostLookup::of("fast.invalid", "443");
  Countdown slowAnswered(1);
  slow->resolve(t0, [&](const Answer& answer) {
    EXPECT_TRUE(answer.endpoints);
    slowAnswered.countDown();
  });
  ASSERT_TRUE(slowStarted->wait());

  const Asked other = ask(*fast, t0);
  ASSERT_TRUE(other.answer.endpoints);
  EXPECT_EQ(*other.answer.endpoints, endpointsOf(2));
  EXPECT_FALSE(slowAnswered.reached()) << "the slow lookup is still blocked";

  releaseSlow->countDown();
  EXPECT_TRUE(slowAnswered.wait());
}

TEST(HostLookupTest, LiteralAddressesAndPortsThatAreNoNumberNeedNoLookup) {
  struct Case {
    const char* host;
    const char* port;
    const char* endpoint;  // "" when the answer is a failure
  };
  const Case cases[] = {
      {"127.0.0.1", "443", "127.0.0.1:443"},
      {"10.20.30.40", "8080", "10.20.30.40:8080"},
      {"::1", "443", "[::1]:443"},
      {"2001:db8::5", "80", "[2001:db8::5]:80"},
      {"10.20.30.40", "65536", ""},
      {"10.20.30.40", "https", ""},
      {"10.20.30.40", "", ""},
      {"speech.port.invalid", "https", ""},
      {"speech.port.invalid", "-1", ""},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  ScopedResolver resolver(
      [calls](const std::string&, const std::string&, Endpoints*, std::string*) {
        ++*calls;
        return false;
      });
  const uint64_t before = HostLookup::lookupsStarted();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " port " + c.port);
    const Asked asked = ask(*HostLookup::of(c.host, c.port), t0);
    EXPECT_TRUE(asked.atOnce);
    EXPECT_EQ(asked.answer.generation, 0u);
    EXPECT_FALSE(asked.answer.local);
    if (*c.endpoint == '\0') {
      EXPECT_FALSE(asked.answer.endpoints);
      EXPECT_NE(asked.answer.error, "");
      continue;
    }
    ASSERT_TRUE(asked.answer.endpoints);
    ASSERT_EQ(asked.answer.endpoints->size(), 1u);
    const ip::tcp::endpoint& endpoint = asked.answer.endpoints->front();
    const std::string address = endpoint.address().to_string();
    const std::string text = (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
                             std::to_string(endpoint.port());
    EXPECT_EQ(text, c.endpoint);
    EXPECT_EQ(asked.answer.error, "");
  }
  EXPECT_EQ(calls->load(), 0);
  EXPECT_EQ(HostLookup::lookupsStarted(), before);
}

TEST(HostLookupTest, OneLookupPerAddressWhileHeldAndNoneKeptForNobody) {
  CountingResolver counting;
  ScopedResolver resolver(counting.hook());
  std::shared_ptr<HostLookup> held = HostLookup::of("registry.invalid", "443");
  EXPECT_EQ(held, HostLookup::of("registry.invalid", "443"));
  EXPECT_NE(held, HostLookup::of("registry.invalid", "444")) << "the port is part of the address";
  EXPECT_NE(held, HostLookup::of("other.registry.invalid", "443"));

  // Held: every caller of the address shares the cached answer.
  EXPECT_FALSE(ask(*held, t0).atOnce);
  EXPECT_TRUE(ask(*HostLookup::of("registry.invalid", "443"), t0).atOnce);
  EXPECT_EQ(counting.calls->load(), 1);

  // Held by no one: the entry goes with its cache, so the registry holds only addresses in use.
  held.reset();
  HostLookup::of("sweeper.registry.invalid", "443");
  std::shared_ptr<HostLookup> fresh = HostLookup::of("registry.invalid", "443");
  EXPECT_FALSE(ask(*fresh, t0).atOnce);
  EXPECT_EQ(counting.calls->load(), 2);
}

// Invariant: a caller that waits for a lookup waits no longer than its deadline or its stop while
// the name server keeps the lookup, and leaves nothing queued; the answer that comes afterwards is
// dropped for it, and cached for the next caller. An answer that comes in time is returned.
TEST(HostLookupTest, AWaitEndsAtItsDeadlineOrStopWithoutTheLookup) {
  auto releaseSlow = std::make_shared<Countdown>(1);
  auto slowReturned = std::make_shared<std::atomic<int>>(0);
  ScopedResolver resolver([releaseSlow, slowReturned](const std::string& host, const std::string&,
                                                      Endpoints* out, std::string*) {
    if (host == "wait-slow.invalid") {
      EXPECT_TRUE(releaseSlow->wait());
      ++*slowReturned;
    }
    *out = endpointsOf(7);
    return true;
  });
  std::shared_ptr<HostLookup> slow = HostLookup::of("wait-slow.invalid", "443");
  struct Case {
    const char* name;
    milliseconds deadline;  // from now
    bool stop;
  };
  const Case cases[] = {
      {"the deadline passes", milliseconds(100), false},
      {"the deadline has passed already", milliseconds(-1), false},
      {"stopped", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    std::function<bool()> stop;  // none unless the row stops
    if (c.stop) stop = [&] { return ++asked >= 2; };
    const std::optional<Answer> answer =
        slow->resolveAndWait(Clock::now(), Clock::now() + c.deadline, stop, milliseconds(10));
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(slowReturned->load(), 0);
    EXPECT_EQ(slow->waitingForTests(), 0u) << "a wait that gave up left the queue";
    if (c.stop) {
      EXPECT_EQ(asked.load(), 2) << "stop is asked again while waiting";
    }
  }
  releaseSlow->countDown();
  const std::optional<Answer> late =
      slow->resolveAndWait(Clock::now(), Clock::now() + kHangGuard, {}, milliseconds(10));
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->endpoints);
  EXPECT_EQ(*late->endpoints, endpointsOf(7));
  EXPECT_EQ(slowReturned->load(), 1) << "every wait shared the one lookup";
}

// Invariant: a caller that leaves is out of the queue at once, its callback destroyed and never
// run, whatever the lookup does; the callers that stay are answered once each, in the order they
// came. Leaving an answered ticket, a ticket twice, or no ticket changes nothing.
TEST(HostLookupTest, ACallerThatLeavesLeavesNothingBehind) {
  HeldNameServer names;
  ScopedResolver resolver(names.hook());
  std::shared_ptr<HostLookup> lookup = HostLookup::of("leave.invalid", "443");
  constexpr int kCallers = 100;
  std::mutex mutex;
  std::vector<int> answeredInOrder;  // guarded by mutex
  Countdown stayersAnswered(kCallers / 2);
  std::vector<std::weak_ptr<int>> captured;  // what each callback holds, to see it destroyed
  std::vector<HostLookup::Ticket> tickets;
  for (int i = 0; i < kCallers; ++i) {
    auto token = std::make_shared<int>(i);
    captured.push_back(token);
    tickets.push_back(lookup->resolve(t0, [&, token = std::move(token)](const Answer& answer) {
      EXPECT_TRUE(answer.endpoints);
      std::lock_guard<std::mutex> lock(mutex);
      answeredInOrder.push_back(*token);
      stayersAnswered.countDown();
    }));
    ASSERT_NE(tickets.back(), HostLookup::kNoTicket);
    if (i % 2 == 1) {  // every other caller gives up at once
      lookup->leave(tickets.back());
      EXPECT_TRUE(captured.back().expired()) << "the callback of caller " << i << " is kept";
    }
    EXPECT_EQ(lookup->waitingForTests(), static_cast<size_t>(i / 2 + 1));
  }
  ASSERT_TRUE(names.waitForBegun(1));
  for (HostLookup::Ticket ticket : {HostLookup::kNoTicket, tickets[1], tickets.back() + 1000}) {
    lookup->leave(ticket);  // none, left already, never given
  }
  EXPECT_EQ(lookup->waitingForTests(), static_cast<size_t>(kCallers / 2));

  names.answer(1, true);
  ASSERT_TRUE(stayersAnswered.wait());
  EXPECT_TRUE(eventually([&] { return lookup->lookupsOutForTests() == 0; }));
  for (HostLookup::Ticket ticket : tickets) lookup->leave(ticket);  // all answered or left
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> expected;
    for (int i = 0; i < kCallers; i += 2) expected.push_back(i);
    EXPECT_EQ(answeredInOrder, expected) << "the callers that stayed, once each, in order";
  }
  EXPECT_EQ(lookup->waitingForTests(), 0u);
  EXPECT_EQ(names.begun(), 1);
  EXPECT_EQ(lookup->resolve(t0, [](const Answer&) {}), HostLookup::kNoTicket) << "cached";
  EXPECT_EQ(HostLookup::of("127.0.0.1", "443")->resolve(t0, [](const Answer&) {}),
            HostLookup::kNoTicket)
      << "a literal address";
}

// Invariant: a lookup that has not returned for kStuckAfter (on the callers' clock) is replaced
// by the next caller's: the new lookup takes over the queue, and whichever of the two answers,
// in whichever order, the cache ends with the answer of the later lookup that succeeded. The
// replaced lookup's success answers a queue still waiting; its failure answers no one.
TEST(HostLookupTest, AStuckLookupIsReplacedAndItsLateAnswerKeepsTheOrder) {
  struct Landing {
    int lookup;  // 1: the stuck one; 2: the one that replaced it
    bool found;
    size_t waitingAfter;  // callers still queued once it has landed
  };
  struct Case {
    const char* name;
    std::vector<Landing> landings;
    int queueGot;  // whose answer the three callers got
    bool queueFound;
    int cached;  // whose answer the next caller gets from the cache
  };
  const Case cases[] = {
      {"the new one answers, then the stuck one: the later lookup's answer stays",
       {{2, true, 0}, {1, true, 0}},
       2,
       true,
       2},
      {"the new one fails, then the stuck one answers: cached, too late for the queue",
       {{2, false, 0}, {1, true, 0}},
       2,
       false,
       1},
      {"the stuck one answers first: it serves the queue; the new one's answer replaces it",
       {{1, true, 0}, {2, true, 0}},
       1,
       true,
       2},
      {"the stuck one fails: the queue waits for the new one",
       {{1, false, 3}, {2, true, 0}},
       2,
       true,
       2},
      {"the stuck one answers, then the new one fails: the late answer stays",
       {{1, true, 0}, {2, false, 0}},
       1,
       true,
       1},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldNameServer names;
    ScopedResolver resolver(names.hook());
    std::shared_ptr<HostLookup> lookup =
        HostLookup::of("stuck-" + std::to_string(++row) + ".invalid", "443");
    std::mutex mutex;
    std::vector<std::pair<char, Answer>> answers;  // guarded by mutex
    Countdown allAnswered(3);
    const auto caller = [&](char name) {
      return [&, name](const Answer& answer) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(name, answer);
        allAnswered.countDown();
      };
    };
    lookup->resolve(t0, caller('A'));
    ASSERT_TRUE(names.waitForBegun(1));
    lookup->resolve(t0 + HostLookup::kStuckAfter - milliseconds(1), caller('B'));
    EXPECT_EQ(lookup->lookupsOutForTests(), 1) << "within its limit, the lookup is waited for";
    lookup->resolve(t0 + HostLookup::kStuckAfter, caller('C'));
    EXPECT_EQ(lookup->lookupsOutForTests(), 2) << "past its limit, another starts";
    ASSERT_TRUE(names.waitForBegun(2));
    EXPECT_EQ(lookup->waitingForTests(), 3u);

    int out = 2;
    for (const Landing& landing : c.landings) {
      SCOPED_TRACE("lookup " + std::to_string(landing.lookup) + " lands");
      names.answer(landing.lookup, landing.found);
      --out;
      ASSERT_TRUE(eventually([&] { return lookup->lookupsOutForTests() == out; }));
      EXPECT_EQ(lookup->waitingForTests(), landing.waitingAfter);
    }
    ASSERT_TRUE(allAnswered.wait());
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(answers.size(), 3u);
      const char order[] = {'A', 'B', 'C'};
      for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].first, order[i]) << "answered in the order they came";
        const Answer& got = answers[i].second;
        if (c.queueFound) {
          ASSERT_TRUE(got.endpoints);
          EXPECT_EQ(*got.endpoints, endpointsOf(c.queueGot));
        } else {
          EXPECT_FALSE(got.endpoints);
          EXPECT_EQ(got.error, "no such host");
        }
      }
    }
    const Asked next = ask(*lookup, t0 + HostLookup::kStuckAfter + seconds(1));
    EXPECT_TRUE(next.atOnce) << "an answer is cached";
    ASSERT_TRUE(next.answer.endpoints);
    EXPECT_EQ(*next.answer.endpoints, endpointsOf(c.cached));
    EXPECT_EQ(names.begun(), 2);
  }
}

// Invariant: a name whose lookups all hang costs at most kMaxLookupsPerAddress threads however
// long it hangs and however many callers come; the lines that say so are limited. Once the name
// server answers, every caller still queued is answered and the next one is served from the
// cache.
TEST(HostLookupTest, LookupsOfANameThatHangsStayWithinTheirBound) {
  CapturingLogger logger;
  logger.setMaxLevel(ILogger::kWarning);
  FakeLogClock logClock;
  HeldNameServer names;
  ScopedResolver resolver(names.hook());
  std::shared_ptr<HostLookup> lookup = HostLookup::of("hangs.invalid", "443");
  constexpr int kCallers = 12;
  Countdown answered(kCallers - 2);
  std::vector<HostLookup::Ticket> tickets;
  int processOut = 0;
  {
    ScopedGlobalLogger installed(&logger);
    for (int i = 0; i < kCallers; ++i) {
      // Each caller comes a limit after the one before: every lookup in flight is stuck.
      tickets.push_back(lookup->resolve(t0 + i * HostLookup::kStuckAfter, [&](const Answer& a) {
        EXPECT_TRUE(a.endpoints);
        answered.countDown();
      }));
      const int started = std::min(i + 1, HostLookup::kMaxLookupsPerAddress);
      EXPECT_EQ(lookup->lookupsOutForTests(), started) << "caller " << i;
      ASSERT_TRUE(names.waitForBegun(started));
      if (i == kCallers - 2) logClock.advance(LogLimiter::kDefaultIntervalMs);
    }
    processOut = HostLookup::lookupsOutInProcessForTests();  // these three, and any stragglers
    EXPECT_GE(processOut, HostLookup::kMaxLookupsPerAddress);
    lookup->leave(tickets[0]);
    lookup->leave(tickets[5]);  // two gave up meanwhile
    EXPECT_EQ(lookup->waitingForTests(), static_cast<size_t>(kCallers - 2));
    EXPECT_EQ(names.begun(), HostLookup::kMaxLookupsPerAddress);

    names.answerAll();
    ASSERT_TRUE(answered.wait());
    ASSERT_TRUE(eventually([&] { return lookup->lookupsOutForTests() == 0; }));
  }  // every lookup thread has logged its last line: the logger may go
  EXPECT_EQ(lookup->waitingForTests(), 0u);
  // The last lookup started, and its answer's cache time runs, from the third caller's time.
  const Asked next = ask(*lookup, t0 + 2 * HostLookup::kStuckAfter + seconds(1));
  EXPECT_TRUE(next.atOnce);
  ASSERT_TRUE(next.answer.endpoints);
  EXPECT_EQ(names.begun(), HostLookup::kMaxLookupsPerAddress);

  std::vector<std::string> lines;
  for (const CapturingLogger::Line& line : logger.lines()) {
    if (line.level <= ILogger::kWarning) lines.push_back(line.text);
  }
  // Two replaced (one line, the other left out); nine past the bound: one line, then a second
  // after the limiter's interval, with the seven left out between them.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "name lookup of hangs.invalid has not returned for 30 s; another starts");
  const std::string process = std::to_string(processOut);
  EXPECT_EQ(lines[1],
            "name lookup of hangs.invalid has not returned for 30 s; no other starts: 3 "
            "of its lookups and " +
                process + " of the process have not returned");
  EXPECT_EQ(lines[2],
            "name lookup of hangs.invalid has not returned for 270 s; no other starts: "
            "3 of its lookups and " +
                process + " of the process have not returned (7 more like this left out)");
}

// Invariant: lookups that replace stuck ones stay within the process's bound, counted with every
// lookup that has not returned; the first lookup of an address starts whatever the count.
TEST(HostLookupTest, ReplacingLookupsStayWithinTheProcessBound) {
  HeldNameServer names;
  ScopedResolver resolver(names.hook());
  constexpr int kAddresses = 20;
  const int before = HostLookup::lookupsOutInProcessForTests();  // other tests' stragglers
  std::vector<std::shared_ptr<HostLookup>> lookups;
  for (int i = 0; i < kAddresses; ++i) {
    lookups.push_back(HostLookup::of("process-" + std::to_string(i) + ".invalid", "443"));
    lookups.back()->resolve(t0, [](const Answer&) {});
  }
  EXPECT_EQ(HostLookup::lookupsOutInProcessForTests(), before + kAddresses);
  for (const auto& lookup : lookups)
    lookup->resolve(t0 + HostLookup::kStuckAfter, [](const Answer&) {});
  const int bounded = std::max(before + kAddresses,
                               std::min(HostLookup::kMaxLookupsInProcess, before + 2 * kAddresses));
  EXPECT_EQ(HostLookup::lookupsOutInProcessForTests(), bounded);
  int replaced = 0;
  for (const auto& lookup : lookups) replaced += lookup->lookupsOutForTests() - 1;
  EXPECT_EQ(replaced, bounded - before - kAddresses);

  std::shared_ptr<HostLookup> another = HostLookup::of("process-another.invalid", "443");
  another->resolve(t0, [](const Answer&) {});
  EXPECT_EQ(HostLookup::lookupsOutInProcessForTests(), bounded + 1) << "a first lookup starts";
  EXPECT_EQ(another->lookupsOutForTests(), 1);

  names.answerAll();
  EXPECT_TRUE(eventually([&] { return HostLookup::lookupsOutInProcessForTests() <= before; }));
}

// The keeper holds the lookups of the addresses its owner used lately, so that their answers stay
// cached when no request holds them, and no more than its capacity, nor one unused for the
// cache's time.
TEST(HostLookupTest, AKeeperHoldsRecentAddressesWithinItsBound) {
  CountingResolver counting;
  ScopedResolver resolver(counting.hook());
  SpeechEngine::HostLookupKeeper keeper(2);
  const auto lookUp = [&](const char* host, Clock::time_point now) {
    return ask(*keeper.of(host, "443", now), now).atOnce;
  };
  struct Step {
    const char* name;
    const char* host;
    Clock::duration at;  // after t0
    bool cached;         // answered from the cache
    size_t kept;
  };
  const Step steps[] = {
      {"first use", "keep-a.invalid", seconds(0), false, 1},
      {"held by the keeper alone", "keep-a.invalid", seconds(1), true, 1},
      {"a second address", "keep-b.invalid", seconds(2), false, 2},
      {"a third drops the least recently used", "keep-c.invalid", seconds(3), false, 2},
      {"the dropped one is looked up again", "keep-a.invalid", seconds(4), false, 2},
      {"the one used since stays", "keep-c.invalid", seconds(5), true, 2},
      {"unused for the cache's time, all go", "keep-d.invalid", seconds(5) + HostLookup::kCacheFor,
       false, 1},
      {"and is looked up again", "keep-c.invalid", seconds(6) + HostLookup::kCacheFor, false, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = counting.calls->load();
    EXPECT_EQ(lookUp(step.host, t0 + step.at), step.cached);
    EXPECT_EQ(counting.calls->load() - before, step.cached ? 0 : 1);
    EXPECT_EQ(keeper.size(), step.kept);
  }
}

}  // namespace
