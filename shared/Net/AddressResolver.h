#pragma once

// Address resolution: numeric IPv4 and IPv6 hosts are converted at once; host names are looked up
// by getaddrinfo on a detached thread that owns a reference-counted job (AsyncAddressResolver),
// while the caller waits at most 2.5 seconds, so a hanging name service cannot hold the caller
// longer. At most 16 lookups are in flight per process; beyond that resolveAddress fails at once.
// Failures are logged through g_logger with the tag "IP". Also: tests and classes of numeric
// addresses and the loopback address of each family.
//
// Thread safety: every function may be called from any thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Longest host name that is looked up (RFC 1035: 253 characters in text form).
constexpr size_t kMaxHostNameLength = 253;

// The name-service call of a lookup job: fills `found` with the addresses of `host` in the order
// the service gives them (any families) and returns true, or returns false when the lookup fails.
// It runs on the job's own thread and must not throw.
using AddressLookup =
    std::function<bool(const std::string& host, std::vector<sockaddr_storage>& found)>;

// The lookup job shared by resolveAddress and its thread. The creator holds the first reference
// and adds one for the thread; each side releases its own, and the last release deletes the job.
// The thread touches nothing but its job, so a caller that gave up waiting may return at once.
// results and state are guarded by mutex; the caller waits on finished for state to leave 0.
class AsyncAddressResolver {
 public:
  AsyncAddressResolver(std::string host, std::vector<int> families, AddressLookup lookup);
  AsyncAddressResolver(const AsyncAddressResolver&) = delete;
  AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;
  virtual ~AsyncAddressResolver();

  virtual void addReference();
  virtual void releaseReference();

  std::string host;
  std::vector<sockaddr_storage> results;  // guarded by mutex
  std::mutex mutex;
  std::condition_variable finished;
  int state = 0;  // guarded by mutex; 0 pending, 1 found addresses, 2 found none
  std::thread thread;
  std::atomic<int32_t> referenceCount{1};
  std::vector<int> families;  // the families collected, in order of preference
  AddressLookup lookup;
};

// The body of a job's thread: runs the lookup, keeps the addresses of each family of
// job->families in turn, publishes the state and releases the thread's reference.
void resolverThread(AsyncAddressResolver* job);

// Fills `address` for host and port and returns its length (16 for IPv4, 28 for IPv6), or -1 with
// the error "failed to resolve address '%s'". `family` is the wanted family for host names:
// AF_INET, AF_INET6 or 0 for either. A host name longer than kMaxHostNameLength fails unlooked.
int resolveAddress(const char* host, int port, sockaddr_storage* address, int family);

// "127.0.0.1" for AF_INET, "::1" for AF_INET6, null otherwise.
const char* loopbackAddress(int family);

bool isIPv4Address(const char* text);
bool isIPv6Address(const char* text);
bool isIpAddress(const char* text);
// AF_INET, AF_INET6 or -1.
int ipAddressFamily(const char* text);

// 0 not a numeric address, 1 IPv4 unicast, 2 IPv4 multicast, 3 IPv6 unicast, 4 IPv6 multicast.
int classifyIpAddress(const char* text);

// The 16 bytes (NUL bytes included) as a string; throws std::logic_error for null.
std::string bytes16ToString(const unsigned char* bytes);

namespace internal {

struct ResolverSettings {
  AddressLookup lookup;  // null: getaddrinfo
  std::chrono::milliseconds timeout{2500};
  int maxInFlight = 16;
};

// Replaces the lookup, the time-out and the in-flight limit for the calls that start afterwards
// and returns the settings before; for tests.
ResolverSettings setResolverSettings(ResolverSettings settings);
// Jobs alive now (threads still looking up, or finished and not yet released).
int resolverJobsInFlight();

}  // namespace internal
