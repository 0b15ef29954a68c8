#include "speechsdk/SpeechSynthesizer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/Platform.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/Ids.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {

using namespace Microsoft::CognitiveServices::Speech;

// SynthesizerCore: the state and thread behind one SpeechSynthesizer.
//
// One thread ("sdkSynth") runs the speak requests in order and makes every call into the
// caller's code (write callbacks, events, the close callback). Other threads queue requests,
// bump the stop generation and set the closing flag under _mutex, and abort the engine under
// the same lock (the engine's abort and rearm take no lock of the core). A request belongs to
// the stop generation current when it was queued; once a stop has raised the generation, older
// requests end as cancelled. The thread holds a reference to the core.
class SynthesizerCore : public std::enable_shared_from_this<SynthesizerCore> {
 public:
  static constexpr size_t kMaxBlock = 3200;  // 200 ms of 8 kHz 16-bit audio
  static constexpr size_t kRiffHeaderBytes = 44;

  SynthesizerCore(std::unique_ptr<ISynthesisEngine> engine,
                  std::shared_ptr<Audio::PushAudioOutputStream> output)
      : _engine(std::move(engine)), _output(std::move(output)) {}

  void startThread() {
    std::shared_ptr<SynthesizerCore> self = shared_from_this();
    _thread = std::thread([self] { self->run(); });
    _threadId.store(_thread.get_id());
  }

