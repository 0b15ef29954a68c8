// The speech layer's shared HTTP engine against the loopback HTTP stub: answers reach the
// transfer that asked, connections are shared, aborts, cancellations, limits and the engine's
// thread, and names looked up through the shared lookup, never by libcurl, whose queue an ended
// transfer leaves.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "HttpTransferProbe.h"
#include "speechsdk/HttpClient.h"
#include "speechsdk/HttpMulti.h"
#include "support/Eventually.h"
#include "support/HttpStub.h"
#include "support/LoopbackListener.h"
#include "support/TestNameService.h"

namespace {

using namespace std::chrono_literals;
using SpeechEngine::HttpClient;
using SpeechEngine::HttpMulti;
using TestSupport::HttpStub;
using TestSupport::HttpStubRequest;
using TestSupport::HttpStubResponse;
using TestSupport::TestNameService;

// Threads of this process named `name`.
size_t threadsNamed(const std::string& name) {
  size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

using HttpTest::request;
using HttpTest::Seen;

// The stub's answer repeats the request body, so that each transfer can tell its own answer.
HttpStubResponse echo(const HttpStubRequest& r) {
  return HttpStubResponse::withStatus(200, "echo:" + r.body);
}

// Invariant: with many transfers started from many threads at once, each completion runs exactly
// once, carries the answer to its own request, and every callback runs on the one engine thread,
// never on a starting thread and never two at a time.
TEST(HttpMultiTest, ManyTransfersFromManyThreadsEachGetTheirOwnAnswer) {
  HttpStub stub;
  stub.setHandler(echo);
  const auto engine = HttpMulti::acquire();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 16;
  std::vector<std::unique_ptr<Seen>> seen;
  for (int i = 0; i < kThreads * kPerThread; ++i) seen.push_back(std::make_unique<Seen>());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::set<std::thread::id> starters;
  std::mutex startersMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> lock(startersMutex);
        starters.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kPerThread; ++i) {
        Seen& mine = *seen[t * kPerThread + i];
        auto sink = mine.sink();
        auto done = mine.done();
        engine->start(
            request(stub.url() + "/t", "transfer-" + std::to_string(t * kPerThread + i)),
            [&, sink](const HttpMulti::Head& head, const char* data, size_t size) {
              if (inside.fetch_add(1) != 0) overlapped = true;
              const bool taken = sink(head, data, size);
              inside.fetch_sub(1);
              return taken;
            },
            [&, done](HttpMulti::Result r) {
              if (inside.fetch_add(1) != 0) overlapped = true;
              done(std::move(r));
              inside.fetch_sub(1);
            });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::thread::id> callbackThreads;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const HttpMulti::Result result = seen[i]->wait();
    EXPECT_EQ(result.outcome, HttpMulti::Outcome::Completed) << result.error;
    EXPECT_EQ(result.status, 200);
    std::lock_guard<std::mutex> lock(seen[i]->mutex);
    EXPECT_EQ(seen[i]->body, "echo:transfer-" + std::to_string(i));
    EXPECT_EQ(seen[i]->completions, 1);
    callbackThreads.insert(seen[i]->callbackThreads.begin(), seen[i]->callbackThreads.end());
  }
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(callbackThreads.size(), 1u);
  EXPECT_EQ(starters.count(*callbackThreads.begin()), 0u);
  EXPECT_EQ(stub.requestCount(), seen.size());
  EXPECT_TRUE(eventually([&] { return engine->transferCount() == 0; }));
}

// Clients that each post in turn share the engine's connection: one connection for all of them
// (each client used to keep a connection of its own).
TEST(HttpMultiTest, ClientsShareOneConnection) {
  HttpStub stub;
  stub.setHandler(echo);
  const auto user = HttpMulti::acquire();  // another user keeps the engine, as in the daemon
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    HttpClient client;
    HttpClient::Request r;
    r.url = stub.url() + "/shared";
    const std::string body = std::to_string(i);
    r.body = body.data();
    r.bodySize = body.size();
    std::string received;
    const HttpClient::Result result =
        client.post(r, [&](const HttpClient::Head& head, const char* data, size_t size) {
          EXPECT_EQ(head.status, 200);
          received.append(data, size);
          return true;
        });
    EXPECT_EQ(result.outcome, HttpClient::Outcome::Completed);
    EXPECT_EQ(received, "echo:" + body);
  }
  EXPECT_EQ(stub.requestCount(), 10u);
  EXPECT_EQ(stub.connectionCount(), 1u);
}

