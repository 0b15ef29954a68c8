#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "service/ClientDescriptor.h"
#include "service/MainExecutor.h"
#include "service/MessageAdmission.h"
#include "service/MessageDispatcher.h"
#include "service/ServiceState.h"
#include "service/WireProtocol.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"
#include "shared/TaskExecutor.h"
#include "support/Eventually.h"
#include "support/WireClient.h"

namespace {

using namespace std::chrono_literals;

// Admission needs a running service; every test leaves nothing in flight.
class MessageAdmissionTest : public testing::Test {
 protected:
  void SetUp() override {
    running.store(true);
    ASSERT_EQ(messagesInFlight(), 0u);
  }
  void TearDown() override {
    running.store(false);
    EXPECT_EQ(messagesInFlight(), 0u);
  }
  static void releaseAll(ClientDescriptor& client) {
    while (client.messagesInFlight.load() > 0) releaseMessage(&client);
  }
};

// A connection at its own bound waits until half of its messages are done (one wake-up for the
// run, not one per message); meanwhile another connection is admitted at once, and a failing
// connection's wait ends without admission.
TEST_F(MessageAdmissionTest, PerConnectionBoundHoldsOnlyThatConnection) {
  ClientDescriptor full(-1);
  ClientDescriptor other(-1);
  for (uint32_t k = 0; k < kMaxMessagesInFlightPerConnection; ++k) ASSERT_TRUE(admitMessage(&full));

  std::atomic<bool> admitted{false};
  std::thread waiter([&] { admitted.store(admitMessage(&full)); });
  ASSERT_TRUE(eventually([] { return threadsWaitingForRoom() == 1; }));
  EXPECT_FALSE(admitted.load());
  EXPECT_TRUE(admitMessage(&other)) << "another connection is not slowed";
  releaseMessage(&other);

  const uint32_t half = kMaxMessagesInFlightPerConnection / 2;
  for (uint32_t k = 0; k + 1 < half; ++k) releaseMessage(&full);
  // Whenever the waiter looks (a wake-up, its periodic recheck), more than half are in flight.
  EXPECT_FALSE(admitted.load()) << "not yet half done";
  EXPECT_EQ(threadsWaitingForRoom(), 1u);
  releaseMessage(&full);
  waiter.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(full.messagesInFlight.load(), half + 1);
  // The run: up to the bound again without a wait.
  for (uint32_t k = half + 1; k < kMaxMessagesInFlightPerConnection; ++k) {
    EXPECT_TRUE(admitMessage(&full));
  }
  EXPECT_EQ(threadsWaitingForRoom(), 0u);

  std::thread failing([&] { admitted.store(admitMessage(&full)); });
  ASSERT_TRUE(eventually([] { return threadsWaitingForRoom() == 1; }));
  full.endConnection();
  wakeAdmissionWaiter(&full);
  failing.join();
  EXPECT_FALSE(admitted.load()) << "a failed connection stops waiting, nothing counted";
  EXPECT_EQ(full.messagesInFlight.load(), kMaxMessagesInFlightPerConnection);
  releaseAll(full);
}

// With the process-wide bound reached, connections that arrive at it are let on one by one in the
// order they arrived, and the total never passes the bound.
TEST_F(MessageAdmissionTest, ProcessBoundLetsWaitersOnInArrivalOrder) {
  constexpr size_t kFillers = kMaxMessagesInFlight / kMaxMessagesInFlightPerConnection;
  std::vector<std::unique_ptr<ClientDescriptor>> fillers;
  for (size_t k = 0; k < kFillers; ++k) {
    fillers.push_back(std::make_unique<ClientDescriptor>(-1));
    for (uint32_t m = 0; m < kMaxMessagesInFlightPerConnection; ++m) {
      ASSERT_TRUE(admitMessage(fillers.back().get()));
    }
  }
  ASSERT_EQ(messagesInFlight(), kMaxMessagesInFlight);

  constexpr int kWaiters = 4;
  ClientDescriptor waiting[kWaiters] = {ClientDescriptor(-1), ClientDescriptor(-1),
                                        ClientDescriptor(-1), ClientDescriptor(-1)};
  std::mutex orderMutex;
  std::vector<int> order;  // guarded by orderMutex
  std::vector<std::thread> threads;
  for (int k = 0; k < kWaiters; ++k) {
    threads.emplace_back([&, k] {
      if (admitMessage(&waiting[k])) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(k);
      }
    });
    // The next one starts only once this one waits: that fixes the order of arrival.
    ASSERT_TRUE(eventually([&] { return threadsWaitingForRoom() == static_cast<size_t>(k + 1); }));
  }
  for (int k = 0; k < kWaiters; ++k) {
    releaseMessage(fillers[static_cast<size_t>(k)].get());
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(orderMutex);
      return order.size() == static_cast<size_t>(k + 1);
    }));
    EXPECT_EQ(messagesInFlight(), kMaxMessagesInFlight) << "never beyond the bound";
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (auto& filler : fillers) releaseAll(*filler);
  for (ClientDescriptor& client : waiting) releaseAll(client);
}

