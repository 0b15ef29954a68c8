#include "service/MessageDispatcher.h"

#include <new>

#include "service/ClientDescriptor.h"
#include "service/ClientOperations.h"
#include "service/ConnectionLogLimits.h"
#include "service/MainExecutor.h"
#include "service/MessageAdmission.h"
#include "service/WireProtocol.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"

namespace {

constexpr const char* kTag = "T1";

// One received message on its way through the main executor. Owns the buffer, one reference on
// the connection and the message's admission; all three are given back when the message has been
// handled, or when it is destroyed unrun.
class ReceivedMessage final : public MainExecutorItem {
 public:
  ReceivedMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer)
      : _client(client), _buffer(buffer) {}
  ~ReceivedMessage() override {
    releaseBuffer(_buffer);
    releaseMessage(_client.get());
  }

  void run() override { processClientMessage(_client.get(), _buffer); }

 private:
  ReferenceHolder<ClientDescriptor> _client;
  SmartBuffer<unsigned char>* const _buffer;
};

}  // namespace

bool submitClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer) {
  ReceivedMessage* message = nullptr;
  try {
    message = new ReceivedMessage(client, buffer);
  } catch (const std::bad_alloc&) {
    releaseBuffer(buffer);
    releaseMessage(client);
    throw;
  }
  return submitToMainExecutorInBatch(message);
}

void processClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer) {
  if (client == nullptr || buffer == nullptr || buffer->size < kMessageHeaderSize) return;
  const auto* header = reinterpret_cast<const MessageHeader*>(buffer->data);
  const unsigned op = header->op;
  // A connection that has failed is ending: what would create or feed its pipeline is dropped.
  const bool feeds = op == OP_CREATE_PIPEPLINE || op == OP_PUSH_PIPELINE_PCM ||
                     op == OP_PIPELINE_BURST_START || op == OP_PIPELINE_BURST_END;
  if (feeds && client->netError.load()) return;
  switch (op) {
    case OP_CREATE_PIPEPLINE:
      handle_OP_CREATE_PIPEPLINE(client, buffer);
      break;
    case OP_DESTROY_PIPEPLINE:
      handle_OP_DESTROY_PIPEPLINE(client, buffer);
      break;
    case OP_PUSH_PIPELINE_PCM:
      handle_OP_PUSH_PIPELINE_PCM(client, buffer);
      break;
    case OP_COUNTED:
      client->op5Count.fetch_add(1, std::memory_order_relaxed);
      break;
    case OP_PIPELINE_BURST_START:
      pushPcmToPipeline(client, nullptr, 0, kPcmFlagBurstStart);
      break;
    case OP_PIPELINE_BURST_END:
      pushPcmToPipeline(client, nullptr, 0, kPcmFlagBurstEnd);
      break;
    case OP_PUSH_PIPELINE_TEXT:
      handle_OP_PUSH_PIPELINE_TEXT(client, buffer);
      break;
    default:
      // The messages read before the connection ends are still handled, and a client can
      // reconnect to send more: limited for the whole process.
      VTL_LOGW_LIMITED(connectionLogLimits.unsupportedOp, kTag, "unsupported op code %u", op);
      client->endConnection();
      break;
  }
}
