#include "service/ClientConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>

#include "service/ClientDescriptor.h"
#include "service/ClientOperations.h"
#include "service/PipelineOutput.h"
#include "service/MessageDispatcher.h"
#include "service/ServiceState.h"
#include "service/WireProtocol.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/SmartBuffer.h"

std::list<_tagClientInfo_t*> clientList;  // guarded by clientsMutex
std::mutex clientsMutex;

namespace {

constexpr const char* kTag = "T1";
constexpr int kPollTimeoutMs = 100;
constexpr int kListenBacklog = 5;

// Connection threads not yet finished; a thread is counted before it is started, so a waiter never
// misses one that is about to begin.
std::mutex liveThreadsMutex;
std::condition_variable liveThreadsChanged;
size_t liveThreads = 0;  // guarded by liveThreadsMutex

std::atomic<unsigned short> boundPort{0};

void threadFinished() {
  std::lock_guard<std::mutex> lock(liveThreadsMutex);
  --liveThreads;
  liveThreadsChanged.notify_all();
}

enum class WaitResult { kTimeout, kReadable, kException, kFailure };

// Waits up to kPollTimeoutMs for the socket. Out-of-band data counts as an exception, like the
// exception set of select(); a closed or failed connection is readable, and its read fails. While
// output waits unsent, the wait also ends when the socket can take more, and the outbound queue
// is then handed to the main executor to be written.
WaitResult waitForSocket(ClientDescriptor* client) {
  const bool wantWrite = client->outboundPending.load();
  pollfd entry{client->fd, static_cast<short>(POLLIN | POLLPRI | (wantWrite ? POLLOUT : 0)), 0};
  const int rc = poll(&entry, 1, kPollTimeoutMs);
  if (rc < 0) return errno == EINTR ? WaitResult::kTimeout : WaitResult::kFailure;
  if (rc == 0) return WaitResult::kTimeout;
  if (entry.revents & (POLLPRI | POLLNVAL)) return WaitResult::kException;
  if (entry.revents & POLLOUT) requestOutboundFlush(client);
  if (entry.revents & (POLLIN | POLLHUP | POLLERR)) return WaitResult::kReadable;
  return WaitResult::kTimeout;
}

// Starts the detached thread of an accepted connection; closes the socket when that fails.
void startConnection(int fd) {
  auto* info = new _tagClientInfo_t();
  if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
    g_logger->d(kTag, "new client connected %p", static_cast<void*>(info));
  }
  info->client = new ClientDescriptor(fd);
  {
    std::lock_guard<std::mutex> lock(liveThreadsMutex);
    ++liveThreads;
  }
  try {
    std::lock_guard<std::mutex> started(info->started);
    info->thread = new std::thread(clientThread, info);
    info->thread->detach();
  } catch (const std::exception& e) {
    if (g_logger && g_logger->shouldLog(ILogger::kError)) {
      g_logger->e(kTag, "cannot start a thread for client %p: %s", static_cast<void*>(info),
                  e.what());
    }
    delete info->thread;
    delete info->client;  // never referenced: closes the socket
    delete info;
    threadFinished();
  }
}

// Accepts connections on a listening socket until the service stops or the socket fails.
void acceptLoop(int listener) {
  while (running.load()) {
    pollfd entry{listener, POLLIN | POLLPRI, 0};
    const int rc = poll(&entry, 1, kPollTimeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (entry.revents & (POLLPRI | POLLERR | POLLNVAL))) return;
    if (rc == 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that was reset before we took it is not a failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (g_logger && g_logger->shouldLog(ILogger::kFatal)) {
        g_logger->f(kTag, "error accepting request from client!");
      }
      return;
    }
    startConnection(fd);
  }
}

void serve(unsigned short port) {
  while (running.load()) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
      if (g_logger && g_logger->shouldLog(ILogger::kFatal)) {
        g_logger->f(kTag, "error establishing the server socket");
      }
      pauseWhileRunning();
      continue;
    }
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (g_logger && g_logger->shouldLog(ILogger::kFatal)) {
        g_logger->f(kTag, "error binding socket to local address");
      }
      close(listener);
      pauseWhileRunning();
      continue;
    }
    if (listen(listener, kListenBacklog) != 0) {
      if (g_logger && g_logger->shouldLog(ILogger::kFatal)) {
        g_logger->f(kTag, "error listening on the server socket");
      }
      close(listener);
      pauseWhileRunning();
      continue;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
      boundPort.store(ntohs(bound.sin_port));
    }
    if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
      g_logger->d(kTag, "listening on port %u", static_cast<unsigned>(boundPort.load()));
      g_logger->d(kTag, "ready to accept clients");
    }
    acceptLoop(listener);
    boundPort.store(0);
    close(listener);
    pauseWhileRunning();
  }
}

