#include "speechsdk/StreamConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <ctime>

#include "shared/LogLimiter.h"
#include "speechsdk/ConnectRace.h"
#include "speechsdk/Ids.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/Secret.h"
#include "speechsdk/StreamProtocol.h"

namespace SpeechEngine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;

// Lines every connection of the process may repeat (a first address that is down makes each one
// say so): limited process-wide, each with its count.
LogLimiter g_raceLines;
LogLimiter g_unsentLimitLines;

// A TLS handshake that failed on the service's certificate: a refusal, not a passing fault.
bool certificateRefused(const beast::error_code& ec, SSL* ssl) {
  if (SSL_get_verify_result(ssl) != X509_V_OK) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

// One socket per address started; the plan says when the next starts. The sockets close with
// the race: when one connects (it moves into the stream first), or when the connection closes.
struct StreamConnection::Race {
  Race(const asio::any_io_executor& executor, size_t addresses) : plan(addresses), timer(executor) {
    sockets.resize(addresses);
  }
  ConnectRace plan;
  std::vector<std::optional<Tcp::socket>> sockets;  // address i's while its connect runs
  asio::steady_timer timer;                         // the next start's turn
  // What the attempt fails with when every address failed: the last address's error.
  beast::error_code lastError = asio::error::not_found;
};

StreamConnection::StreamConnection(asio::io_context& io, ssl::context& tls,
                                   const StreamAddress& address, const std::string& key,
                                   std::weak_ptr<Listener> listener)
    : _address(address),
      _listener(std::move(listener)),
      _limitTimer(io),
      _wakeTimer(io),
      _key(std::make_shared<std::string>(key)) {
  if (_address.tls) {
    _tlsSocket.emplace(io, tls);
  } else {
    _plainSocket.emplace(io);
  }
}

StreamConnection::~StreamConnection() { wipeSecret(*_key); }

beast::tcp_stream& StreamConnection::tcp() {
  return _tlsSocket ? beast::get_lowest_layer(*_tlsSocket) : beast::get_lowest_layer(*_plainSocket);
}

std::shared_ptr<StreamConnection::Listener> StreamConnection::listener() const {
  return _closed ? nullptr : _listener.lock();
}

void StreamConnection::close() {
  if (_closed) return;
  _closed = true;
  _limitTimer.cancel();
  _wakeTimer.cancel();
  _race.reset();  // connects still racing end aborted
  beast::error_code ignored;
  tcp().socket().shutdown(Tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

void StreamConnection::attemptFailed(StreamFailure failure) {
  std::shared_ptr<Listener> l = listener();
  close();
  if (l) l->onAttemptFailed(std::move(failure));
}

void StreamConnection::start(std::shared_ptr<const Endpoints> endpoints,
                             std::chrono::milliseconds limit) {
  _endpoints = std::move(endpoints);
  std::shared_ptr<StreamConnection> self = shared_from_this();
  _limitTimer.expires_after(limit);
  _limitTimer.async_wait([self](beast::error_code ec) {
    if (ec || self->_closed || self->_open) return;
    self->attemptFailed(classifyAttemptError(self->_stage, asio::error::timed_out));
  });
  _race = std::make_unique<Race>(tcp().get_executor(), _endpoints->size());
  raceOn();
}

void StreamConnection::raceOn() {
  for (;;) {
    const ConnectRace::Step step = _race->plan.next(Clock::now());
    switch (step.kind) {
      case ConnectRace::Step::Kind::Start:
        startRacer(step.address);
        break;
      case ConnectRace::Step::Kind::WakeAt: {
        // A wait armed before this one ends aborted, or finds nothing due yet: either way the
        // plan alone decides.
        _race->timer.expires_at(step.at);
        std::shared_ptr<StreamConnection> self = shared_from_this();
        _race->timer.async_wait([self](beast::error_code ec) {
          if (ec || self->_closed || !self->_race) return;
          self->raceOn();
        });
        return;
      }
      case ConnectRace::Step::Kind::Await:
        return;
      case ConnectRace::Step::Kind::Fail:
        attemptFailed(classifyAttemptError(AttemptStage::Connect, _race->lastError));
        return;
    }
  }
}

void StreamConnection::startRacer(size_t index) {
  _race->plan.started(index, Clock::now());
  Tcp::socket& socket = _race->sockets[index].emplace(tcp().get_executor());
  std::shared_ptr<StreamConnection> self = shared_from_this();
  socket.async_connect((*_endpoints)[index], [self, index](beast::error_code ec) {
    // The race is over (another address won, or the connection was closed): its sockets, this
    // one among them, are closed already.
    if (self->_closed || !self->_race) return;
    self->racerDone(index, ec);
  });
}

void StreamConnection::racerDone(size_t index, const beast::error_code& ec) {
  if (ec) {
    _race->lastError = ec;
    _race->sockets[index].reset();
    _race->plan.failed(index, Clock::now());
    raceOn();
    return;
  }
  if (index > 0) {
    VTL_LOGD_LIMITED(g_raceLines, kSpeechSdkTag,
                     "recognition stream: address %zu of %zu (%s:%u) won the connect race",
                     index + 1, _endpoints->size(),
                     (*_endpoints)[index].address().to_string().c_str(),
                     static_cast<unsigned>((*_endpoints)[index].port()));
  }
  Tcp::socket winner = std::move(*_race->sockets[index]);
  _race.reset();  // the other addresses' connects end here, aborted
  tcp().socket() = std::move(winner);
  connected();
}

void StreamConnection::connected() {
  Tcp::socket& socket = tcp().socket();
  beast::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  const int unsent = kMaxUnsentBytes;
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                   sizeof unsent) != 0) {
    const int error = errno;
    VTL_LOGD_LIMITED(g_unsentLimitLines, kSpeechSdkTag,
                     "recognition stream: TCP_NOTSENT_LOWAT not set: errno %d", error);
  }
  if (_tlsSocket) {
    _stage = AttemptStage::Tls;
    handshakeTls();
  } else {
    upgrade();
  }
}

void StreamConnection::handshakeTls() {
  beast::ssl_stream<beast::tcp_stream>& tls = _tlsSocket->next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), _address.host.c_str())) {
    StreamFailure failure;
    failure.action = StreamFailure::Action::Cancel;
    failure.refused = true;  // the host name cannot be used: every attempt would fail alike
    failure.details = "recognition stream could not set the TLS server name";
    attemptFailed(std::move(failure));
    return;
  }
  tls.set_verify_callback(ssl::host_name_verification(_address.host));
  std::shared_ptr<StreamConnection> self = shared_from_this();
  tls.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
    if (self->_closed) return;
    if (ec) {
      SSL* ssl = self->_tlsSocket->next_layer().native_handle();
      self->attemptFailed(classifyAttemptError(AttemptStage::Tls, ec, certificateRefused(ec, ssl)));
      return;
    }
    self->upgrade();
  });
}

