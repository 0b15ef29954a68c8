/*
 * Runs a forward HTTP proxy on LoopbackServer, which calls serve() on a thread of its own for each
 * accepted connection. serve() reads the request head, records it under _mutex and wakes
 * waitForRequests(), looks the host up in the routes set by route(), then either answers 502 or
 * connects to the routed loopback port and hands both sockets to relay(). Every blocking wait also
 * polls the server's wake descriptor, so stop() can end connections that would otherwise block.
 */
#include "ForwardProxyStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>
#include <utility>

namespace TestSupport {
namespace {

// Once more than this has been buffered with no blank line, serve() drops the connection.
constexpr size_t kMaxHead = 64 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of an authority "name:port", "[v6]:port" or "name".
std::string hostOf(const std::string& authority) {
  // A bracketed IPv6 literal keeps its inner colons, so only the text inside the brackets is
  // taken: "[::1]:443" gives "::1". With no closing bracket the authority comes back unchanged.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(1, close - 1);
  }
  // Cuts at the last colon. With none, rfind gives npos and substr keeps everything, so "name"
  // stays "name" and "name:8080" gives "name".
  return authority.substr(0, authority.rfind(':'));
}

// Returns a connected descriptor that the caller must close, or -1 when socket or connect fails;
// on a failed connect the socket is closed first.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ForwardProxyStub::ForwardProxyStub()
    : _server("ForwardProxyStub", [this](int fd, size_t) { serve(fd); }) {}

ForwardProxyStub::~ForwardProxyStub() { stop(); }

std::string ForwardProxyStub::url() const {
  return "http://127.0.0.1:" + std::to_string(_server.port());
}

void ForwardProxyStub::route(const std::string& name, uint16_t port) {
  std::lock_guard<std::mutex> lock(_mutex);
  _routes[lower(name)] = port;
}

std::vector<ForwardProxyStub::Request> ForwardProxyStub::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

size_t ForwardProxyStub::requestCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests.size();
}

bool ForwardProxyStub::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_mutex);
  // The predicate is tested before waiting, so a count already reached returns true at once. False
  // means the timeout passed first.
  return _changed.wait_for(lock, timeout, [&] { return _requests.size() >= count; });
}

void ForwardProxyStub::stop() { _server.stop(); }

void ForwardProxyStub::relay(int client, int upstream) {
  char buffer[16384];
  while (true) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {_server.wakeFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    // Side 0 is the client and side 1 is upstream, so 1 - side picks the socket to write to.
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte read is an orderly close by that side. It ends the whole tunnel, and serve()
      // then closes both sockets.
      if (n <= 0) return;
      if (!sendAll(fds[1 - side].fd, _server.wakeFd(), std::string(buffer, static_cast<size_t>(n))))
        return;
    }
  }
}

void ForwardProxyStub::serve(int client) {
  // The head, and whatever came after it in the same reads.
  std::string received;
  // Every break below comes after the loop condition found no delimiter, so headEnd stays npos
  // unless the whole head arrived.
  size_t headEnd = std::string::npos;
  char buffer[4096];
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    // The size check follows the search, so a head that arrives complete in one read is still
    // accepted even beyond kMaxHead.
    if (received.size() > kMaxHead) break;
    pollfd fds[2] = {{client, POLLIN, 0}, {_server.wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  if (headEnd == std::string::npos) {
    ::close(client);
    return;
  }
  // Keeping two of the four terminator bytes leaves every header line ending in CRLF, which the
  // forwarding loop needs to find each line end. rest holds body or tunnel bytes that were already
  // read.
  const std::string head = received.substr(0, headEnd + 2);  // each line ends with CRLF
  const std::string rest = received.substr(headEnd + 4);
  const size_t lineEnd = head.find("\r\n");
  std::istringstream requestLine(head.substr(0, lineEnd));
  std::string method;
  std::string target;
  std::string version;
  requestLine >> method >> target >> version;

  std::string authority;
  std::string originForm;
  if (method == "CONNECT") {
    authority = target;
  } else {
    const std::string prefix = "http://";
    if (lower(target.substr(0, prefix.size())) == prefix) {
      const size_t pathAt = target.find('/', prefix.size());
      authority = target.substr(
          prefix.size(), pathAt == std::string::npos ? std::string::npos : pathAt - prefix.size());
      originForm = pathAt == std::string::npos ? "/" : target.substr(pathAt);
    }
  }
  uint16_t upstreamPort = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back({method, authority});
    const auto found = _routes.find(lower(hostOf(authority)));
    // The lookup uses the lowercased host alone, so the port that was asked does not matter.
    if (found != _routes.end() && !authority.empty()) upstreamPort = found->second;
  }
  _changed.notify_all();

  const int upstream = upstreamPort != 0 ? connectLoopback(upstreamPort) : -1;
  if (upstream < 0) {
    sendAll(client, _server.wakeFd(),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  bool ok;
  if (method == "CONNECT") {
    ok = sendAll(client, _server.wakeFd(), "HTTP/1.1 200 Connection established\r\n\r\n") &&
         (rest.empty() || sendAll(upstream, _server.wakeFd(), rest));
  } else {
    // Origin form, without the proxy's own headers, and one request per connection.
    std::string forwarded = method + " " + originForm + " " + version + "\r\n";
    size_t at = lineEnd + 2;
    while (at < head.size()) {
      const size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const std::string name = lower(line.substr(0, line.find(':')));
      // Drops Proxy-* headers and the client's own Connection header. A single "Connection: close"
      // is appended instead, so upstream closes after one answer and relay() ends.
      if (name.rfind("proxy-", 0) == 0 || name == "connection") continue;
      forwarded += line + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    ok = sendAll(upstream, _server.wakeFd(), forwarded + rest);
  }
  if (ok) relay(client, upstream);
  ::close(upstream);
  ::close(client);
}

}  // namespace TestSupport
