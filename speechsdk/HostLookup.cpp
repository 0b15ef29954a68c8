#include "speechsdk/HostLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "shared/LogLimiter.h"
#include "shared/Platform.h"
#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

namespace ip = boost::asio::ip;

std::atomic<uint64_t> g_lookupsStarted{0};
std::atomic<uint64_t> g_lastGeneration{0};  // answers are numbered from 1; 0 names none
// Lookups of the process that have not returned (their threads, and the ones starting).
std::atomic<int> g_lookupsOut{0};

// A stuck lookup replaced, and one that could not be: every caller of a hanging name repeats them.
LogLimiter g_replacedLines;
LogLimiter g_boundLines;

uint64_t nextGeneration() { return g_lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

// Counts a lookup that replaces a stuck one in the process's bound; false when it is full.
bool reserveReplacingLookup() {
  int out = g_lookupsOut.load(std::memory_order_relaxed);
  while (out < HostLookup::kMaxLookupsInProcess) {
    if (g_lookupsOut.compare_exchange_weak(out, out + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

std::mutex& resolverMutex() {
  static std::mutex mutex;
  return mutex;
}

HostLookup::Resolver& testResolver() {
  static HostLookup::Resolver resolver;  // guarded by resolverMutex()
  return resolver;
}

HostLookup::Resolver currentResolver() {
  std::lock_guard<std::mutex> lock(resolverMutex());
  return testResolver();
}

// The port as a number, false when it is none (or out of range).
bool portNumber(const std::string& port, unsigned short* number) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  const auto [at, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || at != end || value > 65535) return false;
  *number = static_cast<unsigned short>(value);
  return true;
}

// Errors that are the process's own: the service's name could be fine.
bool localErrno(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
         error == EAGAIN;
}

bool systemLookup(const std::string& host, const std::string& port, HostLookup::Endpoints* out,
                  std::string* error, bool* local) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A numeric port needs no services database; no IPv6 addresses on a host that has no IPv6 (or
  // IPv4 on one without IPv4): connecting to them could only fail.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (result != 0) {
    if (result == EAI_SYSTEM) {
      const int system = errno;
      *error = std::error_code(system, std::generic_category()).message();
      *local = localErrno(system);
    } else {
      *error = gai_strerror(result);
      *local = result == EAI_MEMORY;
    }
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      out->emplace_back(ip::address_v4(bytes), ntohs(in.sin_port));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ai_addr, sizeof in6);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      out->emplace_back(ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
    }
  }
  return true;
}

// Runs one waiter's callback; what it throws stops at this boundary.
void answerWaiter(const HostLookup::Callback& done, const HostLookup::Answer& answer,
                  const std::string& host) noexcept {
  try {
    done(answer);
  } catch (const std::exception& e) {
    VTL_LOGE(kSpeechSdkTag, "name lookup of %s: a waiter's callback threw: %s", host.c_str(),
             e.what());
  } catch (...) {
    VTL_LOGE(kSpeechSdkTag, "name lookup of %s: a waiter's callback threw", host.c_str());
  }
}

}  // namespace

HostLookup::HostLookup(std::string host, std::string port)
    : _host(std::move(host)), _port(std::move(port)) {
  unsigned short number = 0;
  if (!portNumber(_port, &number)) {
    _answersAtOnce = true;
    _fixedAnswer.error = "the port '" + _port + "' is not a number";
    return;
  }
  boost::system::error_code ec;
  const ip::address address = ip::make_address(_host, ec);
  if (ec) return;
  _answersAtOnce = true;
  _fixedAnswer.endpoints = std::make_shared<const Endpoints>(1, ip::tcp::endpoint(address, number));
}

std::shared_ptr<HostLookup> HostLookup::of(const std::string& host, const std::string& port) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<HostLookup>>
      known;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  // A lookup in flight holds its HostLookup (the thread's reference), and an entry only the map
  // holds can be taken by no one but a caller of of(), who waits for this lock: an entry whose
  // only holder is the map has no lookup in flight and no user, and goes.
  std::erase_if(known, [](const auto& entry) { return entry.second.use_count() == 1; });
  std::shared_ptr<HostLookup>& slot = known[{host, port}];
  if (!slot) slot.reset(new HostLookup(host, port));
  return slot;
}