void connectionLoop(_tagClientInfo_t* info) {
  ClientDescriptor* client = info->client;
  void* id = info;
  while (running.load() && !client->netError.load()) {
    // Back-pressure: while too much of this connection's audio waits on its pipeline, nothing more
    // is read, and TCP slows the client down.
    waitWhileAudioBacklogged(client);
    const WaitResult result = waitForSocket(client);
    client->selectCount.fetch_add(1, std::memory_order_relaxed);
    if (client->netError.load()) {
      if (g_logger && g_logger->shouldLog(ILogger::kError)) {
        g_logger->e(kTag, "clientThread %p: existing netError, break", id);
      }
      break;
    }
    if (result == WaitResult::kTimeout) continue;
    if (result == WaitResult::kFailure) {
      if (g_logger && g_logger->shouldLog(ILogger::kError)) {
        g_logger->e(kTag, "clientThread %p: select() failure, break", id);
      }
      client->netError.store(true);
      break;
    }
    if (result == WaitResult::kException) {
      if (g_logger && g_logger->shouldLog(ILogger::kError)) {
        g_logger->e(kTag, "clientThread %p: socket exception, break", id);
      }
      client->netError.store(true);
      break;
    }
    SmartBuffer<unsigned char>* buffer = acquireBuffer();
    if (readSocketMessage(client->fd, buffer) == nullptr) {
      if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
        g_logger->d(kTag, "clientThread %p: readSocketMessage failed, break", id);
      }
      releaseBuffer(buffer);
      client->netError.store(true);
      break;
    }
    client->bytesRead.fetch_add(buffer->size, std::memory_order_relaxed);
    // A message read while the service stops finds no executor: it is dropped, and its buffer and
    // reference are given back by submitClientMessage.
    submitClientMessage(client, buffer);
  }
}

}  // namespace

void serverThread() {
  setThreadName("vtlServer");
  try {
    // Checked at start-up (readServiceSettings) before this thread exists.
    const auto port = g_config.at("settings").at("networking").at("listenPort").get<uint16_t>();
    serve(port);
  } catch (const std::exception& e) {
    if (g_logger && g_logger->shouldLog(ILogger::kFatal)) {
      g_logger->f(kTag, "serverThread failed: %s", e.what());
    }
  }
}

void clientThread(_tagClientInfo_t* info) {
  { std::lock_guard<std::mutex> started(info->started); }
  setThreadName("vtlClient");
  ClientDescriptor* client = info->client;
  if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
    g_logger->d(kTag, "clientThread running for %p", static_cast<void*>(info));
  }
  client->addReference();
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clientList.push_back(info);
  }
  try {
    connectionLoop(info);
  } catch (const std::exception& e) {
    if (g_logger && g_logger->shouldLog(ILogger::kError)) {
      g_logger->e(kTag, "clientThread %p failed: %s", static_cast<void*>(info), e.what());
    }
  }
  if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
    g_logger->d(kTag, "clientThread ended for %p", static_cast<void*>(info));
  }
  // The socket itself is closed with the last reference (ClientDescriptor).
  client->shutdownSocket();
  // Behind this connection's own messages, so that an op 1 read just before the end never leaves
  // a pipeline behind.
  queueFinalRelease(client);
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clientList.remove(info);
  }
  client->releaseReference();
  delete info->thread;
  delete info;
  threadFinished();
}

size_t liveConnectionThreads() {
  std::lock_guard<std::mutex> lock(liveThreadsMutex);
  return liveThreads;
}

bool endClientConnections(std::chrono::milliseconds bound) {
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    for (_tagClientInfo_t* info : clientList) {
      info->client->shutdownSocket();
    }
  }
  std::unique_lock<std::mutex> lock(liveThreadsMutex);
  return liveThreadsChanged.wait_for(lock, bound, [] { return liveThreads == 0; });
}

unsigned short listeningPort() { return boundPort.load(); }
