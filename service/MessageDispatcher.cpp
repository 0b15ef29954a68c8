#include "service/MessageDispatcher.h"

#include <new>

#include "service/ClientDescriptor.h"
#include "service/MainExecutor.h"
#include "service/MessageAdmission.h"
#include "service/WireProtocol.h"
#include "shared/ILogger.h"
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
  switch (op) {
    case OP_COUNTED:
      client->op5Count.fetch_add(1, std::memory_order_relaxed);
      break;
    case OP_CREATE_PIPEPLINE:
    case OP_DESTROY_PIPEPLINE:
    case OP_PUSH_PIPELINE_PCM:
    case OP_PIPELINE_BURST_START:
    case OP_PIPELINE_BURST_END:
    case OP_PUSH_PIPELINE_TEXT:
      if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
        g_logger->d(kTag, "op code %u has no handler, message dropped", op);
      }
      break;
    default:
      if (g_logger && g_logger->shouldLog(ILogger::kWarning)) {
        g_logger->w(kTag, "unsupported op code %u", op);
      }
      client->endConnection();
      break;
  }
}