// A queued connection is granted as much room as its own bound leaves and the process bound
// allows, at once: its next messages need no further wait; what it does not use goes back.
TEST_F(MessageAdmissionTest, AGrantCoversTheRoomThereIsAndUnusedRoomGoesBack) {
  constexpr size_t kFillers = kMaxMessagesInFlight / kMaxMessagesInFlightPerConnection;
  std::vector<std::unique_ptr<ClientDescriptor>> fillers;
  for (size_t k = 0; k < kFillers; ++k) {
    fillers.push_back(std::make_unique<ClientDescriptor>(-1));
    for (uint32_t m = 0; m < kMaxMessagesInFlightPerConnection; ++m) {
      ASSERT_TRUE(admitMessage(fillers.back().get()));
    }
  }
  // Referenced, as a connection thread holds its descriptor while it waits.
  ReferenceHolder<ClientDescriptor> held(new ClientDescriptor(-1));
  ClientDescriptor& waiting = *held;
  std::atomic<bool> admitted{false};
  std::thread waiter([&] { admitted.store(admitMessage(&waiting)); });
  ASSERT_TRUE(eventually([] { return threadsWaitingForRoom() == 1; }));
  {
    AdmissionReleaseBatch batch;  // five places come free before anyone is woken
    for (int k = 0; k < 5; ++k) releaseMessage(fillers[0].get());
  }
  waiter.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(waiting.messagesInFlight.load(), 5u);
  EXPECT_EQ(messagesInFlight(), kMaxMessagesInFlight) << "the bound holds";
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(admitMessage(&waiting)) << "granted ahead";
  EXPECT_EQ(messagesInFlight(), kMaxMessagesInFlight);

  std::thread next([&] { admitted.store(admitMessage(&waiting)); });
  ASSERT_TRUE(eventually([] { return threadsWaitingForRoom() == 1; }))
      << "the grant is used up: the sixth waits";
  releaseMessage(fillers[1].get());
  next.join();
  EXPECT_TRUE(admitted.load());
  returnAdmissionCredits(&waiting);
  for (auto& filler : fillers) releaseAll(*filler);
  releaseAll(waiting);
}

