// The dialer carries its policy out on the I/O thread: it stays in its address's list of waiters
// only while it waits for the gate, a success wakes exactly those, and a stream's history holds a
// recogniser that replaces another; an attempt that ends leaves its lookup. Nothing here connects:
// attempts go to a listener that is gone, so an admitted attempt ends after its lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/DialPolicy.h"
#include "speechsdk/StreamDialer.h"
#include "support/TestNameService.h"

namespace {

using Microsoft::CognitiveServices::Speech::ConnectionHistory;
using SpeechEngine::ServiceHealth;
using SpeechEngine::StreamAddress;
using SpeechEngine::StreamDialer;
using SpeechEngine::StreamFailure;
using SpeechEngine::StreamIoRuntime;
using std::chrono::milliseconds;

class StreamDialerTest : public ::testing::Test {
 protected:
  // Each test its own address, so that no other test's gate is in the way.
  StreamDialerTest() {
    _address.host = "127.0.0.1";
    _address.port = std::to_string(++_lastPort);
    _address.target = "/";
    _address.hostHeader = _address.host;
    _health = ServiceHealth::of(_address.endpoint());
  }

  ~StreamDialerTest() override {
    onIo([this] {
      for (auto& dialer : _dialers) dialer->cancel();
      _dialers.clear();
    });
  }

  // Runs `work` on the I/O thread and returns once it ran.
  template <class Work>
  void onIo(Work work) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    boost::asio::post(_runtime->loop().io, [&] {
      work();
      done.set_value();
    });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  // On the I/O thread: a dialer whose `retry` events are counted.
  std::shared_ptr<StreamDialer> make(std::shared_ptr<ConnectionHistory> history = nullptr,
                                     milliseconds connectTimeout = milliseconds(5000)) {
    StreamDialer::Events events;
    events.retry = [this] {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_retries;
      _changed.notify_all();
    };
    events.connecting = [this](std::shared_ptr<SpeechEngine::StreamConnection>) { ++_connections; };
    events.lookupFailed = [this](const StreamFailure&) {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_lookupFailures;
      _changed.notify_all();
    };
    auto dialer =
        std::make_shared<StreamDialer>(_runtime->loop(), _runtime->weakLoop(), _address, "",
                                       connectTimeout, std::move(events), std::move(history));
    _dialers.push_back(dialer);
    return dialer;
  }

  static bool dial(StreamDialer& dialer) {
    return dialer.dial(std::weak_ptr<SpeechEngine::StreamConnection::Listener>());
  }

  // Closes the address's gate and spends its probe, so that dialers wait for it.
  void closeGate() {
    const auto now = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < ServiceHealth::kOutageFailures; ++i) {
      _health->failed(_health->admit(now).ticket, now);
    }
    ASSERT_EQ(_health->admit(now).wait, milliseconds(0));
  }

  bool awaitRetries(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _retries >= count; });
  }

  bool awaitLookupFailures(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(30),
                             [&] { return _lookupFailures >= count; });
  }

  int retries() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _retries;
  }

  static inline int _lastPort = 40;
  std::shared_ptr<StreamIoRuntime> _runtime = StreamIoRuntime::acquire();
  StreamAddress _address;
  std::shared_ptr<ServiceHealth> _health;
  std::vector<std::shared_ptr<StreamDialer>> _dialers;  // I/O thread only
  std::atomic<int> _connections{0};
  std::mutex _mutex;
  std::condition_variable _changed;
  int _retries = 0;         // guarded by _mutex
  int _lookupFailures = 0;  // guarded by _mutex
};

// Recognisers replaced again and again while the address fails leave no trace in its list; a
// success wakes those still waiting for the gate, and only those.
TEST_F(StreamDialerTest, OnlyDialersWaitingForTheGateAreInItsList) {
  closeGate();
  constexpr int kWaiting = 60;
  constexpr int kCancelled = 40;
  size_t afterReplacing = 0, peakWhileReplacing = 0, registered = 0, afterCancel = 0,
         afterSuccess = 0;
  bool allWaiting = true;
  onIo([&] {
    // A job replacing its recogniser a thousand times during the outage.
    for (int i = 0; i < 1000; ++i) {
      std::shared_ptr<StreamDialer> dialer = make();
      allWaiting = allWaiting && !dial(*dialer) && dialer->waiting();
      peakWhileReplacing = std::max(peakWhileReplacing, _health->waiters());
      dialer->cancel();
      _dialers.pop_back();
    }
    afterReplacing = _health->waiters();
    for (int i = 0; i < kWaiting + kCancelled; ++i) {
      allWaiting = allWaiting && !dial(*make());
    }
    registered = _health->waiters();
    for (int i = 0; i < kCancelled; ++i) _dialers[static_cast<size_t>(i)]->cancel();
    afterCancel = _health->waiters();
    _health->succeeded(std::chrono::steady_clock::now());
    afterSuccess = _health->waiters();
  });
  EXPECT_TRUE(allWaiting);
  EXPECT_EQ(peakWhileReplacing, 1u);
  EXPECT_EQ(afterReplacing, 0u);
  EXPECT_EQ(registered, static_cast<size_t>(kWaiting + kCancelled));
  EXPECT_EQ(afterCancel, static_cast<size_t>(kWaiting));
  EXPECT_EQ(afterSuccess, 0u);
  // Each of the waiting ones comes back once; the cancelled ones never.
  ASSERT_TRUE(awaitRetries(kWaiting));
  onIo([] {});  // a retry past the count would have been raised by now
  EXPECT_EQ(retries(), kWaiting);
  EXPECT_EQ(_connections.load(), 0);
}

