/*
 * Turns host text into socket addresses: numeric IPv4 and IPv6 text is converted in place, while a
 * host name goes to lookUpHostName. That function starts a detached thread running resolverThread
 * on a reference-counted AsyncAddressResolver job and waits on the job's condition variable until
 * the settings' deadline. A global atomic counts live jobs; a slot is taken before a job is built
 * and given back only by the job's destructor, so a thread still blocked in the name service keeps
 * its slot after its caller has gone. Each call copies the settings under a mutex when it starts.
 * Numeric-address tests and classes sit alongside.
 */
#include "shared/Net/AddressResolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "shared/ILogger.h"

namespace {

constexpr const char* kTag = "IP";

// Jobs alive in the process; a job counts from before its thread starts until it is deleted.
std::atomic<int> g_jobsInFlight{0};

std::mutex g_settingsMutex;
internal::ResolverSettings g_settings;  // guarded by g_settingsMutex

// Returns a copy so a call keeps the settings it started with even if setResolverSettings runs
// meanwhile.
internal::ResolverSettings currentSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

// Takes one of the `limit` slots for a new job; false when all are taken.
bool acquireJobSlot(int limit) {
  // compare_exchange_weak reloads current when another thread changed the count, so the limit is
  // checked again on each try: with a limit of 16, a count of 15 becomes 16, and the next caller
  // sees 16 and gets false.
  int current = g_jobsInFlight.load(std::memory_order_relaxed);
  do {
    if (current >= limit) return false;
  } while (!g_jobsInFlight.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
  return true;
}

// The default lookup keeps only IPv4 and IPv6 entries whose address is at least as long as their
// family's structure, and copies just that many bytes. It returns true whenever getaddrinfo
// succeeds, even if no entry is kept; the thread then publishes that as state 2.
bool systemLookup(const std::string& host, std::vector<sockaddr_storage>& found) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    sockaddr_storage address{};
    const size_t length = entry->ai_family == AF_INET    ? sizeof(sockaddr_in)
                          : entry->ai_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                         : 0;
    if (length == 0 || entry->ai_addrlen < length) continue;
    std::memcpy(&address, entry->ai_addr, length);
    found.push_back(address);
  }
  freeaddrinfo(list);
  return true;
}

// Length of the socket address for family, 0 for any other family.
socklen_t addressLength(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// Writes the 16- or 28-byte socket address of a numeric host and returns its length.
int numericAddress(const char* text, int family, int port, sockaddr_storage* address) {
  // Any family other than AF_INET is written as IPv6; -1 when inet_pton rejects the text for that
  // family.
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text, &in.sin_addr) != 1) return -1;
    std::memcpy(address, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET6, text, &in6.sin6_addr) != 1) return -1;
  std::memcpy(address, &in6, sizeof in6);
  return sizeof in6;
}

// Starts a job for `host` and waits for it until the deadline. On success copies the first
// address of the wanted family (0: either) to `found` and returns true.
bool lookUpHostName(const std::string& host, int family, const internal::ResolverSettings& settings,
                    sockaddr_storage* found) {
  // A job is counted from here, so each failure path below must give the slot back: directly
  // before a job exists, and through the job's destructor after.
  if (!acquireJobSlot(settings.maxInFlight)) return false;
  AsyncAddressResolver* job = nullptr;
  try {
    job = new AsyncAddressResolver(host, {AF_INET, AF_INET6},
                                   settings.lookup ? settings.lookup : systemLookup);
  } catch (const std::bad_alloc&) {
    g_jobsInFlight.fetch_sub(1, std::memory_order_acq_rel);  // the slot no job took
    return false;
  }
  // The count goes from 1 to 2 so that the thread and this caller each hold one; whichever
  // releases last deletes the job.
  job->addReference();  // the thread's
  try {
    job->thread = std::thread(resolverThread, job);
    job->thread.detach();
  } catch (const std::system_error&) {
    // Dropping both references deletes the job, and its destructor frees the slot.
    job->releaseReference();  // the thread that never started
    job->releaseReference();  // ours
    return false;
  }

  std::vector<sockaddr_storage> results;
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    // The predicate absorbs spurious wake-ups. On time-out state is still 0 and results stay
    // empty, so the call fails while the thread goes on and later frees the job by itself.
    job->finished.wait_until(lock, deadline, [job] { return job->state != 0; });
    // Results are copied under the lock because the thread may delete the job as soon as this
    // caller releases its reference.
    if (job->state == 1) results = job->results;
  }
  job->releaseReference();

  // Results come in family-preference order (IPv4 before IPv6, as passed at creation): with family
  // 0 and a service answer of [IPv6 a, IPv4 b], the result is b.
  for (const sockaddr_storage& address : results) {
    const int addressFamily = address.ss_family;
    if (addressLength(addressFamily) == 0) continue;
    if (family != 0 && addressFamily != family) continue;
    *found = address;
    return true;
  }
  return false;
}

}  // namespace

