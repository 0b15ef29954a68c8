#include "speechsdk/SpeechRecognizer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/Platform.h"
#include "speechsdk/AudioQueue.h"
#include "speechsdk/EngineHooks.h"
#include "speechsdk/Ids.h"
#include "speechsdk/RecognizerCore.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/UtteranceSegmenter.h"

namespace SpeechEngine {

using namespace Microsoft::CognitiveServices::Speech;

namespace {

// UtteranceRecognizer: the core that cuts utterances locally and runs an utterance engine.
//
// One thread ("sdkReco") does all the work: it takes audio from the stream, cuts utterances,
// runs the engine and raises every event, so events are in order and one at a time. Other
// threads only queue commands (start, stop) and set the closing flag, under _mutex, and abort
// the engine under the same lock (the engine's abort and rearm take no lock of the core). The
// thread holds a reference to the core, so the core outlives a detached thread.
class UtteranceRecognizer : public RecognizerCore,
                            public std::enable_shared_from_this<UtteranceRecognizer> {
 public:
  UtteranceRecognizer(std::unique_ptr<IRecognitionEngine> engine,
                      std::shared_ptr<Audio::PushAudioInputStream> stream)
      : _engine(std::move(engine)),
        _stream(std::move(stream)),
        _audio(_stream->queue()),
        _sampleRate(_stream->format().samplesPerSecond()),
        _segmenter(_sampleRate) {}

  ~UtteranceRecognizer() override = default;

  bool attach() {
    std::weak_ptr<UtteranceRecognizer> weak = weak_from_this();
    return _audio->attach([weak] {
      if (auto core = weak.lock()) core->onAudio();
    });
  }

  void startThread() {
    std::shared_ptr<UtteranceRecognizer> self = shared_from_this();
    _thread = std::thread([self] { self->run(); });
    _threadId.store(_thread.get_id());
  }

  std::future<void> start() override { return enqueue(Command::Kind::Start); }
  std::future<void> stop() override { return enqueue(Command::Kind::Stop); }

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
    _cv.notify_all();
    _audio->detach();
    // The thread holds its own reference to the core, so a detached one may finish safely.
    endCoreThread(_thread, _threadId.load());
    return nullptr;
  }

 private:
  struct Command {
    enum class Kind { Start, Stop };
    Kind kind;
    std::optional<std::promise<void>> done;  // empty when the future was made ready at once
  };