void StreamConnection::upgrade() {
  _stage = AttemptStage::Upgrade;
  std::shared_ptr<StreamConnection> self = shared_from_this();
  const std::string connectionId = newId();
  std::shared_ptr<std::string> key = _key;
  visit([&](auto& socket) {
    // The socket has no time limit of its own: the attempt's limit covers the upgrade, and the
    // recogniser's liveness the rest.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket.set_option(timeouts);
    socket.read_message_max(StreamProtocol::kMaxServiceMessageBytes);
    socket.auto_fragment(false);
    // The callback lives in the socket, which this connection owns.
    socket.control_callback([this, &socket](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        // Kept now, reported with the end: the closing handshake that follows may end the read
        // (or a write) with a reset or a TLS error instead of the frame.
        const websocket::close_reason& reason = socket.reason();
        _closeFrame = StreamCloseFrame{static_cast<uint16_t>(reason.code),
                                       std::string(reason.reason.data(), reason.reason.size())};
        return;
      }
      if (std::shared_ptr<Listener> l = listener()) l->onControl();
    });
    socket.set_option(
        websocket::stream_base::decorator([key, connectionId](websocket::request_type& request) {
          request.set(http::field::user_agent, "vantreld");
          request.set("X-ConnectionId", connectionId);
          if (!key->empty()) request.set("Ocp-Apim-Subscription-Key", *key);
        }));
    socket.async_handshake(
        _response, _address.hostHeader, _address.target, [self](beast::error_code ec) {
          if (self->_closed) return;
          if (ec) {
            const unsigned status = self->_response.result_int();
            if (ec == websocket::error::upgrade_declined && status != 0) {
              const beast::string_view retryAfter = self->_response[http::field::retry_after];
              self->attemptFailed(classifyUpgradeStatus(
                  status, std::string_view(retryAfter.data(), retryAfter.size()),
                  std::time(nullptr)));
            } else {
              self->attemptFailed(classifyAttemptError(AttemptStage::Upgrade, ec));
            }
            return;
          }
          self->_open = true;
          self->_limitTimer.cancel();
          self->read();
          if (std::shared_ptr<Listener> l = self->listener()) l->onOpened();
        });
  });
}