// An abort ends a transfer with Aborted whether it comes before the engine has begun it or while
// the server keeps it waiting; a cancelled transfer never calls back. A later transfer's
// completion proves that the engine has gone past the earlier ones.
TEST(HttpMultiTest, AbortAndCancelBeforeAndDuringTheTransfer) {
  HttpStub stub;
  stub.setHandler([](const HttpStubRequest& r) {
    if (r.path == "/stall") {
      HttpStubResponse stall;
      stall.stall = true;
      return stall;
    }
    return echo(r);
  });
  const auto engine = HttpMulti::acquire();

  Seen abortedAtOnce;
  engine->abort(engine->start(request(stub.url() + "/stall", "a"), abortedAtOnce.sink(),
                              abortedAtOnce.done()));
  EXPECT_EQ(abortedAtOnce.wait().outcome, HttpMulti::Outcome::Aborted);

  Seen abortedWaiting;
  const auto waiting = engine->start(request(stub.url() + "/stall", "b"), abortedWaiting.sink(),
                                     abortedWaiting.done());
  ASSERT_TRUE(stub.waitForRequests(1, 30s));
  engine->abort(waiting);
  EXPECT_EQ(abortedWaiting.wait().outcome, HttpMulti::Outcome::Aborted);

  Seen cancelledAtOnce;
  Seen cancelledWaiting;
  engine->cancel(engine->start(request(stub.url() + "/stall", "c"), cancelledAtOnce.sink(),
                               cancelledAtOnce.done()));
  const size_t before = stub.requestCount();
  const auto stalled = engine->start(request(stub.url() + "/stall", "d"), cancelledWaiting.sink(),
                                     cancelledWaiting.done());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : stub.requests()) {
      if (r.body == "d") return true;
    }
    return false;
  }));
  engine->cancel(stalled);
  engine->cancel(stalled);  // twice is harmless

  Seen later;
  engine->start(request(stub.url() + "/ok", "e"), later.sink(), later.done());
  EXPECT_EQ(later.wait().outcome, HttpMulti::Outcome::Completed);
  for (Seen* cancelled : {&cancelledAtOnce, &cancelledWaiting}) {
    std::lock_guard<std::mutex> lock(cancelled->mutex);
    EXPECT_EQ(cancelled->completions, 0);
    EXPECT_TRUE(cancelled->callbackThreads.empty());
  }
  EXPECT_GE(stub.requestCount(), before + 2);
  EXPECT_TRUE(eventually([&] { return engine->transferCount() == 0; }));

  // A client aborted before it posts sends nothing.
  HttpClient client;
  client.abort();
  const size_t sent = stub.requestCount();
  HttpClient::Request r;
  r.url = stub.url() + "/ok";
  EXPECT_EQ(client.post(r, [](const auto&, const char*, size_t) { return true; }).outcome,
            HttpClient::Outcome::Aborted);
  EXPECT_EQ(stub.requestCount(), sent);
}

