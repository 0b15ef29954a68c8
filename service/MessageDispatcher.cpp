#include "service/MessageDispatcher.h"

#include <memory>

#include "service/ClientDescriptor.h"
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
      client->netError.store(true);
      break;
  }
}
