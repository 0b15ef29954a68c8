// One connection of the streaming recogniser against loopback addresses: an address that never
// answers loses to the next one, every address refused fails the attempt with the connect error,
// and the connects still racing end with the attempt, so nothing holds the connection after it.
// A close frame the service sent is reported with the end, however the connection then ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/StreamConnection.h"
#include "support/Eventually.h"
#include "support/SpeechStreamStub.h"
#include "support/pki/TestPki.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using SpeechEngine::AttemptStage;
using SpeechEngine::StreamAddress;
using SpeechEngine::StreamCloseFrame;
using SpeechEngine::StreamConnection;
using SpeechEngine::StreamFailure;
using Endpoints = StreamConnection::Endpoints;
using Tcp = StreamConnection::Tcp;
using namespace std::chrono_literals;

// Far above anything a passing test takes; only a broken one reaches it.
constexpr std::chrono::seconds kHangGuard{30};

// A TCP socket on loopback, closed with its owner.
class Fd {
 public:
  Fd() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

// A loopback port bound to a socket that does not listen: a SYN to it is refused at once.
class RefusingAddress {
 public:
  RefusingAddress() {
    const sockaddr_in any = loopback(0);
    if (_socket.get() >= 0 &&
        ::bind(_socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
      _port = boundPort(_socket.get());
    }
  }
  bool ready() const { return _port != 0; }
  Tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), _port}; }

 private:
  Fd _socket;
  uint16_t _port = 0;
};

// A loopback address that never answers a SYN, as a host behind a broken route: a listener with
// a backlog of 0 whose one place is taken by a connection nobody accepts. Linux drops the SYNs of
// further connects while the queue is full, so they neither connect nor fail.
class SilentAddress {
 public:
  SilentAddress() {
    const sockaddr_in any = loopback(0);
    if (_listener.get() < 0 || _filler.get() < 0 ||
        ::bind(_listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(_listener.get(), 0) != 0) {
      return;
    }
    const uint16_t port = boundPort(_listener.get());
    const sockaddr_in to = loopback(port);
    if (port != 0 &&
        ::connect(_filler.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      _port = port;
    }
  }
  bool ready() const { return _port != 0; }
  Tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), _port}; }

 private:
  Fd _listener;
  Fd _filler;  // connected, never accepted: fills the queue
  uint16_t _port = 0;
};

// What the connection told its listener.
class Recorder : public StreamConnection::Listener {
 public:
  void onAttemptFailed(StreamFailure failure) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _failure = std::move(failure);
    ++_calls;
    _changed.notify_all();
  }
  void onOpened() override {
    std::lock_guard<std::mutex> lock(_mutex);
    _opened = true;
    ++_calls;
    _changed.notify_all();
  }
  void onMessage(std::string, bool) override {}
  void onControl() override {}
  void onEnded(const boost::system::error_code& ec,
               const std::optional<StreamCloseFrame>& close) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _ends.push_back({ec, close});
    ++_calls;
    _changed.notify_all();
  }
  void onWritable() override {}
  void onPingWritten() override {}
  void onWake() override {}

  // Waits for the attempt's outcome: opened, or a failure.
  bool waitForOutcome() {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, kHangGuard, [this] { return _opened || _failure; });
  }
  bool opened() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _opened;
  }
  std::optional<StreamFailure> failure() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _failure;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }

  struct End {
    boost::system::error_code ec;
    std::optional<StreamCloseFrame> close;
  };
  // Waits up to `limit` for the connection's first end; every end reported so far.
  std::vector<End> waitForEnds(std::chrono::milliseconds limit = kHangGuard) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, limit, [this] { return !_ends.empty(); });
    return _ends;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _opened = false;                   // guarded by _mutex
  std::optional<StreamFailure> _failure;  // guarded by _mutex
  int _calls = 0;                         // guarded by _mutex
  std::vector<End> _ends;                 // guarded by _mutex
};

// An I/O thread and one connection on it, to a plain ws:// address at 127.0.0.1:`port`. The
// connection is made, started, closed and let go on the I/O thread only, as its contract asks.
class StreamConnectionTest : public ::testing::Test {
 protected:
  StreamConnectionTest() : _work(asio::make_work_guard(_io)), _thread([this] { _io.run(); }) {}
  ~StreamConnectionTest() override {
    onIo([this] {
      if (_connection) _connection->close();
      _connection.reset();
    });
    _work.reset();
    _io.stop();
    _thread.join();
  }