// Invariant: cancel() from another thread returns only once a callback of the transfer that runs
// at that moment has returned, and no callback of it starts afterwards.
TEST(HttpMultiTest, CancelWaitsForARunningCallback) {
  HttpStub stub;
  HttpStubResponse slow = HttpStubResponse::withStatus(200, "first");
  slow.parts = {"second"};
  slow.partDelay = 20s;  // ended by the stub's stop
  stub.enqueue(slow);
  const auto engine = HttpMulti::acquire();

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // guarded by mutex
  bool release = false;  // guarded by mutex
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  const auto id = engine->start(
      request(stub.url() + "/slow", ""),
      [&](const HttpMulti::Head&, const char*, size_t) {
        ++calls;
        inside = true;
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        inside = false;
        return true;
      },
      [&](HttpMulti::Result) { ++calls; });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
  }
  std::atomic<bool> insideWhenReturned{true};
  std::thread canceller([&] {
    engine->cancel(id);
    insideWhenReturned = inside.load();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  canceller.join();
  EXPECT_FALSE(insideWhenReturned.load());
  stub.stop();  // the rest of the answer can no longer come
  Seen later;
  HttpStub other;
  other.setHandler(echo);
  engine->start(request(other.url() + "/x", "x"), later.sink(), later.done());
  EXPECT_EQ(later.wait().outcome, HttpMulti::Outcome::Completed);
  EXPECT_EQ(calls.load(), 1);
}

// Limits: a server that never answers ends at the total limit; a huge answer reaches the sink in
// bounded pieces; garbage instead of HTTP and a refused connection end as failures.
TEST(HttpMultiTest, LimitsAndMalformedAnswers) {
  const std::string huge(9u << 20, 'h');  // outlives the stub, whose threads read it
  HttpStub stub;
  stub.setHandler([&](const HttpStubRequest& r) {
    HttpStubResponse response;
    if (r.path == "/stall") {
      response.stall = true;
    } else if (r.path == "/huge") {
      response = HttpStubResponse::withStatus(200, huge);
    } else if (r.path == "/garbage") {
      response.raw = std::string("\x16\x03\x01 not http at all\r\n\r\n") + '\0' + "\xff";
    } else if (r.path == "/lying") {  // announces more than it sends
      response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    }
    return response;
  });
  const auto engine = HttpMulti::acquire();

  Seen stalled;
  engine->start(request(stub.url() + "/stall", "", 300ms), stalled.sink(), stalled.done());
  const HttpMulti::Result timeout = stalled.wait();
  EXPECT_EQ(timeout.outcome, HttpMulti::Outcome::Timeout);
  EXPECT_FALSE(timeout.error.empty());

  size_t largest = 0;
  size_t total = 0;
  Seen hugeSeen;
  engine->start(
      request(stub.url() + "/huge", ""),
      [&](const HttpMulti::Head& head, const char*, size_t size) {
        EXPECT_EQ(head.status, 200);
        largest = std::max(largest, size);
        total += size;
        return true;
      },
      hugeSeen.done());
  EXPECT_EQ(hugeSeen.wait().outcome, HttpMulti::Outcome::Completed);
  EXPECT_EQ(total, huge.size());
  EXPECT_LE(largest, 4u << 20);

  for (const char* path : {"/garbage", "/lying"}) {
    SCOPED_TRACE(path);
    Seen bad;
    engine->start(request(stub.url() + path, ""), bad.sink(), bad.done());
    const HttpMulti::Result result = bad.wait();
    EXPECT_EQ(result.outcome, HttpMulti::Outcome::TransportError);
    EXPECT_FALSE(result.error.empty());
  }

  std::string gone;
  {
    HttpStub closed;
    gone = closed.url();
  }
  Seen refused;
  engine->start(request(gone + "/x", ""), refused.sink(), refused.done());
  EXPECT_EQ(refused.wait().outcome, HttpMulti::Outcome::ConnectFailed);

  // A sink that refuses ends the transfer at once.
  Seen refusing;
  engine->start(
      request(stub.url() + "/huge", ""), [](const auto&, const char*, size_t) { return false; },
      refusing.done());
  const HttpMulti::Result refusal = refusing.wait();
  EXPECT_EQ(refusal.outcome, HttpMulti::Outcome::TransportError);
  EXPECT_EQ(refusal.error, "body refused");
  EXPECT_EQ(refusal.status, 200);
}

// The thread starts with the first user and ends with the last, also when the last reference
// goes inside one of the engine's own callbacks.
TEST(HttpMultiTest, TheThreadEndsWithTheLastUser) {
  HttpStub stub;
  stub.setHandler(echo);
  ASSERT_TRUE(eventually([] { return threadsNamed("sdkHttp") == 0; }));
  {
    auto first = HttpMulti::acquire();
    auto second = HttpMulti::acquire();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_TRUE(eventually([] { return threadsNamed("sdkHttp") == 1; }));
    first.reset();
    EXPECT_EQ(threadsNamed("sdkHttp"), 1u);
  }
  EXPECT_TRUE(eventually([] { return threadsNamed("sdkHttp") == 0; }));

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex
  {
    auto engine = HttpMulti::acquire();
    HttpMulti* raw = engine.get();
    std::shared_ptr<HttpMulti> held = engine;
    raw->start(
        request(stub.url() + "/x", ""), [](const auto&, const char*, size_t) { return true; },
        [&, held](HttpMulti::Result) mutable {
          held.reset();  // not the last yet: the test still holds `engine`
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
          changed.notify_all();
        });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done; }));
  }
  EXPECT_TRUE(eventually([] { return threadsNamed("sdkHttp") == 0; }));

  // The last reference released inside a completion: the thread ends after it returns.
  done = false;
  {
    auto engine = HttpMulti::acquire();
    HttpMulti* raw = engine.get();
    raw->start(
        request(stub.url() + "/x", ""), [](const auto&, const char*, size_t) { return true; },
        [&, engine = std::move(engine)](HttpMulti::Result) mutable {
          engine.reset();
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
          changed.notify_all();
        });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done; }));
  }
  EXPECT_TRUE(eventually([] { return threadsNamed("sdkHttp") == 0; }));
}

