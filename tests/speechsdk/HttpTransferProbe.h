#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "speechsdk/HttpMulti.h"

// What the tests of the shared HTTP engine start transfers with and watch them through.
namespace HttpTest {

using SpeechEngine::HttpMulti;
using namespace std::chrono_literals;

// Generous limits by default: a loaded machine under a sanitizer is slow to connect and answer.
inline HttpMulti::Request request(const std::string& url, std::string body,
                                  std::chrono::milliseconds total = 120s) {
  HttpMulti::Request r;
  r.url = url;
  r.connectTimeout = 60s;
  r.headers = {"Content-Type: text/plain"};
  r.body = std::move(body);
  r.totalTimeout = total;
  return r;
}

// One transfer's callbacks as they were seen.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::string body;                              // guarded by mutex
  std::optional<HttpMulti::Result> result;       // guarded by mutex
  int completions = 0;                           // guarded by mutex
  std::vector<std::thread::id> callbackThreads;  // guarded by mutex

  HttpMulti::BodySink sink() {
    return [this](const HttpMulti::Head&, const char* data, size_t size) {
      std::lock_guard<std::mutex> lock(mutex);
      body.append(data, size);
      callbackThreads.push_back(std::this_thread::get_id());
      return true;
    };
  }
  HttpMulti::DoneHandler done() {
    return [this](HttpMulti::Result r) {
      std::lock_guard<std::mutex> lock(mutex);
      result = std::move(r);
      ++completions;
      callbackThreads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  HttpMulti::Result wait() {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 180s, [&] { return result.has_value(); }));
    return result.value_or(HttpMulti::Result{});
  }
};

}  // namespace HttpTest
