#include "speechsdk/ReconnectPolicy.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "speechsdk/SdkLog.h"

namespace SpeechEngine {
namespace {

// A seed the generator accepts (it must not be 0 modulo its modulus).
std::minstd_rand::result_type minstdSeed(uint64_t seed) {
  return static_cast<std::minstd_rand::result_type>(seed % 2147483646u) + 1u;
}

std::chrono::milliseconds until(ReconnectClock::time_point then, ReconnectClock::time_point now) {
  return std::chrono::ceil<std::chrono::milliseconds>(then - now);
}

}  // namespace

uint64_t jitterSeed(const void* owner) {
  static std::atomic<uint64_t> counter{0};
  return static_cast<uint64_t>(ReconnectClock::now().time_since_epoch().count()) ^
         reinterpret_cast<uintptr_t>(owner) ^ (++counter * 0x9e3779b97f4a7c15ull);
}

std::minstd_rand jitterGenerator(uint64_t seed) { return std::minstd_rand(minstdSeed(seed)); }

std::chrono::milliseconds backOffStep(unsigned steps, std::minstd_rand& random) {
  if (steps <= 1) return std::chrono::milliseconds(0);
  const unsigned doublings = std::min(steps - 2, 8u);
  const int64_t step =
      std::min<int64_t>(kFirstBackOffStep.count() << doublings, kMaxBackOffStep.count());
  // Equal jitter: half the step for sure, the other half drawn.
  std::uniform_int_distribution<int64_t> half(0, step / 2);
  return std::chrono::milliseconds(step - step / 2 + half(random));
}

ServiceHealth::ServiceHealth() : _random(minstdSeed(jitterSeed(this))) {}

ServiceHealth::Admission ServiceHealth::admit(ReconnectClock::time_point now) {
  std::lock_guard<std::mutex> lock(_mutex);
  _forgetIfStale(now);
  _lastTried = std::max(_lastTried, now);
  const uint64_t ticket = _epoch;
  if (now < _holdUntil) {
    ++_admissions.waits;
    return {until(_holdUntil, now), ticket, true};
  }
  if (_failuresInARow < kOutageFailures) {
    ++_admissions.healthy;
    return {std::chrono::milliseconds(0), ticket};
  }
  if (now >= _nextProbe) {
    _nextProbe = now + kProbeInterval;
    ++_admissions.probes;
    return {std::chrono::milliseconds(0), ticket};
  }
  ++_admissions.waits;
  return {until(_nextProbe, now), ticket};
}

void ServiceHealth::failed(uint64_t ticket, ReconnectClock::time_point now,
                           std::chrono::milliseconds retryAfter) {
  std::lock_guard<std::mutex> lock(_mutex);
  // The service's own word about now, whenever the attempt was admitted, but bounded: a hostile
  // or mistaken value must not stop the address.
  const std::chrono::milliseconds hold =
      std::clamp(retryAfter, std::chrono::milliseconds(0), kMaxRetryAfter);
  if (hold.count() > 0) {
    _holdUntil = std::max(_holdUntil, now + hold);
    _lastTried = std::max(_lastTried, now);
  }
  // Admitted before the last success (or before a fresh start): the service answered since, so
  // this failure says nothing about it now.
  if (ticket != _epoch) return;
  _lastTried = std::max(_lastTried, now);
  if (_failuresInARow < kOutageFailures) ++_failuresInARow;
}

void ServiceHealth::refused(ReconnectClock::time_point now) {
  std::lock_guard<std::mutex> lock(_mutex);
  _forgetIfStale(now);
  _lastTried = std::max(_lastTried, now);
  _failuresInARow = kOutageFailures;
  // The refused attempt was this interval's probe.
  _nextProbe = std::max(_nextProbe, now + kProbeInterval);
}

void ServiceHealth::succeeded(ReconnectClock::time_point now) {
  Waiters waiters;
  std::vector<std::chrono::milliseconds> jitters;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_epoch;
    _failuresInARow = 0;
    _lastTried = std::max(_lastTried, now);
    waiters.swap(_waiters);
    std::uniform_int_distribution<int64_t> draw(0, kWakeJitter.count());
    jitters.reserve(waiters.size());
    for (size_t i = 0; i < waiters.size(); ++i) {
      jitters.push_back(std::chrono::milliseconds(draw(_random)));
    }
  }
  size_t i = 0;
  for (auto& [id, wake] : waiters) {
    try {
      wake(jitters[i++]);
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "service address: waking a waiting recogniser failed: %s", e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "service address: waking a waiting recogniser failed");
    }
  }
}

