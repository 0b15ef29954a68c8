#include "service/ClientOperations.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/ConnectionLogLimits.h"
#include "service/MainExecutor.h"
#include "service/MetricsCsv.h"
#include "service/PipelineOutput.h"
#include "service/ServiceState.h"
#include "service/WireProtocol.h"
#include "service/azure/AzureServices.h"
#include "service/azure/JobGraph.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/SmartBuffer.h"

namespace {

constexpr const char* kTag = "T1";

AzureServices::IPipeline* pipelineOf(ClientDescriptor* client) {
  std::lock_guard<std::mutex> lock(clientsMutex);
  return client->pipeline;
}

// Audio of the connection still waiting on its pipeline's executor.
uint64_t waitingAudio(AzureServices::IPipeline* pipeline) {
  // IPipeline is the interface the jobs and the service share, operation for operation, reserved
  // slots included, and it has no room for this: the backlog is a property of Pipeline's frame
  // ring, not of every pipeline. A stand-in that is no Pipeline has none.
  auto* concrete = dynamic_cast<AzureServices::Pipeline*>(pipeline);
  return concrete != nullptr ? concrete->pendingAudioBytes() : 0;
}

// Called by the pipeline when its audio backlog has drained (on its executor, or at its teardown):
// wakes the connection thread, which stopped reading while the backlog lasted. The user data's
// reference is taken under the pipeline's user-data lock, so a connection letting go of its
// pipeline meanwhile cannot free the descriptor under us.
void wakeConnectionOf(AzureServices::Pipeline& pipeline) {
  auto client = ReferenceHolder<ClientDescriptor>::adopt(
      static_cast<ClientDescriptor*>(pipeline.referenceUserData(
          [](void* held) { static_cast<ClientDescriptor*>(held)->addReference(); })));
  if (client) client->wakeConnectionThread();
}

// What the connection's pipeline is made with: the service's metrics settings and files, and the
// backlog watch that ends the connection thread's wait.
AzureServices::PipelineSetup connectionPipelineSetup() {
  AzureServices::PipelineSetup setup;
  setup.writeMetricsRow = [](const char* row) { writeToCsv(row); };
  setup.metricsEnabled = metricsEnabled;
  setup.metricsIntervalSecs = metricsIntervalSecs;
  setup.audioBacklogBytes = kMaxWaitingAudioBytes;
  setup.audioDrained = &wakeConnectionOf;
  return setup;
}

// Payload of a message: its bytes after the header.
const unsigned char* payloadOf(SmartBuffer<unsigned char>* buffer, size_t* length) {
  *length = buffer->size - kMessageHeaderSize;
  return buffer->data + kMessageHeaderSize;
}

// The connection's final release, through the main executor's inbox behind the connection's own
// messages: run there, or, when it is dropped, when it is destroyed.
class FinalRelease : public MainExecutorItem {
 public:
  explicit FinalRelease(ClientDescriptor* client) : _client(client) {}
  ~FinalRelease() override { run(); }
  void run() override {
    if (!_client) return;
    releaseClientPipeline(_client.get());
    _client.reset();
  }

 private:
  ReferenceHolder<ClientDescriptor> _client;
};

}  // namespace

void handle_OP_CREATE_PIPEPLINE(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer) {
  VTL_LOGD(kTag, "handle_OP_CREATE_PIPEPLINE");
  size_t length = 0;
  const unsigned char* payload = payloadOf(buffer, &length);
  createPipeline(reinterpret_cast<const char*>(payload), length, client);
}

bool createPipeline(const char* text, size_t length, ClientDescriptor* client) {
  bool created = false;
  // A client can repeat every line of a refusal by reconnecting: each passes its limiter for the
  // whole process (ConnectionLogLimits.h).
  ConnectionLogLimits& limits = connectionLogLimits;
  if (pipelineOf(client) != nullptr) {
    VTL_LOGW_LIMITED(limits.pipelineExists, kTag, "pipeline already exists");
  } else {
    try {
      nlohmann::json definition = AzureServices::parsePipelineDefinition(text, length);
      std::string reason;
      if (!AzureServices::checkPipelineDefinition(definition, &reason)) {
        VTL_LOGE_LIMITED(limits.invalidDefinition, kTag, "createPipeline: invalid definition: %s",
                         reason.c_str());
      } else {
        AzureServices::IPipeline* pipeline = AzureServices::createPipeline(
            std::move(definition), mypipelineConsumer, connectionPipelineSetup());
        if (pipeline == nullptr) {
          VTL_LOGE_LIMITED(limits.moduleFailed, kTag, "AzureServices::createPipeline failed");
          VTL_LOGE_LIMITED(limits.creationException, kTag, "createPipeline exception");
        } else {
          // The user data's reference, then the connection's hold on the caller's reference.
          client->addReference();
          pipeline->setUserData(client);
          {
            std::lock_guard<std::mutex> lock(clientsMutex);
            client->pipeline = pipeline;
          }
          pipeline->start();
          created = true;
        }
      }
    } catch (const AzureServices::PipelineLimitReached& error) {
      VTL_LOGE_LIMITED(limits.pipelineLimit, kTag, "createPipeline: %s", error.what());
    } catch (const std::exception& error) {
      VTL_LOGE_LIMITED(limits.creationException, kTag, "createPipeline exception");
      // A parse error quotes the definition: cut like any client text.
      VTL_LOGD_LIMITED(limits.creationExceptionWhy, kTag, "createPipeline: %s",
                       echoedText(error.what(), std::strlen(error.what())).c_str());
    }
  }
  if (!created) {
    VTL_LOGE_LIMITED(limits.creationFailed, kTag, "createPipeline failed - closing socket");
    client->endConnection();
  }
  return created;
}

