#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <vector>

#include "speechsdk/StreamAddress.h"
#include "speechsdk/StreamFailure.h"

namespace SpeechEngine {

// StreamConnection: one WebSocket connection of a recognition stream, plain or over TLS: the
// attempt (TCP to the addresses raced as ConnectRace decides, TLS, the upgrade, all within one
// time limit), then the messages both ways. It owns what its operations use: the socket (and the
// racing ones while the TCP connect runs), the queue of messages to write (one write in flight
// at a time, in order), the read buffer and one wake-up timer.
//
// Its listener hears of everything on the I/O thread, and never after close(): a connection that
// was let go says nothing more, whatever its operations still in flight complete with. The
// listener is held weakly (it owns the connection); the connection's own handlers hold the
// connection, so it lives until the last of its operations has completed. I/O thread only.
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  using Tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  using Endpoints = std::vector<Tcp::endpoint>;

  class Listener {
   public:
    virtual ~Listener() = default;
    // The attempt failed before the upgrade completed.
    virtual void onAttemptFailed(StreamFailure failure) = 0;
    virtual void onOpened() = 0;
    // A whole message; `text` false for a binary one.
    virtual void onMessage(std::string data, bool text) = 0;
    // A ping or a pong arrived (a close frame is reported with the end it brings).
    virtual void onControl() = 0;
    // Reading or writing failed after the upgrade (the service closed, a reset, ...); `close` is
    // the close frame the service sent, when one was read before the end, whatever error the
    // end came with.
    virtual void onEnded(const boost::system::error_code& ec,
                         const std::optional<StreamCloseFrame>& close) = 0;
    // Every queued message has been written.
    virtual void onWritable() = 0;
    virtual void onPingWritten() = 0;
    // The time asked for with wakeAt() has come.
    virtual void onWake() = 0;
  };

  // Bytes the kernel may hold unsent: beyond it a write waits in the connection's own queue,
  // so a ping goes out behind a fraction of a second of audio, not behind whatever a slow uplink
  // has piled up.
  static constexpr int kMaxUnsentBytes = 8192;

  StreamConnection(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                   const StreamAddress& address, const std::string& key,
                   std::weak_ptr<Listener> listener);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Connects to `endpoints` (in order, each next one started beside the earlier ones when they
  // stay silent: ConnectRace), then TLS when the address says so, then the upgrade; within
  // `limit` in all.
  void start(std::shared_ptr<const Endpoints> endpoints, std::chrono::milliseconds limit);

  // Queues a message; messages are written one at a time, in order.
  void send(std::string message, bool binary);
  // A message is queued or being written.
  bool busy() const { return _writing || !_outgoing.empty(); }
  void ping();
  // onWake() at `at`, or earlier when asked for earlier; a later time than one already asked
  // for changes nothing.
  void wakeAt(Clock::time_point at);
  // Closes the socket; no listener call follows.
  void close();

 private:
  using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsSocket =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  template <class F>
  void visit(F&& f) {
    if (_tlsSocket) {
      f(*_tlsSocket);
    } else {
      f(*_plainSocket);
    }
  }
  boost::beast::tcp_stream& tcp();
  std::shared_ptr<Listener> listener() const;
  void attemptFailed(StreamFailure failure);
  // The TCP connect: ConnectRace decides which address starts when; these carry it out.
  struct Race;
  void raceOn();
  void startRacer(size_t index);
  void racerDone(size_t index, const boost::system::error_code& ec);
  void connected();
  void handshakeTls();
  void upgrade();
  void read();
  void writeNext();

  const StreamAddress _address;
  std::weak_ptr<Listener> _listener;
  std::optional<PlainSocket> _plainSocket;
  std::optional<TlsSocket> _tlsSocket;
  boost::asio::steady_timer _limitTimer;  // the attempt's time limit
  boost::asio::steady_timer _wakeTimer;
  std::optional<Clock::time_point> _wakeAt;
  std::shared_ptr<const Endpoints> _endpoints;
  std::unique_ptr<Race> _race;  // while the TCP connect runs; its sockets go with it
  boost::beast::websocket::response_type _response;
  boost::beast::flat_buffer _buffer;
  std::shared_ptr<std::string> _key;  // read by the upgrade's decorator; wiped on destruction
  std::deque<std::pair<std::string, bool>> _outgoing;  // (message, binary); front is in flight
  AttemptStage _stage = AttemptStage::Connect;         // of the attempt, for its time limit
  // The service's close frame, from the moment it was read: whatever error then ends the read or
  // a write, the end reports it.
  std::optional<StreamCloseFrame> _closeFrame;
  bool _writing = false;
  bool _pinging = false;
  bool _open = false;
  bool _closed = false;
};

}  // namespace SpeechEngine
