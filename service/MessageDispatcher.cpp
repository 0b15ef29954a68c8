#include "service/MessageDispatcher.h"

#include <memory>

#include "service/ClientDescriptor.h"
#include "service/ClientOperations.h"
#include "service/MainExecutor.h"
#include "service/WireProtocol.h"
#include "shared/ILogger.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"

namespace {

constexpr const char* kTag = "T1";

// One received message on its way through the main executor. Owns the buffer and one reference on
// the connection; both are given back when the message has been handled, or when the task is
// destroyed unrun.
class ReceivedMessage {
 public:
  ReceivedMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer)
      : _client(client), _buffer(buffer) {}
  ~ReceivedMessage() { _releaseBuffer(); }
  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;

  void handle() {
    processClientMessage(_client.get(), _buffer);
    _releaseBuffer();
    _client.reset();
  }

 private:
  void _releaseBuffer() {
    if (_buffer != nullptr) releaseBuffer(std::exchange(_buffer, nullptr));
  }

  ReferenceHolder<ClientDescriptor> _client;
  SmartBuffer<unsigned char>* _buffer;
};

}  // namespace

bool submitClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer) {
  auto message = std::make_shared<ReceivedMessage>(client, buffer);
  return submitToMainExecutor("clientThread", [message = std::move(message)] {
    try {
      message->handle();
    } catch (const std::exception& e) {
      if (g_logger && g_logger->shouldLog(ILogger::kError)) {
        g_logger->e(kTag, "task clientThread failed: %s", e.what());
      }
    }
  });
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
      if (g_logger && g_logger->shouldLog(ILogger::kWarning)) {
        g_logger->w(kTag, "unsupported op code %u", op);
      }
      client->netError.store(true);
      break;
  }
}
