#include "speechsdk/SpeechSynthesizer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shared/LogLimiter.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/Ids.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/WorkerPool.h"

namespace SpeechEngine {

using namespace Microsoft::CognitiveServices::Speech;

namespace {

// A failing service fails every text of every synthesiser: one limiter for the whole process
// keeps the line to about one a second, with the count of those left out.
LogLimiter synthesisFailedLines;

}  // namespace

// SynthesizerCore: the state behind one SpeechSynthesizer.
//
// It has no thread: its state machine runs as tasks on a strand of the layer's shared worker
// pool, and every call into the caller's code (write callbacks, events) is made from one of
// those tasks, so they run one at a time. The engine's callbacks arrive on the engine's thread;
// they only copy what they were given and post it to the strand.
//
// Other threads queue requests, bump the stop generation and set the closing flag under _mutex,
// and abort the engine under the same lock; the strand rearms the engine under it when it takes
// the next request, so a stop's abort never lands on a request queued after the stop. A request
// belongs to the stop generation current when it was queued; once a stop has raised the
// generation, older requests end as cancelled.
//
// Release closes the strand, which waits for a task running on another thread and drops the
// queued ones, then ends what is left (finish) on the releasing thread; released from inside one
// of its own tasks, it posts finish to run after that task instead.
//
// Ownership: the SpeechSynthesizer holds the core; tasks queued on the strand hold it too. The
// engine's callbacks hold it only weakly, so the core (and with it the engine) is never
// destroyed on the engine's thread.
class SynthesizerCore : public std::enable_shared_from_this<SynthesizerCore> {
 public:
  static constexpr size_t kMaxBlock = 3200;  // 200 ms of 8 kHz 16-bit audio
  static constexpr size_t kRiffHeaderBytes = 44;
  // Audio the engine has handed over that the strand has not written yet. A service that sends
  // far faster than the output stream takes it has its request cut off at this point.
  static constexpr size_t kMaxPendingAudioBytes = 4 * 1024 * 1024;

  SynthesizerCore(std::unique_ptr<IAsyncSynthesisEngine> engine, std::shared_ptr<Strand> strand,
                  std::shared_ptr<Audio::PushAudioOutputStream> output)
      : _strand(std::move(strand)), _output(std::move(output)), _engine(std::move(engine)) {}

