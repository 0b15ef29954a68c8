#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/Net/AddressResolver.h"
#include "support/CapturingLogger.h"

namespace {

using namespace std::chrono_literals;

sockaddr_storage socketAddress(int family, const char* text) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
  }
  return storage;
}

std::string numericText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      address.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
  inet_ntop(address.ss_family, bytes, text, sizeof text);
  return text;
}

uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);  // same offset for v6
}

// Lookup jobs outlive the calls that gave up on them; wait for their threads to let go.
// The bound only ends a failing test.
bool waitForNoJobs() {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (internal::resolverJobsInFlight() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Installs a recording lookup (and a short time-out) for one test; puts the real one back after.
class AddressResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { install(2500ms); }
  void TearDown() override {
    EXPECT_TRUE(waitForNoJobs());
    internal::setResolverSettings(std::move(previous));
  }

  void install(std::chrono::milliseconds timeout, int maxInFlight = 16) {
    internal::ResolverSettings settings;
    settings.timeout = timeout;
    settings.maxInFlight = maxInFlight;
    settings.lookup = [this](const std::string& host, std::vector<sockaddr_storage>& found) {
      std::shared_ptr<std::latch> gate;
      bool result = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        lookedUp.push_back(host);
        found = answer;
        gate = hold;
        result = succeed;
      }
      lookedUpChanged.notify_all();
      if (gate) gate->wait();
      return result;
    };
    auto before = internal::setResolverSettings(std::move(settings));
    if (!installed) previous = std::move(before);
    installed = true;
  }

  std::vector<std::string> lookups() {
    std::lock_guard<std::mutex> lock(mutex);
    return lookedUp;
  }

  // Waits until `count` lookups have begun; the bound only ends a failing test.
  bool waitForLookups(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return lookedUpChanged.wait_for(lock, 120s, [&] { return lookedUp.size() >= count; });
  }

  CapturingLogger logger;
  ScopedGlobalLogger scopedLogger{&logger};
  std::mutex mutex;
  std::condition_variable lookedUpChanged;
  std::vector<std::string> lookedUp;     // guarded by mutex
  std::vector<sockaddr_storage> answer;  // guarded by mutex
  std::shared_ptr<std::latch> hold;      // guarded by mutex; lookups wait on it when set
  bool succeed = true;
  bool installed = false;
  internal::ResolverSettings previous;
};

TEST_F(AddressResolverTest, NumericHostsAreConvertedWithoutALookup) {
  sockaddr_storage address{};
  ASSERT_EQ(resolveAddress("127.0.0.1", 8080, &address, 0), 16);
  EXPECT_EQ(address.ss_family, AF_INET);
  EXPECT_EQ(numericText(address), "127.0.0.1");
  EXPECT_EQ(portOf(address), 8080);

  ASSERT_EQ(resolveAddress("::1", 443, &address, AF_INET), 28);
  EXPECT_EQ(address.ss_family, AF_INET6);
  EXPECT_EQ(numericText(address), "::1");
  EXPECT_EQ(portOf(address), 443);
  EXPECT_TRUE(lookups().empty());
}

TEST_F(AddressResolverTest, FailuresLogAndLeaveTheAddressAlone) {
  const std::string tooLong(kMaxHostNameLength + 1, 'a');
  struct Case {
    const char* name;
    const char* host;
    const char* logged;
  } cases[] = {
      {"null", nullptr, "failed to resolve address ''"},
      {"empty", "", "failed to resolve address ''"},
      {"254 characters", tooLong.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_storage address;
    std::memset(&address, 0x77, sizeof address);
    EXPECT_EQ(resolveAddress(c.host, 80, &address, 0), -1);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&address)[0], 0x77);
    const auto lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::kError);
    EXPECT_EQ(lines[0].tag, "IP");
    if (c.logged != nullptr) {
      EXPECT_EQ(lines[0].text, c.logged);
    }
  }
  // A name that is too long is refused whole, never looked up cut short.
  EXPECT_TRUE(lookups().empty());
}

TEST_F(AddressResolverTest, HostNamesAreLookedUpWholeAndIPv4ComesFirst) {
  const std::string longest = std::string(kMaxHostNameLength - 4, 'h') + ".com";
  answer = {socketAddress(AF_INET6, "2001:db8::7"), socketAddress(AF_INET, "192.0.2.9")};

  sockaddr_storage address{};
  ASSERT_EQ(resolveAddress(longest.c_str(), 5060, &address, 0), 16);
  EXPECT_EQ(numericText(address), "192.0.2.9");
  EXPECT_EQ(portOf(address), 5060);
  ASSERT_EQ(resolveAddress("example.test", 5061, &address, AF_INET6), 28);
  EXPECT_EQ(numericText(address), "2001:db8::7");
  EXPECT_EQ(portOf(address), 5061);
  EXPECT_EQ(lookups(), (std::vector<std::string>{longest, "example.test"}));

  answer = {socketAddress(AF_INET, "192.0.2.9")};
  EXPECT_EQ(resolveAddress("v4only.test", 1, &address, AF_INET6), -1);
  answer.clear();
  EXPECT_EQ(resolveAddress("nothing.test", 1, &address, 0), -1);
  answer = {socketAddress(AF_INET, "192.0.2.9")};
  succeed = false;
  EXPECT_EQ(resolveAddress("failing.test", 1, &address, 0), -1);
  EXPECT_EQ(logger.take().size(), 3u);
}