// A Retry-After's hold and a stream's own back-off step are not the gate's waits: neither joins
// its list, and a success ends neither.
TEST_F(StreamDialerTest, ASuccessCutsShortNeitherAHoldNorAStreamsOwnStep) {
  // The stream's previous recogniser was told to wait a minute, at a time the test picks (through
  // a gate of its own, so that this address's stays open).
  std::shared_ptr<ConnectionHistory> stream = ConnectionHistory::create();
  {
    SpeechEngine::DialPolicy previous(std::make_shared<ServiceHealth>(), stream);
    const auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(previous.dialAsked(now).dial);
    StreamFailure busy;
    busy.retryAfter = std::chrono::seconds(60);
    previous.failed(now, busy);
  }
  std::shared_ptr<StreamDialer> replacement, told, held;
  bool replacementWaits = false, otherStreamDials = false, toldDialed = false, heldWaits = false;
  milliseconds holdWait{0};
  size_t listed = 99;
  onIo([&] {
    replacement = make(stream);
    replacementWaits = !dial(*replacement);
    otherStreamDials = dial(*make());
    // Another stream's attempt is told by the service to wait: everyone on the address waits.
    told = make();
    toldDialed = dial(*told);
    StreamFailure busy;
    busy.retryAfter = std::chrono::seconds(30);
    holdWait = told->failed(busy);
    held = make();
    heldWaits = !dial(*held);
    listed = _health->waiters();
    _health->succeeded(std::chrono::steady_clock::now());
  });
  onIo([] {});  // whatever the success posted has run
  EXPECT_TRUE(replacementWaits);
  EXPECT_TRUE(otherStreamDials);
  EXPECT_TRUE(toldDialed);
  EXPECT_EQ(holdWait, std::chrono::seconds(30));
  EXPECT_TRUE(heldWaits);
  EXPECT_EQ(listed, 0u);
  bool stillWaiting = false;
  onIo([&] { stillWaiting = replacement->waiting() && told->waiting() && held->waiting(); });
  EXPECT_TRUE(stillWaiting);
  EXPECT_EQ(retries(), 0);
}

// A refused certificate is a configuration fault that cancels, and it holds every recogniser of
// the address to the gate's probe interval.
TEST_F(StreamDialerTest, ARefusedCertificateHoldsTheAddress) {
  bool first = false, second = false, third = false;
  milliseconds wait{-1};
  size_t listed = 0;
  onIo([&] {
    std::shared_ptr<StreamDialer> dialer = make();
    first = dial(*dialer);
    StreamFailure refused;
    refused.action = StreamFailure::Action::Cancel;
    refused.holdAddress = true;
    wait = dialer->failed(refused);
    dialer->cancel();
    second = dial(*make());
    third = dial(*make());
    listed = _health->waiters();
  });
  EXPECT_TRUE(first);
  EXPECT_EQ(wait, milliseconds(0));
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  EXPECT_TRUE(_health->outage());
  EXPECT_EQ(listed, 2u) << "they wait for the gate, which a success opens";
}

// Invariant: an attempt whose lookup does not return leaves the lookup's queue when it is over
// (abandoned, cancelled, or past the lookup's own limit), so that a recogniser that keeps trying
// a hanging name leaves nothing queued; the attempts share the one lookup.
TEST_F(StreamDialerTest, AnAttemptThatEndsLeavesItsLookup) {
  TestSupport::TestNameService names;
  _address.host = "speech.dialer-hangs.test";
  _address.hostHeader = _address.host;
  names.slow(_address.host);
  const auto lookup = SpeechEngine::HostLookup::of(_address.host, _address.port);
  enum class End { kAbandon, kCancel, kLimit };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"abandoned", End::kAbandon}, {"cancelled", End::kCancel}, {"its limit", End::kLimit}};
  int lookupFailures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<StreamDialer> dialer;
    bool dialed = false;
    onIo([&] {
      dialer = make(nullptr, c.end == End::kLimit ? milliseconds(20) : milliseconds(5000));
      dialed = dial(*dialer);
    });
    ASSERT_TRUE(dialed);
    EXPECT_EQ(lookup->waitingForTests(), 1u);
    if (c.end == End::kLimit) {
      ASSERT_TRUE(awaitLookupFailures(++lookupFailures));
    } else {
      onIo([&] { c.end == End::kAbandon ? dialer->abandon() : dialer->cancel(); });
    }
    EXPECT_EQ(lookup->waitingForTests(), 0u);
  }
  EXPECT_EQ(names.lookups(_address.host), 1);
  EXPECT_EQ(names.slowReturned(), 0);
}

}  // namespace
