#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/Random.h"
#include "shared/ILogger.h"
#include "support/CapturingLogger.h"

namespace {

int g_generatorCalls = 0;

// A generator that fails without writing anything.
int failingGenerator(unsigned char*, int) {
  ++g_generatorCalls;
  return 0;
}

// A generator that writes a known pattern: 0x11, 0x22, ...
int patternGenerator(unsigned char* buffer, int count) {
  ++g_generatorCalls;
  for (int i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(0x11 * (i + 1));
  return 1;
}

// Installs a generator and a recording logger for one test; restores both afterwards.
class RandomSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this test's failures may reach the log: drop what earlier code left on the queue.
    Crypto::getOpenSslErrors();
    g_generatorCalls = 0;
    previousLogger_ = g_logger;
    g_logger = &logger_;
  }
  void TearDown() override {
    Crypto::internal::setRandomGenerator(nullptr);
    g_logger = previousLogger_;
  }

  CapturingLogger logger_;
  ILogger* previousLogger_ = nullptr;
};

// Draws from several threads at once, as connections make identifiers concurrently.
TEST(RandomTest, U16TakesEveryValue) {
  constexpr int kThreads = 4;
  // 65536 values need about 0.8 million draws on average; 4 million leave no realistic doubt.
  constexpr int kMaxDrawsPerThread = 1'000'000;
  std::vector<std::atomic<bool>> seen(65536);
  std::atomic<int> missing{65536};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kMaxDrawsPerThread && missing.load(std::memory_order_relaxed) > 0; ++i) {
        if (!seen[Crypto::randomU16()].exchange(true, std::memory_order_relaxed)) {
          missing.fetch_sub(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST(RandomTest, WideValuesUseEveryBit) {
  uint32_t or32 = 0, and32 = ~0u;
  uint64_t or64 = 0, and64 = ~0ull;
  for (int i = 0; i < 256; ++i) {
    const uint32_t v32 = Crypto::randomU32();
    const uint64_t v64 = Crypto::randomU64();
    or32 |= v32;
    and32 &= v32;
    or64 |= v64;
    and64 &= v64;
  }
  EXPECT_EQ(or32, ~0u);
  EXPECT_EQ(and32, 0u);
  EXPECT_EQ(or64, ~0ull);
  EXPECT_EQ(and64, 0ull);
}

TEST(RandomTest, RandomBytesArguments) {
  unsigned char buffer[64] = {};
  EXPECT_EQ(Crypto::randomBytes(buffer, sizeof buffer), 1);
  EXPECT_TRUE(std::any_of(buffer, buffer + sizeof buffer, [](unsigned char b) { return b != 0; }));
  EXPECT_EQ(Crypto::randomBytes(buffer, 0), 1);
  EXPECT_EQ(Crypto::randomBytes(buffer, -1), 0);
  EXPECT_EQ(Crypto::randomBytes(nullptr, 4), 0);
}

TEST_F(RandomSourceTest, EachValueIsOneGeneratorCallInMachineOrder) {
  Crypto::internal::setRandomGenerator(&patternGenerator);
  const unsigned char pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  std::memcpy(&u16, pattern, sizeof u16);
  std::memcpy(&u32, pattern, sizeof u32);
  std::memcpy(&u64, pattern, sizeof u64);
  EXPECT_EQ(Crypto::randomU16(), u16);
  EXPECT_EQ(Crypto::randomU32(), u32);
  EXPECT_EQ(Crypto::randomU64(), u64);
  EXPECT_EQ(g_generatorCalls, 3);
  EXPECT_TRUE(logger_.lines().empty());
}

// A failing generator is logged at fatal level and replaced by the kernel's: no value comes back
// silently zero.
TEST_F(RandomSourceTest, FailingGeneratorIsLoggedAndReplaced) {
  Crypto::internal::setRandomGenerator(&failingGenerator);
  uint64_t any16 = 0;
  for (int i = 0; i < 8; ++i) any16 |= Crypto::randomU16();
  EXPECT_NE(any16, 0u);
  EXPECT_NE(Crypto::randomU32() | Crypto::randomU32(), 0u);
  EXPECT_NE(Crypto::randomU64(), 0u);
  unsigned char buffer[64] = {};
  EXPECT_EQ(Crypto::randomBytes(buffer, sizeof buffer), 1);
  EXPECT_TRUE(std::any_of(buffer, buffer + sizeof buffer, [](unsigned char b) { return b != 0; }));

  const auto lines = logger_.lines();
  EXPECT_EQ(static_cast<int>(lines.size()), g_generatorCalls);
  for (const CapturingLogger::Line& line : lines) {
    EXPECT_EQ(line.level, ILogger::kFatal);
    EXPECT_EQ(line.tag, "Crypto");
    EXPECT_EQ(line.text.rfind("RAND_bytes() failed", 0), 0u) << line.text;
  }
}

TEST_F(RandomSourceTest, FailureWithoutLoggerStillFallsBack) {
  Crypto::internal::setRandomGenerator(&failingGenerator);
  g_logger = nullptr;
  EXPECT_NE(Crypto::randomU64(), 0u);
  EXPECT_EQ(g_generatorCalls, 1);
}

}  // namespace