  void onIo(std::function<void()> f) {
    std::promise<void> done;
    asio::post(_io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts the connection; returns a weak view of it, to see when the last handler let it go.
  std::weak_ptr<StreamConnection> start(uint16_t port, Endpoints endpoints,
                                        std::chrono::milliseconds limit) {
    StreamAddress address;
    address.host = "127.0.0.1";
    address.port = std::to_string(port);
    address.target = "/speech/recognition?language=en-US";
    address.hostHeader = "127.0.0.1:" + address.port;
    return start(address, std::move(endpoints), limit);
  }
  // wss://localhost:`port` on 127.0.0.1, trusting the test PKI's root.
  std::weak_ptr<StreamConnection> startTls(uint16_t port) {
    _tls.add_certificate_authority(
        asio::buffer(TestPki::toPem(TestPki::Pki::get().root.certificate)));
    _tls.set_verify_mode(asio::ssl::verify_peer);
    StreamAddress address;
    address.tls = true;
    address.host = "localhost";
    address.port = std::to_string(port);
    address.target = "/speech/recognition?language=en-US";
    address.hostHeader = "localhost:" + address.port;
    return start(address, {Tcp::endpoint(asio::ip::address_v4::loopback(), port)}, 20s);
  }
  std::weak_ptr<StreamConnection> start(const StreamAddress& address, Endpoints endpoints,
                                        std::chrono::milliseconds limit) {
    std::weak_ptr<StreamConnection> weak;
    onIo([&] {
      _connection =
          std::make_shared<StreamConnection>(_io, _tls, address, "", std::weak_ptr(recorder));
      weak = _connection;
      _connection->start(std::make_shared<const Endpoints>(std::move(endpoints)), limit);
    });
    return weak;
  }
  // Closes the connection (no listener call may follow) and lets go of the test's reference.
  void closeAndRelease() {
    onIo([this] {
      if (_connection) _connection->close();
      _connection.reset();
    });
  }
  void release() {
    onIo([this] { _connection.reset(); });
  }
  void send(std::string message) {
    onIo([&] { _connection->send(std::move(message), true); });
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

 private:
  asio::io_context _io;
  asio::ssl::context _tls{asio::ssl::context::tls_client};
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  std::shared_ptr<StreamConnection> _connection;  // I/O thread only
  std::thread _thread;
};

uint16_t portOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST_F(StreamConnectionTest, AnAddressThatNeverAnswersLosesToTheNextOne) {
  SilentAddress silent;
  ASSERT_TRUE(silent.ready());
  TestSupport::SpeechStreamStub stub;
  const uint16_t port = portOf(stub.url());
  // Had the attempt stayed on the silent address, it would time out after 20 s and fail; had the
  // silent address answered, the upgrade would have hung there and failed the same way.
  start(port, {silent.endpoint(), Tcp::endpoint(asio::ip::address_v4::loopback(), port)}, 20s);
  ASSERT_TRUE(recorder->waitForOutcome());
  const std::optional<StreamFailure> failure = recorder->failure();
  EXPECT_TRUE(recorder->opened()) << (failure ? failure->details : "");
  ASSERT_EQ(stub.connectionCount(), 1u);
  EXPECT_EQ(stub.connections()[0].target, "/speech/recognition?language=en-US");
}

TEST_F(StreamConnectionTest, EveryAddressRefusedFailsTheAttemptAsAConnectError) {
  RefusingAddress first;
  RefusingAddress second;
  ASSERT_TRUE(first.ready() && second.ready());
  start(first.endpoint().port(), {first.endpoint(), second.endpoint()}, 20s);
  ASSERT_TRUE(recorder->waitForOutcome());
  EXPECT_FALSE(recorder->opened());
  const std::optional<StreamFailure> failure = recorder->failure();
  ASSERT_TRUE(failure);
  const StreamFailure expected =
      SpeechEngine::classifyAttemptError(AttemptStage::Connect, asio::error::connection_refused);
  EXPECT_EQ(failure->stage, AttemptStage::Connect);
  EXPECT_EQ(failure->action, StreamFailure::Action::Retry);
  EXPECT_EQ(failure->code, expected.code);
  EXPECT_EQ(failure->details, expected.details);
  EXPECT_FALSE(failure->local);
  EXPECT_EQ(recorder->calls(), 1);
}

// The connects still racing end with the attempt, whichever way it ends: the connection's last
// handler lets it go long before a silent address's SYNs would have given up (minutes).
TEST_F(StreamConnectionTest, ConnectsStillRacingEndWithTheAttempt) {
  SilentAddress silent;
  ASSERT_TRUE(silent.ready());
  {
    SCOPED_TRACE("the attempt's limit passes");
    std::weak_ptr<StreamConnection> weak =
        start(silent.endpoint().port(), {silent.endpoint(), silent.endpoint()}, 600ms);
    ASSERT_TRUE(recorder->waitForOutcome());
    const std::optional<StreamFailure> failure = recorder->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->stage, AttemptStage::Connect);
    EXPECT_EQ(
        failure->details,
        SpeechEngine::classifyAttemptError(AttemptStage::Connect, asio::error::timed_out).details);
    release();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, kHangGuard));
  }
  {
    SCOPED_TRACE("the connection is closed while it connects");
    recorder = std::make_shared<Recorder>();
    std::weak_ptr<StreamConnection> weak =
        start(silent.endpoint().port(), {silent.endpoint(), silent.endpoint()}, 20s);
    closeAndRelease();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, kHangGuard));
    EXPECT_EQ(recorder->calls(), 0);
  }
}

