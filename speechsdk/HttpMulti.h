#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/HostLookup.h"

namespace SpeechEngine {

// HttpMulti: the speech layer's one HTTP engine. One thread ("sdkHttp") drives every POST of the
// layer through one libcurl multi handle, so that all of them share one connection cache
// (keep-alive across requests and engines) and no engine needs a thread of its own.
//
// Rules of every transfer: TLS peer and host verification are on; redirects are never followed
// (a redirect is reported as the status it is), so a key header never travels to another host;
// only http and https are spoken; header lines are wiped before they are freed (one carries the
// key); every transfer has a connect and a total time limit. At most kMaxConnections connections
// are open at once and kMaxCachedConnections idle ones are kept; transfers beyond wait in
// libcurl's own queue. At most kMaxTransfers transfers exist at once; start() beyond that
// refuses the transfer (TransportError "too many transfers").
//
// Names: libcurl looks no name up, so that no transfer's end waits for a name server. Each
// transfer's route is read from the environment (ProxyRoute: a proxy that http_proxy,
// https_proxy or all_proxy names, unless no_proxy names the host) and handed to libcurl as
// decided (CURLOPT_PROXY, CURLOPT_NOPROXY). The host libcurl connects to, the proxy's or else the
// URL's, goes through the process's shared lookup (HostLookup: single flight, cached; the engine
// keeps the lookups of the addresses it used lately), whose answer reaches this thread as an
// event; the transfer then goes to libcurl with the addresses (CURLOPT_RESOLVE), and the URL, the
// Host header and TLS (SNI, name verification) keep the name. Through a proxy the target's name
// is the proxy's to resolve, except for a SOCKS4 or SOCKS5 proxy, for which libcurl looks the
// target up itself. A proxy setting that cannot be used ends the transfer with ConnectFailed and
// a text without the proxy's credentials. The lookup is part of the
// transfer: the connect limit (or the total limit, when shorter) covers the lookup and the
// connection together, and a lookup that outlives it ends the transfer with Timeout; abort() and
// cancel() end a transfer whose lookup runs at once; an answer that comes after its transfer
// ended is dropped. A failed lookup ends the transfer with ConnectFailed ("Could not resolve
// host: NAME", or "Could not resolve proxy: NAME"). When no connection could be made to an
// answer's addresses, the next transfer looks the name up again.
//
// Lifetime: acquire() hands out a reference to the engine; the first reference starts the thread
// and the last one ends it (joined; when the last reference is released on the sdkHttp thread
// itself, inside a callback, the thread is detached and ends as soon as that callback returns).
//
// Threads: every method may be called from any thread, also from inside a callback. A transfer's
// sink and completion run on the sdkHttp thread, one at a time, outside every lock of the engine,
// never from inside start(); the completion runs exactly once and last, unless cancel() came
// first. Callbacks must not block: every transfer of the process waits for them.
class HttpMulti {
 public:
  // At most this many connections at once, over all hosts.
  static constexpr long kMaxConnections = 256;
  // Idle connections kept for reuse.
  static constexpr long kMaxCachedConnections = 256;
  // Transfers started and not yet completed; more are refused.
  static constexpr size_t kMaxTransfers = 16384;

  struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; wiped once handed to libcurl
    std::string body;                  // owned by the transfer until it ends
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{30000};
  };

  struct Head {
    long status = 0;
    std::string contentType;
  };

  enum class Outcome { Completed, Aborted, Timeout, ConnectFailed, TransportError };

  struct Result {
    Outcome outcome = Outcome::TransportError;
    long status = 0;    // HTTP status, 0 when none was received
    std::string error;  // libcurl's description when the transfer failed
  };

  // Receives the response body as it arrives, outside libcurl's callbacks; returns false to end
  // the transfer (the result is then TransportError with error "body refused").
  using BodySink = std::function<bool(const Head& head, const char* data, size_t size)>;
  using DoneHandler = std::function<void(Result result)>;
  using TransferId = uint64_t;  // never 0, never reused

