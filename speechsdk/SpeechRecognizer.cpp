#include "speechsdk/SpeechRecognizer.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "shared/LogLimiter.h"
#include "speechsdk/AudioQueue.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/Ids.h"
#include "speechsdk/RecognizerCore.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/UtteranceSegmenter.h"
#include "speechsdk/WorkerPool.h"

namespace SpeechEngine {

using namespace Microsoft::CognitiveServices::Speech;

namespace {

// The audio a reader waits for before it takes a batch: 200 ms, what the pipeline hands on at a
// time in mid-burst. The end of a burst (digital silence, see AudioQueue) and the stream's close
// wake it sooner.
constexpr uint32_t kBatchMs = 200;

// A failing service fails every utterance of every recogniser: one limiter for the whole process
// keeps the line to about one a second, with the count of those left out.
LogLimiter recognitionFailedLines;

// The answer to a start or stop: given when the request has been handled, or when the request
// is dropped unrun because the recogniser is being released.
class Reply {
 public:
  std::future<void> future() { return _promise.get_future(); }
  void done() {
    if (!std::exchange(_given, true)) _promise.set_value();
  }
  ~Reply() { done(); }

 private:
  std::promise<void> _promise;
  bool _given = false;
};

// UtteranceRecognizer: the core that cuts utterances locally and runs an utterance engine.
//
// Every piece of work runs on the recogniser's strand (the layer's shared "sdkWork" threads, one
// task at a time): taking audio from the stream, cutting utterances, starting the engine's
// requests, handling their answers and raising every event, so events are in order and one at a
// time. Only the cutting of a batch of audio may run, as a task of the strand, on the thread that
// wrote it (onAudio, when the strand is idle); what follows from it goes back to the workers. The
// engine's callbacks only copy what they get and post it to the strand. Other threads only post
// requests (start, stop) and set the closing flag and the stop count, under _mutex, and abort the
// engine under the same lock (the engine's abort and rearm take no lock of the core). Queued tasks
// hold a reference to the core; the engine's callbacks and the audio listener hold weak ones.
//
// Utterances are recognised one at a time: the next request starts once the answer to the one
// before has been handled. While a request runs the stream's audio waits in its bounded queue.
class UtteranceRecognizer : public RecognizerCore,
                            public std::enable_shared_from_this<UtteranceRecognizer> {
 public:
  UtteranceRecognizer(std::unique_ptr<IAsyncRecognitionEngine> engine,
                      std::shared_ptr<Audio::PushAudioInputStream> stream,
                      std::shared_ptr<Strand> strand)
      : _engine(std::move(engine)),
        _stream(std::move(stream)),
        _audio(_stream->queue()),
        _strand(std::move(strand)),
        _sampleRate(_stream->format().samplesPerSecond()),
        _segmenter(_sampleRate) {}

  ~UtteranceRecognizer() override = default;

  bool attach() {
    std::weak_ptr<UtteranceRecognizer> weak = weak_from_this();
    AudioQueue::Batch batch;
    batch.bytes = static_cast<size_t>(_sampleRate) * 2 * kBatchMs / 1000;
    batch.zeroRunSamples = static_cast<size_t>(_sampleRate) * UtteranceSegmenter::kZeroRunMs / 1000;
    return _audio->attach(
        [weak] {
          if (auto core = weak.lock()) core->onAudio();
        },
        batch);
  }

  std::future<void> start() override { return request(Request::Start); }
  std::future<void> stop() override { return request(Request::Stop); }

  std::shared_ptr<void> shutdown() override {
    recognizing.disconnectAll();
    recognized.disconnectAll();
    canceled.disconnectAll();
    sessionStarted.disconnectAll();
    sessionStopped.disconnectAll();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _closing = true;
      _engine->abort();
    }
    _audio->detach();
    // Queued tasks are dropped (their replies are given); a task running on another thread has
    // returned. From inside a task this returns at once and the task finishes. The engine goes
    // with the core, on the thread that drops the last reference, never inside its callback.
    _strand->close();
    return nullptr;
  }