// The service refuses with a close frame, and the connection then ends in whatever way: the
// closing handshake completed, a reset after the client's answer, or over TLS a TCP close without
// the close_notify that the client's closing steps wait for. Every end reported carries the
// frame's code and reason.
TEST_F(StreamConnectionTest, ACloseFrameIsReportedHoweverTheConnectionThenEnds) {
  struct Case {
    const char* name;
    bool tls;
    bool reset;
  };
  const Case cases[] = {
      {"the closing handshake completes", false, false},
      {"a reset after the client's answer", false, true},
      {"TLS, TCP closed without a close_notify", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<Recorder>();
    using Stub = TestSupport::SpeechStreamStub;
    Stub::Script script;
    script.fault = Stub::Fault::CloseFrameAfterUpgrade;
    script.closeCode = 1008;
    script.closeReason = "policy";
    script.resetAfterClose = c.reset;
    std::optional<Stub> stub;
    if (c.tls) {
      stub.emplace(script, Stub::Tls::Untrusted);
      startTls(stub->port());
    } else {
      stub.emplace(script);
      start(stub->port(), {Tcp::endpoint(asio::ip::address_v4::loopback(), stub->port())}, 20s);
    }
    ASSERT_TRUE(recorder->waitForOutcome());
    ASSERT_TRUE(recorder->opened()) << (recorder->failure() ? recorder->failure()->details : "");
    const std::vector<Recorder::End> ends = recorder->waitForEnds();
    ASSERT_FALSE(ends.empty());
    for (const Recorder::End& end : ends) {
      SCOPED_TRACE(end.ec.message());
      EXPECT_TRUE(end.close.has_value()) << "the frame was lost to how the connection ended";
      if (!end.close) continue;
      EXPECT_EQ(end.close->code, 1008);
      EXPECT_EQ(end.close->reason, "policy");
    }
    closeAndRelease();
  }
}

// The descriptor of this process's TCP socket connected from `local` to `peer`, -1 if none.
int socketBetween(const Tcp::endpoint& local, const Tcp::endpoint& peer) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    length = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) continue;
    if (ntohs(mine.sin_port) == local.port() && ntohs(theirs.sin_port) == peer.port()) return fd;
  }
  return -1;
}

// A write that fails after the close frame arrived reports the frame: a message of the client's
// is on its way to a service that reads nothing, the service's close frame is read meanwhile (its
// answer waits for the message), and then the service resets the connection. The write fails
// first, and its end carries the frame, as the read's after it does.
TEST_F(StreamConnectionTest, AWriteThatFailsAfterTheCloseFrameKeepsIt) {
  asio::io_context serverIo;
  Tcp::acceptor acceptor(serverIo);
  acceptor.open(Tcp::v4());
  // A small window: the client's message cannot all go out while nothing here reads.
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind(Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  const uint16_t port = acceptor.local_endpoint().port();
  beast::websocket::stream<Tcp::socket> ws(serverIo);
  std::thread server([&] {
    beast::error_code ec;
    acceptor.accept(ws.next_layer(), ec);
    if (!ec) ws.accept(ec);
    EXPECT_FALSE(ec) << ec.message();
  });
  start(port, {Tcp::endpoint(asio::ip::address_v4::loopback(), port)}, 20s);
  ASSERT_TRUE(recorder->waitForOutcome());
  server.join();
  ASSERT_TRUE(recorder->opened());
  send(std::string(8 << 20, 'a'));  // stays in flight: nothing reads it
  // A close frame written as bytes (FIN, close, unmasked, 8 bytes: 1008 and "policy"), so that
  // nothing here waits for the answer.
  const std::string frame = std::string("\x88\x08\x03\xf0", 4) + "policy";
  asio::write(ws.next_layer(), asio::buffer(frame));
  // The client has taken the frame from its socket, and the handlers that read it have run.
  const int client =
      socketBetween(ws.next_layer().remote_endpoint(), ws.next_layer().local_endpoint());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(eventually([&] {
    int unread = -1;
    return ::ioctl(client, FIONREAD, &unread) == 0 && unread == 0;
  }));
  for (int i = 0; i < 3; ++i) onIo([] {});
  EXPECT_TRUE(recorder->waitForEnds(0ms).empty()) << "nothing ended yet";
  ws.next_layer().set_option(asio::socket_base::linger(true, 0));
  ws.next_layer().close();  // a reset
  const std::vector<Recorder::End> ends = recorder->waitForEnds();
  ASSERT_FALSE(ends.empty());
  for (const Recorder::End& end : ends) {
    SCOPED_TRACE(end.ec.message());
    EXPECT_TRUE(end.close.has_value());
    if (!end.close) continue;
    EXPECT_EQ(end.close->code, 1008);
    EXPECT_EQ(end.close->reason, "policy");
  }
}

}  // namespace
