#include "speechsdk/ReconnectPolicy.h"

#include <algorithm>
#include <map>

namespace SpeechEngine {

ReconnectBackOff::ReconnectBackOff(uint64_t seed)
    : _random(static_cast<std::minstd_rand::result_type>(seed % 2147483646u) + 1u) {}

std::chrono::milliseconds ReconnectBackOff::failed() {
  ++_steps;
  if (_steps == 1) return std::chrono::milliseconds(0);
  const unsigned doublings = std::min(_steps - 2, 8u);
  const int64_t step = std::min<int64_t>(kFirstStep.count() << doublings, kMaxStep.count());
  // Equal jitter: half the step for sure, the other half drawn.
  std::uniform_int_distribution<int64_t> half(0, step / 2);
  return std::chrono::milliseconds(step - step / 2 + half(_random));
}

std::chrono::milliseconds ServiceHealth::admit(ReconnectClock::time_point now) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_failuresInARow < kOutageFailures) {
    ++_admissions.healthy;
    return std::chrono::milliseconds(0);
  }
  if (now >= _nextProbe) {
    _nextProbe = now + kProbeInterval;
    ++_admissions.probes;
    return std::chrono::milliseconds(0);
  }
  ++_admissions.waits;
  return std::chrono::ceil<std::chrono::milliseconds>(_nextProbe - now);
}

ServiceHealth::Admissions ServiceHealth::admissions() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _admissions;
}

void ServiceHealth::failed() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_failuresInARow < kOutageFailures) ++_failuresInARow;
}

void ServiceHealth::succeeded() {
  std::lock_guard<std::mutex> lock(_mutex);
  _failuresInARow = 0;
}

bool ServiceHealth::outage() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _failuresInARow >= kOutageFailures;
}

std::shared_ptr<ServiceHealth> ServiceHealth::of(const std::string& address) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ServiceHealth>> known;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<ServiceHealth>& slot = known[address];
  if (!slot) slot = std::make_shared<ServiceHealth>();
  std::shared_ptr<ServiceHealth> health = slot;
  // An address is remembered while someone holds it or while it is failing: recognisers made
  // during an outage still find the gate closed. The rest is forgotten, so the map stays as
  // small as the set of addresses in use.
  std::erase_if(known, [](const auto& entry) {
    return entry.second.use_count() == 1 && entry.second->healthy();
  });
  return health;
}

bool ServiceHealth::healthy() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _failuresInARow == 0;
}

}  // namespace SpeechEngine