 private:
  enum class Request { Start, Stop };

  std::future<void> request(Request kind) {
    auto reply = std::make_shared<Reply>();
    std::future<void> future = reply->future();
    if (_strand->runningHere()) reply->done();  // from a handler: waiting here would deadlock
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closing) return future;  // `reply` goes now: the future is ready
      if (kind == Request::Stop) {
        ++_stopsPending;
        // Under the lock, so that the strand cannot handle this stop and rearm the engine
        // before the abort lands: a late abort would drop an utterance of the next session.
        _engine->abort();
      }
    }
    std::shared_ptr<UtteranceRecognizer> self = shared_from_this();
    _strand->post([self, kind, reply] {
      self->guarded([&] { self->handle(kind); });
      reply->done();
    });
    // A closed strand destroys the task unrun: the reply is given all the same.
    return future;
  }

  // On the writer's thread, once per batch of audio (AudioQueue). Cutting a batch raises no event,
  // and what may follow from it (a request, the stream's end) is posted to the workers, so when
  // the strand is idle the cut is done here, instead of waking a worker for every batch of every
  // stream.
  void onAudio() {
    std::shared_ptr<UtteranceRecognizer> self = shared_from_this();
    if (_strand->runHereIfIdle([self] { self->guarded([&] { self->pump(Raise::Later); }); })) {
      return;
    }
    _strand->post([self] { self->guarded([&] { self->pump(Raise::Now); }); });
  }

  // Strand only from here on.

  // A failure inside the core (memory) ends its work: no event is raised afterwards.
  template <class Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "recogniser failed: %s", e.what());
      stopWorking();
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "recogniser failed");
      stopWorking();
    }
  }

  void stopWorking() {
    std::lock_guard<std::mutex> lock(_mutex);
    _closing = true;
    _engine->abort();
  }

  // The release, or a stop, is waiting: the work in hand must end without further events.
  bool interrupted() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closing || _stopsPending > 0;
  }

  template <class Args>
  void raise(const EventSignal<Args>& signal, const Args& args, const char* name) {
    try {
      signal.raise(args);
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw: %s", name, e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "%s handler threw", name);
    }
  }

  void handle(Request kind) {
    if (kind == Request::Start) {
      if (_running) return;
      _running = true;
      _sessionId = newId();
      _segmenter.reset();
      _raw.clear();
      VTL_LOGD(kSpeechSdkTag, "session %s started", _sessionId.c_str());
      raise(sessionStarted, SessionEventArgs{_sessionId}, "SessionStarted");
      pump();  // audio pushed before the start, or a closed stream, is handled
      return;
    }
    {
      std::lock_guard<std::mutex> lock(_mutex);
      --_stopsPending;
    }
    if (_running) endSession();
  }

  void endSession() {
    _running = false;
    _reporting = false;  // a request in flight is abandoned: its answer is dropped
    _audio->clear();
    _raw.clear();
    _utterances.clear();
    _segmenter.reset();
    VTL_LOGD(kSpeechSdkTag, "session %s stopped", _sessionId.c_str());
    raise(sessionStopped, SessionEventArgs{_sessionId}, "SessionStopped");
  }

  // Whether the work in hand may raise events. Work run on the writer's thread (onAudio) must
  // not: a handler would run inside the writer's call, where the writer may hold its own locks.
  enum class Raise { Now, Later };

  // Moves the session on: the next utterance to the engine, or new audio to the segmenter.
  void pump(Raise raise = Raise::Now) {
    if (!_running || _requestInFlight || interrupted()) return;
    if (_utterances.empty()) {
      const bool closed = cutAudio();
      if (_utterances.empty() && !closed) return;
    }
    if (raise == Raise::Later) {
      // The request is built on a worker: its buffers are made and freed there, not spread over
      // every writer's allocator arena. A pump there finds the utterance waiting, or takes the
      // end again (a closed stream stays closed, and a second flush of the segmenter finds
      // nothing).
      std::shared_ptr<UtteranceRecognizer> self = shared_from_this();
      _strand->post([self] { self->guarded([&] { self->pump(Raise::Now); }); });
      return;
    }
    if (_utterances.empty()) {
      endOfStream();
      return;
    }
    recognizeNext();
  }

  // Takes the stream's audio and cuts it; returns whether the stream is closed.
  bool cutAudio() {
    const bool closed = _audio->take(_raw);
    const size_t samples = _raw.size() / 2;
    _pcm.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
      _pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(_raw[2 * i]) |
                                     static_cast<uint16_t>(_raw[2 * i + 1]) << 8);
    }
    _raw.erase(_raw.begin(), _raw.begin() + static_cast<std::ptrdiff_t>(samples * 2));
    _cut.clear();
    _segmenter.feed(_pcm.data(), _pcm.size(), _cut);
    if (closed) _segmenter.flush(_cut);
    for (std::vector<int16_t>& utterance : _cut) _utterances.push_back(std::move(utterance));
    _cut.clear();
    return closed;
  }

  void endOfStream() {
    raise(canceled,
          SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::EndOfStream,
                                             CancellationErrorCode::NoError, ""},
          "Canceled");
    endSession();
  }

  void recognizeNext() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closing || _stopsPending > 0) return;
      // Aborts are raised under _mutex together with the stop or release that they serve, and
      // every such stop has been handled when none is pending: clearing here never loses an
      // abort that is still wanted, and never keeps one that is no longer.
      _engine->rearm();
    }
    std::vector<int16_t> samples = std::move(_utterances.front());
    _utterances.pop_front();
    const uint64_t id = ++_lastRequest;
    _requestInFlight = true;
    _reporting = true;
    _requestBytes = samples.size() * 2;
    std::weak_ptr<UtteranceRecognizer> weak = weak_from_this();
    std::shared_ptr<Strand> strand = _strand;
    try {
      _engine->recognizeAsync(
          std::move(samples), _sampleRate,
          [weak, strand, id](const std::string& text) {
            strand->post([weak, id, text] {
              if (auto self = weak.lock()) self->guarded([&] { self->onInterim(id, text); });
            });
          },
          [weak, strand, id](RecognitionOutcome outcome) {
            strand->post([weak, id, outcome = std::move(outcome)]() mutable {
              if (auto self = weak.lock()) {
                self->guarded([&] { self->onDone(id, std::move(outcome)); });
              }
            });
          });
    } catch (const std::exception& e) {
      RecognitionOutcome failed;
      failed.kind = RecognitionOutcome::Kind::Error;
      failed.errorCode = CancellationErrorCode::RuntimeError;
      failed.errorDetails = std::string("recognition engine failed: ") + e.what();
      onDone(id, std::move(failed));
    }
  }

  void onInterim(uint64_t id, const std::string& text) {
    if (id != _lastRequest || !_requestInFlight || !_reporting || interrupted()) return;
    raise(recognizing,
          SpeechRecognitionEventArgs{
              _sessionId, {newId(), ResultReason::RecognizingSpeech, text, _requestBytes}},
          "Recognizing");
  }

  void onDone(uint64_t id, RecognitionOutcome outcome) {
    if (id != _lastRequest || !_requestInFlight) return;
    _requestInFlight = false;
    if (_reporting && !interrupted()) report(outcome);
    pump();
  }

  void report(const RecognitionOutcome& outcome) {
    const uint64_t bytes = _requestBytes;
    switch (outcome.kind) {
      case RecognitionOutcome::Kind::Recognized:
        raise(recognized,
              SpeechRecognitionEventArgs{
                  _sessionId, {newId(), ResultReason::RecognizedSpeech, outcome.text, bytes}},
              "Recognized");
        return;
      case RecognitionOutcome::Kind::NoMatch:
        raise(recognized,
              SpeechRecognitionEventArgs{_sessionId, {newId(), ResultReason::NoMatch, "", bytes}},
              "Recognized");
        return;
      case RecognitionOutcome::Kind::Error:
        VTL_LOGW_LIMITED(recognitionFailedLines, kSpeechSdkTag, "recognition failed: %s",
                         outcome.errorDetails.c_str());
        raise(canceled,
              SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::Error,
                                                 outcome.errorCode, outcome.errorDetails,
                                                 outcome.gaveUp},
              "Canceled");
        endSession();
        return;
      case RecognitionOutcome::Kind::Aborted:
        return;  // an abort without a stop: the utterance is dropped
    }
  }

  const std::unique_ptr<IAsyncRecognitionEngine> _engine;
  const std::shared_ptr<Audio::PushAudioInputStream> _stream;
  const std::shared_ptr<AudioQueue> _audio;
  const std::shared_ptr<Strand> _strand;
  const uint32_t _sampleRate;

  // Only the strand touches these.
  UtteranceSegmenter _segmenter;
  std::vector<uint8_t> _raw;  // bytes taken from the stream, an odd last byte waits here
  std::vector<int16_t> _pcm;  // decoded samples of one batch
  std::vector<std::vector<int16_t>> _cut;        // what one batch completed
  std::deque<std::vector<int16_t>> _utterances;  // cut, waiting for the engine
  bool _running = false;
  std::string _sessionId;
  uint64_t _lastRequest = 0;      // id of the latest request
  bool _requestInFlight = false;  // its answer has not been handled yet
  bool _reporting = false;        // its events are raised (false once its session ended)
  uint64_t _requestBytes = 0;

  std::mutex _mutex;
  int _stopsPending = 0;  // guarded by _mutex
  bool _closing = false;  // guarded by _mutex
};

}  // namespace