AsyncAddressResolver::AsyncAddressResolver(std::string host, std::vector<int> families,
                                           AddressLookup lookup)
    : host(std::move(host)), families(std::move(families)), lookup(std::move(lookup)) {}

AsyncAddressResolver::~AsyncAddressResolver() {
  g_jobsInFlight.fetch_sub(1, std::memory_order_acq_rel);
}

void AsyncAddressResolver::addReference() {
  referenceCount.fetch_add(1, std::memory_order_relaxed);
}

void AsyncAddressResolver::releaseReference() {
  if (referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void resolverThread(AsyncAddressResolver* job) {
  std::vector<sockaddr_storage> found;
  bool ok = false;
  try {
    // Runs without the job's mutex held, so a slow lookup never blocks the waiter's timed wait.
    ok = job->lookup(job->host, found);
  } catch (...) {
    ok = false;  // a lookup that throws found nothing; nothing may leave this thread
  }
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    if (ok) {
      // The outer loop over families puts every address of the first family before any of the
      // next, keeping the service's order within a family; families not listed are dropped. Only
      // addressLength(family) bytes are copied, and the rest of the copy stays zero.
      for (const int family : job->families) {
        for (const sockaddr_storage& address : found) {
          if (address.ss_family != family) continue;
          sockaddr_storage copy{};
          std::memcpy(&copy, &address, addressLength(family));
          job->results.push_back(copy);
        }
      }
    }
    // State 1 is published only when something was kept, so a lookup that succeeded with no usable
    // address reads as 2, like a failure.
    job->state = job->results.empty() ? 2 : 1;
  }
  // Notified while our reference keeps the job alive; the waiter may release its own at once.
  job->finished.notify_all();
  job->releaseReference();
}

int resolveAddress(const char* host, int port, sockaddr_storage* address, int family) {
  // A null host becomes empty text, which is neither numeric nor looked up, so it ends in the
  // error log.
  const std::string text = host != nullptr ? host : "";
  const int numericFamily = ipAddressFamily(text.c_str());
  // Numeric text ignores the wanted family: "::1" yields an IPv6 address even when family is
  // AF_INET.
  if (numericFamily == AF_INET || numericFamily == AF_INET6) {
    const int length = numericAddress(text.c_str(), numericFamily, port, address);
    if (length > 0) return length;
  } else if (!text.empty() && text.size() <= kMaxHostNameLength) {
    sockaddr_storage found{};
    if (lookUpHostName(text, family, currentSettings(), &found)) {
      // The port is written only now because the stored results carry none; found is IPv4 or IPv6,
      // since lookUpHostName skips other families.
      if (found.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&found)->sin_port = htons(static_cast<uint16_t>(port));
      } else {
        reinterpret_cast<sockaddr_in6*>(&found)->sin6_port = htons(static_cast<uint16_t>(port));
      }
      const socklen_t length = addressLength(found.ss_family);
      std::memcpy(address, &found, length);
      return static_cast<int>(length);
    }
  }
  // The echoed host is cut to kMaxHostNameLength characters so an overlong name cannot lengthen
  // the line.
  VTL_LOGE(kTag, "failed to resolve address '%s'", text.substr(0, kMaxHostNameLength).c_str());
  return -1;
}

const char* loopbackAddress(int family) {
  if (family == AF_INET) return "127.0.0.1";
  if (family == AF_INET6) return "::1";
  return nullptr;
}

bool isIPv4Address(const char* text) {
  in_addr address;
  return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool isIPv6Address(const char* text) {
  in6_addr address;
  return text != nullptr && inet_pton(AF_INET6, text, &address) == 1;
}

bool isIpAddress(const char* text) { return isIPv4Address(text) || isIPv6Address(text); }

int ipAddressFamily(const char* text) {
  if (isIPv4Address(text)) return AF_INET;
  if (isIPv6Address(text)) return AF_INET6;
  return -1;
}

int classifyIpAddress(const char* text) {
  if (text == nullptr) return 0;
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    const auto first = reinterpret_cast<const unsigned char*>(&v4.s_addr)[0];
    return first >= 224 && first <= 239 ? 2 : 1;
  }
  in6_addr v6;
  // An IPv6 address whose first byte is 0xFF is multicast, so "ff02::1" gives 4.
  if (inet_pton(AF_INET6, text, &v6) == 1) return v6.s6_addr[0] == 0xFF ? 4 : 3;
  return 0;
}

std::string bytes16ToString(const unsigned char* bytes) {
  if (bytes == nullptr) throw std::logic_error("bytes16ToString: null bytes");
  return std::string(reinterpret_cast<const char*>(bytes), 16);
}

namespace internal {

ResolverSettings setResolverSettings(ResolverSettings settings) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  // std::exchange hands back the settings it replaced; calls already running keep the copy they
  // took.
  return std::exchange(g_settings, std::move(settings));
}

int resolverJobsInFlight() { return g_jobsInFlight.load(std::memory_order_acquire); }

}  // namespace internal