  std::future<SpeechSynthesisResult> speak(const std::string& text) {
    std::promise<SpeechSynthesisResult> promise;
    std::future<SpeechSynthesisResult> future = promise.get_future();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_closing) {
        _queue.push_back(SpeakRequest{text, std::move(promise), _generation.load()});
        _cv.notify_all();
        return future;
      }
    }
    promise.set_value(cancelledResult(newId(), 0, "the synthesiser was released"));
    return future;
  }

  std::future<void> stopSpeaking() {
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      const uint64_t generation = _generation.fetch_add(1) + 1;
      wait =
          (_busy || !_queue.empty()) && !_closing && std::this_thread::get_id() != _threadId.load();
      if (wait) _stopWaiters.push_back(StopWaiter{std::move(promise), generation});
      // Under the lock: the thread rearms the engine under it when it takes the next request,
      // so this abort cannot land on a request queued after this stop.
      _engine->abort();
    }
    _cv.notify_all();
    if (!wait) promise.set_value();
    return future;
  }

  void shutdown() {
    synthesisStarted.disconnectAll();
    synthesizing.disconnectAll();
    synthesisCompleted.disconnectAll();
    synthesisCanceled.disconnectAll();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _closing = true;
      _engine->abort();
    }
    _cv.notify_all();
    if (std::this_thread::get_id() == _threadId.load()) {
      _thread.detach();  // released from its own callback: the thread ends when it returns
    } else if (_thread.joinable()) {
      _thread.join();
    }
  }

  EventSignal<SpeechSynthesisEventArgs> synthesisStarted;
  EventSignal<SpeechSynthesisEventArgs> synthesizing;
  EventSignal<SpeechSynthesisEventArgs> synthesisCompleted;
  EventSignal<SpeechSynthesisEventArgs> synthesisCanceled;

 private:
  struct SpeakRequest {
    std::string text;
    std::promise<SpeechSynthesisResult> done;
    uint64_t generation;
  };
  struct StopWaiter {
    std::promise<void> done;
    uint64_t generation;
  };

  static SpeechSynthesisResult cancelledResult(std::string id, uint64_t bytes,
                                               std::string details) {
    SpeechSynthesisResult result;
    result.resultId = std::move(id);
    result.reason = ResultReason::Canceled;
    result.audioBytes = bytes;
    result.cancellationReason = CancellationReason::CancelledByUser;
    result.errorDetails = std::move(details);
    return result;
  }

  // The request was stopped, or the synthesiser is being released.
  bool ended(const SpeakRequest& request) {
    if (_generation.load() != request.generation) return true;
    std::lock_guard<std::mutex> lock(_mutex);
    return _closing;
  }

  void raise(const EventSignal<SpeechSynthesisEventArgs>& signal,
             const SpeechSynthesisResult& result, const char* name) {
    try {
      signal.raise(SpeechSynthesisEventArgs{result});
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw: %s", name, e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw", name);
    }
  }

  void run() {
    setThreadName("sdkSynth");
    while (true) {
      std::optional<SpeakRequest> request;
      {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return _closing || !_queue.empty(); });
        if (_closing) break;
        request.emplace(std::move(_queue.front()));
        _queue.pop_front();
        _busy = true;
        // A request of an older stop generation ends at its first check; a newer one must not
        // see the abort of a stop that came before it was queued.
        _engine->rearm();
      }
      SpeechSynthesisResult result;
      try {
        result = perform(*request);
      } catch (const std::exception& e) {
        VTL_LOGE(kSpeechSdkTag, "speak request failed: %s", e.what());
        result = cancelledResult(newId(), 0, std::string("synthesis failed: ") + e.what());
        result.cancellationReason = CancellationReason::Error;
        result.errorCode = CancellationErrorCode::RuntimeError;
      }
      request->done.set_value(result);
      finishRequest();
    }
    // Released: the requests still queued end cancelled, every waiter gets its answer, and the
    // output stream is told that no more audio comes.
    std::deque<SpeakRequest> left;
    std::vector<StopWaiter> waiters;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      left.swap(_queue);
      waiters.swap(_stopWaiters);
      _busy = false;
    }
    for (SpeakRequest& request : left) {
      request.done.set_value(cancelledResult(newId(), 0, "the synthesiser was released"));
    }
    for (StopWaiter& waiter : waiters) waiter.done.set_value();
    try {
      _output->close();
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "output stream close callback threw");
    }
  }

  SpeechSynthesisResult perform(SpeakRequest& request) {
    SpeechSynthesisResult result;
    result.resultId = newId();
    if (ended(request)) {
      result = cancelledResult(result.resultId, 0, "stopped before it started");
      raise(synthesisCanceled, result, "SynthesisCanceled");
      return result;
    }
    result.reason = ResultReason::SynthesizingAudioStarted;
    raise(synthesisStarted, result, "SynthesisStarted");

    std::vector<uint8_t> block;
    const auto deliver = [&](const uint8_t* data, size_t size) {
      while (size > 0 && !ended(request)) {
        const size_t n = std::min(size, kMaxBlock);
        block.assign(data, data + n);
        try {
          _output->write(block.data(), static_cast<uint32_t>(n));
        } catch (const std::exception& e) {
          VTL_LOGE(kSpeechSdkTag, "audio write callback threw: %s", e.what());
        } catch (...) {
          VTL_LOGE(kSpeechSdkTag, "audio write callback threw");
        }
        result.audioBytes += n;
        result.reason = ResultReason::SynthesizingAudio;
        raise(synthesizing, result, "Synthesizing");
        data += n;
        size -= n;
      }
    };
    // The first block carries the whole RIFF header, however the network split the bytes:
    // they are held back until the header is complete (or the audio ends).
    std::vector<uint8_t> head;
    bool headDelivered = false;
    const SynthesisOutcome outcome =
        _engine->synthesize(request.text, [&](const uint8_t* data, size_t size) {
          if (headDelivered) {
            deliver(data, size);
            return;
          }
          head.insert(head.end(), data, data + size);
          if (head.size() < kRiffHeaderBytes) return;
          headDelivered = true;
          deliver(head.data(), head.size());
          head = {};
        });
    if (outcome.kind == SynthesisOutcome::Kind::Completed && !headDelivered) {
      deliver(head.data(), head.size());  // audio shorter than a header: handed on as it is
    }

    if (outcome.kind == SynthesisOutcome::Kind::Aborted || ended(request)) {
      result = cancelledResult(result.resultId, result.audioBytes, "stopped");
      raise(synthesisCanceled, result, "SynthesisCanceled");
    } else if (outcome.kind == SynthesisOutcome::Kind::Error) {
      VTL_LOGW(kSpeechSdkTag, "synthesis failed: %s", outcome.errorDetails.c_str());
      result.reason = ResultReason::Canceled;
      result.cancellationReason = CancellationReason::Error;
      result.errorCode = outcome.errorCode;
      result.errorDetails = outcome.errorDetails;
      raise(synthesisCanceled, result, "SynthesisCanceled");
    } else {
      result.reason = ResultReason::SynthesizingAudioCompleted;
      raise(synthesisCompleted, result, "SynthesisCompleted");
    }
    return result;
  }

  // After a request: stops whose older requests have all ended are complete.
  void finishRequest() {
    std::vector<StopWaiter> ready;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _busy = false;
      const uint64_t oldestQueued = _queue.empty() ? UINT64_MAX : _queue.front().generation;
      auto it = _stopWaiters.begin();
      while (it != _stopWaiters.end()) {
        if (oldestQueued >= it->generation) {
          ready.push_back(std::move(*it));
          it = _stopWaiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (StopWaiter& waiter : ready) waiter.done.set_value();
  }

  const std::unique_ptr<ISynthesisEngine> _engine;
  const std::shared_ptr<Audio::PushAudioOutputStream> _output;
  std::thread _thread;
  std::atomic<std::thread::id> _threadId{};
  std::atomic<uint64_t> _generation{0};  // raised by every stop; written under _mutex

  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<SpeakRequest> _queue;       // guarded by _mutex
  std::vector<StopWaiter> _stopWaiters;  // guarded by _mutex
  bool _busy = false;                    // guarded by _mutex: a request is being performed
  bool _closing = false;                 // guarded by _mutex
};

}  // namespace SpeechEngine