void StreamConnection::read() {
  std::shared_ptr<StreamConnection> self = shared_from_this();
  visit([&](auto& socket) {
    socket.async_read(_buffer, [self](beast::error_code ec, size_t) {
      if (self->_closed) return;
      if (ec) {
        if (std::shared_ptr<Listener> l = self->listener()) l->onEnded(ec, self->_closeFrame);
        return;
      }
      bool text = false;
      self->visit([&](auto& s) { text = s.got_text(); });
      std::string data = beast::buffers_to_string(self->_buffer.data());
      self->_buffer.consume(self->_buffer.size());
      if (std::shared_ptr<Listener> l = self->listener()) l->onMessage(std::move(data), text);
      if (!self->_closed) self->read();
    });
  });
}

void StreamConnection::send(std::string message, bool binary) {
  if (_closed) return;
  _outgoing.emplace_back(std::move(message), binary);
  writeNext();
}

void StreamConnection::writeNext() {
  if (_writing || _outgoing.empty()) return;
  _writing = true;
  std::shared_ptr<StreamConnection> self = shared_from_this();
  visit([&](auto& socket) {
    socket.binary(_outgoing.front().second);
    // The message stays in the queue until its write has completed: the buffer lives as long as
    // the operation, whatever the recogniser does meanwhile.
    socket.async_write(asio::buffer(_outgoing.front().first), [self](beast::error_code ec, size_t) {
      self->_writing = false;
      self->_outgoing.pop_front();
      if (self->_closed) return;
      if (ec) {
        if (std::shared_ptr<Listener> l = self->listener()) l->onEnded(ec, self->_closeFrame);
        return;
      }
      if (!self->_outgoing.empty()) {
        self->writeNext();
      } else if (std::shared_ptr<Listener> l = self->listener()) {
        l->onWritable();
      }
    });
  });
}

void StreamConnection::ping() {
  if (_closed || _pinging) return;
  _pinging = true;
  std::shared_ptr<StreamConnection> self = shared_from_this();
  visit([&](auto& socket) {
    socket.async_ping({}, [self](beast::error_code ec) {
      self->_pinging = false;
      if (self->_closed || ec) return;  // a failed write also fails the read, which reports it
      if (std::shared_ptr<Listener> l = self->listener()) l->onPingWritten();
    });
  });
}

void StreamConnection::wakeAt(Clock::time_point at) {
  if (_closed || (_wakeAt && *_wakeAt <= at)) return;
  _wakeAt = at;
  _wakeTimer.expires_at(at);
  std::shared_ptr<StreamConnection> self = shared_from_this();
  _wakeTimer.async_wait([self, at](beast::error_code ec) {
    if (ec || self->_closed || self->_wakeAt != at) return;
    self->_wakeAt.reset();
    if (std::shared_ptr<Listener> l = self->listener()) l->onWake();
  });
}

}  // namespace SpeechEngine