  // The engine, started when no reference to it exists. Throws Speech::SpeechException
  // (OutOfResources) when its thread cannot start.
  static std::shared_ptr<HttpMulti> acquire();
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts a POST. Whatever happens (also a refusal), `done` is called later on the sdkHttp
  // thread, unless the transfer is cancelled first. `aborted`: the transfer ends with Aborted
  // without being sent (an abort that came before the request).
  TransferId start(Request request, BodySink sink, DoneHandler done, bool aborted = false);
  // Ends the transfer soon with Aborted (its completion is still called); nothing when it has
  // already ended.
  void abort(TransferId id);
  // Ends the transfer without calling any more of its callbacks, and returns once none of them
  // runs (from inside one of the transfer's own callbacks it returns at once; that callback
  // finishes). Its callbacks are destroyed before the return. Nothing when it has ended and its
  // completion has returned.
  void cancel(TransferId id);

  // For tests: transfers that exist now (started, not yet completed or cancelled and removed).
  size_t transferCount() const;

 private:
  struct State;
  explicit HttpMulti(std::shared_ptr<State> state);
  static std::shared_ptr<HttpMulti> create();  // the engine and its thread, not shared yet

  std::shared_ptr<State> _state;  // shared with the thread, which may outlive this object
  std::thread _thread;
};

// The scheme (in lower case), host (without brackets, an international name in its ASCII form)
// and port of a URL as libcurl reads it with curl_url_set's `flags`; the port is the scheme's own
// when the URL gives none and `defaultPort`, else "" then. False when libcurl cannot read it or
// it names no host.
bool urlPartsOf(const std::string& url, unsigned flags, bool defaultPort, std::string* scheme,
                std::string* host, std::string* port);
// The host (without brackets, an international name in its ASCII form) and port (a number; the
// scheme's own when the URL gives none) of an http or https URL, read as libcurl reads it (a URL
// without a scheme: https when defaultHttps, else libcurl's guess), and its scheme ("http" or
// "https") when `scheme` is given; false when it is no such URL.
bool hostAndPortOf(const std::string& url, bool defaultHttps, std::string* host, std::string* port,
                   std::string* scheme = nullptr);
// What an answer of the shared lookup gives libcurl for host:port: true with the CURLOPT_RESOLVE
// entry ("host:port:a,[b]"; addresses libcurl cannot take, IPv6 with a scope, left out) in *entry,
// or "" for a literal address, which libcurl reads itself; false when the name did not resolve to
// a usable address, with libcurl's words for that ("Could not resolve host: NAME (why)", or
// "Could not resolve proxy: NAME (why)" for a proxy's name) in *error.
bool resolveEntryOf(const std::string& host, const std::string& port,
                    const HostLookup::Answer& answer, std::string* entry, std::string* error,
                    bool isProxy = false);
// Whether a transfer on `easy` that ended with `code` reached none of the addresses it was handed
// (refused, or its limit passed before it connected): the answer they came from should be
// forgotten, so that the next transfer looks the name up again.
bool connectedToNone(CURL* easy, CURLcode code);

// HttpTransferSlot: the one transfer at a time of an owner (an engine, a client) on the shared
// HTTP engine, with the owner's abort rules: abort() ends the transfer in progress, or the next
// one, with Aborted; rearm() clears a pending abort. The destructor cancels the transfer in
// progress and returns once none of its callbacks runs (never destroy it from inside one).
// Threads: start() on one thread at a time; abort() and rearm() from any thread, without
// blocking.
class HttpTransferSlot {
 public:
  HttpTransferSlot();  // throws as HttpMulti::acquire()
  ~HttpTransferSlot();
  HttpTransferSlot(const HttpTransferSlot&) = delete;
  HttpTransferSlot& operator=(const HttpTransferSlot&) = delete;

  HttpMulti::TransferId start(HttpMulti::Request request, HttpMulti::BodySink sink,
                              HttpMulti::DoneHandler done);
  void abort();
  void rearm();
  HttpMulti& engine() { return *_engine; }

 private:
  const std::shared_ptr<HttpMulti> _engine;
  std::mutex _mutex;
  bool _aborted = false;               // guarded by _mutex
  HttpMulti::TransferId _current = 0;  // guarded by _mutex: the latest transfer
};

}  // namespace SpeechEngine