HostLookup::Ticket HostLookup::resolve(Clock::time_point now, Callback done) {
  if (!done) return kNoTicket;
  if (_answersAtOnce) {
    answerWaiter(done, _fixedAnswer, _host);
    return kNoTicket;
  }
  Answer cached;
  Ticket ticket = kNoTicket;
  uint64_t flight = 0;             // the lookup to start; 0: none
  long long stuckForSeconds = -1;  // the current lookup's age when it is taken for stuck
  int lookupsOut = 0;              // of the address, when it is stuck
  int processOut = 0;              // of the process, likewise
  bool bounded = false;            // a stuck lookup that no other may replace yet
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_cached && now < _cachedAt + kCacheFor) {
      cached.endpoints = _cached;
      cached.generation = _cachedGeneration;
    } else {
      ticket = ++_lastTicket;
      _waiting.emplace(ticket, std::move(done));
      if (_inFlight) {
        if (now < _flightStartedAt + kStuckAfter) return ticket;  // the current lookup answers it
        stuckForSeconds = static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - _flightStartedAt).count());
        lookupsOut = _lookupsOut;
        bounded = _lookupsOut >= kMaxLookupsPerAddress || !reserveReplacingLookup();
        processOut = g_lookupsOut.load(std::memory_order_relaxed);
      } else {
        // The first lookup of the address since the last one returned: always starts (at most
        // kMaxLookupsPerAddress - 1 replaced ones can be out, as only the current one returning
        // ends a flight).
        g_lookupsOut.fetch_add(1, std::memory_order_relaxed);
      }
      if (!bounded) {
        flight = ++_flights;
        _inFlight = true;
        _flightStartedAt = now;
        ++_lookupsOut;
      }
    }
  }
  if (cached.endpoints) {
    answerWaiter(done, cached, _host);
    return kNoTicket;
  }
  if (bounded) {
    VTL_LOGW_LIMITED(g_boundLines, kSpeechSdkTag,
                     "name lookup of %s has not returned for %lld s; no other starts: %d of its "
                     "lookups and %d of the process have not returned",
                     _host.c_str(), stuckForSeconds, lookupsOut, processOut);
    return ticket;
  }
  if (stuckForSeconds >= 0) {
    VTL_LOGW_LIMITED(g_replacedLines, kSpeechSdkTag,
                     "name lookup of %s has not returned for %lld s; another starts", _host.c_str(),
                     stuckForSeconds);
  }
  try {
    std::thread(&HostLookup::_lookUp, shared_from_this(), _host, currentResolver(), flight, now)
        .detach();
  } catch (const std::exception& e) {
    // No thread, no memory: the process's own failure, said at once to everyone queued so far.
    Answer failure;
    failure.local = true;
    failure.generation = nextGeneration();
    try {
      failure.error = std::string("could not start a name lookup: ") + e.what();
    } catch (...) {
    }
    for (const auto& [queued, waiter] : _land(failure, flight, now)) {
      answerWaiter(waiter, failure, _host);
    }
    return kNoTicket;
  }
  return ticket;
}

void HostLookup::leave(Ticket ticket) {
  if (ticket == kNoTicket) return;
  Callback left;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(_mutex);
  const auto found = _waiting.find(ticket);
  if (found == _waiting.end()) return;
  left = std::move(found->second);
  _waiting.erase(found);
}

std::optional<HostLookup::Answer> HostLookup::resolveAndWait(Clock::time_point now,
                                                             Clock::time_point deadline,
                                                             const std::function<bool()>& stop,
                                                             Clock::duration stopEvery) {
  // Shared with the callback, which may run after this caller has given up.
  struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;  // guarded by mutex
  };
  auto slot = std::make_shared<Slot>();
  const Ticket ticket = resolve(now, [slot](const Answer& answer) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->answer = answer;
    slot->answered.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(slot->mutex);
    for (;;) {
      if (slot->answer) return slot->answer;
      if (Clock::now() >= deadline) break;
      if (stop) {
        lock.unlock();
        const bool stopped = stop();
        lock.lock();
        if (stopped && !slot->answer) break;
      }
      slot->answered.wait_until(lock,
                                stop ? std::min(deadline, Clock::now() + stopEvery) : deadline);
    }
  }
  leave(ticket);  // given up: nothing of this wait stays queued
  return std::nullopt;
}

void HostLookup::forget(uint64_t generation) {
  std::shared_ptr<const Endpoints> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lock(_mutex);
  if (generation == 0 || generation != _cachedGeneration) return;
  dropped = std::move(_cached);
  _cachedGeneration = 0;
}

