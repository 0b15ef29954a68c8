// The streaming recognition stub's own failure shapes, seen by a plain WebSocket client (Beast)
// and a plain TLS client: what goes over the wire, not how a recogniser takes it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/SpeechStreamStub.h"
#include "support/pki/TestPki.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using TestSupport::SpeechStreamStub;
using Fault = SpeechStreamStub::Fault;

constexpr const char* kTurn = "0123456789abcdef0123456789abcdef";

std::string headers(const std::string& path, const std::string& contentType) {
  return "Path:" + path + "\r\nX-RequestId:" + kTurn +
         "\r\nX-Timestamp:2024-05-06T07:08:09.123Z\r\nContent-Type:" + contentType + "\r\n";
}

// The first audio message of a turn: a WAV header for 8 kHz and 10 ms of silence.
std::string firstAudio() {
  const std::string head = headers("audio", "audio/x-wav");
  std::string wav(44, '\0');
  wav.replace(0, 4, "RIFF");
  wav.replace(8, 8, "WAVEfmt ");
  wav[24] = static_cast<char>(8000 & 0xFF);
  wav[25] = static_cast<char>(8000 >> 8);
  wav.replace(36, 4, "data");
  std::string message{static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xFF)};
  return message + head + wav + std::string(160, '\0');
}

// A client of the protocol that keeps it, as far as it goes.
struct Client {
  explicit Client(uint16_t port) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("X-ConnectionId", kTurn); }));
    ws.handshake("127.0.0.1", "/speech/recognition?language=en-US");
  }

  void config() {
    ws.text(true);
    ws.write(asio::buffer(headers("speech.config", "application/json") + "\r\n{}"));
  }
  void audio() {
    ws.binary(true);
    ws.write(asio::buffer(firstAudio()));
  }
  // The Path of each service message until the stub closes; the close frame's reason after.
  std::vector<std::string> readUntilClosed() {
    std::vector<std::string> paths;
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec == websocket::error::closed) return paths;
      if (ec) {
        paths.push_back("error: " + ec.message());
        return paths;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      const size_t at = text.find("Path:");
      paths.push_back(
          at == std::string::npos ? text : text.substr(at + 5, text.find("\r\n", at) - at - 5));
    }
  }

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
};

// The close-frame shapes: the frame carries the scripted code and reason, after the upgrade alone
// or after turn.start, and the stub ends the connection once the client answered it.
TEST(StreamServiceStubTest, CloseFramesCarryTheScriptedCodeAndReason) {
  struct Case {
    const char* name;
    Fault fault;
    uint16_t code;
    std::string reason;
    bool talk;  // the client sends speech.config and the turn's first audio
    std::vector<std::string> before;
  };
  const Case cases[] = {
      {"after the upgrade", Fault::CloseFrameAfterUpgrade, 1013, "try again later", false, {}},
      {"after the upgrade, though the client talks",
       Fault::CloseFrameAfterUpgrade,
       1011,
       "",
       true,
       {}},
      {"after turn.start", Fault::AnswerThenClose, 1011, "internal error", true, {"turn.start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechStreamStub::Script script;
    script.fault = c.fault;
    script.closeCode = c.code;
    script.closeReason = c.reason;
    SpeechStreamStub stub(script);
    Client client(stub.port());
    if (c.talk) {
      client.config();
      client.audio();
    }
    EXPECT_EQ(client.readUntilClosed(), c.before);
    EXPECT_EQ(client.ws.reason().code, c.code);
    EXPECT_EQ(std::string(client.ws.reason().reason.data(), client.ws.reason().reason.size()),
              c.reason);
    EXPECT_TRUE(eventually([&] { return stub.endedConnections() == 1; }));
    EXPECT_EQ(stub.connectionCount(), 1u);
    EXPECT_TRUE(stub.audio("en-US").empty()) << "the closing stub heard no audio";
    EXPECT_EQ(stub.violations(), std::vector<std::string>{});
    EXPECT_EQ(stub.counters().closes, 1u) << "the client's answer to the close frame";
  }
}

// An outage as the load generator makes one: the new script's fault meets every connection
// opened after it, and every connection opened before it is cut (no close frame), the one opened
// after it not.
TEST(StreamServiceStubTest, AScriptChangeWithACutEndsOnlyTheConnectionsOpenedBeforeIt) {
  SpeechStreamStub stub;
  Client before(stub.port());
  before.config();
  SpeechStreamStub::Script down;
  down.fault = Fault::CloseFrameAfterUpgrade;
  down.closeCode = 1013;
  stub.setScriptAndCut(down);
  Client after(stub.port());
  EXPECT_EQ(after.readUntilClosed(), std::vector<std::string>{});
  EXPECT_EQ(after.ws.reason().code, 1013);
  const std::vector<std::string> cut = before.readUntilClosed();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].rfind("error: ", 0), 0u) << cut[0] << ": cut, not closed with a frame";
  EXPECT_TRUE(eventually([&] { return stub.endedConnections() == 2; }));
  const auto counters = stub.counters();
  EXPECT_EQ(counters.dropped, 1u);
  EXPECT_EQ(counters.refused, 1u);
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

// The TLS listener presents a certificate for localhost that only a client trusting the test root
// accepts, and counts every handshake a client began, failed or not.
TEST(StreamServiceStubTest, TlsListenerIsDistrustedAndCountsHandshakes) {
  SpeechStreamStub stub(SpeechStreamStub::Script{}, SpeechStreamStub::Tls::Untrusted);
  EXPECT_EQ(stub.url(), "https://localhost:" + std::to_string(stub.port()));
  EXPECT_EQ(stub.tlsHandshakes(), 0u);

  const TestPki::HandshakeResult distrusted =
      TestPki::handshakeWith(stub.port(), "localhost", false);
  EXPECT_FALSE(distrusted.completed);
  EXPECT_EQ(distrusted.verifyResult, 20) << "unable to get the local issuer certificate";
  EXPECT_TRUE(eventually([&] { return stub.tlsHandshakes() == 1; }));

  const TestPki::HandshakeResult trusted = TestPki::handshakeWith(stub.port(), "localhost", true);
  EXPECT_TRUE(trusted.completed);
  EXPECT_EQ(trusted.verifyResult, 0);
  EXPECT_TRUE(eventually([&] { return stub.tlsHandshakes() == 2; }));
  EXPECT_TRUE(eventually([&] { return stub.endedConnections() == 2; }));
}

}  // namespace
