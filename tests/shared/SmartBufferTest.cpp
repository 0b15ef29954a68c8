#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <latch>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "shared/SmartBuffer.h"

namespace {

using Buffer = SmartBuffer<unsigned char>;

std::vector<unsigned char> pattern(size_t length, unsigned char seed) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

// A buffer of exactly `capacity` (0 or more than 1) holding `size` bytes of pattern(size, 1).
std::unique_ptr<Buffer> makeBuffer(uint64_t capacity, uint64_t size, bool fixed = false) {
  auto buffer = std::make_unique<Buffer>();
  if (capacity > 0) buffer->append(nullptr, capacity - 1);
  const auto bytes = pattern(size, 1);
  buffer->append(bytes.data(), bytes.size());
  buffer->fixed = fixed;
  return buffer;
}

std::vector<unsigned char> contents(const Buffer& buffer) {
  return {buffer.data, buffer.data + buffer.size};
}

TEST(SmartBufferTest, NewBufferIsEmpty) {
  Buffer buffer;
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_FALSE(buffer.fixed);
  EXPECT_EQ(buffer.appendsInPlace, 0u);
  EXPECT_EQ(buffer.allocations, 0u);
}

// The append rules, one row per rule (and both sides of the reserve rule).
TEST(SmartBufferTest, AppendRules) {
  struct Case {
    const char* name;
    uint64_t capacity, size;
    bool fixed;
    bool nullBytes;
    size_t length;
    uint64_t wantCapacity, wantSize;
    bool keepsOldBytes;  // the old contents stay and the new bytes (if any) follow
    uint64_t newAllocations, newAppendsInPlace;
  };
  const Case cases[] = {
      {"1 fixed ignores bytes", 15, 10, true, false, 10, 15, 10, true, 0, 0},
      {"1 fixed ignores release", 15, 10, true, true, 0, 15, 10, true, 0, 0},
      {"1 fixed ignores reserve", 15, 10, true, true, 100, 15, 10, true, 0, 0},
      {"2 bytes of length 0", 15, 10, false, false, 0, 15, 10, true, 0, 0},
      {"3 release", 15, 10, false, true, 0, 0, 0, false, 0, 0},
      {"4 reserve above capacity", 50, 20, false, true, 100, 101, 0, false, 1, 0},
      {"4 reserve within capacity", 50, 20, false, true, 40, 50, 20, true, 0, 0},
      {"5 first bytes", 0, 0, false, false, 4, 5, 4, true, 1, 0},
      {"6 fits in place", 15, 10, false, false, 5, 15, 15, true, 0, 1},
      {"7 grows by 2.5", 15, 10, false, false, 10, 51, 20, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = makeBuffer(c.capacity, c.size, c.fixed);
    const auto before = contents(*buffer);
    const uint64_t allocations = buffer->allocations;
    const uint64_t inPlace = buffer->appendsInPlace;
    // Never empty, so that a row with bytes of length 0 passes a real pointer.
    const auto added = pattern(std::max<size_t>(c.length, 1), 100);

    buffer->append(c.nullBytes ? nullptr : added.data(), c.length);

    EXPECT_EQ(buffer->capacity, c.wantCapacity);
    EXPECT_EQ(buffer->size, c.wantSize);
    EXPECT_EQ(buffer->data == nullptr, c.wantCapacity == 0);
    EXPECT_EQ(buffer->fixed, c.fixed);
    EXPECT_EQ(buffer->allocations - allocations, c.newAllocations);
    EXPECT_EQ(buffer->appendsInPlace - inPlace, c.newAppendsInPlace);
    if (c.keepsOldBytes) {
      auto expected = before;
      if (!c.fixed && !c.nullBytes)
        expected.insert(expected.end(), added.begin(), added.begin() + c.length);
      EXPECT_EQ(contents(*buffer), expected);
    }
  }
}

TEST(SmartBufferTest, EnsureSpareNeverLetsAFixedBufferOverflow) {
  auto fixed = makeBuffer(16, 10, true);
  unsigned char* const array = fixed->data;
  EXPECT_EQ(fixed->spare(), 6u);
  EXPECT_TRUE(fixed->ensureSpare(6));
  EXPECT_FALSE(fixed->ensureSpare(7));
  EXPECT_FALSE(fixed->ensureSpare(UINT64_MAX));
  EXPECT_EQ(fixed->data, array);
  EXPECT_EQ(fixed->capacity, 16u);

  auto growable = makeBuffer(16, 10);
  EXPECT_FALSE(growable->ensureSpare(UINT64_MAX));  // size + length would overflow
  ASSERT_TRUE(growable->ensureSpare(65536));
  EXPECT_GE(growable->spare(), 65536u);
  EXPECT_EQ(contents(*growable), pattern(10, 1));
}

// A length no array can hold must be refused before the size arithmetic wraps around into a
// small array that the copy would then run past.
TEST(SmartBufferTest, ImpossibleLengthThrowsAndChangesNothing) {
  auto buffer = makeBuffer(16, 10);
  unsigned char* const array = buffer->data;
  const unsigned char byte = 0;
  EXPECT_THROW(buffer->append(&byte, SIZE_MAX), std::bad_alloc);
  EXPECT_THROW(buffer->append(nullptr, SIZE_MAX), std::bad_alloc);
  EXPECT_EQ(buffer->data, array);
  EXPECT_EQ(buffer->capacity, 16u);
  EXPECT_EQ(contents(*buffer), pattern(10, 1));
}

// Every pool test starts and ends with an empty pool.
class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { clearBufferPool(); }
  void TearDown() override { clearBufferPool(); }
};

TEST_F(BufferPoolTest, ReusesTheSameBufferWithoutAllocating) {
  Buffer* first = acquireBuffer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->capacity, 32778u);
  EXPECT_EQ(first->size, 0u);
  EXPECT_EQ(first->allocations, 1u);
  const auto bytes = pattern(100, 3);
  first->append(bytes.data(), bytes.size());
  releaseBuffer(first);

