/*
 * Chooses and builds the engines behind recognisers and synthesisers. When a test has installed a
 * factory, that factory's synchronous engine is wrapped so that its requests run one at a time on
 * a dedicated thread and report through the asynchronous interface; otherwise the REST engine is
 * built directly. The factories live in globals under one mutex and are copied out before use.
 * createRecognizerCore also picks the streaming recogniser when no test factory is installed and
 * the settings ask for streaming.
 */
#include "speechsdk/EngineHooks.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "speechsdk/RecognizerCore.h"
#include "speechsdk/RestCommon.h"
#include "speechsdk/RestRecognitionEngine.h"
#include "speechsdk/RestSynthesisEngine.h"
#include "speechsdk/SdkLog.h"
#include "speechsdk/Secret.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {
namespace {

std::mutex g_factoryMutex;
RecognitionEngineFactory g_recognitionFactory;  // guarded by g_factoryMutex; empty: REST
SynthesisEngineFactory g_synthesisFactory;      // guarded by g_factoryMutex; empty: REST

// The installed test factory's synchronous engine behind the adapter's thread, else the production
// REST engine, which speaks the asynchronous interface itself on the shared HTTP engine. Any
// failure becomes a SpeechException (EngineFailure unless one was thrown already); never null.
template <class AsyncEngine, class RestEngine, class Factory>
std::unique_ptr<AsyncEngine> createEngine(const Factory& installed, const ServiceSettings& settings,
                                          const char* what) {
  // The factory is copied under the lock and called outside it, so a slow or throwing factory
  // never holds g_factoryMutex.
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = installed;
  }
  try {
    if (!factory) return std::make_unique<RestEngine>(settings);
    auto engine = factory(settings);
    // A factory that returns null is treated as an engine failure, so the caller never receives
    // null.
    if (!engine) {
      throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure,
                                    std::string("no ") + what + " engine");
    }
    return runOnOwnThread(std::move(engine));
  } catch (const Speech::SpeechException&) {
    throw;
  } catch (const std::exception& e) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure,
                                  std::string(what) + " engine failed: " + e.what());
  }
}

// One thread that runs the requests of a synchronous engine, one at a time. The request in hand
// checks closing() before it reports, and the destructor joins the thread, so no report starts
// after the destructor has begun and none runs once it returns.
class OwnThread {
 public:
  // The thread starts in the body, once _mutex, _wake, _request and _closing exist. A failure to
  // create the thread surfaces as OutOfResources instead of system_error.
  OwnThread() {
    try {
      _thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      throw Speech::SpeechException(Speech::SpeechErrorCode::OutOfResources,
                                    std::string("engine thread could not start: ") + e.what());
    }
  }
  ~OwnThread() {
    // close() before join makes run() return at its next wait; a request still running has to end
    // first, which is why the owners abort their engine right after close().
    close();
    _thread.join();
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;

  void post(std::function<void()> request) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // A new post replaces a request that has not been picked up yet instead of queueing behind
      // it.
      _request = std::move(request);  // one at a time: the core waits for onDone
    }
    _wake.notify_all();
  }
  // No report starts afterwards; the owner then aborts its engine so that the request in hand
  // ends soon, and the destructor joins.
  void close() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _closing = true;
      // A request that has not started yet is dropped; the one already running is not interrupted
      // here.
      _request.reset();
    }
    _wake.notify_all();
  }
  bool closing() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closing;
  }

 private:
  void run() {
    while (true) {
      std::function<void()> request;
      {
        std::unique_lock<std::mutex> lock(_mutex);
        // The predicate guards against spurious wake-ups, and _closing is checked before the
        // request, so nothing starts after close().
        _wake.wait(lock, [this] { return _closing || _request.has_value(); });
        if (_closing) return;
        // The request is moved out and runs without the lock, so post(), close() and closing() are
        // not held up while it runs.
        request = std::move(*_request);
        _request.reset();
      }
      // A throwing request is logged and the loop goes on, so one failure neither ends the thread
      // nor lets an exception escape it.
      try {
        request();
      } catch (const std::exception& e) {
        VTL_LOGE(kSpeechSdkTag, "engine request failed: %s", e.what());
      } catch (...) {
        VTL_LOGE(kSpeechSdkTag, "engine request failed");
      }
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::optional<std::function<void()>> _request;  // guarded by _mutex
  bool _closing = false;                          // guarded by _mutex
  std::thread _thread;                            // last: it runs once the rest exists
};

class OwnThreadRecognition : public IAsyncRecognitionEngine {
 public:
  explicit OwnThreadRecognition(std::unique_ptr<IRecognitionEngine> engine)
      : _engine(std::move(engine)) {}
  ~OwnThreadRecognition() override {
    // Order matters. close() stops further reports, then abort() makes the running request return,
    // so the join in OwnThread's destructor, which runs after this body, does not wait out a long
    // recognition.
    _thread.close();
    _engine->abort();
  }

  void recognizeAsync(std::vector<int16_t> samples, uint32_t sampleRate, InterimHandler onInterim,
                      DoneHandler onDone) override {
    // The samples and the handlers are moved into the request, so the caller's vector is not
    // needed after this returns. The captured this stays valid because the destructor joins the
    // thread.
    _thread.post([this, samples = std::move(samples), sampleRate, onInterim = std::move(onInterim),
                  onDone = std::move(onDone)] {
      RecognitionOutcome outcome;
      try {
        outcome = _engine->recognize(samples.data(), samples.size(), sampleRate,
                                     [&](const std::string& text) {
                                       if (!_thread.closing()) onInterim(text);
                                     });
      } catch (const std::exception& e) {
        outcome.kind = RecognitionOutcome::Kind::Error;
        outcome.errorCode = Speech::CancellationErrorCode::RuntimeError;
        outcome.errorDetails = std::string("recognition engine failed: ") + e.what();
      }
      // onDone is skipped when closing() is already true.
      if (!_thread.closing()) onDone(std::move(outcome));
    });
  }
  // abort() and rearm() are called on the caller's thread instead of being posted, so they reach a
  // request that is already running.
  void abort() override { _engine->abort(); }
  void rearm() override { _engine->rearm(); }

 private:
  const std::unique_ptr<IRecognitionEngine> _engine;
  OwnThread _thread;  // after the engine: joined before the engine goes
};

class OwnThreadSynthesis : public IAsyncSynthesisEngine {
 public:
  explicit OwnThreadSynthesis(std::unique_ptr<ISynthesisEngine> engine)
      : _engine(std::move(engine)) {}
  // The same order as in recognition: stop reports first, then abort the engine so that the join
  // can complete.
  ~OwnThreadSynthesis() override {
    _thread.close();
    _engine->abort();
  }

  void synthesizeAsync(std::string text, AudioHandler onAudio, DoneHandler onDone) override {
    _thread.post(
        [this, text = std::move(text), onAudio = std::move(onAudio), onDone = std::move(onDone)] {
          SynthesisOutcome outcome;
          try {
            // Each audio block is passed on only while the thread is not closing.
            outcome = _engine->synthesize(text, [&](const uint8_t* data, size_t size) {
              if (!_thread.closing()) onAudio(data, size);
            });
          } catch (const std::exception& e) {
            outcome.kind = SynthesisOutcome::Kind::Error;
            outcome.errorCode = Speech::CancellationErrorCode::RuntimeError;
            outcome.errorDetails = std::string("synthesis failed: ") + e.what();
          }
          if (!_thread.closing()) onDone(std::move(outcome));
        });
  }
  void abort() override { _engine->abort(); }
  void rearm() override { _engine->rearm(); }

 private:
  const std::unique_ptr<ISynthesisEngine> _engine;
  OwnThread _thread;
};

}  // namespace