void handle_OP_DESTROY_PIPEPLINE(ClientDescriptor* client, SmartBuffer<unsigned char>*) {
  VTL_LOGD(kTag, "handle_OP_DESTROY_PIPEPLINE");
  releaseClientPipeline(client);
}

void releaseClientPipeline(ClientDescriptor* client) {
  AzureServices::IPipeline* pipeline = nullptr;
  {
    // Cleared first: housekeeping and later handlers no longer reach it; our reference keeps it.
    std::lock_guard<std::mutex> lock(clientsMutex);
    pipeline = std::exchange(client->pipeline, nullptr);
  }
  if (pipeline == nullptr) return;
  try {
    pipeline->stop();
  } catch (const std::exception& error) {
    VTL_LOGE(kTag, "releaseClientPipeline: stop failed: %s", error.what());
  }
  // After this no output can reach the descriptor (mypipelineConsumer takes its reference under
  // the same lock), so the user data's reference may go.
  pipeline->setUserData(nullptr);
  AzureServices::releasePipeline(pipeline);
  pipeline->releaseReference();
  // No backlog without a pipeline: a connection thread waiting for one to drain reads again.
  client->audioBacklogged.store(false);
  client->wakeConnectionThread();
  client->releaseReference();
}

void handle_OP_PUSH_PIPELINE_PCM(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer) {
  size_t length = 0;
  const unsigned char* payload = payloadOf(buffer, &length);
  const auto* header = reinterpret_cast<const MessageHeader*>(buffer->data);
  const uint16_t flags = header->flags;
  const unsigned short burst =
      (flags & kPcmFlagBurstStart) ? 1 : ((flags & kPcmFlagBurstEnd) ? 2 : 0);
  // The info text ends at the first NUL inside the payload; without one there is no audio.
  const void* nul = length != 0 ? std::memchr(payload, 0, length) : nullptr;
  const unsigned char* audio = nullptr;
  size_t size = 0;
  if (nul != nullptr) {
    audio = static_cast<const unsigned char*>(nul) + 1;
    size = static_cast<size_t>(payload + length - audio);
  }
  client->pcmBytesPushed.fetch_add(size, std::memory_order_relaxed);
  pushPcmToPipeline(client, size != 0 ? audio : nullptr, size, burst);
}

void pushPcmToPipeline(ClientDescriptor* client, const unsigned char* data, unsigned long size,
                       unsigned short flags) {
  // Under clientsMutex only the pointer is read. It stays valid through the push because the
  // connection's reference goes back through releaseClientPipeline, which runs on this thread for
  // op 2 and for the connection's final release (queued behind its own messages). The main
  // executor is not the only thread that may run it: a final release that the executor refuses or
  // drops runs where that happens, but then no handler runs any more; and one that could not be
  // queued for want of memory runs at once on the connection thread.
  AzureServices::IPipeline* pipeline = pipelineOf(client);
  if (pipeline == nullptr) {
    VTL_LOGW_LIMITED(client->repeatableLines.audioWithoutPipeline, kTag,
                     "pushPcmToPipeline has no pipeline to push to");
    return;
  }
  pipeline->pushBytes(data, size, nullptr, flags);
  if (waitingAudio(pipeline) >= kMaxWaitingAudioBytes) client->audioBacklogged.store(true);
}

void handle_OP_PUSH_PIPELINE_TEXT(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer) {
  size_t length = 0;
  const unsigned char* payload = payloadOf(buffer, &length);
  if (pipelineOf(client) == nullptr) {
    VTL_LOGW_LIMITED(client->repeatableLines.textWithoutPipeline, kTag,
                     "handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to");
    return;
  }
  // The text ends at its first NUL; what is echoed of it is cut.
  const char* text = reinterpret_cast<const char*>(payload);
  VTL_LOGF_LIMITED(
      client->repeatableLines.textNotImplemented, kTag,
      "handle_OP_PUSH_PIPELINE_TEXT is not implemented at this time - would have processed [%s]",
      echoedText(text, strnlen(text, length)).c_str());
}

void queueFinalRelease(ClientDescriptor* client) {
  FinalRelease* release = nullptr;
  try {
    release = new FinalRelease(client);
  } catch (const std::bad_alloc&) {
    releaseClientPipeline(client);  // no memory for the hand-over: at once, on this thread
    return;
  }
  // Refused, the item is destroyed at once, which releases the pipeline on this thread.
  submitToMainExecutorInBatch(release);
}

bool audioStillBacklogged(ClientDescriptor* client) {
  if (!client->audioBacklogged.load()) return false;
  uint64_t waiting = 0;
  {
    // Under the lock the pipeline cannot be released meanwhile.
    std::lock_guard<std::mutex> lock(clientsMutex);
    waiting = waitingAudio(client->pipeline);
  }
  if (waiting >= kMaxWaitingAudioBytes) return true;
  client->audioBacklogged.store(false);
  return false;
}
