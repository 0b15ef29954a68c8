#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"

namespace TestSupport {

// ForwardProxyStub: a forward HTTP proxy on 127.0.0.1 (port 0, chosen by the kernel) that knows
// names the rest of the process cannot resolve, as a company's proxy does: each name that route()
// gives leads to a loopback port. A request in absolute form ("POST http://name:port/path ...")
// goes to that port in origin form with "Connection: close" (the proxy's own headers left out),
// and the answer comes back until the service closes; "CONNECT name:port" opens a tunnel to that
// port (for TLS). A name it does not know gets 502. One request per connection. It records every
// request it got, in order, before it answers.
//
// Threads: one accept thread and one per connection; every method may be called from any thread.
// stop() (also run by the destructor) ends every connection and joins all threads.
class ForwardProxyStub {
 public:
  struct Request {
    std::string method;     // "CONNECT", "POST", ...
    std::string authority;  // "name:port" as asked
  };

  ForwardProxyStub();
  ~ForwardProxyStub();
  ForwardProxyStub(const ForwardProxyStub&) = delete;
  ForwardProxyStub& operator=(const ForwardProxyStub&) = delete;

  uint16_t port() const { return _server.port(); }
  // "http://127.0.0.1:<port>", for http_proxy.
  std::string url() const;

  // Requests for `name` (any port asked) go to 127.0.0.1:`port`.
  void route(const std::string& name, uint16_t port);

  std::vector<Request> requests() const;
  size_t requestCount() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  void serve(int client);
  // Copies bytes both ways until one side closes or the stub stops.
  void relay(int client, int upstream);

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::map<std::string, uint16_t> _routes;  // guarded by _mutex
  std::vector<Request> _requests;           // guarded by _mutex
  // Last: its connection threads use the members above and end before those go.
  LoopbackServer _server;
};

}  // namespace TestSupport
