#pragma once

#include <cstddef>
#include <cstdint>

class ClientDescriptor;
template <typename T>
class SmartBuffer;

// The client operations behind the dispatcher (MessageDispatcher.h): op 1 creates and starts the
// connection's pipeline, op 2 stops and releases it, ops 3, 6 and 7 feed it audio and burst marks,
// op 10 is logged as not implemented. No operation answers the client: a failure sets netError and
// the connection thread closes the connection.
//
// The connection holds the caller's reference from AzureServices::createPipeline in
// ClientDescriptor::pipeline, which changes only under clientsMutex; while it is set the
// pipeline's user data points to the descriptor, which holds one reference for it.
//
// Lines a client can have the daemon repeat at will within a connection (ops 3, 6, 7 and 10
// without a pipeline, op 10 with one) pass the connection's limiter for each
// (ClientDescriptor::repeatableLines): the first, then at most one a second, which tells how many
// were left out. The lines of an op 1 that is refused or cannot make its pipeline, which a client
// can repeat by reconnecting, pass one limiter each for the whole process (ConnectionLogLimits.h).
// Client text echoed in a line is cut (echoedText).
//
// Threads: the handlers run on the main executor, one at a time. queueFinalRelease and
// audioStillBacklogged run on the connection thread.

// Audio of one connection that may wait on its pipeline's executor before the connection stops
// reading.
constexpr uint64_t kMaxWaitingAudioBytes = 1u << 20;

void handle_OP_CREATE_PIPEPLINE(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);
void handle_OP_DESTROY_PIPEPLINE(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);
void handle_OP_PUSH_PIPELINE_PCM(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);
void handle_OP_PUSH_PIPELINE_TEXT(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);

// Creates and starts the connection's pipeline from a definition text (it ends at its first NUL
// or after `length` bytes). False, with netError set, when it fails: a pipeline exists already,
// the text is not JSON, or the definition cannot be built.
bool createPipeline(const char* json, size_t length, ClientDescriptor* client);

// Audio and burst marks (flags 1 start, 2 end) for the connection's pipeline.
void pushPcmToPipeline(ClientDescriptor* client, const unsigned char* data, unsigned long size,
                       unsigned short flags);

// Stops and releases the connection's pipeline, if it has one. Never throws.
void releaseClientPipeline(ClientDescriptor* client);

// Queues the connection's final releaseClientPipeline on the main executor behind its own
// messages; it happens exactly once, whether that task runs, is dropped by a stopping executor or
// is refused (then at once, on this thread).
void queueFinalRelease(ClientDescriptor* client);

// True while a handler has found too much of the connection's audio waiting on its pipeline
// (kMaxWaitingAudioBytes or more) and it has not drained below that yet; once it has, clears the
// mark and returns false. While it is true the connection thread reads nothing and sleeps on its
// wake-up descriptor: the pipeline wakes it when the backlog drains (PipelineSetup::audioDrained),
// releaseClientPipeline when the pipeline goes, and the shutdown's endClientConnections.
bool audioStillBacklogged(ClientDescriptor* client);