TEST_F(AddressResolverTest, AHangingLookupEndsAtTheDeadlineAndIsFreedLater) {
  install(30ms);
  hold = std::make_shared<std::latch>(1);
  answer = {socketAddress(AF_INET, "192.0.2.9")};

  sockaddr_storage address{};
  EXPECT_EQ(resolveAddress("slow.test", 80, &address, 0), -1);
  EXPECT_EQ(internal::resolverJobsInFlight(), 1);  // the thread still holds its job
  hold->count_down();
  EXPECT_TRUE(waitForNoJobs());  // and frees it once the lookup returns (ASan checks the rest)
}

// At most 16 lookups are in flight: callers that gave up leave their jobs running, and while 16
// hang a further call fails at once, without a thread or a lookup of its own and without waiting
// for its time-out.
TEST_F(AddressResolverTest, LookupsInFlightAreBounded) {
  install(5ms);
  hold = std::make_shared<std::latch>(1);
  sockaddr_storage address{};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(resolveAddress(("held" + std::to_string(i) + ".test").c_str(), 80, &address, 0), -1);
  }
  EXPECT_EQ(internal::resolverJobsInFlight(), 16);
  // Each job's thread reaches the lookup on its own schedule; the callers gave up after 5 ms.
  ASSERT_TRUE(waitForLookups(16));

  // The seventeenth, with a time-out it would never see the end of, fails at once: no thread, no
  // lookup, the failure line.
  install(std::chrono::hours(1));
  logger.clear();
  auto call = std::async(std::launch::async, [] {
    sockaddr_storage ignored{};
    return resolveAddress("one-more.test", 80, &ignored, 0);
  });
  const bool returned = call.wait_for(120s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the call waited for a job";
  if (!returned) hold->count_down();  // lets the jobs (and the call) end
  EXPECT_EQ(call.get(), -1);
  EXPECT_EQ(lookups().size(), 16u);
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].text, "failed to resolve address 'one-more.test'");

  if (returned) hold->count_down();
  ASSERT_TRUE(waitForNoJobs());
  hold.reset();
  answer = {socketAddress(AF_INET, "192.0.2.9")};
  install(2500ms);
  EXPECT_EQ(resolveAddress("again.test", 80, &address, 0), 16);
}

// Invariant: concurrent callers each get the address of their own lookup, and every job is freed.
TEST_F(AddressResolverTest, ConcurrentCallersGetTheirOwnResults) {
  internal::ResolverSettings settings;
  settings.lookup = [](const std::string& host, std::vector<sockaddr_storage>& found) {
    found.push_back(socketAddress(AF_INET, ("10.0.0." + host.substr(1)).c_str()));
    return true;
  };
  internal::setResolverSettings(std::move(settings));
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([i, &correct] {
      for (int round = 0; round < 20; ++round) {
        sockaddr_storage address{};
        if (resolveAddress(("h" + std::to_string(i)).c_str(), i, &address, AF_INET) == 16 &&
            numericText(address) == "10.0.0." + std::to_string(i) && portOf(address) == i) {
          ++correct;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(correct.load(), 8 * 20);
}

TEST(AddressResolverSystemTest, LocalhostResolves) {
  sockaddr_storage address{};
  ASSERT_EQ(resolveAddress("localhost", 9, &address, AF_INET), 16);
  EXPECT_EQ(numericText(address), "127.0.0.1");
  EXPECT_EQ(portOf(address), 9);
}

TEST(AddressClassesTest, NumericTextsAreClassified) {
  struct Case {
    const char* text;
    int family;
    int klass;
  } cases[] = {
      {"10.0.0.1", AF_INET, 1},
      {"239.1.2.3", AF_INET, 2},
      {"224.0.0.1", AF_INET, 2},
      {"223.255.255.255", AF_INET, 1},
      {"240.0.0.1", AF_INET, 1},
      {"2001:db8::1", AF_INET6, 3},
      {"ff02::1", AF_INET6, 4},
      {"::ffff:224.0.0.1", AF_INET6, 3},
      {"example.com", -1, 0},
      {"10.0.0.256", -1, 0},
      {"", -1, 0},
      {"fe80::1%eth0", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipAddressFamily(c.text), c.family);
    EXPECT_EQ(classifyIpAddress(c.text), c.klass);
    EXPECT_EQ(isIPv4Address(c.text), c.family == AF_INET);
    EXPECT_EQ(isIPv6Address(c.text), c.family == AF_INET6);
    EXPECT_EQ(isIpAddress(c.text), c.family != -1);
  }
  EXPECT_EQ(classifyIpAddress(nullptr), 0);
  EXPECT_FALSE(isIpAddress(nullptr));
  EXPECT_STREQ(loopbackAddress(AF_INET), "127.0.0.1");
  EXPECT_STREQ(loopbackAddress(AF_INET6), "::1");
  EXPECT_EQ(loopbackAddress(AF_UNIX), nullptr);
}

TEST(AddressClassesTest, Bytes16KeepsNulBytesAndRefusesNull) {
  const unsigned char bytes[16] = {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  const std::string text = bytes16ToString(bytes);
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(std::memcmp(text.data(), bytes, 16), 0);
  EXPECT_THROW(bytes16ToString(nullptr), std::logic_error);
}

}  // namespace