  Buffer* second = acquireBuffer();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->size, 0u);
  EXPECT_EQ(second->capacity, 32778u);
  EXPECT_EQ(second->allocations, 1u);
  releaseBuffer(second);
}

TEST_F(BufferPoolTest, HandsOutTheMostRecentlyReleasedFirst) {
  Buffer* a = acquireBuffer();
  Buffer* b = acquireBuffer();
  Buffer* c = acquireBuffer();
  releaseBuffer(a);
  releaseBuffer(b);
  releaseBuffer(c);
  EXPECT_EQ(acquireBuffer(), c);
  EXPECT_EQ(acquireBuffer(), b);
  releaseBuffer(c);
  EXPECT_EQ(acquireBuffer(), c);
  EXPECT_EQ(acquireBuffer(), a);
  releaseBuffer(a);
  releaseBuffer(b);
  releaseBuffer(c);
}

// A burst of releases must not stay resident for good: beyond kMaxPooledBuffers idle buffers the
// pool frees what comes back, and those it keeps are still handed out most recent first.
TEST_F(BufferPoolTest, KeepsABoundedNumberOfIdleBuffers) {
  constexpr size_t kBurst = 1000;
  std::vector<Buffer*> burst;
  for (size_t k = 0; k < kBurst; ++k) burst.push_back(acquireBuffer());
  for (Buffer* buffer : burst) releaseBuffer(buffer);  // ASan: the freed ones must not leak
  EXPECT_EQ(pooledBufferCount(), kMaxPooledBuffers);

  for (size_t k = kMaxPooledBuffers; k-- > 0;) {
    SCOPED_TRACE(k);
    EXPECT_EQ(acquireBuffer(), burst[k]);
  }
  EXPECT_EQ(pooledBufferCount(), 0u);
  for (size_t k = 0; k < kMaxPooledBuffers; ++k) releaseBuffer(burst[k]);
}