// A release that lands while a connection is joining the line for the process bound still lets
// it on: neither may miss the other (the connection is seen in line, or it sees the room). The
// release is timed at many points of the connection's way in; a missed one leaves the connection
// asleep for good, which the bounded wait reports.
TEST_F(MessageAdmissionTest, AReleaseRacingAConnectionJoiningTheLineLetsItOn) {
  constexpr size_t kFillers = kMaxMessagesInFlight / kMaxMessagesInFlightPerConnection;
  constexpr int kRounds = 4000;
  std::vector<std::unique_ptr<ClientDescriptor>> fillers;
  for (size_t k = 0; k < kFillers; ++k) {
    fillers.push_back(std::make_unique<ClientDescriptor>(-1));
    for (uint32_t m = 0; m < kMaxMessagesInFlightPerConnection; ++m) {
      ASSERT_TRUE(admitMessage(fillers.back().get()));
    }
  }
  ClientDescriptor waiting(-1);
  std::atomic<int> go{0};
  std::atomic<int> done{0};
  std::thread connection([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (go.load() < round) {
        if (!running.load()) return;
      }
      if (!admitMessage(&waiting)) return;
      done.store(round);
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    ClientDescriptor* filler = fillers[static_cast<size_t>(round) % kFillers].get();
    go.store(round);
    // From before the connection has looked for room to after it has gone to sleep.
    for (int spin = (round * 37) % 3000; spin > 0; --spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the empty loop
    }
    releaseMessage(filler);
    if (!eventually([&] { return done.load() == round; }, 10s)) {
      running.store(false);
      wakeAdmissionWaiter(&waiting);
      connection.join();
      ADD_FAILURE() << "round " << round << ": the connection was never let on";
      break;
    }
    EXPECT_EQ(messagesInFlight(), kMaxMessagesInFlight) << "round " << round;
    releaseMessage(&waiting);
    ASSERT_TRUE(admitMessage(filler));
  }
  if (connection.joinable()) connection.join();
  running.store(true);  // the fixture's TearDown checks the counts
  for (auto& filler : fillers) releaseAll(*filler);
  releaseAll(waiting);
}

// One unit of work that records, on the main executor, which producer made it and its number.
struct Record {
  int producer;
  int number;
};
std::vector<Record> handled;  // written only on the main executor
std::atomic<int> destroyed{0};

class RecordingItem final : public MainExecutorItem {
 public:
  RecordingItem(int producer, int number) : _record{producer, number} {}
  ~RecordingItem() override { destroyed.fetch_add(1); }
  void run() override { handled.push_back(_record); }

 private:
  Record _record;
};

// Invariant: items from many producers, handed over while the main executor is busy, are each
// run exactly once, and every producer's items run in the order it handed them over.
TEST(MainExecutorInboxTest, RunsEveryItemOnceInEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  handled.clear();
  destroyed.store(0);
  startMainExecutor();
  std::latch gate(1);
  ASSERT_TRUE(submitToMainExecutor("hold", [&] { gate.wait(); }));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int k = 0; k < kItems; ++k)
        EXPECT_TRUE(submitToMainExecutorInBatch(new RecordingItem(p, k)));
    });
    if (p == kProducers / 2) gate.count_down();  // half arrive while held, half while draining
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(submitToMainExecutorAndWait("flush", [] {}));
  stopMainExecutor();

  ASSERT_EQ(handled.size(), static_cast<size_t>(kProducers * kItems));
  EXPECT_EQ(destroyed.load(), kProducers * kItems);
  std::vector<int> next(kProducers, 0);
  for (const Record& record : handled) {
    ASSERT_EQ(record.number, next[static_cast<size_t>(record.producer)])
        << "producer " << record.producer;
    ++next[static_cast<size_t>(record.producer)];
  }
}

// A message stand-in that holds its admission, as a received message does, and gives it back when
// destroyed on the main executor; its run records the counts it finds.
std::atomic<size_t> mostInFlight{0};
std::atomic<uint32_t> mostOfOneConnection{0};

void raiseTo(std::atomic<size_t>* most, size_t value) {
  for (size_t seen = most->load(); value > seen && !most->compare_exchange_weak(seen, value);) {
  }
}

class AdmittedItem final : public MainExecutorItem {
 public:
  AdmittedItem(ClientDescriptor* client, int producer, int number)
      : _client(client), _record{producer, number} {}
  ~AdmittedItem() override { releaseMessage(_client); }
  void run() override {
    raiseTo(&mostInFlight, messagesInFlight());
    const uint32_t ofOne = _client->messagesInFlight.load();
    if (ofOne > mostOfOneConnection.load()) mostOfOneConnection.store(ofOne);
    handled.push_back(_record);
  }

 private:
  ClientDescriptor* const _client;
  Record _record;
};