namespace Microsoft::CognitiveServices::Speech {

std::shared_ptr<SpeechSynthesizer> SpeechSynthesizer::fromConfig(
    std::shared_ptr<SpeechConfig> config, std::shared_ptr<Audio::AudioConfig> audio) {
  if (!config) throw SpeechException(SpeechErrorCode::InvalidArgument, "speech config is null");
  if (!audio || !audio->outputStream()) {
    throw SpeechException(SpeechErrorCode::InvalidArgument,
                          "audio configuration has no output stream");
  }
  const SpeechEngine::ServiceSettings settings = SpeechEngine::ServiceSettings::from(*config);
  std::unique_ptr<SpeechEngine::ISynthesisEngine> engine =
      SpeechEngine::createSyncSynthesisEngine(settings);
  auto core =
      std::make_shared<SpeechEngine::SynthesizerCore>(std::move(engine), audio->outputStream());
  try {
    core->startThread();
  } catch (const std::system_error& e) {
    throw SpeechException(SpeechErrorCode::OutOfResources,
                          std::string("synthesis thread could not start: ") + e.what());
  }
  return std::shared_ptr<SpeechSynthesizer>(new SpeechSynthesizer(std::move(core)));
}

SpeechSynthesizer::SpeechSynthesizer(std::shared_ptr<SpeechEngine::SynthesizerCore> core)
    : synthesisStarted(core->synthesisStarted),
      synthesizing(core->synthesizing),
      synthesisCompleted(core->synthesisCompleted),
      synthesisCanceled(core->synthesisCanceled),
      _core(std::move(core)) {}

SpeechSynthesizer::~SpeechSynthesizer() { _core->shutdown(); }

std::future<SpeechSynthesisResult> SpeechSynthesizer::speakTextAsync(const std::string& text) {
  return _core->speak(text);
}

std::future<void> SpeechSynthesizer::stopSpeakingAsync() { return _core->stopSpeaking(); }

}  // namespace Microsoft::CognitiveServices::Speech