// "http://<host>:<port><path>"
std::string urlOf(const std::string& host, uint16_t port, const std::string& path) {
  return "http://" + host + ":" + std::to_string(port) + path;
}

// Invariant: a name server that does not answer holds up only the transfers to its name, and none
// of them past its own end. With the slow name's one lookup blocked throughout: a transfer whose
// limit passes ends with Timeout, an aborted one with Aborted, a cancelled one without callbacks
// (cancel() returns), and a transfer to another name completes, all before the slow lookup
// returns. The answer that comes afterwards is dropped for the transfers that ended, and cached
// for the next one. The Host header keeps the name.
TEST(HttpMultiTest, ASlowNameServerHoldsUpNoTransferPastItsEnd) {
  TestNameService names;
  const std::string slow = "speech.slow-1.test";
  const std::string prompt = "speech.prompt-1.test";
  names.slow(slow);
  HttpStub stub;
  stub.setHandler(echo);
  const auto engine = HttpMulti::acquire();

  enum class End { kLimit, kAbort, kCancel };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"its limit passes", End::kLimit}, {"aborted", End::kAbort}, {"cancelled", End::kCancel}};
  std::vector<std::unique_ptr<Seen>> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.push_back(std::make_unique<Seen>());
    Seen& mine = *seen.back();
    const auto id = engine->start(
        request(urlOf(slow, stub.port(), "/slow"), c.name, c.end == End::kLimit ? 300ms : 120s),
        mine.sink(), mine.done());
    ASSERT_TRUE(names.waitForLookups(slow, 1));
    if (c.end == End::kAbort) engine->abort(id);
    if (c.end == End::kCancel) engine->cancel(id);
    if (c.end == End::kCancel) continue;
    const HttpMulti::Result result = mine.wait();
    EXPECT_EQ(result.outcome,
              c.end == End::kLimit ? HttpMulti::Outcome::Timeout : HttpMulti::Outcome::Aborted);
    if (c.end == End::kLimit) {
      EXPECT_EQ(result.error.rfind("Resolving timed out after ", 0), 0u) << result.error;
    }
    EXPECT_EQ(names.slowReturned(), 0) << "ended only once the name server had answered";
  }
  Seen other;
  engine->start(request(urlOf(prompt, stub.port(), "/prompt"), "other"), other.sink(),
                other.done());
  const HttpMulti::Result result = other.wait();
  EXPECT_EQ(result.outcome, HttpMulti::Outcome::Completed) << result.error;
  EXPECT_EQ(names.slowReturned(), 0) << "waited for the other name's lookup";
  EXPECT_EQ(engine->transferCount(), 0u) << "a transfer to the slow name is still there";
  EXPECT_EQ(names.lookups(slow), 1) << "the slow name's transfers share its one lookup";
  ASSERT_EQ(stub.requestCount(), 1u);
  EXPECT_EQ(stub.requests()[0].header("Host"), prompt + ":" + std::to_string(stub.port()));
  {
    std::lock_guard<std::mutex> lock(other.mutex);
    EXPECT_EQ(other.body, "echo:other");
  }

  // The name server answers: nothing of the ended transfers runs again, and the next transfer to
  // the name uses the answer.
  names.release();
  Seen next;
  engine->start(request(urlOf(slow, stub.port(), "/slow"), "next"), next.sink(), next.done());
  EXPECT_EQ(next.wait().outcome, HttpMulti::Outcome::Completed);
  EXPECT_EQ(names.lookups(slow), 1);
  EXPECT_TRUE(eventually([&] { return engine->transferCount() == 0; }));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::lock_guard<std::mutex> lock(seen[i]->mutex);
    EXPECT_EQ(seen[i]->completions, cases[i].end == End::kCancel ? 0 : 1);
    EXPECT_TRUE(seen[i]->body.empty());
  }
  EXPECT_EQ(stub.requestCount(), 2u);
}

