#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "speechsdk/Secret.h"

namespace SpeechEngine {

// StreamConnection: one WebSocket connection of a recognition stream, plain or over TLS, with
// what must live as long as its operations do: the messages being written (an async write refers
// to its buffer until its handler has run) and the record of when the service was last heard.
//
// Its completion handlers hold it (shared_ptr), so it lives until the last of its operations has
// completed, even after the session has let it go. I/O thread only.
struct StreamConnection {
  using Tcp = boost::asio::ip::tcp;
  using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsSocket =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  using Clock = std::chrono::steady_clock;

  StreamConnection(boost::asio::io_context& io, boost::asio::ssl::context& tls, bool secure)
      : resolver(io) {
    if (secure) {
      tlsSocket.emplace(io, tls);
    } else {
      plainSocket.emplace(io);
    }
  }
  ~StreamConnection() { wipeSecret(*key); }
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  template <class F>
  void visit(F&& f) {
    if (tlsSocket) {
      f(*tlsSocket);
    } else {
      f(*plainSocket);
    }
  }

  boost::beast::tcp_stream& tcp() {
    return tlsSocket ? boost::beast::get_lowest_layer(*tlsSocket)
                     : boost::beast::get_lowest_layer(*plainSocket);
  }

  void close() {
    boost::beast::error_code ignored;
    tcp().socket().shutdown(Tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    resolver.cancel();
  }

  // Anything from the service: a message, a pong, a ping or a close frame.
  void heard() {
    heardAt = Clock::now();
    ++heardCount;
  }

  Tcp::resolver resolver;
  std::optional<PlainSocket> plainSocket;
  std::optional<TlsSocket> tlsSocket;
  boost::beast::websocket::response_type response;
  boost::beast::flat_buffer buffer;
  std::shared_ptr<std::string> key = std::make_shared<std::string>();  // wiped on destruction

  std::deque<std::pair<std::string, bool>> outgoing;  // (message, binary); the front is in flight
  bool writing = false;
  bool pinging = false;
  Clock::time_point heardAt{};
  uint64_t heardCount = 0;
};

}  // namespace SpeechEngine
