#include "service/azure/SynthesisJob.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/WireProtocol.h"
#include "service/azure/AzureServices.h"
#include "service/azure/IPipeline.h"
#include "service/azure/JobGuard.h"
#include "service/azure/ReferenceCountedJsonObject.h"
#include "service/azure/SpeechServiceConfig.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/UtilsTime.h"
#include "speechsdk/SpeechSdk.h"

namespace AzureServices {
namespace {

using json = nlohmann::json;
namespace Speech = Microsoft::CognitiveServices::Speech;

constexpr const char* kTag = "Syn";

// The "[pl=%s]" of log lines.
const char* pipelineName(Job* job) {
  IPipeline* pipeline = job->getPipeline();
  return pipeline != nullptr ? pipeline->getName() : "";
}
// How often a waiting speak looks at the pipeline's stopping flag. The pipeline's release stops
// the speech at once through a stop hook; this only bounds the wait should that stop not end it.
constexpr std::chrono::milliseconds kStopPoll{1000};
// How long the end of a speak that was stopped is waited for.
constexpr std::chrono::milliseconds kStopWait{1000};

// settings.azure.synthesis.maxExecutionTimeMs: a non-negative number, fractions truncated, at
// most UINT32_MAX; anything else (a negative number included) gives the default. 0: no limit.
uint32_t maxExecutionTimeSetting() {
  const json* found = findSetting({"settings", "azure", "synthesis", "maxExecutionTimeMs"});
  if (found == nullptr) return SynthesisJob::kDefaultMaxExecutionTimeMs;
  const json& value = *found;
  if (!value.is_number()) return SynthesisJob::kDefaultMaxExecutionTimeMs;
  if (value.is_number_unsigned()) {
    return static_cast<uint32_t>(std::min<uint64_t>(value.get<uint64_t>(), UINT32_MAX));
  }
  const double ms = value.get<double>();
  if (!(ms >= 0)) return SynthesisJob::kDefaultMaxExecutionTimeMs;
  return ms >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// The primary subtags (up to the first '-') are equal, compared without regard to case.
bool sameLanguage(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const bool endA = *a == '\0' || *a == '-';
    const bool endB = *b == '\0' || *b == '-';
    if (endA || endB) return endA && endB;
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
}

void onAudioClosed(void*) {}

// A synthesis service that fails, or a synthesiser that a wrong setting keeps from starting,
// repeats these lines for every text of every target of every stream: one limiter per line for
// the whole process keeps each to about a line a second, with the count of those left out.
LogLimiter startFailedLines;
LogLimiter noSynthesizerLines;
LogLimiter timedOutLines;
LogLimiter failedLines;
LogLimiter cancelledLines;

}  // namespace

SynthesisJob::SynthesisJob() {
  setType(3);
  setId("SynthesisJob");
  uint32_t ms = kDefaultMaxExecutionTimeMs;
  try {
    ms = maxExecutionTimeSetting();
  } catch (const std::exception&) {
    // A read failure of any kind gives the default.
  }
  setMaxExecutionTimeMs(ms);
}

// The synthesiser is released without stopping: releasing it ends a speak in progress and waits
// for a callback running on another thread, so none can reach the job afterwards.
SynthesisJob::~SynthesisJob() = default;

void SynthesisJob::forgetLogLimits() {
  startFailedLines.reset();
  noSynthesizerLines.reset();
  timedOutLines.reset();
  failedLines.reset();
  cancelledLines.reset();
}

void SynthesisJob::setLanguage(const char* code) { _language = code != nullptr ? code : ""; }

void SynthesisJob::setVoice(const char* name) { _voice = name != nullptr ? name : ""; }

const char* SynthesisJob::getLanguage() { return _language.c_str(); }

const char* SynthesisJob::getOutputInfo() { return _language.c_str(); }

std::shared_ptr<Speech::SpeechSynthesizer> SynthesisJob::synthesizer() {
  std::lock_guard<std::mutex> lock(_synthesizerMutex);
  return _synthesizer;
}

void SynthesisJob::start() {
  setState(kStarted);
  clearStartFailed();
  // A second start replaces the synthesiser; the old one goes first, so that a failing start
  // leaves none. It is released outside the lock: the release waits for its callbacks.
  std::shared_ptr<Speech::SpeechSynthesizer> previous;
  {
    std::lock_guard<std::mutex> lock(_synthesizerMutex);
    previous = std::move(_synthesizer);
  }
  previous.reset();
  if (!getWantAudio()) return;

  try {
    std::shared_ptr<Speech::SpeechConfig> config = createSpeechConfig("tts", _language.c_str());
    config->setSpeechSynthesisOutputFormat(
        Speech::SpeechSynthesisOutputFormat::Riff8Khz16BitMonoPcm);
    config->setProperty(Speech::PropertyId::SynthesisLanguage, _language);
    config->setProperty(Speech::PropertyId::SynthesisVoice, _voice);
    config->setProfanity(Speech::ProfanityOption::Raw);
    auto stream = Speech::Audio::PushAudioOutputStream::create(this, &SynthesisJob::onAudioData,
                                                               &onAudioClosed);
    auto audio = Speech::Audio::AudioConfig::fromStreamOutput(stream);
    std::shared_ptr<Speech::SpeechSynthesizer> created =
        Speech::SpeechSynthesizer::fromConfig(config, audio);
    // No exception may leave a handler into the speech layer's thread.
    created->synthesisStarted.connect([this](const auto&) {
      guardJob(*this, "onSynthesisStarted", [this] { onSynthesisStarted(); });
    });
    created->synthesisCanceled.connect([this](const auto&) {
      guardJob(*this, "onSynthesisCanceled", [this] { onSynthesisCanceled(); });
    });
    created->synthesisCompleted.connect([this](const auto&) {
      guardJob(*this, "onSynthesisCompleted", [this] { onSynthesisCompleted(); });
    });
    created->synthesizing.connect(
        [this](const auto&) { guardJob(*this, "onSynthesizing", [this] { onSynthesizing(); }); });
    std::lock_guard<std::mutex> lock(_synthesizerMutex);
    _synthesizer = std::move(created);
  } catch (const std::exception& e) {
    markStartFailedIfOutOfResources(e);
    VTL_LOGE_LIMITED(startFailedLines, kTag, "[pl=%s][lang=%s] synthesizer start failed: %s",
                     pipelineName(this), _language.c_str(), e.what());
    setState(kFailed);
  }
}

void SynthesisJob::stop() {
  std::shared_ptr<Speech::SpeechSynthesizer> current;
  {
    std::lock_guard<std::mutex> lock(_synthesizerMutex);
    current = std::move(_synthesizer);
  }
  if (current) {
    try {
      current->stopSpeakingAsync().wait();
    } catch (const std::exception& e) {
      VTL_LOGE(kTag, "[pl=%s][lang=%s] stop speaking failed: %s", pipelineName(this),
               _language.c_str(), e.what());
      setState(kFailed);
    }
    current.reset();
  }
  if (getState() != kFailed) setState(kStopped);
}

int64_t SynthesisJob::pushString(const char* text, const char* language, const char* pipetag,
                                 ReferenceCountedJsonObject* record) {
  if (text == nullptr || language == nullptr || !sameLanguage(language, _language.c_str())) {
    return 0;
  }
  const int64_t length = static_cast<int64_t>(std::strlen(text));
  if (getConsumer() == nullptr) return length;
  if (pipetag == nullptr) pipetag = "";
  if (getWantAudio()) speak(text, pipetag);
  if (getWantText()) {
    IPipeline* pipeline = getPipeline();
    // The caption holds its own reference on the record: released once, whether the task runs
    // or is dropped unrun.
    pipeline->getTaskExecutor()->submit(
        "pushString",
        [this, text = std::string(text), pipetag = std::string(pipetag),
         held = ReferenceHolder<ReferenceCountedJsonObject>(record)] {
          guardJob(*this, "pushString", [&] { sendCaption(text, pipetag, held.get()); });
        },
        0, 0, -1);
  }
  return length;
}

void SynthesisJob::speak(const char* text, const char* pipetag) {
  IPipeline* pipeline = getPipeline();
  const char* name = pipelineName(this);
  // Teardown must stay bounded: once the pipeline is stopping no new speak starts.
  if (pipeline->isStopping()) return;
  std::shared_ptr<Speech::SpeechSynthesizer> current = synthesizer();
  if (!current) {
    VTL_LOGW_LIMITED(noSynthesizerLines, kTag, "[pl=%s][lang=%s] no synthesizer - audio skipped",
                     name, _language.c_str());
    return;
  }
  VTL_LOGD(kTag, "[pl=%s] synthesizing [pipetag=%s][lang=%s]: '%s'", name, pipetag,
           _language.c_str(), text);
  // The release of the pipeline stops the speech, which ends the wait below.
  const std::function<void()> interrupt = [&current] { current->stopSpeakingAsync(); };
  if (!pipeline->addStopHook(&interrupt)) return;
  struct Unhook {
    IPipeline* pipeline;
    const std::function<void()>* hook;
    ~Unhook() { pipeline->removeStopHook(hook); }
  } unhook{pipeline, &interrupt};
  // 0 means no limit, as for the translation's time-out: only the pipeline's stop ends the
  // speech then, and no deadline is armed.
  const uint32_t limitMs = getMaxExecutionTimeMs();
  if (limitMs != 0) armDeadline();
  startStopwatch();
  try {
    std::future<Speech::SpeechSynthesisResult> spoken = current->speakTextAsync(text);
    // A release between the hook's registration and the request has stopped a synthesiser that
    // had nothing to stop: this request is stopped here. (The synthesiser orders the two calls
    // under its lock, so one of the two stops it.)
    if (pipeline->isStopping()) current->stopSpeakingAsync();
    const uint64_t until = limitMs == 0 ? UINT64_MAX : Utils::nowNs() + uint64_t{limitMs} * 1000000;
    bool ended = false;
    bool timedOut = false;
    while (!ended && !pipeline->isStopping()) {
      const uint64_t now = Utils::nowNs();
      if (now >= until) {
        timedOut = true;
        break;
      }
      const auto slice =
          std::min<std::chrono::nanoseconds>(kStopPoll, std::chrono::nanoseconds(until - now));
      ended = spoken.wait_for(slice) == std::future_status::ready;
    }
    if (!ended) {
      if (timedOut) {
        VTL_LOGW_LIMITED(timedOutLines, kTag, "[pl=%s][lang=%s] synthesis timed out after %u ms",
                         name, _language.c_str(), limitMs);
        setState(kFailed);
      }
      // Every block of this text reaches the consumer before its caption: wait for the end.
      current->stopSpeakingAsync().wait_for(kStopWait);
      spoken.wait_for(kStopWait);
      clearDeadline();
    }
    addCounter(kTextBytesWritten, std::strlen(text));
    addCounter(kCharsWritten, countCharacters(text));
  } catch (const std::exception& e) {
    VTL_LOGE_LIMITED(failedLines, kTag, "[pl=%s][lang=%s] synthesis failed: %s", name,
                     _language.c_str(), e.what());
    clearDeadline();
    setState(kFailed);
  }
}

void SynthesisJob::sendCaption(const std::string& text, const std::string& pipetag,
                               ReferenceCountedJsonObject* record) {
  // Members in ascending key order (the object is a sorted map), compact, UTF-8 unescaped.
  json caption = {{"caption", {{"languageCode", _language}, {"processor", "microsoft"}}},
                  {"subtype", "caption"},
                  {"text", text},
                  {"type", "text"}};
  if (record != nullptr && record->json().is_object()) {
    const auto found = record->json().find("translation");
    if (found != record->json().end()) caption["translation"] = *found;
  }
  const std::string out = caption.dump(-1, ' ', false, json::error_handler_t::replace);
  VTL_LOGD(kTag, "[pl=%s] sending caption text [pipetag=%s]: '%s'", pipelineName(this),
           pipetag.c_str(), out.c_str());
  getConsumer()(getPipeline(), OP_PIPELINE_OUTPUT_TEXT,
                reinterpret_cast<const unsigned char*>(out.data()), out.size(), getOutputInfo(),
                getConsumerIdx());
}

int SynthesisJob::onAudioData(void* context, uint8_t* data, uint32_t size) {
  auto* job = static_cast<SynthesisJob*>(context);
  // No exception may cross into the speech layer's thread.
  guardJob(*job, "onAudioData", [&] {
    const char* name = pipelineName(job);
    VTL_LOGD(kTag, "[pl=%s][lang=%s] received %u bytes of synthesized audio", name,
             job->_language.c_str(), size);
    job->addCounter(kAudioBytesRead, size);
    job->addSeconds(kAudioSecondsRead, audioSeconds(size));
    if (static_cast<int32_t>(size) < 1) {
      VTL_LOGW(kTag, "[pl=%s][lang=%s] %u bytes seems unlikely - ignoring", name,
               job->_language.c_str(), size);
      return;
    }
    PipelineConsumer consumer = job->getConsumer();
    if (consumer != nullptr && job->getWantAudio()) {
      consumer(job->getPipeline(), OP_PIPELINE_OUTPUT_AUDIO, data, size, job->getOutputInfo(),
               job->getConsumerIdx());
    }
  });
  return static_cast<int>(size);
}

void SynthesisJob::onSynthesisStarted() {
  VTL_LOGD(kTag, "[pl=%s][lang=%s] synthesis started", pipelineName(this), _language.c_str());
}

void SynthesisJob::onSynthesizing() {
  VTL_LOGD(kTag, "[pl=%s][lang=%s] synthesizing", pipelineName(this), _language.c_str());
}

void SynthesisJob::onSynthesisCanceled() {
  VTL_LOGW_LIMITED(cancelledLines, kTag, "[pl=%s][lang=%s] synthesis cancelled", pipelineName(this),
                   _language.c_str());
  clearDeadline();
  setState(kFailed);
}

void SynthesisJob::onSynthesisCompleted() {
  const char* name = pipelineName(this);
  VTL_LOGD(kTag, "[pl=%s][lang=%s] SYNTHESIZED", name, _language.c_str());
  clearDeadline();
  stopStopwatch(1);
  VTL_LOGD(kTag, "[pl=%s][lang=%s] [TIMING] synthesis took %lums", name, _language.c_str(),
           static_cast<unsigned long>(getLastElapsedMs()));
}

}  // namespace AzureServices