// Invariant: transfers to a name whose lookup does not return leave its queue when they end (by
// their limit, an abort or a cancellation), so that however many end, none of them stays queued
// and the name costs its one lookup. Once the name server answers, the next transfer reaches the
// host, and none of the ended ones ever does.
TEST(HttpMultiTest, TransfersToANameThatHangsLeaveItsQueueWhenTheyEnd) {
  TestNameService names;
  const std::string host = "speech.hangs-4.test";
  names.slow(host);
  HttpStub stub;
  stub.setHandler(echo);
  const auto engine = HttpMulti::acquire();
  const std::shared_ptr<SpeechEngine::HostLookup> lookup =
      SpeechEngine::HostLookup::of(host, std::to_string(stub.port()));

  enum class End { kLimit, kAbort, kCancel };
  constexpr int kTransfers = 30;
  for (int i = 0; i < kTransfers; ++i) {
    const End end = static_cast<End>(i % 3);
    SCOPED_TRACE("transfer " + std::to_string(i));
    ASSERT_EQ(lookup->waitingForTests(), 0u) << "an ended transfer is still queued";
    Seen seen;
    const auto id = engine->start(
        request(urlOf(host, stub.port(), "/hangs"), "ended", end == End::kLimit ? 20ms : 120s),
        seen.sink(), seen.done());
    if (end == End::kLimit) {
      EXPECT_EQ(seen.wait().outcome, HttpMulti::Outcome::Timeout);
      continue;  // its completion runs after it left the queue
    }
    ASSERT_TRUE(eventually([&] { return lookup->waitingForTests() == 1; }));
    if (end == End::kAbort) {
      engine->abort(id);
      EXPECT_EQ(seen.wait().outcome, HttpMulti::Outcome::Aborted);
    } else {
      engine->cancel(id);
      ASSERT_TRUE(eventually([&] { return engine->transferCount() == 0; }));
    }
  }
  EXPECT_EQ(lookup->waitingForTests(), 0u);
  EXPECT_EQ(engine->transferCount(), 0u);
  EXPECT_EQ(names.lookups(host), 1) << "the ended transfers shared the one lookup";
  EXPECT_EQ(names.slowReturned(), 0);
  EXPECT_EQ(stub.requestCount(), 0u);

  names.release();
  Seen next;
  engine->start(request(urlOf(host, stub.port(), "/next"), "next"), next.sink(), next.done());
  const HttpMulti::Result result = next.wait();
  EXPECT_EQ(result.outcome, HttpMulti::Outcome::Completed) << result.error;
  EXPECT_EQ(names.lookups(host), 1) << "the lookup that hung answered, late";
  ASSERT_EQ(stub.requestCount(), 1u);
  EXPECT_EQ(stub.requests()[0].body, "next");
  std::lock_guard<std::mutex> lock(next.mutex);
  EXPECT_EQ(next.body, "echo:next");
}

