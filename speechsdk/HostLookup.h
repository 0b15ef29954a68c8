#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SpeechEngine {

// HostLookup: the name lookup of one "host:port", shared by every user of the process (of()):
// the streaming recognisers, the HTTP engine and the Translator's request. Streams and requests
// that start together cost one lookup between them, and no lookup waits for another address's.
//
// Single flight: at most one lookup per address runs at a time; callers that arrive while it runs
// are queued and all answered when it ends. A successful answer is cached for kCacheFor from the
// time its lookup started; a failure is not cached. A caller that could not connect to an answer's
// endpoints forgets that answer, so that the next caller looks the name up again.
//
// Each lookup runs getaddrinfo on a short-lived thread of its own, detached on purpose: nobody
// joins it and process exit does not wait for it. It ends by itself once getaddrinfo has returned,
// which the system resolver bounds by its own time-outs and attempts (resolv.conf), and the
// waiters' callbacks have run. It holds a shared_ptr to its HostLookup until the answer is in (so
// the address stays registered while its lookup runs) and lets go before the waiters hear it.
//
// Thread safety: every method may be called from any thread. Callbacks never run under the lock:
// at once on the calling thread (a fresh cached answer, a literal address, a lookup thread that
// could not start) or on the lookup's thread. A callback must not block (it holds up every other
// waiter of the address), should only post its work to where it belongs, and may call resolve()
// again. An exception it throws is logged and dropped. The registry of of() keeps an address
// while someone holds it or its lookup runs: a caller keeps the cache alive by holding the
// shared_ptr.
class HostLookup : public std::enable_shared_from_this<HostLookup> {
 public:
  using Clock = std::chrono::steady_clock;
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  struct Answer {
    std::shared_ptr<const Endpoints> endpoints;  // null when the lookup failed; never empty
    std::string error;                           // what failed, for a log line; "" on success
    bool local = false;  // the failure was the process's own (no thread could start, no memory)
    uint64_t generation = 0;  // names this answer, for forget(); 0 for a literal address
  };
  using Callback = std::function<void(const Answer&)>;
  static constexpr std::chrono::seconds kCacheFor{60};

  // The lookup of host (without brackets) and port (a number), shared by the process.
  static std::shared_ptr<HostLookup> of(const std::string& host, const std::string& port);

  // A fresh cached answer: `done` runs at once on the calling thread. Otherwise `done` runs when
  // the one lookup in flight for this address ends (started now if none runs), on the lookup's
  // thread. A literal IPv4/IPv6 address (or a port that is no number: an error) answers at once,
  // with no thread and no cache. `done` must not block.
  void resolve(Clock::time_point now, Callback done);

  // resolve(), waited for on the calling thread: the answer, or nullopt once `deadline` has passed
  // or `stop` (asked every stopEvery while waiting; may be empty) returned true. An answer that
  // comes later is dropped. Never call it from a lookup's callback or from a thread that others
  // wait for.
  std::optional<Answer> resolveAndWait(Clock::time_point now, Clock::time_point deadline,
                                       const std::function<bool()>& stop,
                                       Clock::duration stopEvery);

  // Connecting to the endpoints of answer `generation` failed: drop that answer from the cache (a
  // newer answer stays), so the next attempt looks the name up again.
  void forget(uint64_t generation);

  // Tests: replaces getaddrinfo for every lookup started afterwards (called on the lookup thread,
  // must not throw); empty restores it. true with `out` filled, or false with `error` set.
  using Resolver = std::function<bool(const std::string& host, const std::string& port,
                                      Endpoints* out, std::string* error)>;
  static void setResolverForTests(Resolver resolver);
  // Lookups started in the process (threads that began looking up), for tests.
  static uint64_t lookupsStarted();

  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

 private:
  HostLookup(std::string host, std::string port);

  // The body of a lookup's thread.
  static void _lookUp(std::shared_ptr<HostLookup> self, std::string host, Resolver resolver,
                      Clock::time_point startedAt) noexcept;
  // Caches a successful answer, ends the flight and hands over the waiters to answer.
  std::vector<Callback> _land(const Answer& answer, Clock::time_point startedAt) noexcept;

  const std::string _host;
  const std::string _port;
  // The answer that needs no lookup, made once: a literal address's endpoint, or the error of a
  // port that is no number.
  bool _answersAtOnce = false;
  Answer _fixedAnswer;

  mutable std::mutex _mutex;
  bool _inFlight = false;                    // guarded by _mutex
  std::vector<Callback> _waiting;            // guarded by _mutex; answered when the flight ends
  std::shared_ptr<const Endpoints> _cached;  // guarded by _mutex
  Clock::time_point _cachedAt{};             // guarded by _mutex; when its lookup started
  uint64_t _cachedGeneration = 0;            // guarded by _mutex
};

// HostLookupKeeper: holds the HostLookups that an owner used lately, so that their cached answers
// serve its next requests (the registry of HostLookup::of keeps an address only while it is held).
// Bounded: at most `capacity` addresses, the least recently used goes first, and an address unused
// for HostLookup::kCacheFor (its cache would be stale) goes at the next call.
// Thread safety: every method may be called from any thread.
class HostLookupKeeper {
 public:
  explicit HostLookupKeeper(size_t capacity) : _capacity(capacity) {}
  std::shared_ptr<HostLookup> of(const std::string& host, const std::string& port,
                                 HostLookup::Clock::time_point now);
  size_t size() const;

 private:
  struct Kept {
    std::shared_ptr<HostLookup> lookup;
    HostLookup::Clock::time_point usedAt;
  };
  const size_t _capacity;
  mutable std::mutex _mutex;
  std::map<std::pair<std::string, std::string>, Kept> _kept;  // guarded by _mutex
};

}  // namespace SpeechEngine
