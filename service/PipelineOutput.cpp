#include "service/PipelineOutput.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "service/ClientDescriptor.h"
#include "service/ConnectionLogLimits.h"
#include "service/MainExecutor.h"
#include "service/WireProtocol.h"
#include "service/azure/IPipeline.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"

namespace {

constexpr const char* kTag = "T1";

// A message on its way to the main executor. Owns the buffer and a reference on the connection;
// both are given back once, whether the task runs or is dropped.
class OutboundMessage {
 public:
  OutboundMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer)
      : _client(client), _buffer(buffer) {}
  ~OutboundMessage() {
    if (_buffer != nullptr) releaseBuffer(_buffer);
  }
  OutboundMessage(const OutboundMessage&) = delete;
  OutboundMessage& operator=(const OutboundMessage&) = delete;

  void send() { sendClientMessage(_client.get(), std::exchange(_buffer, nullptr)); }

 private:
  ReferenceHolder<ClientDescriptor> _client;
  SmartBuffer<unsigned char>* _buffer;
};

// The connection has failed: logged once per failure (and limited for the whole process, as a
// client can fail one connection after another), its thread ends it on its next pass.
void failConnection(ClientDescriptor* client) {
  const bool first = !client->netError.load();
  client->endConnection();
  if (first) VTL_LOGE_LIMITED(connectionLogLimits.sendFailure, kTag, "send failure");
}

void dropOutbound(ClientDescriptor* client) {
  for (SmartBuffer<unsigned char>* unsent : client->outbound) releaseBuffer(unsent);
  client->outbound.clear();
  client->outboundOffset = 0;
  client->outboundBytes = 0;
  client->outboundPending.store(false);
}

// One send that never waits and never raises SIGPIPE: the bytes taken, 0 when the socket is full
// for now, -1 when the connection has failed.
ssize_t sendSome(int fd, const unsigned char* data, size_t size) {
  while (true) {
    const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace

void mypipelineConsumer(AzureServices::IPipeline* pipeline, unsigned short op,
                        const unsigned char* data, unsigned long size, const char* info,
                        unsigned short idx) {
  if (info == nullptr) info = "";
  VTL_LOGD(kTag, "mypipelineConsumer: called op=%u, buffer=%p, bytes=%zu",
           static_cast<unsigned>(op), static_cast<const void*>(data), static_cast<size_t>(size));
  if (size == 0 || data == nullptr || pipeline == nullptr) return;
  // The connection lets go of its pipeline with setUserData(null) before it gives back the
  // reference that the user data holds: taken under the same lock, ours is safe.
  auto client = ReferenceHolder<ClientDescriptor>::adopt(
      static_cast<ClientDescriptor*>(pipeline->referenceUserData(
          [](void* held) { static_cast<ClientDescriptor*>(held)->addReference(); })));
  if (!client || client->netError.load()) return;
  const size_t infoLength = strnlen(info, kMaxOutputInfoLength);
  while (size > 0) {
    const size_t chunk = size < kMaxOutboundDataBytes ? size : kMaxOutboundDataBytes;
    const size_t length = infoLength + 1 + chunk;
    SmartBuffer<unsigned char>* buffer = acquireBuffer();
    buffer->size = 0;
    if (!buffer->ensureSpare(kMessageHeaderSize + length)) {
      releaseBuffer(buffer);
      return;
    }
    buildMessageHeader(reinterpret_cast<MessageHeader*>(buffer->data), 0, op, idx,
                       static_cast<uint16_t>(length));
    unsigned char* out = buffer->data + kMessageHeaderSize;
    std::memcpy(out, info, infoLength);
    out[infoLength] = 0;
    std::memcpy(out + infoLength + 1, data, chunk);
    buffer->size = kMessageHeaderSize + length;
    auto message = std::make_shared<OutboundMessage>(client.get(), buffer);
    submitToMainExecutor("mypipelineConsumer", [message = std::move(message)] { message->send(); });
    data += chunk;
    size -= chunk;
    if (client->netError.load()) return;
  }
}

void sendClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* message) {
  const uint64_t size = message->size;
  client->bytesSent.fetch_add(size, std::memory_order_relaxed);
  if (client->netError.load()) {
    releaseBuffer(message);
    return;
  }
  size_t sent = 0;
  if (client->outbound.empty()) {
    const ssize_t taken = sendSome(client->fd, message->data, size);
    if (taken < 0) {
      releaseBuffer(message);
      failConnection(client);
      return;
    }
    sent = static_cast<size_t>(taken);
    if (sent == size) {
      releaseBuffer(message);
      return;
    }
  }
  if (client->outbound.empty()) client->outboundOffset = sent;
  client->outbound.push_back(message);
  client->outboundBytes += size - sent;
  if (client->outboundBytes >= kMaxUnsentBytes) {
    // The peer does not read: a minute of output waits already.
    dropOutbound(client);
    failConnection(client);
    return;
  }
  // The connection thread now also waits for room on the socket: wake it from its wait for data.
  if (!client->outboundPending.exchange(true)) client->wakeConnectionThread();
}

void flushClientOutbound(ClientDescriptor* client) {
  client->flushQueued.store(false);
  if (client->netError.load()) {
    dropOutbound(client);
    return;
  }
  while (!client->outbound.empty()) {
    SmartBuffer<unsigned char>* front = client->outbound.front();
    const size_t left = front->size - client->outboundOffset;
    const ssize_t taken = sendSome(client->fd, front->data + client->outboundOffset, left);
    if (taken < 0) {
      dropOutbound(client);
      failConnection(client);
      return;
    }
    client->outboundBytes -= static_cast<uint64_t>(taken);
    if (static_cast<size_t>(taken) < left) {
      client->outboundOffset += static_cast<size_t>(taken);
      // Full again: the connection thread must wait for room once more, also when it is waiting
      // for data only (it left out room while this flush was queued).
      client->wakeConnectionThread();
      return;
    }
    releaseBuffer(front);
    client->outbound.pop_front();
    client->outboundOffset = 0;
  }
  client->outboundPending.store(false);
}

void requestOutboundFlush(ClientDescriptor* client) {
  if (client->flushQueued.exchange(true)) return;
  ReferenceHolder<ClientDescriptor> held(client);
  if (!submitToMainExecutor("flushOutbound",
                            [held = std::move(held)] { flushClientOutbound(held.get()); })) {
    client->flushQueued.store(false);
  }
}

void closePipelineConnection(AzureServices::IPipeline* pipeline) {
  if (pipeline == nullptr) return;
  auto client = ReferenceHolder<ClientDescriptor>::adopt(
      static_cast<ClientDescriptor*>(pipeline->referenceUserData(
          [](void* held) { static_cast<ClientDescriptor*>(held)->addReference(); })));
  if (client) client->endConnection();
}