// Releases collected by a batch reach the pool in runs, in the same order and under the same bound
// as single releases.
TEST_F(BufferPoolTest, ReleaseBatchKeepsOrderAndBound) {
  std::vector<Buffer*> burst;
  for (size_t k = 0; k < 300; ++k) burst.push_back(acquireBuffer());
  {
    BufferReleaseBatch batch;
    for (size_t k = 0; k < 10; ++k) releaseBuffer(burst[k]);
    EXPECT_EQ(pooledBufferCount(), 0u) << "collected, not yet pooled";
    for (size_t k = 10; k < burst.size(); ++k) releaseBuffer(burst[k]);
  }
  EXPECT_EQ(pooledBufferCount(), kMaxPooledBuffers);
  for (size_t k = kMaxPooledBuffers; k-- > 0;) {
    SCOPED_TRACE(k);
    EXPECT_EQ(acquireBuffer(), burst[k]);
  }
  for (size_t k = 0; k < kMaxPooledBuffers; ++k) releaseBuffer(burst[k]);
}

// A pooled buffer must hold a whole outgoing message: 9-byte header plus 32768 data bytes.
TEST_F(BufferPoolTest, CapacityBoundary) {
  struct Case {
    uint64_t capacity;
    uint64_t wantCapacity;
    bool reallocated;
  };
  const Case cases[] = {
      {10, 32778, true},     {32776, 32778, true},  {32777, 32777, false},
      {32778, 32778, false}, {65546, 65546, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Buffer* made = makeBuffer(c.capacity, 9).release();
    unsigned char* const array = made->data;
    const uint64_t allocations = made->allocations;
    releaseBuffer(made);

    Buffer* got = acquireBuffer();
    ASSERT_EQ(got, made);
    EXPECT_EQ(got->capacity, c.wantCapacity);
    EXPECT_EQ(got->size, 0u);
    EXPECT_EQ(got->allocations - allocations, c.reallocated ? 1u : 0u);
    if (!c.reallocated) {
      EXPECT_EQ(got->data, array);
    }
    releaseBuffer(got);
    clearBufferPool();
  }
}

// A fixed buffer could be smaller than a message and may not be regrown, so the pool does not
// keep it: what acquireBuffer hands out always has room for a whole message.
TEST_F(BufferPoolTest, NeverHandsOutAFixedBuffer) {
  Buffer* small = makeBuffer(16, 4, true).release();
  releaseBuffer(small);  // deleted here; AddressSanitizer reports it if it is not

  Buffer* got = acquireBuffer();
  EXPECT_FALSE(got->fixed);
  EXPECT_GE(got->capacity, 32777u);
  EXPECT_EQ(got->size, 0u);
  EXPECT_GE(got->spare(), 9u + 32768u);
  releaseBuffer(got);
}

// Invariants: no buffer is owned by two threads at once (each owner fills it completely with its
// own pattern and finds the pattern intact), and the pool never makes more buffers than were ever
// out at the same time.
TEST_F(BufferPoolTest, ConcurrentAcquireAndRelease) {
  constexpr int kThreads = 4;
  constexpr int kHeld = 3;
  constexpr int kRounds = 300;
  constexpr size_t kMessage = 9 + 32768;
  std::latch start(kThreads);
  std::vector<std::set<Buffer*>> seen(kThreads);
  std::vector<int> corrupted(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char> expected(kMessage);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        Buffer* held[kHeld];
        const auto mark = static_cast<unsigned char>(t * kRounds + round);
        std::fill(expected.begin(), expected.end(), mark);
        for (Buffer*& buffer : held) {
          buffer = acquireBuffer();
          seen[t].insert(buffer);
          std::fill_n(buffer->data, kMessage, mark);
          buffer->size = kMessage;
        }
        for (Buffer* buffer : held) {
          if (std::memcmp(buffer->data, expected.data(), kMessage) != 0) ++corrupted[t];
          releaseBuffer(buffer);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<Buffer*> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(corrupted[t], 0) << "thread " << t;
    all.insert(seen[t].begin(), seen[t].end());
  }
  EXPECT_LE(all.size(), static_cast<size_t>(kThreads * kHeld));
}

}  // namespace
