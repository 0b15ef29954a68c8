#include "service/ClientConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "service/ClientDescriptor.h"
#include "service/ClientOperations.h"
#include "service/ConnectionLogLimits.h"
#include "service/MessageAdmission.h"
#include "service/MessageDispatcher.h"
#include "service/PipelineOutput.h"
#include "service/ServiceState.h"
#include "service/WireProtocol.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/Platform.h"
#include "shared/ReusableThreads.h"
#include "shared/SmartBuffer.h"

std::list<_tagClientInfo_t*> clientList;  // guarded by clientsMutex
std::mutex clientsMutex;

namespace {

constexpr const char* kTag = "T1";
constexpr int kPollTimeoutMs = 100;
// A burst of hundreds of clients connecting together must not overflow the queue of pending
// connections: each overflow costs its client a SYN retransmission of a second or more.
constexpr int kListenBacklog = SOMAXCONN;
// How long a connection thread waits for its socket before it looks at the stop flag and netError
// again. The service's own ways of ending a connection shut its socket down, which ends the wait at
// once; this only bounds how late a bare netError from elsewhere is seen, so idle connections stay
// asleep.
constexpr int kReceiveTimeoutMs = 5000;

std::atomic<ConnectionSetUpHook> connectionSetUpHook{nullptr};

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

// Waits until the socket has bytes (or has ended), for at most the receive time-out. While output
// waits unsent the thread also waits for the socket to take more, and hands the outbound queue to
// the main executor once it can. The main executor wakes the wait (wakeFd) when output starts to
// wait, so a client that only reads gets its output as soon as it makes room, not at its next
// send. True when a receive will not block.
//
// With `forData` false (the connection's audio is backlogged) the bytes that come are no news: the
// wait ends on a wake-up (the backlog drained, the pipeline went, the service stops) or when the
// read side ends (endConnection shuts it down; a peer that closes does the same once, which
// *peerClosed then records so that the wait does not spin on it), with no time-out. It returns
// true then only when the socket has failed or been shut down both ways.
bool waitForSocket(ClientDescriptor* client, bool forData, bool* peerClosed) {
  // The flags are read before the wait: output queued after this read wakes the wait below (a
  // wake-up stays pending in the eventfd until it is taken after a wait that saw it).
  // While a flush is queued, room on the socket is no news: waiting for it would spin.
  const bool wantRoom = client->outboundPending.load() && !client->flushQueued.load();
  short events = wantRoom ? POLLOUT : 0;
  if (forData) {
    events |= POLLIN;
  } else if (!*peerClosed) {
    events |= POLLRDHUP;
  }
  pollfd entries[2] = {{client->fd, events, 0}, {client->wakeFd, POLLIN, 0}};
  const int rc = poll(entries, 2, forData ? kReceiveTimeoutMs : -1);
  if (rc <= 0) return false;
  if (entries[1].revents & POLLIN) client->clearWakeUps();
  if (entries[0].revents & POLLOUT) requestOutboundFlush(client);
  if (entries[0].revents & POLLRDHUP) *peerClosed = true;
  return (entries[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Counts the connection about to start when it is within the cap.
bool admitConnection() {
  const uint64_t cap = maxConnections.load();
  std::lock_guard<std::mutex> lock(liveThreadsMutex);
  if (liveThreads >= cap) return false;
  ++liveThreads;
  return true;
}

// Sets up an accepted connection and starts its detached thread. Any failure (no memory, no
// thread) closes that connection's socket, logs an error and leaves the accept loop running.
void startConnection(int fd) {
  if (!admitConnection()) {
    // Counted before the close: a client that sees its connection end has been counted, so a
    // line that passes later tells of it.
    VTL_LOGW_LIMITED(connectionLogLimits.refusedOverTheCap, kTag,
                     "client connection refused: limit of %lu connections reached",
                     static_cast<unsigned long>(maxConnections.load()));
    close(fd);
    return;
  }
  // Outputs are small messages a client waits for (texts, audio blocks): Nagle's algorithm
  // would hold one back until the client's delayed ACK of the one before.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  _tagClientInfo_t* info = nullptr;
  try {
    if (const ConnectionSetUpHook hook = connectionSetUpHook.load()) hook();
    info = new _tagClientInfo_t();
    VTL_LOGD(kTag, "new client connected %p", static_cast<void*>(info));
    info->client = new ClientDescriptor(fd);
    if (info->client->wakeFd < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    std::lock_guard<std::mutex> started(info->started);
    // From the process's thread park: calls come and go all day, and a parked thread costs far
    // less to start than a new one. Nobody joins it; the connection ends it by returning.
    if (!ThreadPark::global().launchDetached([info] { clientThread(info); })) {
      throw std::system_error(EAGAIN, std::generic_category(), "no thread for the connection");
    }
  } catch (const std::exception& e) {
    VTL_LOGE_LIMITED(connectionLogLimits.setUpFailed, kTag,
                     "cannot set up client connection %p on socket %d: %s",
                     static_cast<void*>(info), fd, e.what());
    if (info != nullptr && info->client != nullptr) {
      delete info->client;  // never referenced; its destructor closes the socket
    } else {
      close(fd);
    }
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
      VTL_LOGF(kTag, "error accepting request from client!");
      return;
    }
    startConnection(fd);
  }
}

void serve(unsigned short port) {
  while (running.load()) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
      VTL_LOGF(kTag, "error establishing the server socket");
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
      VTL_LOGF(kTag, "error binding socket to local address");
      close(listener);
      pauseWhileRunning();
      continue;
    }
    if (listen(listener, kListenBacklog) != 0) {
      VTL_LOGF(kTag, "error listening on the server socket");
      close(listener);
      pauseWhileRunning();
      continue;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
      boundPort.store(ntohs(bound.sin_port));
    }
    VTL_LOGD(kTag, "listening on port %u", static_cast<unsigned>(boundPort.load()));
    VTL_LOGD(kTag, "ready to accept clients");
    acceptLoop(listener);
    boundPort.store(0);
    close(listener);
    pauseWhileRunning();
  }
}

// While output waits unsent (and no flush is queued) the thread must watch the socket's room.
bool outputWaits(const ClientDescriptor* client) {
  return client->outboundPending.load() && !client->flushQueued.load();
}

// The pause before the next read of a connection that is in the middle of a burst of audio: the
// frames of one stream come every 20 ms or so, and a thread woken for each one costs a wake-up
// (a context switch, dear on a paravirtualised machine) per frame. During the pause the socket's
// low-water mark (SO_RCVLOWAT) is one byte more than the last frame, so the kernel wakes the thread
// only once a second frame has come, or a frame and anything after it (a burst's end, op 7, right
// behind the last frame): one wake-up reads two frames, and a burst's end is not held back. An op 7
// that comes alone, just after a pair was read, waits for the pause to run out: this long at most.
// Output that starts to wait, a backlog that drains and the service's end end the pause at once.
constexpr int kAudioPauseMs = 50;

// A read that brought at least this much found the socket's queue well filled: the next read goes
// ahead without a wait, as more is very likely there already.
constexpr size_t kBacklogReadBytes = 8192;

// How the connection thread gets its next bytes once every whole message has been handed on.
enum class NextRead {
  kWait,   // wait for the socket (and the wake-up descriptor), then read
  kNow,    // read at once
  kPause,  // pause (kAudioPauseMs, or until a wake-up), then read whatever has come
};

// Sets the socket's low-water mark for reading to `bytes` unless it is that already (`*mark`).
// Only the pause raises it; every other wait for the socket needs it at 1.
void setReadMark(ClientDescriptor* client, int bytes, int* mark, void* id) {
  if (*mark == bytes) return;
  if (setsockopt(client->fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) {
    *mark = bytes;
  } else {
    // Unknown now: the next wait tries again (a mark left too high only delays reading, for the
    // wait's time-out at most).
    *mark = -1;
    VTL_LOGW(kTag, "clientThread %p: cannot set the read mark to %d (errno %d)", id, bytes, errno);
  }
}

// Pauses until the socket holds more than the read mark allows for (see kAudioPauseMs), a wake-up
// comes, or kAudioPauseMs have passed.
void pauseForAudio(ClientDescriptor* client) {
  pollfd entries[2] = {{client->fd, POLLIN, 0}, {client->wakeFd, POLLIN, 0}};
  if (poll(entries, 2, kAudioPauseMs) > 0 && (entries[1].revents & POLLIN)) client->clearWakeUps();
}

// Reads until the connection ends or the service stops, and hands every whole message in turn to
// the main executor. Reads never block (MSG_DONTWAIT): the thread waits in poll() only when a read
// finds nothing, or (NextRead) when the last read brought little and no audio burst is under way;
// mid-burst it pauses instead, and after a read that found a full queue it reads again at once.
// Before each hand-over the thread may wait for room (admitMessage); meanwhile it reads nothing,
// so a client that sends faster than the service handles is slowed by TCP instead of growing
// memory.
void connectionLoop(_tagClientInfo_t* info) {
  ClientDescriptor* client = info->client;
  void* id = info;
  FrameReader reader;
  bool peerClosed = false;
  bool failed = false;        // the wait for a backlog saw the socket fail: read at once
  size_t lastReadBytes = 0;   // what the last read brought (0: nothing, or it was a wait)
  unsigned lastOp = 0;        // op of the last message taken since that read (0: none)
  size_t lastFrameBytes = 0;  // size of the last op 3 message taken
  int readMark = 1;           // the socket's SO_RCVLOWAT (-1: unknown)
  while (running.load() && !client->netError.load()) {
    // Back-pressure: while too much of this connection's audio waits on its pipeline, nothing more
    // is read, and TCP slows the client down. The pipeline wakes the thread once it has drained.
    if (audioStillBacklogged(client)) {
      const bool broken = waitForSocket(client, false, &peerClosed);
      client->selectCount.fetch_add(1, std::memory_order_relaxed);
      // A socket that has failed (reset, or shut down both ways) reports so at every wait: the
      // read below finds out and ends the connection, instead of this loop spinning on it.
      if (!broken) continue;
      failed = true;
    }
    SmartBuffer<unsigned char>* message = nullptr;
    const FrameReader::Take taken = reader.take(&message);
    if (taken == FrameReader::Take::kMessage) {
      client->bytesRead.fetch_add(message->size, std::memory_order_relaxed);
      lastOp = reinterpret_cast<const MessageHeader*>(message->data)->op;
      if (lastOp == OP_PUSH_PIPELINE_PCM) lastFrameBytes = message->size;
      if (!admitMessage(client)) {
        releaseBuffer(message);
        break;
      }
      // A message read while the service stops finds no executor: it is dropped, and its buffer,
      // reference and admission are given back by submitClientMessage.
      submitClientMessage(client, message);
      continue;
    }
    if (taken == FrameReader::Take::kInvalid) {
      VTL_LOGD(kTag, "clientThread %p: readSocketMessage failed, break", id);
      client->netError.store(true);
      break;
    }
    // Every whole message is handed on: choose how to get more. Output waiting for room needs the
    // socket watched, and so does a message still incomplete.
    NextRead next = NextRead::kWait;
    if (failed) {
      next = NextRead::kNow;
    } else if (lastReadBytes > 0 && !outputWaits(client)) {
      if (lastReadBytes >= kBacklogReadBytes) {
        next = NextRead::kNow;
      } else if (lastOp == OP_PUSH_PIPELINE_PCM && reader.buffered() == 0) {
        next = NextRead::kPause;
      }
    }
    failed = false;
    lastReadBytes = 0;
    if (next == NextRead::kWait) {
      setReadMark(client, 1, &readMark, id);
      if (!waitForSocket(client, true, &peerClosed)) continue;
    } else if (next == NextRead::kPause) {
      // Below kBacklogReadBytes, so the mark stays far below the socket's receive buffer.
      setReadMark(client, static_cast<int>(lastFrameBytes) + 1, &readMark, id);
      pauseForAudio(client);
    }
    const size_t before = reader.buffered();
    const FrameReader::Receive received = reader.receive(client->fd, MSG_DONTWAIT);
    client->selectCount.fetch_add(1, std::memory_order_relaxed);
    if (client->netError.load()) {
      VTL_LOGE_LIMITED(connectionLogLimits.endedByNetError, kTag,
                       "clientThread %p: existing netError, break", id);
      break;
    }
    if (received == FrameReader::Receive::kClosed || received == FrameReader::Receive::kFailed) {
      VTL_LOGD(kTag, "clientThread %p: readSocketMessage failed, break", id);
      client->netError.store(true);
      break;
    }
    // kTimeout: nothing there yet (a pause or a read ahead came too early); the next pass waits.
    if (received == FrameReader::Receive::kData) lastReadBytes = reader.buffered() - before;
    lastOp = 0;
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
    VTL_LOGF(kTag, "serverThread failed: %s", e.what());
  }
}

void clientThread(_tagClientInfo_t* info) {
  { std::lock_guard<std::mutex> started(info->started); }
  setThreadName("vtlClient");
  ClientDescriptor* client = info->client;
  VTL_LOGD(kTag, "clientThread running for %p", static_cast<void*>(info));
  client->addReference();
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clientList.push_back(info);
  }
  try {
    connectionLoop(info);
  } catch (const std::exception& e) {
    VTL_LOGE_LIMITED(connectionLogLimits.threadFailed, kTag, "clientThread %p failed: %s",
                     static_cast<void*>(info), e.what());
  }
  returnAdmissionCredits(client);
  VTL_LOGD(kTag, "clientThread ended for %p", static_cast<void*>(info));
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
      info->client->wakeConnectionThread();  // a wait for a backlogged pipeline
      wakeAdmissionWaiter(info->client);
    }
  }
  std::unique_lock<std::mutex> lock(liveThreadsMutex);
  return liveThreadsChanged.wait_for(lock, bound, [] { return liveThreads == 0; });
}

unsigned short listeningPort() { return boundPort.load(); }

void setConnectionSetUpHook(ConnectionSetUpHook hook) { connectionSetUpHook.store(hook); }

ConnectionLogLimits connectionLogLimits;

void ConnectionLogLimits::reset() {
  for (LogLimiter* limiter :
       {&refusedOverTheCap, &setUpFailed, &endedByNetError, &threadFailed, &pipelineExists,
        &invalidDefinition, &moduleFailed, &creationException, &creationExceptionWhy,
        &pipelineLimit, &creationFailed, &unsupportedOp, &sendFailure}) {
    limiter->reset();
  }
}

void forgetConnectionLogLimits() { connectionLogLimits.reset(); }