void HostLookup::_lookUp(std::shared_ptr<HostLookup> self, std::string host, Resolver resolver,
                         uint64_t flight, Clock::time_point startedAt) noexcept {
  g_lookupsStarted.fetch_add(1, std::memory_order_relaxed);
  setThreadName("sdkLookup");
  Answer answer;
  try {
    auto endpoints = std::make_shared<Endpoints>();
    std::string error;
    bool local = false;
    const bool found = resolver ? resolver(host, self->_port, endpoints.get(), &error)
                                : systemLookup(host, self->_port, endpoints.get(), &error, &local);
    if (found && !endpoints->empty()) {
      answer.endpoints = std::move(endpoints);
    } else {
      answer.error = found ? "the name has no address" : error.empty() ? "lookup failed" : error;
      answer.local = !found && local;
    }
  } catch (const std::bad_alloc&) {
    answer.endpoints.reset();
    answer.error = "out of memory";  // short enough to need no allocation
    answer.local = true;
  } catch (const std::exception& e) {
    answer.endpoints.reset();
    answer.error = "lookup failed";
    VTL_LOGE(kSpeechSdkTag, "name lookup of %s threw: %s", host.c_str(), e.what());
  } catch (...) {
    answer.endpoints.reset();
    answer.error = "lookup failed";
  }
  answer.generation = nextGeneration();
  if (answer.endpoints) {
    VTL_LOGD(kSpeechSdkTag, "name lookup of %s: %zu addresses", host.c_str(),
             answer.endpoints->size());
  } else {
    VTL_LOGD(kSpeechSdkTag, "name lookup of %s failed: %s", host.c_str(), answer.error.c_str());
  }
  const Waiting waiting = self->_land(answer, flight, startedAt);
  // The flight is over: the thread lets go of its HostLookup before anyone hears the answer, so
  // that a waiter that lets go of its own finds the address held by no one.
  self.reset();
  for (const auto& [ticket, done] : waiting) answerWaiter(done, answer, host);
}

HostLookup::Waiting HostLookup::_land(const Answer& answer, uint64_t flight,
                                      Clock::time_point startedAt) noexcept {
  Waiting waiting;
  std::lock_guard<std::mutex> lock(_mutex);
  --_lookupsOut;
  g_lookupsOut.fetch_sub(1, std::memory_order_relaxed);
  // The current lookup answers the queue whatever it found. One that was replaced answers it only
  // with a success newer than the cached one: its failure is older news than the current lookup,
  // which the queue keeps waiting for.
  bool answersQueue = false;
  if (_inFlight && flight == _flights) {
    _inFlight = false;
    answersQueue = true;
  }
  if (answer.endpoints && flight > _cachedFlight) {
    _cached = answer.endpoints;
    _cachedAt = startedAt;
    _cachedGeneration = answer.generation;
    _cachedFlight = flight;
    answersQueue = true;
  }
  if (answersQueue) waiting.swap(_waiting);
  return waiting;
}

void HostLookup::setResolverForTests(Resolver resolver) {
  std::lock_guard<std::mutex> lock(resolverMutex());
  testResolver() = std::move(resolver);
}

uint64_t HostLookup::lookupsStarted() { return g_lookupsStarted.load(std::memory_order_relaxed); }

size_t HostLookup::waitingForTests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _waiting.size();
}

int HostLookup::lookupsOutForTests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lookupsOut;
}

int HostLookup::lookupsOutInProcessForTests() {
  return g_lookupsOut.load(std::memory_order_relaxed);
}

std::shared_ptr<HostLookup> HostLookupKeeper::of(const std::string& host, const std::string& port,
                                                 HostLookup::Clock::time_point now) {
  std::vector<std::shared_ptr<HostLookup>> dropped;  // let go of outside the lock
  std::shared_ptr<HostLookup> lookup;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto entry = _kept.begin(); entry != _kept.end();) {
      if (now - entry->second.usedAt >= HostLookup::kCacheFor) {
        dropped.push_back(std::move(entry->second.lookup));
        entry = _kept.erase(entry);
      } else {
        ++entry;
      }
    }
    const auto key = std::make_pair(host, port);
    auto found = _kept.find(key);
    if (found == _kept.end()) {
      while (!_kept.empty() && _kept.size() >= _capacity) {
        auto oldest = _kept.begin();
        for (auto entry = _kept.begin(); entry != _kept.end(); ++entry) {
          if (entry->second.usedAt < oldest->second.usedAt) oldest = entry;
        }
        dropped.push_back(std::move(oldest->second.lookup));
        _kept.erase(oldest);
      }
      if (_capacity == 0) return HostLookup::of(host, port);
      found = _kept.emplace(key, Kept{HostLookup::of(host, port), now}).first;
    }
    found->second.usedAt = std::max(found->second.usedAt, now);
    lookup = found->second.lookup;
  }
  return lookup;
}

size_t HostLookupKeeper::size() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _kept.size();
}

}  // namespace SpeechEngine