// The wrapper owns the engine and starts its thread at construction, so this can throw
// OutOfResources.
std::unique_ptr<IAsyncRecognitionEngine> runOnOwnThread(
    std::unique_ptr<IRecognitionEngine> engine) {
  return std::make_unique<OwnThreadRecognition>(std::move(engine));
}

std::unique_ptr<IAsyncSynthesisEngine> runOnOwnThread(std::unique_ptr<ISynthesisEngine> engine) {
  return std::make_unique<OwnThreadSynthesis>(std::move(engine));
}

ServiceSettings ServiceSettings::from(const Speech::SpeechConfig& config) {
  ServiceSettings s;
  s.recognitionUrl = config.getRecognitionUrl();
  s.synthesisUrl = config.getSynthesisUrl();
  s.key = config.getSubscriptionKey();
  s.recognitionLanguage = config.getProperty(Speech::PropertyId::RecognitionLanguage);
  s.synthesisLanguage = config.getProperty(Speech::PropertyId::SynthesisLanguage);
  s.synthesisVoice = config.getProperty(Speech::PropertyId::SynthesisVoice);
  s.profanity = config.getProfanity();
  s.recognitionEngine = config.getRecognitionEngine();
  s.connectTimeout = config.getConnectTimeout();
  s.totalTimeout = config.getTotalTimeout();
  s.streamKeepAlive = config.getStreamKeepAlive();
  s.streamFirstAnswer = config.getStreamFirstAnswer();
  // Passing the history on lets the recognisers of one stream share its back-off.
  s.connectionHistory = config.getConnectionHistory();
  return s;
}

// Every ServiceSettings object wipes its own key when it is destroyed.
ServiceSettings::~ServiceSettings() { wipeSecret(key); }

void setEngineFactoriesForTests(RecognitionEngineFactory recognition,
                                SynthesisEngineFactory synthesis) {
  // Both factories are replaced together under the lock; an empty factory restores the REST engine
  // for its side.
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_recognitionFactory = std::move(recognition);
  g_synthesisFactory = std::move(synthesis);
}

std::unique_ptr<IAsyncRecognitionEngine> createRecognitionEngine(const ServiceSettings& settings) {
  // The global is passed by reference and is read under g_factoryMutex inside createEngine, not
  // here.
  return createEngine<IAsyncRecognitionEngine, RestRecognitionEngine>(g_recognitionFactory,
                                                                      settings, "recognition");
}

std::unique_ptr<IAsyncSynthesisEngine> createSynthesisEngine(const ServiceSettings& settings) {
  return createEngine<IAsyncSynthesisEngine, RestSynthesisEngine>(g_synthesisFactory, settings,
                                                                  "synthesis");
}

std::shared_ptr<RecognizerCore> createRecognizerCore(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream) {
  bool factoryInstalled;
  {
    // Only whether a factory exists is read here. createRecognitionEngine reads the factory again
    // under the lock, so a factory installed in between is still the one used.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factoryInstalled = static_cast<bool>(g_recognitionFactory);
  }
  // The streaming recogniser is chosen only when no test factory is installed; with a factory
  // installed, each recogniser is utterance-based on that factory's engine, whatever the setting.
  if (!factoryInstalled && settings.recognitionEngine == Speech::RecognitionEngine::Streaming) {
    return makeStreamingRecognizer(settings, std::move(stream));
  }
  return makeUtteranceRecognizer(createRecognitionEngine(settings), std::move(stream));
}

}  // namespace SpeechEngine