  std::future<void> enqueue(Command::Kind kind) {
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    Command command{kind, std::nullopt};
    if (std::this_thread::get_id() == _threadId.load()) {
      promise.set_value();  // from a handler: waiting here would deadlock
    } else {
      command.done = std::move(promise);
    }
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closing) {
        if (command.done) command.done->set_value();
        return future;
      }
      _commands.push_back(std::move(command));
      if (kind == Command::Kind::Stop) {
        ++_stopsPending;
        // Under the lock, so that the thread cannot handle this stop and rearm the engine
        // before the abort lands: a late abort would drop an utterance of the next session.
        _engine->abort();
      }
    }
    _cv.notify_all();
    return future;
  }

  void onAudio() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _audioSignal = true;
    }
    _cv.notify_all();
  }

  // A stop or the release is waiting: the work in hand must end without further events.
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

  void run() {
    setThreadName("sdkReco");
    try {
      while (true) {
        std::optional<Command> command;
        {
          std::unique_lock<std::mutex> lock(_mutex);
          // Aborts are raised under _mutex together with the stop or release that they serve,
          // and every such stop is handled before the engine runs again: clearing here never
          // loses an abort that is still wanted, and never keeps one that is no longer.
          if (!_closing) _engine->rearm();
          _cv.wait(lock,
                   [this] { return _closing || !_commands.empty() || (_running && _audioSignal); });
          if (_closing) break;
          if (!_commands.empty()) {
            command.emplace(std::move(_commands.front()));
            _commands.pop_front();
          } else {
            _audioSignal = false;
          }
        }
        if (command) {
          handle(*command);
        } else {
          processAudio();
        }
      }
    } catch (const std::exception& e) {
      VTL_LOGE(kSpeechSdkTag, "recogniser thread failed: %s", e.what());
    } catch (...) {
      VTL_LOGE(kSpeechSdkTag, "recogniser thread failed");
    }
    // Released (or failed): every waiter gets its answer; no event is raised any more.
    std::deque<Command> left;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _closing = true;
      left.swap(_commands);
    }
    for (Command& command : left) {
      if (command.done) command.done->set_value();
    }
  }

  void handle(Command& command) {
    if (command.kind == Command::Kind::Start) {
      if (!_running) {
        _running = true;
        _sessionId = newId();
        _segmenter.reset();
        _raw.clear();
        VTL_LOGD(kSpeechSdkTag, "session %s started", _sessionId.c_str());
        raise(sessionStarted, SessionEventArgs{_sessionId}, "SessionStarted");
        std::lock_guard<std::mutex> lock(_mutex);
        _audioSignal = true;  // audio pushed before the start, or a closed stream, is handled
      }
    } else {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        --_stopsPending;
      }
      if (_running) endSession();
    }
    if (command.done) command.done->set_value();
  }

  void endSession() {
    _running = false;
    _audio->clear();
    _raw.clear();
    _segmenter.reset();
    VTL_LOGD(kSpeechSdkTag, "session %s stopped", _sessionId.c_str());
    raise(sessionStopped, SessionEventArgs{_sessionId}, "SessionStopped");
  }

  void processAudio() {
    const bool closed = _audio->take(_raw);
    const size_t samples = _raw.size() / 2;
    _pcm.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
      _pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(_raw[2 * i]) |
                                     static_cast<uint16_t>(_raw[2 * i + 1]) << 8);
    }
    _raw.erase(_raw.begin(), _raw.begin() + static_cast<std::ptrdiff_t>(samples * 2));
    std::vector<std::vector<int16_t>> utterances;
    _segmenter.feed(_pcm.data(), _pcm.size(), utterances);
    if (closed) _segmenter.flush(utterances);
    for (std::vector<int16_t>& utterance : utterances) {
      if (interrupted()) return;
      if (!recognizeOne(utterance)) return;
    }
    if (closed && !interrupted()) {
      raise(canceled,
            SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::EndOfStream,
                                               CancellationErrorCode::NoError, ""},
            "Canceled");
      endSession();
    }
  }

  // False when the session ended or a stop is waiting.
  bool recognizeOne(const std::vector<int16_t>& utterance) {
    const uint64_t bytes = utterance.size() * 2;
    RecognitionOutcome outcome;
    try {
      outcome = _engine->recognize(
          utterance.data(), utterance.size(), _sampleRate, [&](const std::string& text) {
            if (interrupted()) return;
            raise(recognizing,
                  SpeechRecognitionEventArgs{
                      _sessionId, {newId(), ResultReason::RecognizingSpeech, text, bytes}},
                  "Recognizing");
          });
    } catch (const std::exception& e) {
      outcome.kind = RecognitionOutcome::Kind::Error;
      outcome.errorCode = CancellationErrorCode::RuntimeError;
      outcome.errorDetails = std::string("recognition engine failed: ") + e.what();
    }
    if (interrupted()) return false;
    switch (outcome.kind) {
      case RecognitionOutcome::Kind::Recognized:
        raise(recognized,
              SpeechRecognitionEventArgs{
                  _sessionId, {newId(), ResultReason::RecognizedSpeech, outcome.text, bytes}},
              "Recognized");
        return true;
      case RecognitionOutcome::Kind::NoMatch:
        raise(recognized,
              SpeechRecognitionEventArgs{_sessionId, {newId(), ResultReason::NoMatch, "", bytes}},
              "Recognized");
        return true;
      case RecognitionOutcome::Kind::Error:
        VTL_LOGW(kSpeechSdkTag, "recognition failed: %s", outcome.errorDetails.c_str());
        raise(canceled,
              SpeechRecognitionCanceledEventArgs{_sessionId, CancellationReason::Error,
                                                 outcome.errorCode, outcome.errorDetails},
              "Canceled");
        endSession();
        return false;
      case RecognitionOutcome::Kind::Aborted:
        return true;  // an abort without a stop: the utterance is dropped
    }
    return true;
  }

  const std::unique_ptr<IRecognitionEngine> _engine;
  const std::shared_ptr<Audio::PushAudioInputStream> _stream;
  const std::shared_ptr<AudioQueue> _audio;
  const uint32_t _sampleRate;
  std::thread _thread;
  std::atomic<std::thread::id> _threadId{};  // set once the thread runs

  // Only the core's thread touches these.
  UtteranceSegmenter _segmenter;
  std::vector<uint8_t> _raw;  // bytes taken from the stream, an odd last byte waits here
  std::vector<int16_t> _pcm;  // decoded samples of one round
  bool _running = false;
  std::string _sessionId;

  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<Command> _commands;  // guarded by _mutex
  int _stopsPending = 0;          // guarded by _mutex
  bool _closing = false;          // guarded by _mutex
  bool _audioSignal = false;      // guarded by _mutex
};

}  // namespace

std::shared_ptr<RecognizerCore> makeUtteranceRecognizer(
    std::unique_ptr<IRecognitionEngine> engine,
    std::shared_ptr<Audio::PushAudioInputStream> stream) {
  auto core = std::make_shared<UtteranceRecognizer>(std::move(engine), stream);
  if (!core->attach()) {
    throw SpeechException(SpeechErrorCode::InvalidState,
                          "the input stream already feeds a recogniser");
  }
  try {
    core->startThread();
  } catch (const std::system_error& e) {
    // No reader will come: the stream discards its audio from now on.
    stream->queue()->detach();
    throw SpeechException(SpeechErrorCode::OutOfResources,
                          std::string("recognition thread could not start: ") + e.what());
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

SpeechRecognizer::~SpeechRecognizer() {
  std::shared_ptr<void> last = _core->shutdown();
  _core.reset();
}

std::future<void> SpeechRecognizer::startContinuousRecognitionAsync() { return _core->start(); }

std::future<void> SpeechRecognizer::stopContinuousRecognitionAsync() { return _core->stop(); }

}  // namespace Microsoft::CognitiveServices::Speech