std::shared_ptr<RecognizerCore> makeUtteranceRecognizer(
    std::unique_ptr<IAsyncRecognitionEngine> engine,
    std::shared_ptr<Audio::PushAudioInputStream> stream) {
  std::shared_ptr<Strand> strand = Strand::create();
  auto core = std::make_shared<UtteranceRecognizer>(std::move(engine), stream, std::move(strand));
  if (!core->attach()) {
    throw SpeechException(SpeechErrorCode::InvalidState,
                          "the input stream already feeds a recogniser");
  }
  return core;
}

}  // namespace SpeechEngine

namespace Microsoft::CognitiveServices::Speech {

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::fromConfig(
    std::shared_ptr<SpeechConfig> config, std::shared_ptr<Audio::AudioConfig> audio) {
  if (!config) throw SpeechException(SpeechErrorCode::InvalidArgument, "speech config is null");
  if (!audio || !audio->inputStream()) {
    throw SpeechException(SpeechErrorCode::InvalidArgument,
                          "audio configuration has no input stream");
  }
  const SpeechEngine::ServiceSettings settings = SpeechEngine::ServiceSettings::from(*config);
  std::shared_ptr<SpeechEngine::RecognizerCore> core =
      SpeechEngine::createRecognizerCore(settings, audio->inputStream());
  return std::shared_ptr<SpeechRecognizer>(new SpeechRecognizer(std::move(core)));
}

SpeechRecognizer::SpeechRecognizer(std::shared_ptr<SpeechEngine::RecognizerCore> core)
    : recognizing(core->recognizing),
      recognized(core->recognized),
      canceled(core->canceled),
      sessionStarted(core->sessionStarted),
      sessionStopped(core->sessionStopped),
      _core(std::move(core)) {}

void SpeechRecognizer::forgetLogLimits() { SpeechEngine::recognitionFailedLines.reset(); }

SpeechRecognizer::~SpeechRecognizer() {
  std::shared_ptr<void> last = _core->shutdown();
  _core.reset();
}

std::future<void> SpeechRecognizer::startContinuousRecognitionAsync() { return _core->start(); }

std::future<void> SpeechRecognizer::stopContinuousRecognitionAsync() { return _core->stop(); }

}  // namespace Microsoft::CognitiveServices::Speech
