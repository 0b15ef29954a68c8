#pragma once

#include <chrono>
#include <list>
#include <mutex>

class ClientDescriptor;
template <typename T>
class SmartBuffer;

// The TCP server: the accept thread `serverThread` owns the listening socket (rebuilt after any
// failure) and gives every accepted connection a detached thread `clientThread`. That thread reads
// with non-blocking recv() into its own buffer (FrameReader, WireProtocol.h), cuts whole messages
// out of it and hands them to the main executor's inbox, drained by tasks "clientThread"
// (processClientMessage, MessageDispatcher.h). It stops reading while its connection, or the whole
// process, has its bound of messages in flight (MessageAdmission.h). Between reads it waits in
// poll() on the socket and its wake-up descriptor, for data, for the socket's shutdown (how the
// service ends a connection) or for 5 seconds, after which the stop flag and netError are looked
// at again. Two exceptions save wake-ups: after a read that found the socket's queue well filled
// it reads again at once, and in the middle of an audio burst (the last message read was op 3) it
// raises the socket's low-water mark (SO_RCVLOWAT) to one byte more than that frame, so that it is
// woken once two frames have come, or a frame and what follows it (op 7 right behind the last
// frame), or after 50 ms; an op 7 that arrives alone just after a pair was read waits that long.
//
// Threads and locks: clientsMutex guards clientList and every ClientDescriptor::pipeline field; it
// is held briefly, and no callback, log sink or blocking call runs under it. A record leaves
// clientList before its thread releases its descriptor, so a descriptor reached through the list
// under the lock is alive. Connection threads are detached but counted; shutdown tells them to end
// and waits for them (endClientConnections) before the main executor and the logger go away.

// The record handed to a connection thread; made by the accept thread, owned (and deleted) by the
// connection thread.
struct _tagClientInfo_t {
  ClientDescriptor* client = nullptr;
  // Held by the accept thread while it launches the connection's thread; the connection thread
  // takes it once at its start, so the record is complete before that thread reads it.
  std::mutex started;
};

extern std::list<_tagClientInfo_t*> clientList;  // running connection threads, oldest first
extern std::mutex clientsMutex;

// Body of the accept thread; runs while `running`, reads settings.networking.listenPort from
// g_config (checked at start-up). Started and joined by the main thread.
void serverThread();

// Body of a connection thread; started detached by serverThread.
void clientThread(_tagClientInfo_t* info);

// Number of connection threads that have not yet finished (started or about to start).
size_t liveConnectionThreads();

// Shuts down the socket of every listed connection, so that each thread leaves its loop (a read
// returns at once, a wait for room is woken), and waits up to `bound` for every connection thread
// to finish. True when none is left. Call after `running` has been cleared and the accept thread
// has been joined.
bool endClientConnections(std::chrono::milliseconds bound);

// The port the accept thread is listening on (useful with a configured port 0), or 0 when it is
// not listening.
unsigned short listeningPort();

// Test seam: when set, called at the start of every connection's set-up on the accept thread; an
// exception it throws is handled like any other failure of that set-up (the connection's socket is
// closed, an error logged, the accept loop goes on). Null (the default) calls nothing.
using ConnectionSetUpHook = void (*)();
void setConnectionSetUpHook(ConnectionSetUpHook hook);

// Test seam: forgets what the limiters of the lines a client can repeat across connections
// (ConnectionLogLimits.h: connections refused over the cap or that cannot be set up, refused
// definitions and pipelines, connections ending in error) let through and left out, so that the
// next line of each is written at once and counts nothing left out.
void forgetConnectionLogLimits();
