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

#include "shared/Platform.h"
#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

namespace ip = boost::asio::ip;

std::atomic<uint64_t> g_lookupsStarted{0};
std::atomic<uint64_t> g_lastGeneration{0};  // answers are numbered from 1; 0 names none

uint64_t nextGeneration() { return g_lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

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

void HostLookup::resolve(Clock::time_point now, Callback done) {
  if (!done) return;
  if (_answersAtOnce) {
    answerWaiter(done, _fixedAnswer, _host);
    return;
  }
  Answer cached;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_cached && now < _cachedAt + kCacheFor) {
      cached.endpoints = _cached;
      cached.generation = _cachedGeneration;
    } else {
      _waiting.push_back(std::move(done));
      if (_inFlight) return;  // the flight in progress answers this caller too
      _inFlight = true;
    }
  }
  if (cached.endpoints) {
    answerWaiter(done, cached, _host);
    return;
  }
  try {
    std::thread(&HostLookup::_lookUp, shared_from_this(), _host, currentResolver(), now).detach();
  } catch (const std::exception& e) {
    // No thread, no memory: the process's own failure, said at once to everyone queued so far.
    Answer failure;
    failure.local = true;
    failure.generation = nextGeneration();
    try {
      failure.error = std::string("could not start a name lookup: ") + e.what();
    } catch (...) {
    }
    for (const Callback& waiter : _land(failure, now)) answerWaiter(waiter, failure, _host);
  }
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
  resolve(now, [slot](const Answer& answer) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->answer = answer;
    slot->answered.notify_all();
  });
  std::unique_lock<std::mutex> lock(slot->mutex);
  for (;;) {
    if (slot->answer) return slot->answer;
    if (Clock::now() >= deadline) return std::nullopt;
    if (stop) {
      lock.unlock();
      const bool stopped = stop();
      lock.lock();
      if (stopped && !slot->answer) return std::nullopt;
    }
    slot->answered.wait_until(lock, stop ? std::min(deadline, Clock::now() + stopEvery) : deadline);
  }
}

void HostLookup::forget(uint64_t generation) {
  std::shared_ptr<const Endpoints> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lock(_mutex);
  if (generation == 0 || generation != _cachedGeneration) return;
  dropped = std::move(_cached);
  _cachedGeneration = 0;
}

void HostLookup::_lookUp(std::shared_ptr<HostLookup> self, std::string host, Resolver resolver,
                         Clock::time_point startedAt) noexcept {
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
  const std::vector<Callback> waiting = self->_land(answer, startedAt);
  // The flight is over: the thread lets go of its HostLookup before anyone hears the answer, so
  // that a waiter that lets go of its own finds the address held by no one.
  self.reset();
  for (const Callback& done : waiting) answerWaiter(done, answer, host);
}

std::vector<HostLookup::Callback> HostLookup::_land(const Answer& answer,
                                                    Clock::time_point startedAt) noexcept {
  std::vector<Callback> waiting;
  std::lock_guard<std::mutex> lock(_mutex);
  if (answer.endpoints) {
    _cached = answer.endpoints;
    _cachedAt = startedAt;
    _cachedGeneration = answer.generation;
  }
  _inFlight = false;
  waiting.swap(_waiting);
  return waiting;
}

void HostLookup::setResolverForTests(Resolver resolver) {
  std::lock_guard<std::mutex> lock(resolverMutex());
  testResolver() = std::move(resolver);
}

uint64_t HostLookup::lookupsStarted() { return g_lookupsStarted.load(std::memory_order_relaxed); }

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
