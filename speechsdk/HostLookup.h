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
// Single flight: one lookup per address is current at a time; callers that arrive while it runs
// are queued and all answered when it ends. A successful answer is cached for kCacheFor from the
// time its lookup started; a failure is not cached. A caller that could not connect to an answer's
// endpoints forgets that answer, so that the next caller looks the name up again. A caller whose
// own wait ended (its transfer's limit, an abort) leaves the queue with its ticket: nothing of it
// stays behind however long the lookup takes.
//
// A lookup that never returns (a name service module that hangs, beyond the resolver's own
// time-outs): once the current lookup has run for kStuckAfter, the next caller starts another,
// which becomes current and takes over the queue. The one it replaced may still answer: a success
// is cached and answers the queue unless an answer of a later lookup has been cached already; its
// failure answers no one (the queue waits for the current lookup). Lookups that have not returned
// stay bounded: at most kMaxLookupsPerAddress per address, and a replacing lookup starts only while
// fewer than kMaxLookupsInProcess of the process have not returned (the first lookup of an address
// always starts). Past a bound, callers wait for the current lookup, and a limited line says so.
//
// Each lookup runs getaddrinfo on a short-lived thread of its own, detached on purpose: nobody
// joins it and process exit does not wait for it. It ends by itself once getaddrinfo has returned
// and the waiters' callbacks have run; one that never returns is one of the bounded lookups above.
// It holds a shared_ptr to its HostLookup until the answer is in (so the address stays registered
// while its lookup runs) and lets go before the waiters hear it.
//
// Thread safety: every method may be called from any thread. Callbacks never run under the lock:
// at once on the calling thread (a fresh cached answer, a literal address, a lookup thread that
// could not start) or on a lookup's thread. A callback must not block (it holds up every other
// waiter of the address), should only post its work to where it belongs, and may call resolve()
// again. An exception it throws is logged and dropped. A callback that leave() did not find may
// already be running, or about to: the caller drops an answer it no longer wants. The registry of
// of() keeps an address while someone holds it or its lookup runs: a caller keeps the cache alive
// by holding the shared_ptr.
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
  // Names one caller's place in the queue, for leave(); kNoTicket when it has none (answered at
  // once).
  using Ticket = uint64_t;
  static constexpr Ticket kNoTicket = 0;
  static constexpr std::chrono::seconds kCacheFor{60};
  // A lookup running this long is taken for stuck: the next caller starts another. Past what the
  // system resolver's own time-outs and attempts allow with the usual settings.
  static constexpr std::chrono::seconds kStuckAfter{30};
  // Lookups that have not returned, at most: of one address, and (for the ones that replaced a
  // stuck lookup) of the process.
  static constexpr int kMaxLookupsPerAddress = 3;
  static constexpr int kMaxLookupsInProcess = 32;

  // The lookup of host (without brackets) and port (a number), shared by the process.
  static std::shared_ptr<HostLookup> of(const std::string& host, const std::string& port);

  // A fresh cached answer: `done` runs at once on the calling thread. Otherwise `done` runs when
  // the one lookup in flight for this address ends (started now if none runs), on the lookup's
  // thread. A literal IPv4/IPv6 address (or a port that is no number: an error) answers at once,
  // with no thread and no cache. `done` must not block. Returns the caller's ticket while it
  // waits (kNoTicket when `done` ran at once or was empty).
  Ticket resolve(Clock::time_point now, Callback done);

  // The caller of `ticket` no longer wants the answer: its callback leaves the queue and is
  // destroyed here, unless the answer has already taken it (then it runs, or has run). A ticket
  // answered or left already, or kNoTicket, changes nothing. Never call it with the lock of
  // something the callback's destruction takes.
  void leave(Ticket ticket);

  // resolve(), waited for on the calling thread: the answer, or nullopt once `deadline` has passed
  // or `stop` (asked every stopEvery while waiting; may be empty) returned true. An answer that
  // comes later is dropped, and the caller leaves the queue when it gives up. Never call it from a
  // lookup's callback or from a thread that others wait for.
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
  // Callers queued for this address's answer, its lookups that have not returned, and the
  // process's; for tests.
  size_t waitingForTests() const;
  int lookupsOutForTests() const;
  static int lookupsOutInProcessForTests();

  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

 private:
  HostLookup(std::string host, std::string port);

  // The body of a lookup's thread; `flight` numbers it among the address's lookups.
  static void _lookUp(std::shared_ptr<HostLookup> self, std::string host, Resolver resolver,
                      uint64_t flight, Clock::time_point startedAt) noexcept;
  // The callers waiting, by ticket (tickets grow: the order they came in).
  using Waiting = std::map<Ticket, Callback>;

  // Lookup `flight` has answered: caches a success newer than the cache, ends the flight if it is
  // the current one, and hands over the waiters that the answer is for (in the order they came).
  Waiting _land(const Answer& answer, uint64_t flight, Clock::time_point startedAt) noexcept;

  const std::string _host;
  const std::string _port;
  // The answer that needs no lookup, made once: a literal address's endpoint, or the error of a
  // port that is no number.
  bool _answersAtOnce = false;
  Answer _fixedAnswer;

  mutable std::mutex _mutex;
  Waiting _waiting;                          // guarded by _mutex
  Ticket _lastTicket = kNoTicket;            // guarded by _mutex
  uint64_t _flights = 0;                     // guarded by _mutex; lookups started; the current one
  bool _inFlight = false;                    // guarded by _mutex; the current one has not returned
  Clock::time_point _flightStartedAt{};      // guarded by _mutex; of the current one
  int _lookupsOut = 0;                       // guarded by _mutex; lookups that have not returned
  std::shared_ptr<const Endpoints> _cached;  // guarded by _mutex
  Clock::time_point _cachedAt{};             // guarded by _mutex; when its lookup started
  uint64_t _cachedGeneration = 0;            // guarded by _mutex
  uint64_t _cachedFlight = 0;  // guarded by _mutex; the latest lookup whose success was cached
                               // (kept when forgotten: an earlier one's late answer stays out)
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
