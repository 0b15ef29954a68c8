#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>

#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"

template <typename T>
class SmartBuffer;

namespace AzureServices {
class IPipeline;
}

// ClientDescriptor: one accepted client connection, shared by the connection thread, the tasks
// that carry its received messages and sends on the main executor, and its pipeline (through the
// pipeline's user data). Reference counted: each of those holders adds one reference and releases
// it when done; the last release deletes the descriptor.
//
// The socket belongs to the descriptor and is closed only by its destructor, that is when no task
// can use the descriptor number any more: a send still queued for an ended connection then fails
// on this connection's (shut down) socket instead of reaching a newer connection that the system
// gave the same number. The connection thread ends a connection with shutdownSocket().
//
// Threads: `netError` and the counters are atomics that any holder may touch. `pipeline` is read
// and changed only under clientsMutex (ClientConnections.h), so that housekeeping and the
// connection's end never see a pipeline that is being released. `messagesInFlight` is raised only
// by the connection thread and lowered by whoever finishes a message; `admissionChanged` belongs
// to the admission of messages (MessageAdmission.h) and is used only under its lock.
class ClientDescriptor : public ReferenceCountedObject {
 public:
  explicit ClientDescriptor(int socket);
  // Releases (never deletes) a pipeline that is still held, then closes the socket.
  ~ClientDescriptor() override;

  // Ends both directions of the connection: a blocked read returns, the peer sees the close and
  // later sends fail. The descriptor number stays reserved until the destructor.
  void shutdownSocket();

  // Ends the connection from any holder: sets netError and shuts the read side down, so that the
  // connection thread leaves a blocked read at once instead of at its next receive time-out.
  void endConnection();

  // Wakes the connection thread from its wait (it waits on `fd` and on wakeFd together). Any
  // thread; never blocks. The main executor calls it when output starts to wait in `outbound`, so
  // that the thread adds the socket's room to what it waits for.
  void wakeConnectionThread();
  // Takes the pending wake-ups. Connection thread.
  void clearWakeUps();

  const int fd;
  // An eventfd for wakeConnectionThread; -1 when none could be made (the connection is refused).
  const int wakeFd;
  AzureServices::IPipeline* pipeline = nullptr;  // guarded by clientsMutex
  std::atomic<bool> netError{false};             // the connection has failed or must end
  std::atomic<uint64_t> bytesRead{0};            // bytes of all messages read, headers included
  std::atomic<uint64_t> op5Count{0};             // op 5 messages received
  std::atomic<uint64_t> selectCount{0};          // waits of the connection thread
  std::atomic<uint64_t> pcmBytesPushed{0};       // audio bytes received in op 3 messages
  std::atomic<uint64_t> bytesSent{0};            // bytes of all messages handed to send()
  // Messages of this connection handed to the main executor and neither handled nor dropped yet.
  std::atomic<uint32_t> messagesInFlight{0};
  std::condition_variable admissionChanged;  // wakes the connection thread waiting for room
  std::atomic<bool> waitingForRoom{false};   // set while that thread waits
  bool admissionGranted = false;  // a release admitted the waiting thread's message for it
  // Admissions granted ahead (counted in messagesInFlight already), used by the connection thread
  // for its next messages without waiting in line again.
  std::atomic<uint32_t> admissionCredits{0};

  // Outbound messages the socket has not taken yet, oldest first (PipelineOutput.h). Main
  // executor only; the destructor gives back what is left.
  std::deque<SmartBuffer<unsigned char>*> outbound;
  size_t outboundOffset = 0;   // bytes of the front message already sent
  uint64_t outboundBytes = 0;  // unsent bytes in `outbound`
  // Set by the main executor while `outbound` is not empty: the connection thread then also waits
  // for the socket to become writable and has the queue written (flushQueued: one such task at a
  // time).
  std::atomic<bool> outboundPending{false};
  std::atomic<bool> flushQueued{false};
  // Set by the handlers while too much of this connection's audio waits on its pipeline; the
  // connection thread stops reading until it has drained (ClientOperations.h).
  std::atomic<bool> audioBacklogged{false};

  // The lines this client can have the daemon repeat at will, each limited on its own
  // (ClientOperations.cpp); those it can repeat across connections pass process-wide limiters
  // (ConnectionLogLimits.h).
  struct RepeatableLines {
    LogLimiter audioWithoutPipeline;  // ops 3, 6 and 7 without a pipeline
    LogLimiter textWithoutPipeline;   // op 10 without a pipeline
    LogLimiter textNotImplemented;    // op 10 with a pipeline
  };
  RepeatableLines repeatableLines;
};
