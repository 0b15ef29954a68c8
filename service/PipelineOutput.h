#pragma once

#include <cstddef>
#include <cstdint>

class ClientDescriptor;
template <typename T>
class SmartBuffer;

namespace AzureServices {
class IPipeline;
}

// The way back to the client: the pipeline's output callback cuts every output into wire messages
// of at most 32768 data bytes (header, info text, NUL, data) and queues one send task per message
// on the main executor "vtlMainQ", where the sends run one at a time, in order.
//
// Sends never block "vtlMainQ": what the socket does not take at once waits, in order, in the
// connection's outbound queue (ClientDescriptor::outbound), and the connection thread, which then
// also waits for the socket to become writable, has the queue written with flushClientOutbound.
// A connection with kMaxUnsentBytes unsent has failed ("send failure", netError).
//
// Threads: mypipelineConsumer on any thread (pipeline executors, speech-layer threads), several at
// once; sendClientMessage and flushClientOutbound on the main executor only.

// Unsent bytes at which a connection counts as failed: about a minute of synthesised audio.
constexpr uint64_t kMaxUnsentBytes = 1u << 20;
// Longest info text an output carries, so that a full message's length fits in 16 bits.
constexpr size_t kMaxOutputInfoLength = 32766;

// The output callback given to every pipeline the service creates (PipelineConsumer). Finds the
// connection through the pipeline's user data (taking its reference while the connection cannot
// let go of it), and queues the messages. Nothing is sent for an empty output, for a pipeline
// without connection or for a failed connection.
void mypipelineConsumer(AzureServices::IPipeline* pipeline, unsigned short op,
                        const unsigned char* data, unsigned long size, const char* info,
                        unsigned short idx);

// Sends one complete message (takes the buffer: it goes back to the pool or into the outbound
// queue). Main executor.
void sendClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* message);

// Writes as much of the outbound queue as the socket takes. Main executor.
void flushClientOutbound(ClientDescriptor* client);

// Queues flushClientOutbound for a connection whose socket has become writable, unless one is
// queued already. Connection thread.
void requestOutboundFlush(ClientDescriptor* client);

// The speech module's failure handler (AzureServices::setPipelineFailureHandler): a pipeline that
// gave up because a job could not start ends its connection, whose thread then releases the
// pipeline. Any thread; never blocks.
void closePipelineConnection(AzureServices::IPipeline* pipeline);
