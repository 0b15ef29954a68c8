#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "speechsdk/HostLookup.h"

namespace TestSupport {

// TestNameService: the process's name lookups (HostLookup) answered by the test, never by the
// machine's name service, for as long as it lives. Every name answers 127.0.0.1 at once, except:
// slow names (slow()), whose lookup blocks, as a name server that has not answered yet does, until
// release() (or the destructor); and unknown names (unknown()), whose lookup fails. Counts the
// lookups of each name, and whether a slow lookup has returned. Use names of its own per test: the
// engines cache answers across tests.
//
// Threads: every method may be called from any thread. The lookups run on HostLookup's threads,
// which may outlive this object: they share its state, not the object.
class TestNameService {
 public:
  TestNameService() : _state(std::make_shared<State>()) {
    HostLookup::setResolverForTests([state = _state](
                                        const std::string& host, const std::string& port,
                                        HostLookup::Endpoints* out, std::string* error) {
      std::unique_lock<std::mutex> lock(state->mutex);
      ++state->lookups[host];
      state->changed.notify_all();
      if (state->slow.count(host) != 0) {
        // Bounded so that a broken test cannot leave a thread behind for ever.
        state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
        ++state->slowReturned;
        state->changed.notify_all();
      }
      if (state->unknown.count(host) != 0) {
        *error = "Name or service not known";
        return false;
      }
      out->emplace_back(boost::asio::ip::make_address("127.0.0.1"),
                        static_cast<unsigned short>(std::stoi(port)));
      return true;
    });
  }
  ~TestNameService() {
    release();
    HostLookup::setResolverForTests({});
  }
  TestNameService(const TestNameService&) = delete;
  TestNameService& operator=(const TestNameService&) = delete;

  void slow(const std::string& host) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->slow.insert(host);
  }
  void unknown(const std::string& host) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->unknown.insert(host);
  }
  // Lets every slow lookup, blocked or to come, answer.
  void release() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->released = true;
    _state->changed.notify_all();
  }
  // Lookups of `host` that began.
  int lookups(const std::string& host) const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    const auto found = _state->lookups.find(host);
    return found == _state->lookups.end() ? 0 : found->second;
  }
  // Slow lookups that have returned.
  int slowReturned() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->slowReturned;
  }
  // Waits until `count` lookups of `host` have begun; false after a minute.
  bool waitForLookups(const std::string& host, int count) const {
    std::unique_lock<std::mutex> lock(_state->mutex);
    return _state->changed.wait_for(lock, std::chrono::seconds(60), [&] {
      const auto found = _state->lookups.find(host);
      return found != _state->lookups.end() && found->second >= count;
    });
  }

 private:
  using HostLookup = SpeechEngine::HostLookup;
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> slow;          // guarded by mutex
    std::set<std::string> unknown;       // guarded by mutex
    std::map<std::string, int> lookups;  // guarded by mutex
    bool released = false;               // guarded by mutex
    int slowReturned = 0;                // guarded by mutex
  };
  std::shared_ptr<State> _state;
};

}  // namespace TestSupport
