#include "speechsdk/EngineHooks.h"

#include <mutex>

#include "speechsdk/RestRecognitionEngine.h"
#include "speechsdk/RestSynthesisEngine.h"

namespace SpeechEngine {
namespace {

std::mutex g_factoryMutex;
RecognitionEngineFactory g_recognitionFactory;  // guarded by g_factoryMutex; empty: REST
SynthesisEngineFactory g_synthesisFactory;      // guarded by g_factoryMutex; empty: REST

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
  s.connectTimeout = config.getConnectTimeout();
  s.totalTimeout = config.getTotalTimeout();
  return s;
}

ServiceSettings::~ServiceSettings() {
  volatile char* p = key.data();
  for (size_t i = 0; i < key.size(); ++i) p[i] = 0;
}

void setEngineFactoriesForTests(RecognitionEngineFactory recognition,
                                SynthesisEngineFactory synthesis) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_recognitionFactory = std::move(recognition);
  g_synthesisFactory = std::move(synthesis);
}

std::unique_ptr<IRecognitionEngine> createRecognitionEngine(const ServiceSettings& settings) {
  RecognitionEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_recognitionFactory;
  }
  if (factory) return factory(settings);
  return std::make_unique<RestRecognitionEngine>(settings);
}

std::unique_ptr<ISynthesisEngine> createSynthesisEngine(const ServiceSettings& settings) {
  SynthesisEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_synthesisFactory;
  }
  if (factory) return factory(settings);
  return std::make_unique<RestSynthesisEngine>(settings);
}

}  // namespace SpeechEngine