// Invariant: with more connections than the process-wide bound can hold at their own bound, and
// "vtlMainQ" held at first so that every connection meets a bound, the counts never pass either
// bound; every message is handed over and handled exactly once, each connection's in its order;
// no waiting connection is forgotten (each thread ends), whether it waited for the process bound,
// for its own, or was put in line asleep when half of its own were done; nothing stays counted.
TEST_F(MessageAdmissionTest, ManyConnectionsAtBothBoundsAllGoOnInOrder) {
  constexpr int kConnections =
      static_cast<int>(kMaxMessagesInFlight / kMaxMessagesInFlightPerConnection) + 44;
  constexpr int kMessages = 64;
  handled.clear();
  mostInFlight.store(0);
  mostOfOneConnection.store(0);
  std::vector<ReferenceHolder<ClientDescriptor>> clients;
  for (int k = 0; k < kConnections; ++k) clients.emplace_back(new ClientDescriptor(-1));

  startMainExecutor();
  std::latch gate(1);
  ASSERT_TRUE(submitToMainExecutor("hold", [&] { gate.wait(); }));
  std::vector<std::thread> threads;
  for (int p = 0; p < kConnections; ++p) {
    threads.emplace_back([&, p] {
      ClientDescriptor* client = clients[static_cast<size_t>(p)].get();
      for (int k = 0; k < kMessages; ++k) {
        ASSERT_TRUE(admitMessage(client));
        EXPECT_TRUE(submitToMainExecutorInBatch(new AdmittedItem(client, p, k)));
      }
      returnAdmissionCredits(client);
    });
  }
  // Every connection has met a bound: the process is full and the rest wait.
  ASSERT_TRUE(eventually([] {
    return messagesInFlight() == kMaxMessagesInFlight &&
           threadsWaitingForRoom() == static_cast<size_t>(kConnections);
  }));
  gate.count_down();
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(submitToMainExecutorAndWait("flush", [] {}));
  stopMainExecutor();

  EXPECT_LE(mostInFlight.load(), kMaxMessagesInFlight);
  EXPECT_LE(mostOfOneConnection.load(), kMaxMessagesInFlightPerConnection);
  ASSERT_EQ(handled.size(), static_cast<size_t>(kConnections * kMessages));
  std::vector<int> next(kConnections, 0);
  for (const Record& record : handled) {
    ASSERT_EQ(record.number, next[static_cast<size_t>(record.producer)])
        << "connection " << record.producer;
    ++next[static_cast<size_t>(record.producer)];
  }
  EXPECT_EQ(messagesInFlight(), 0u);
  EXPECT_EQ(threadsWaitingForRoom(), 0u);
  for (auto& client : clients) EXPECT_EQ(client->messagesInFlight.load(), 0u);
}

// Messages that wait in the inbox when the main executor stops, and messages handed over after
// it is gone, are dropped: none is handled, and each gives back its buffer (ASan), its reference
// and its admission.
TEST_F(MessageAdmissionTest, MessagesWaitingOrArrivingAtStopAreDroppedAndGiveEverythingBack) {
  constexpr int kConnections = 8;
  constexpr int kMessages = 10;
  std::vector<ClientDescriptor*> clients;
  for (int k = 0; k < kConnections; ++k) {
    clients.push_back(new ClientDescriptor(-1));
    clients.back()->addReference();
  }
  auto handOver = [&](ClientDescriptor* client) {
    ASSERT_TRUE(admitMessage(client));
    SmartBuffer<unsigned char>* buffer = acquireBuffer();
    const std::vector<uint8_t> bytes = WireClient::frame(OP_COUNTED, {1, 2, 3});
    buffer->append(bytes.data(), bytes.size());
    parseMessageHeader(buffer->data, buffer->size);
    submitClientMessage(client, buffer);
  };

  startMainExecutor();
  std::latch held(1);
  std::latch gate(1);
  ASSERT_TRUE(submitToMainExecutor("hold", [&] {
    held.count_down();
    gate.wait();
  }));
  held.wait();
  std::vector<std::thread> threads;
  for (ClientDescriptor* client : clients) {
    threads.emplace_back([&, client] {
      for (int m = 0; m < kMessages; ++m) handOver(client);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(messagesInFlight(), static_cast<size_t>(kConnections * kMessages));

  // Alive until the stopper's stop() returns, which waits for the held task.
  TaskExecutor* const executor = g_mainExecutor;
  std::thread stopper(stopMainExecutor);  // withdraws at once, then waits for the held task
  EXPECT_TRUE(eventually([] { return !submitToMainExecutor("probe", [] {}); }));
  for (ClientDescriptor* client : clients) handOver(client);  // after the withdrawal
  // The held task ends only once the executor takes no more tasks: the stop has begun, so what
  // waits behind it is dropped, never run (the withdrawal alone comes a little earlier).
  EXPECT_TRUE(eventually([executor] { return !executor->running.load(); }));
  gate.count_down();
  stopper.join();

  EXPECT_EQ(messagesInFlight(), 0u);
  for (ClientDescriptor* client : clients) {
    EXPECT_EQ(client->op5Count.load(), 0u) << "nothing is handled once the executor stops";
    EXPECT_EQ(client->messagesInFlight.load(), 0u);
    EXPECT_EQ(client->referenceCount(), 1);
    client->releaseReference();
  }
}

}  // namespace