ServiceHealth::Registration ServiceHealth::notifyWhenOpen(
    std::function<void(std::chrono::milliseconds)> wake) {
  if (!wake) return {};
  std::lock_guard<std::mutex> lock(_mutex);
  const uint64_t id = ++_lastWaiter;
  _waiters.emplace(id, std::move(wake));
  return Registration(this, id);
}

size_t ServiceHealth::waiters() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _waiters.size();
}

void ServiceHealth::_leave(uint64_t id) {
  std::function<void(std::chrono::milliseconds)> wake;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(_mutex);
  auto entry = _waiters.find(id);
  if (entry == _waiters.end()) return;  // woken already
  wake = std::move(entry->second);
  _waiters.erase(entry);
}

ServiceHealth::Registration::Registration(Registration&& other) noexcept
    : _health(std::exchange(other._health, nullptr)), _id(std::exchange(other._id, 0)) {}

ServiceHealth::Registration& ServiceHealth::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    _health = std::exchange(other._health, nullptr);
    _id = std::exchange(other._id, 0);
  }
  return *this;
}

void ServiceHealth::Registration::reset() {
  if (_health == nullptr) return;
  std::exchange(_health, nullptr)->_leave(_id);
}

ServiceHealth::Admissions ServiceHealth::admissions() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _admissions;
}

bool ServiceHealth::outage() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _failuresInARow >= kOutageFailures;
}

bool ServiceHealth::healthy() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _failuresInARow == 0;
}

void ServiceHealth::_forgetIfStale(ReconnectClock::time_point now) {
  if (_failuresInARow == 0 || now < _holdUntil || now - _lastTried < kForgetAfter) return;
  _failuresInARow = 0;
  _nextProbe = {};
  ++_epoch;  // attempts from before the fresh start do not count against it
}

bool ServiceHealth::_forgettable(ReconnectClock::time_point now) const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (now < _holdUntil) return false;  // a Retry-After still holds everyone back
  return _failuresInARow == 0 || now - _lastTried >= kForgetAfter;
}

std::shared_ptr<ServiceHealth> ServiceHealth::of(const std::string& address) {
  return of(address, ReconnectClock::now());
}

std::shared_ptr<ServiceHealth> ServiceHealth::of(const std::string& address,
                                                 ReconnectClock::time_point now) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ServiceHealth>> known;  // guarded by mutex
  // Destroyed after the lock is released: a dropped entry's waiters may hold recognisers.
  std::vector<std::shared_ptr<ServiceHealth>> dropped;
  std::lock_guard<std::mutex> lock(mutex);
  // An address is remembered while someone holds it, or while it is failing and was tried
  // lately: recognisers made during an outage still find the gate closed. An entry only the map
  // holds cannot be taken by anyone but a caller of of(), who waits for this lock.
  for (auto entry = known.begin(); entry != known.end();) {
    if (entry->second.use_count() == 1 && entry->second->_forgettable(now)) {
      dropped.push_back(std::move(entry->second));
      entry = known.erase(entry);
    } else {
      ++entry;
    }
  }
  std::shared_ptr<ServiceHealth>& slot = known[address];
  if (!slot) slot = std::make_shared<ServiceHealth>();
  return slot;
}

}  // namespace SpeechEngine
