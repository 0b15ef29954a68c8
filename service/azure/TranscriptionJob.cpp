#include "service/azure/TranscriptionJob.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/WireProtocol.h"
#include "service/azure/AzureServices.h"
#include "service/azure/JobGuard.h"
#include "service/azure/SpeechServiceConfig.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/UtilsEncoding.h"
#include "shared/UtilsTime.h"
#include "speechsdk/SpeechSdk.h"

namespace AzureServices {

namespace {

namespace Speech = Microsoft::CognitiveServices::Speech;
using nlohmann::json;

constexpr const char* kTag = "Scribe";
constexpr uint32_t kDefaultMaxExecutionTimeMs = 2000;
constexpr uint64_t kDefaultSilenceAppendBlocks = 50;
constexpr unsigned short kBurstStart = 1;
constexpr unsigned short kBurstEnd = 2;

// Whether the next recogniser waits after a cancellation: only when the engine gave up on the
// service (it refused us or is down, the configuration is wrong, or the engine's own retries of a
// failing service ran out), which each engine decides by its own rules and says in the event. A
// fault of one request or turn on a service that works restarts with the next audio, so that it
// costs no utterance; the streaming engine's back-off, shared by the stream's recognisers, still
// spaces the connections of a service that fails every turn. The end of the stream is no error.
bool engineGaveUp(const Speech::SpeechRecognitionCanceledEventArgs& event) {
  return event.reason == Speech::CancellationReason::Error && event.gaveUp;
}

// Bursts whose recognition missed its deadline, in every pipeline: when the service is out, each
// stream has one per burst, hundreds a second across the process. One limiter for all pipelines
// keeps that to about a line a second, and the line that passes counts those left out since the
// last one, whichever pipelines they came from.
LogLimiter completionTimerLines;
// Cancellations and results without a match, in every pipeline: a failing service gives each
// stream one per recogniser.
LogLimiter canceledLines;
LogLimiter canceledUnknownLines;
LogLimiter noMatchLines;
// A recogniser that cannot start (a wrong address or key) fails at every back-off step of every
// stream; a client can end or overfill a burst with every message.
LogLimiter failureLines;
LogLimiter burstEndLines;
LogLimiter burstTooLongLines;

// A non-negative number under settings.azure.transcription, fractions truncated; anything else
// (missing, another kind, negative) gives the default.
uint64_t transcriptionSetting(const char* key, uint64_t fallback) {
  try {
    const json* found = findSetting({"settings", "azure", "transcription", key});
    if (found == nullptr) return fallback;
    const json& value = *found;
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (!value.is_number()) return fallback;
    const double number = value.get<double>();
    if (!(number >= 0) || number >= 1.8e19) return fallback;
    return static_cast<uint64_t>(number);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Silence for the end of a burst, written whole: the default 50 blocks (500 ms) and anything up to
// one second of blocks is one write, so the recogniser's reader is woken once, not per block.
constexpr size_t kSilenceChunkBlocks = 100;
const unsigned char kSilenceChunk[kSilenceChunkBlocks * TranscriptionJob::kSilenceBlockBytes] = {};

}  // namespace

TranscriptionJob::TranscriptionJob()
    : _connectionHistory(Speech::ConnectionHistory::create()),
      _clock([] { return static_cast<uint64_t>(Utils::nowMs()); }) {
  setType(1);
  setId("TranscriptionJob");
  setMaxExecutionTimeMs(static_cast<uint32_t>(
      transcriptionSetting("maxExecutionTimeMs", kDefaultMaxExecutionTimeMs)));
}

// Releasing the recogniser disconnects its handlers and waits for one that is running, so no
// event reaches the job afterwards. The pipeline has stopped the job before.
TranscriptionJob::~TranscriptionJob() {
  _recognizer.reset();
  _pushInputStream.reset();
}

void TranscriptionJob::forgetLogLimits() {
  completionTimerLines.reset();
  canceledLines.reset();
  canceledUnknownLines.reset();
  noMatchLines.reset();
  failureLines.reset();
  burstEndLines.reset();
  burstTooLongLines.reset();
}

uint64_t TranscriptionJob::getSilenceAppendMs() {
  return transcriptionSetting("silenceAppendMs", kDefaultSilenceAppendBlocks);
}

void TranscriptionJob::setLanguage(const char* language) {
  _language = language != nullptr ? language : "";
}

void TranscriptionJob::setMode(uint32_t mode) { _mode = mode; }

// Recognition starts with the first audio, not here.
void TranscriptionJob::start() {}

void TranscriptionJob::stop() {
  try {
    if (_pushInputStream) {
      _pushInputStream->close();
      _pushInputStream.reset();
    }
    if (_recognizer) {
      VTL_LOGD(kTag, "[pl=%s] TranscriptionJob::stop: stopping continuous recognition",
               getPipeline()->getName());
      _stopRecognizer();
    }
    if (getState() != kFailed) setState(kStopped);
  } catch (const std::exception& error) {
    _fail("stop", error.what(), false);
  }
}

void TranscriptionJob::_stopRecognizer() {
  _recognizing = false;
  std::shared_ptr<SpeechRecognizer> recognizer = std::move(_recognizer);
  recognizer->stopContinuousRecognitionAsync().get();
}

void TranscriptionJob::_fail(const char* operation, const char* reason, bool starting) noexcept {
  const char* name = getPipeline()->getName();
  // A start is tried once per back-off step; anything else that fails again and again (a write
  // with every frame) is worth one error line for the pipeline. A wrong setting fails every
  // stream's starts alike: the line is limited for the whole process.
  if (starting || !std::exchange(_failureLogged, true)) {
    VTL_LOGE_LIMITED(failureLines, kTag, "[pl=%s] TranscriptionJob: %s failed: %s", name, operation,
                     reason);
  } else {
    VTL_LOGD(kTag, "[pl=%s] TranscriptionJob: %s failed: %s", name, operation, reason);
  }
  _recognizing = false;
  _recognizer.reset();
  _pushInputStream.reset();
  _collected.size = 0;
  setState(kFailed);
  _backOff();
}

void TranscriptionJob::_backOff() {
  // A phrase from the service since the last failure: this one starts a new back-off.
  if (_answered.exchange(false)) _retryDelayMs = 0;
  _retryDelayMs = _retryDelayMs == 0 ? kFirstRetryMs : std::min(2 * _retryDelayMs, kMaxRetryMs);
  _retryAtMs = _now() + _retryDelayMs;
  ++_failures;
  VTL_LOGD(kTag, "[pl=%s] next recognizer start in %lu ms", getPipeline()->getName(),
           static_cast<unsigned long>(_retryDelayMs));
}

bool TranscriptionJob::_mayStart() { return _retryDelayMs == 0 || _now() >= _retryAtMs; }

bool TranscriptionJob::_ensureStarted() {
  // A recogniser that ended (cancelled, its session stopped) takes no more audio: its stop is
  // taken now rather than when its queued task comes, so the next utterance is not lost to it.
  if (_pushInputStream && !_takeRequestedStop()) return true;
  if (!_mayStart()) return false;  // backing off: the audio is dropped
  VTL_LOGD(kTag, "[pl=%s] _pushInputStream is null, starting job", getPipeline()->getName());
  try {
    clearStartFailed();
    _internalStart();
  } catch (const std::exception& error) {
    markStartFailedIfOutOfResources(error);
    _fail("pushBytes", error.what(), true);
    return false;
  }
  return true;
}

void TranscriptionJob::_armDeadline() {
  // 0 is no limit, as for synthesis: the recognition may take as long as the service needs.
  const uint32_t limitMs = getMaxExecutionTimeMs();
  if (limitMs != 0) setDeadline(_now() + limitMs);
}

long TranscriptionJob::pushBytes(const unsigned char* data, unsigned long size, const char*,
                                 unsigned short flags) {
  _lastAudioMs = _now();
  if (data == nullptr) size = 0;
  try {
    if (_mode == kModeStreaming) {
      _pushStreaming(data, size, flags);
    } else if (_mode == kModeCollecting) {
      _pushCollecting(data, size, flags);
    }
  } catch (const std::exception& error) {
    _fail("pushBytes", error.what(), false);
  }
  return static_cast<long>(size);
}

void TranscriptionJob::_pushStreaming(const unsigned char* data, unsigned long size,
                                      unsigned short flags) {
  const char* name = getPipeline()->getName();
  if (flags & kBurstStart) {
    startStopwatch();
    VTL_LOGD(kTag, "[pl=%s] start burst", name);
  }
  if (size != 0 && _ensureStarted()) {
    VTL_LOGD(kTag, "[pl=%s] writing %zu bytes", name, static_cast<size_t>(size));
    _write(data, size);
    _burstAudioBytes += size;
  }
  if (!(flags & kBurstEnd)) return;
  VTL_LOGD(kTag, "[pl=%s] end burst", name);
  const uint64_t burstAudio = std::exchange(_burstAudioBytes, 0);
  // Armed before anything more reaches the recogniser, so that even an instant result clears it.
  _armDeadline();
  if (_pushInputStream) _writeSilence(burstAudio);
}

void TranscriptionJob::_pushCollecting(const unsigned char* data, unsigned long size,
                                       unsigned short flags) {
  const char* name = getPipeline()->getName();
  if (flags & kBurstStart) {
    startStopwatch();
    VTL_LOGD(kTag, "[pl=%s] start burst", name);
    _collected.size = 0;
    _burstTooLongLogged = false;
  }
  if (size != 0) {
    const uint64_t room = kMaxBurstBytes - _collected.size;
    const uint64_t taken = size < room ? size : room;
    if (taken != 0) {
      _collected.append(data, taken);
      VTL_LOGD(kTag, "[pl=%s] buffered %zu bytes - collected %zu bytes so far", name,
               static_cast<size_t>(taken), static_cast<size_t>(_collected.size));
    }
    if (taken < size && !std::exchange(_burstTooLongLogged, true)) {
      VTL_LOGW_LIMITED(burstTooLongLines, kTag, "[pl=%s] burst too long - audio dropped", name);
    }
  }
  if (!(flags & kBurstEnd)) return;
  const size_t collected = _collected.size;
  _collected.size = 0;
  _burstTooLongLogged = false;
  if (collected == 0) {
    VTL_LOGD(kTag, "[pl=%s] end burst - no audio received", name);
    _armDeadline();
    return;
  }
  // A client can end a burst with every message: the line is limited.
  VTL_LOGI_LIMITED(burstEndLines, kTag, "[pl=%s] end burst - sending %zu bytes for recognition",
                   name, collected);
  const bool started = _ensureStarted();  // backing off: the burst is dropped
  _armDeadline();
  if (!started) return;
  // The bytes stay in the buffer's memory: its size only was reset above.
  _write(_collected.data, collected);
  _writeSilence(collected);
}

void TranscriptionJob::_write(const unsigned char* data, size_t size) {
  _pushInputStream->write(data, static_cast<uint32_t>(size));
  addCounter(kAudioBytesWritten, size);
  addSeconds(kAudioSecondsWritten, audioSeconds(size));
}

void TranscriptionJob::_writeSilence(uint64_t burstAudioBytes) {
  // Never more silence than the burst carried audio: bursts without audio add nothing, so what
  // the service receives stays within twice what the client sent, whatever marks it sends.
  const uint64_t blocks = std::min(getSilenceAppendMs(), burstAudioBytes / kSilenceBlockBytes);
  for (uint64_t left = blocks; left > 0;) {
    const uint64_t now = left < kSilenceChunkBlocks ? left : kSilenceChunkBlocks;
    _write(kSilenceChunk, static_cast<size_t>(now) * kSilenceBlockBytes);
    left -= now;
  }
}

void TranscriptionJob::_internalStart() {
  setState(kStarted);
  // Built into locals: the job keeps nothing of a start that fails halfway.
  std::shared_ptr<Speech::SpeechConfig> config = createSpeechConfig("stt", _language.c_str());
  config->setProperty(Speech::PropertyId::RecognitionLanguage, _language);
  config->setProfanity(Speech::ProfanityOption::Raw);
  // The stream's failures outlive its recognisers: the next one backs off where this one stopped.
  config->setConnectionHistory(_connectionHistory);
  auto format = Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1);
  std::shared_ptr<PushAudioInputStream> stream = PushAudioInputStream::create(format);
  auto audio = Speech::Audio::AudioConfig::fromStreamInput(stream);
  std::shared_ptr<SpeechRecognizer> recognizer = SpeechRecognizer::fromConfig(config, audio);

  // Raised before any handler can run, so a stop that this recogniser's first event asks for is
  // never taken for an earlier one's.
  const uint64_t generation = _generation.fetch_add(1) + 1;
  recognizer->recognizing.connect([this](const Speech::SpeechRecognitionEventArgs& event) {
    guardJob(*this, "onRecognizing", [&] { onRecognizing(event); });
  });
  recognizer->recognized.connect([this, generation](const Speech::SpeechRecognitionEventArgs& e) {
    guardJob(*this, "onRecognized", [&] { onRecognized(e, generation); });
  });
  recognizer->canceled.connect(
      [this, generation](const Speech::SpeechRecognitionCanceledEventArgs& event) {
        guardJob(*this, "onRecognitionCanceled", [&] { onRecognitionCanceled(event, generation); });
      });
  recognizer->sessionStopped.connect([this, generation](const Speech::SessionEventArgs&) {
    guardJob(*this, "onSessionStopped", [&] { onSessionStopped(generation); });
  });
  VTL_LOGD(kTag, "[pl=%s] TranscriptionJob::_internalStart: starting continuous recognition",
           getPipeline()->getName());
  recognizer->startContinuousRecognitionAsync().get();

  _pushInputStream = std::move(stream);
  _recognizer = std::move(recognizer);
  _recognizing = true;
}

void TranscriptionJob::performHousekeeping() {
  try {
    _housekeeping();
  } catch (const std::exception& error) {
    _fail("performHousekeeping", error.what(), false);
  }
}

void TranscriptionJob::_housekeeping() {
  const uint64_t now = _now();
  const bool idle = _lastAudioMs != 0 && now >= _lastAudioMs && now - _lastAudioMs >= kInactivityMs;
  const uint64_t deadline = getDeadline();
  if (deadline != 0 && deadline <= now) {
    VTL_LOGW_LIMITED(completionTimerLines, kTag,
                     "[pl=%s] completion timer has expired after %lu ms", getPipeline()->getName(),
                     static_cast<unsigned long>(getMaxExecutionTimeMs()));
    clearDeadline();
    if (idle) _lastAudioMs = 0;
  } else if (idle) {
    _lastAudioMs = 0;
  } else {
    return;
  }
  if (!_recognizer) return;
  VTL_LOGD(kTag, "[pl=%s] stopping recognizer", getPipeline()->getName());
  _stopRecognizer();
  // The stream goes with its recogniser, so the next audio starts a new pair whether or not the
  // session's end is reported.
  _pushInputStream.reset();
}

void TranscriptionJob::onRecognizing(const Speech::SpeechRecognitionEventArgs& event) {
  // A hypothesis is progress, not trust: a service that hypothesises and then fails keeps the
  // back-off growing.
  const char* name = getPipeline()->getName();
  VTL_LOGD(kTag, "[pl=%s] recognizing '%s'...", name, event.result.text.c_str());
  if (getConsumer() == nullptr || !getWantText()) return;
  VTL_LOGD(kTag, "[pl=%s] returning recognizing text [pipetag=%s]: '%s'", name, "null",
           event.result.text.c_str());
  _queueTranscription(event.result.text, "inProgress");
}

void TranscriptionJob::onRecognized(const Speech::SpeechRecognitionEventArgs& event,
                                    uint64_t generation) {
  clearDeadline();
  const char* name = getPipeline()->getName();
  // A phrase, a no-match included, is the work the service is there for: the next failure starts
  // a new back-off.
  if (event.result.reason == Speech::ResultReason::NoMatch ||
      event.result.reason == Speech::ResultReason::RecognizedSpeech) {
    _answered.store(true);
  }
  if (event.result.reason == Speech::ResultReason::NoMatch) {
    // The stop is asked for before the line is logged, as for a cancellation: audio that follows
    // the line goes to a new recogniser.
    setState(kFailed);
    _requestStop(generation, false);
    VTL_LOGW_LIMITED(noMatchLines, kTag, "[pl=%s] NOMATCH: Speech could not be recognized.", name);
    return;
  }
  if (event.result.reason != Speech::ResultReason::RecognizedSpeech) return;
  const std::string& text = event.result.text;
  const std::string pipetag = Utils::generateUuid();
  VTL_LOGD(kTag, "[pl=%s] RECOGNIZED [pipetag=%s]: '%s'", name, pipetag.c_str(), text.c_str());
  stopStopwatch(1);
  VTL_LOGD(kTag, "[pl=%s] [TIMING] recognition took %lums [pipetag=%s]: '%s'", name,
           static_cast<unsigned long>(getLastElapsedMs()), pipetag.c_str(), text.c_str());
  addCounter(kTextBytesRead, text.size());
  addCounter(kCharsRead, countCharacters(text.c_str()));
  if (getConsumer() != nullptr && getWantText()) {
    VTL_LOGD(kTag, "[pl=%s] returning recognized text [pipetag=%s]: '%s'", name, pipetag.c_str(),
             text.c_str());
    _queueTranscription(text, "final");
  }
  forwardString(text.c_str(), nullptr, pipetag.c_str(), nullptr);
}

void TranscriptionJob::onRecognitionCanceled(
    const Speech::SpeechRecognitionCanceledEventArgs& event, uint64_t generation) {
  clearDeadline();
  // The stop is asked for before the line is logged: audio that follows the line goes to a new
  // recogniser.
  const bool failed = event.reason != Speech::CancellationReason::EndOfStream;
  if (failed) setState(kFailed);
  _requestStop(generation, engineGaveUp(event));
  const char* name = getPipeline()->getName();
  if (event.reason == Speech::CancellationReason::Error) {
    VTL_LOGE_LIMITED(canceledLines, kTag, "[pl=%s] CANCELED: ErrorCode=%d, ErrorDetails=%s", name,
                     static_cast<int>(event.errorCode), event.errorDetails.c_str());
  } else if (event.reason == Speech::CancellationReason::EndOfStream) {
    VTL_LOGD(kTag, "[pl=%s] CANCELED: EndOfStream.", name);
  } else {
    VTL_LOGE_LIMITED(canceledUnknownLines, kTag, "[pl=%s] CANCELED: received unknown reason.",
                     name);
  }
}

void TranscriptionJob::onSessionStopped(uint64_t generation) {
  clearDeadline();
  VTL_LOGD(kTag, "[pl=%s] Session stopped.", getPipeline()->getName());
  _requestStop(generation, false);
}

void TranscriptionJob::_requestStop(uint64_t generation, bool gaveUp) {
  // Generation and the engine's giving up in one word, so that giving up is never lowered by a
  // later plain stop of the same recogniser (cancelled, then its session stopped).
  const uint64_t request = (generation << 1) | (gaveUp ? 1 : 0);
  uint64_t seen = _stopRequested.load();
  while (seen < request && !_stopRequested.compare_exchange_weak(seen, request)) {
  }
  getPipeline()->getTaskExecutor()->submit("stopJob", [this, generation] {
    guardJob(*this, "stopJob", [&] {
      if (generation != _generation.load()) {
        VTL_LOGD(kTag, "[pl=%s] ignoring stop of an earlier recognizer", getPipeline()->getName());
        return;
      }
      _takeRequestedStop();
    });
  });
}

bool TranscriptionJob::_takeRequestedStop() {
  const uint64_t request = _stopRequested.load();
  if ((request >> 1) != _generation.load() || request <= _stopTaken) return false;
  _stopTaken = request;
  const uint64_t failures = _failures;
  stop();
  // A recogniser whose engine gave up on the service: the next one waits (unless stopping failed
  // and backed off already).
  if ((request & 1) != 0 && _failures == failures) _backOff();
  return true;
}

void TranscriptionJob::_queueTranscription(std::string text, const char* stage) {
  getPipeline()->getTaskExecutor()->submit("operator()", [this, text = std::move(text), stage] {
    guardJob(*this, "operator()", [&] { sendTranscription(text, stage); });
  });
}

void TranscriptionJob::sendTranscription(const std::string& text, const char* stage) {
  json output = json::object();
  output["type"] = "text";
  output["subtype"] = "transcription";
  output["text"] = text;
  output["stage"] = stage;
  output["languageCode"] = _language;
  output["processor"] = "microsoft";
  // Members in ascending key order, no spaces; text that is not UTF-8 is replaced, never thrown.
  const std::string bytes = output.dump(-1, ' ', false, json::error_handler_t::replace);
  getConsumer()(getPipeline(), OP_PIPELINE_OUTPUT_TEXT,
                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), getOutputInfo(),
                getConsumerIdx());
}

}  // namespace AzureServices