  std::future<SpeechSynthesisResult> speak(const std::string& text) {
    std::promise<SpeechSynthesisResult> promise;
    std::future<SpeechSynthesisResult> future = promise.get_future();
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_closing.load()) {
        _queue.push_back(SpeakRequest{text, std::move(promise), _generation.load()});
        queued = true;
      }
    }
    if (!queued) {
      promise.set_value(cancelledResult(newId(), 0, "the synthesiser was released"));
      return future;
    }
    // When a request is in progress this task finds the core busy: the end of that request
    // takes the next one.
    _strand->post([self = shared_from_this()] { self->startNext(); });
    return future;
  }

  std::future<void> stopSpeaking() {
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      const uint64_t generation = _generation.fetch_add(1) + 1;
      wait = (_busy || !_queue.empty()) && !_closing.load() && !_strand->runningHere();
      if (wait) _stopWaiters.push_back(StopWaiter{std::move(promise), generation});
      // Under the lock: the strand rearms the engine under it when it takes the next request,
      // so this abort cannot land on a request queued after this stop.
      if (_engine) _engine->abort();
    }
    if (!wait) promise.set_value();
    return future;
  }

  // Called once, by the SpeechSynthesizer's destructor.
  void shutdown() {
    // Closing before the handlers go: a completion whose event finds them gone already sees it
    // (conclude()).
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _closing.store(true);
      if (_engine) _engine->abort();
    }
    synthesisStarted.disconnectAll();
    synthesizing.disconnectAll();
    synthesisCompleted.disconnectAll();
    synthesisCanceled.disconnectAll();
    // Released from inside one of its own callbacks: the rest runs on the strand once that
    // callback has returned (the task holds the core until then).
    if (_strand->runningHere() && _strand->post([self = shared_from_this()] { self->finish(); })) {
      return;
    }
    _strand->close();  // waits for a callback running on another thread; queued tasks go unrun
    finish();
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
  // What one request's engine callbacks share with the strand's tasks.
  struct Feed {
    uint64_t sequence = 0;
    IAsyncSynthesisEngine* engine = nullptr;  // alive while one of its callbacks runs
    std::atomic<size_t> pendingBytes{0};      // posted to the strand, not yet taken there
    std::atomic<bool> overflowed{false};
  };
  // The request being spoken.
  struct Current {
    SpeakRequest request;
    uint64_t sequence = 0;
    SpeechSynthesisResult result;
    std::vector<uint8_t> head;  // first bytes, held back until the RIFF header is complete
    bool headDelivered = false;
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

  static SynthesisOutcome failure(std::string details) {
    SynthesisOutcome outcome;
    outcome.kind = SynthesisOutcome::Kind::Error;
    outcome.errorCode = CancellationErrorCode::RuntimeError;
    outcome.errorDetails = std::move(details);
    return outcome;
  }

  // The request was stopped, or the synthesiser is being released.
  bool ended(const SpeakRequest& request) const {
    return _generation.load() != request.generation || _closing.load();
  }

  // True when a handler was called (one that threw included).
  bool raise(const EventSignal<SpeechSynthesisEventArgs>& signal,
             const SpeechSynthesisResult& result, const char* name) {
    try {
      return signal.raise(SpeechSynthesisEventArgs{result});
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw: %s", name, e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw", name);
    }
    return true;
  }

  // Strand: takes queued requests until one is handed to the engine (or none is left).
  void startNext() {
    while (true) {
      IAsyncSynthesisEngine* engine = nullptr;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closing.load() || _current || _queue.empty()) return;
        _current.emplace(Current{std::move(_queue.front()), ++_sequence, {}, {}, false});
        _queue.pop_front();
        _busy = true;
        engine = _engine.get();
        // A request of an older stop generation ends at its first check; a newer one must not
        // see the abort of a stop that came before it was queued.
        engine->rearm();
      }
      Current& current = *_current;
      current.result.resultId = newId();
      if (ended(current.request)) {
        current.result = cancelledResult(current.result.resultId, 0, "stopped before it started");
        raise(synthesisCanceled, current.result, "SynthesisCanceled");
        finishCurrent();
        continue;
      }
      current.result.reason = ResultReason::SynthesizingAudioStarted;
      raise(synthesisStarted, current.result, "SynthesisStarted");
      if (_closing.load()) return;  // released by that handler: finish() ends the request
      // A stop from that handler has left its abort pending: the engine ends the request at once.
      auto feed = std::make_shared<Feed>();
      feed->sequence = current.sequence;
      feed->engine = engine;
      SynthesisOutcome outcome;
      try {
        engine->synthesizeAsync(current.request.text, audioHandler(feed), doneHandler(feed));
        return;  // the engine's callbacks carry the request on
      } catch (const std::exception& e) {
        outcome = failure(std::string("synthesis failed: ") + e.what());
      }
      conclude(std::move(outcome));
    }
  }

  // The engine's callbacks (on its thread) copy what they are given and post it to the strand.
  // They hold the core weakly: a task that finds it gone does nothing.
  IAsyncSynthesisEngine::AudioHandler audioHandler(std::shared_ptr<Feed> feed) {
    return [weak = weak_from_this(), strand = _strand, feed](const uint8_t* data, size_t size) {
      if (size == 0 || feed->overflowed.load()) return;
      if (feed->pendingBytes.fetch_add(size) + size > kMaxPendingAudioBytes) {
        feed->overflowed.store(true);
        feed->engine->abort();
        return;
      }
      strand->post([weak, feed, bytes = std::vector<uint8_t>(data, data + size)]() mutable {
        feed->pendingBytes.fetch_sub(bytes.size());
        if (std::shared_ptr<SynthesizerCore> self = weak.lock()) self->audioArrived(*feed, bytes);
      });
    };
  }

  IAsyncSynthesisEngine::DoneHandler doneHandler(std::shared_ptr<Feed> feed) {
    return [weak = weak_from_this(), strand = _strand, feed](SynthesisOutcome outcome) {
      strand->post([weak, feed, outcome = std::move(outcome)]() mutable {
        if (std::shared_ptr<SynthesizerCore> self = weak.lock()) {
          self->engineDone(*feed, std::move(outcome));
        }
      });
    };
  }

  bool isCurrent(const Feed& feed) const {
    return _current && _current->sequence == feed.sequence && !_closing.load();
  }

  // Strand: a piece of audio of the request in progress.
  void audioArrived(const Feed& feed, std::vector<uint8_t>& bytes) {
    if (!isCurrent(feed) || feed.overflowed.load()) return;
    Current& current = *_current;
    if (current.headDelivered) {
      deliver(current, bytes.data(), bytes.size());
      return;
    }
    // The first block carries the whole RIFF header, however the network split the bytes:
    // they are held back until the header is complete (or the audio ends).
    current.head.insert(current.head.end(), bytes.begin(), bytes.end());
    if (current.head.size() < kRiffHeaderBytes) return;
    current.headDelivered = true;
    std::vector<uint8_t> head = std::move(current.head);
    deliver(current, head.data(), head.size());
  }

  // Strand: the engine has finished the request in progress.
  void engineDone(const Feed& feed, SynthesisOutcome outcome) {
    if (!isCurrent(feed)) return;
    if (feed.overflowed.load()) {
      outcome = failure("synthesised audio arrived faster than the output stream took it");
    }
    conclude(std::move(outcome));
    startNext();
  }

  // Strand: writes audio in blocks of at most kMaxBlock, each followed by Synthesizing.
  void deliver(Current& current, uint8_t* data, size_t size) {
    while (size > 0 && !ended(current.request)) {
      const size_t n = std::min(size, kMaxBlock);
      try {
        _output->write(data, static_cast<uint32_t>(n));
      } catch (const std::exception& e) {
        VTL_LOGE(kSpeechSdkTag, "audio write callback threw: %s", e.what());
      } catch (...) {
        VTL_LOGE(kSpeechSdkTag, "audio write callback threw");
      }
      current.result.audioBytes += n;
      current.result.reason = ResultReason::SynthesizingAudio;
      raise(synthesizing, current.result, "Synthesizing");
      data += n;
      size -= n;
    }
  }

  // Strand: reports how the request in progress ended and answers its future.
  void conclude(SynthesisOutcome outcome) {
    Current& current = *_current;
    if (outcome.kind == SynthesisOutcome::Kind::Completed && !current.headDelivered) {
      current.headDelivered = true;  // audio shorter than a header: handed on as it is
      std::vector<uint8_t> head = std::move(current.head);
      deliver(current, head.data(), head.size());
    }
    SpeechSynthesisResult& result = current.result;
    if (outcome.kind == SynthesisOutcome::Kind::Aborted || ended(current.request)) {
      result = cancelledResult(result.resultId, result.audioBytes, "stopped");
      raise(synthesisCanceled, result, "SynthesisCanceled");
    } else if (outcome.kind == SynthesisOutcome::Kind::Error) {
      VTL_LOGW_LIMITED(synthesisFailedLines, kSpeechSdkTag, "synthesis failed: %s",
                       outcome.errorDetails.c_str());
      result.reason = ResultReason::Canceled;
      result.cancellationReason = CancellationReason::Error;
      result.errorCode = outcome.errorCode;
      result.errorDetails = outcome.errorDetails;
      raise(synthesisCanceled, result, "SynthesisCanceled");
    } else {
      result.reason = ResultReason::SynthesizingAudioCompleted;
      // Released from another thread just before the event: its handlers were gone, so the
      // future must not report a completion that nobody was told of.
      if (!raise(synthesisCompleted, result, "SynthesisCompleted") && _closing.load()) {
        result =
            cancelledResult(result.resultId, result.audioBytes, "the synthesiser was released");
      }
    }
    finishCurrent();
  }

  // Strand: the request in progress has ended and every callback of it has returned: its future
  // is answered, and stops whose older requests have all ended are complete.
  void finishCurrent() {
    std::promise<SpeechSynthesisResult> done = std::move(_current->request.done);
    SpeechSynthesisResult result = std::move(_current->result);
    _current.reset();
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
    done.set_value(std::move(result));
    for (StopWaiter& waiter : ready) waiter.done.set_value();
  }

  // After release, once no task of the strand runs or will start (on the strand itself when
  // released from a callback): the engine goes, which ends a request in progress; every request
  // and stop still open gets its answer; the output stream hears that no more audio comes.
  void finish() {
    std::optional<Current> current = std::move(_current);
    _current.reset();
    std::deque<SpeakRequest> left;
    std::vector<StopWaiter> waiters;
    std::unique_ptr<IAsyncSynthesisEngine> engine;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      left.swap(_queue);
      waiters.swap(_stopWaiters);
      engine = std::move(_engine);
      _busy = false;
    }
    engine.reset();  // returns once none of its callbacks runs or will run
    if (current) {
      current->request.done.set_value(cancelledResult(
          current->result.resultId, current->result.audioBytes, "the synthesiser was released"));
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
    _strand->close();  // from its own task: returns at once; what the engine posted last goes
  }

  const std::shared_ptr<Strand> _strand;
  const std::shared_ptr<Audio::PushAudioOutputStream> _output;
  std::atomic<uint64_t> _generation{0};  // raised by every stop; written under _mutex
  std::atomic<bool> _closing{false};     // written under _mutex

  // Touched only by the strand's tasks, and by finish() once none can run any more.
  std::optional<Current> _current;
  uint64_t _sequence = 0;

  std::mutex _mutex;
  std::unique_ptr<IAsyncSynthesisEngine> _engine;  // guarded by _mutex; null once released
  std::deque<SpeakRequest> _queue;                 // guarded by _mutex
  std::vector<StopWaiter> _stopWaiters;            // guarded by _mutex
  bool _busy = false;                              // guarded by _mutex: a request is in progress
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
  std::unique_ptr<SpeechEngine::IAsyncSynthesisEngine> engine =
      SpeechEngine::createSynthesisEngine(settings);
  std::shared_ptr<SpeechEngine::Strand> strand = SpeechEngine::Strand::create();
  auto core = std::make_shared<SpeechEngine::SynthesizerCore>(std::move(engine), std::move(strand),
                                                              audio->outputStream());
  return std::shared_ptr<SpeechSynthesizer>(new SpeechSynthesizer(std::move(core)));
}

SpeechSynthesizer::SpeechSynthesizer(std::shared_ptr<SpeechEngine::SynthesizerCore> core)
    : synthesisStarted(core->synthesisStarted),
      synthesizing(core->synthesizing),
      synthesisCompleted(core->synthesisCompleted),
      synthesisCanceled(core->synthesisCanceled),
      _core(std::move(core)) {}

SpeechSynthesizer::~SpeechSynthesizer() { _core->shutdown(); }

void SpeechSynthesizer::forgetLogLimits() { SpeechEngine::synthesisFailedLines.reset(); }

std::future<SpeechSynthesisResult> SpeechSynthesizer::speakTextAsync(const std::string& text) {
  return _core->speak(text);
}

std::future<void> SpeechSynthesizer::stopSpeakingAsync() { return _core->stopSpeaking(); }

}  // namespace Microsoft::CognitiveServices::Speech