// One lookup per name for transfers that ask at once, and none for the next transfers while the
// answer is fresh, also once no transfer to the name is left; what failed is looked up again: an
// address that refused the connection, a name that was not found. A literal address needs none.
TEST(HttpMultiTest, NamesAreLookedUpOnceAndAgainOnlyAfterAFailure) {
  TestNameService names;
  HttpStub stub;
  stub.setHandler(echo);
  uint16_t closedPort = 0;
  {
    HttpStub closed;
    closedPort = closed.port();
  }
  const auto engine = HttpMulti::acquire();

  // Each row: two transfers at once, then three in turn.
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    HttpMulti::Outcome outcome;
    int lookupsAtOnce;  // at most, and at least 1 unless 0: the first may fail before the second
    int lookupsInTurn;  // a failure is not kept: each of the three looks up again
  };
  names.unknown("speech.unknown-2.test");
  const Case cases[] = {
      {"a name that answers", "speech.cached-2.test", stub.port(), HttpMulti::Outcome::Completed, 1,
       0},
      {"a name in mixed case", "Speech.MixedCase-2.TEST", stub.port(),
       HttpMulti::Outcome::Completed, 1, 0},
      {"an address that refuses", "speech.refused-2.test", closedPort,
       HttpMulti::Outcome::ConnectFailed, 2, 3},
      {"a name not found", "speech.unknown-2.test", stub.port(), HttpMulti::Outcome::ConnectFailed,
       2, 3},
      {"a literal address", "127.0.0.1", stub.port(), HttpMulti::Outcome::Completed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t connections = stub.connectionCount();
    Seen first;
    Seen second;
    engine->start(request(urlOf(c.host, c.port, "/a"), "a"), first.sink(), first.done());
    engine->start(request(urlOf(c.host, c.port, "/b"), "b"), second.sink(), second.done());
    for (Seen* seen : {&first, &second}) {
      const HttpMulti::Result result = seen->wait();
      EXPECT_EQ(result.outcome, c.outcome) << result.error;
      if (c.host == "speech.unknown-2.test") {
        EXPECT_EQ(result.error,
                  "Could not resolve host: speech.unknown-2.test (Name or service not known)");
      }
    }
    const int atOnce = names.lookups(c.host);
    EXPECT_LE(atOnce, c.lookupsAtOnce);
    EXPECT_GE(atOnce, std::min(c.lookupsAtOnce, 1));
    for (int i = 0; i < 3; ++i) {
      Seen later;
      engine->start(request(urlOf(c.host, c.port, "/c"), "c"), later.sink(), later.done());
      EXPECT_EQ(later.wait().outcome, c.outcome);
    }
    EXPECT_EQ(names.lookups(c.host) - atOnce, c.lookupsInTurn);
    // The addresses handed over keep connections reusable: the ones in turn open none.
    EXPECT_LE(stub.connectionCount() - connections, 2u);
  }
  EXPECT_TRUE(eventually([&] { return engine->transferCount() == 0; }));
}

// A TLS transfer to a looked-up name still speaks the name: the name goes in the handshake
// (server name indication), so the certificate is still checked against it. A loopback listener
// that reads the client's first flight and hangs up stands for the service.
TEST(HttpMultiTest, TlsStillSendsTheName) {
  TestNameService names;
  const std::string host = "speech.tls-3.test";
  TestSupport::HelloCatcher service(host);
  const auto engine = HttpMulti::acquire();
  Seen seen;
  HttpMulti::Request r =
      request("https://" + host + ":" + std::to_string(service.port()) + "/tls", "tls");
  engine->start(std::move(r), seen.sink(), seen.done());
  const HttpMulti::Result result = seen.wait();
  service.join();
  EXPECT_NE(result.outcome, HttpMulti::Outcome::Completed);
  EXPECT_NE(service.hello().find(host), std::string::npos)
      << "the handshake did not carry the name";
  EXPECT_EQ(names.lookups(host), 1);
}

}  // namespace
