#include "speechsdk/EngineHooks.h"

#include <mutex>
#include <type_traits>

#include "speechsdk/RecognizerCore.h"
#include "speechsdk/RestRecognitionEngine.h"
#include "speechsdk/RestSynthesisEngine.h"
#include "speechsdk/Secret.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine {
namespace {

std::mutex g_factoryMutex;
RecognitionEngineFactory g_recognitionFactory;  // guarded by g_factoryMutex; empty: REST
SynthesisEngineFactory g_synthesisFactory;      // guarded by g_factoryMutex; empty: REST

// The engine from the installed factory, or the REST engine. Any failure becomes a
// SpeechException (EngineFailure unless the factory threw one itself); never null.
template <class RestEngine, class Factory>
auto createEngine(const Factory& installed, const ServiceSettings& settings, const char* what)
    -> std::invoke_result_t<Factory, const ServiceSettings&> {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = installed;
  }
  std::invoke_result_t<Factory, const ServiceSettings&> engine;
  try {
    if (factory) {
      engine = factory(settings);
    } else {
      engine = std::make_unique<RestEngine>(settings);
    }
  } catch (const Speech::SpeechException&) {
    throw;
  } catch (const std::exception& e) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure,
                                  std::string(what) + " engine failed: " + e.what());
  }
  if (!engine) {
    throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure,
                                  std::string("no ") + what + " engine");
  }
  return engine;
}

}  // namespace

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
  return s;
}

ServiceSettings::~ServiceSettings() { wipeSecret(key); }

void setEngineFactoriesForTests(RecognitionEngineFactory recognition,
                                SynthesisEngineFactory synthesis) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_recognitionFactory = std::move(recognition);
  g_synthesisFactory = std::move(synthesis);
}

std::unique_ptr<IRecognitionEngine> createRecognitionEngine(const ServiceSettings& settings) {
  return createEngine<RestRecognitionEngine>(g_recognitionFactory, settings, "recognition");
}

std::unique_ptr<ISynthesisEngine> createSynthesisEngine(const ServiceSettings& settings) {
  return createEngine<RestSynthesisEngine>(g_synthesisFactory, settings, "synthesis");
}

std::shared_ptr<RecognizerCore> createRecognizerCore(
    const ServiceSettings& settings, std::shared_ptr<Speech::Audio::PushAudioInputStream> stream) {
  bool factoryInstalled;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factoryInstalled = static_cast<bool>(g_recognitionFactory);
  }
  if (!factoryInstalled && settings.recognitionEngine == Speech::RecognitionEngine::Streaming) {
    return makeStreamingRecognizer(settings, std::move(stream));
  }
  return makeUtteranceRecognizer(createRecognitionEngine(settings), std::move(stream));
}

}  // namespace SpeechEngine
