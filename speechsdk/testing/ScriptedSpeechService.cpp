/*
 * Stands in for the speech service with in-process engines. The constructor installs two factories
 * through setEngineFactoriesForTests, and every engine they make shares one State with the service
 * through a shared_ptr. On each request an engine logs the request under State's mutex and takes
 * the next queued step or a default. It then notifies `changed` and plays the step outside the
 * lock, and its Abortable cuts delays and holds short. The test side appends steps and reads
 * copies of the records under the same mutex.
 */
#include "speechsdk/testing/ScriptedSpeechService.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "speechsdk/AudioDsp.h"
#include "speechsdk/SpeechException.h"

namespace SpeechEngine::Testing {

// The service and every engine it made hold this through shared_ptr, so it outlives the service
// while engines remain.
struct ScriptedSpeechService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedRecognition> recognitions;  // all guarded by mutex
  std::deque<ScriptedSynthesis> syntheses;
  ScriptedSpeechService::SynthesisScript synthesisScript;
  // Set by failNextRecognizer and emptied by the first creation that finds it, so a single
  // creation fails per call.
  std::optional<std::string> failRecognizer;  // the message of the next creation's failure
  std::optional<std::string> failSynthesizer;
  std::vector<UtteranceRecord> utterances;
  std::vector<std::string> spoken;
  std::vector<ServiceSettings> recognizerSettings;
  std::vector<ServiceSettings> synthesizerSettings;
};

namespace {

using State = ScriptedSpeechService::State;

// Waits that stop() and release cut short.
class Abortable {
 public:
  // The flag stays set until rearm(), so every later wait and aborted() check returns at once, not
  // just the wait now in progress.
  void abort() {
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = true;
    _cv.notify_all();
  }
  // Clears the flag without notifying: no waiter can be blocked on a false flag becoming false.
  void rearm() {
    std::lock_guard<std::mutex> lock(_mutex);
    _aborted = false;
  }
  // True when the wait ended by an abort.
  bool waitFor(std::chrono::milliseconds delay, bool forever) {
    std::unique_lock<std::mutex> lock(_mutex);
    // A hold ends only through abort(), so the result is always true.
    if (forever) {
      _cv.wait(lock, [this] { return _aborted; });
      return true;
    }
    // The predicate is checked first: an abort before the call returns true at once, and a zero
    // delay just reports the flag.
    return _cv.wait_for(lock, delay, [this] { return _aborted; });
  }
  bool aborted() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _aborted;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _aborted = false;  // guarded by _mutex
};

class ScriptedRecognitionEngine : public IRecognitionEngine {
 public:
  ScriptedRecognitionEngine(std::shared_ptr<State> state, std::string language)
      : _state(std::move(state)), _language(std::move(language)) {}

  // Records the utterance and takes its step under the lock, then delivers the interim texts and
  // waits without it, so a long delay holds no other engine or test thread.
  RecognitionOutcome recognize(const int16_t*, size_t count, uint32_t sampleRate,
                               const std::function<void(const std::string&)>& onInterim) override {
    ScriptedRecognition step;
    size_t number;
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      _state->utterances.push_back({count, sampleRate, _language});
      // One-based count after the push: the third utterance with nothing queued is answered
      // "utterance 3".
      number = _state->utterances.size();
      if (!_state->recognitions.empty()) {
        step = std::move(_state->recognitions.front());
        _state->recognitions.pop_front();
      } else {
        step = ScriptedRecognition::recognized("utterance " + std::to_string(number));
      }
    }
    // Wakes waitForUtterances after the lock is released, which then sees the new record.
    _state->changed.notify_all();
    RecognitionOutcome outcome;
    for (const std::string& text : step.interim) {
      if (_abort.aborted()) break;
      onInterim(text);
    }
    // An abort during the delay or hold discards the scripted result: the caller gets Aborted even
    // for a Recognized step.
    if (_abort.waitFor(step.delay, step.hold)) {
      outcome.kind = RecognitionOutcome::Kind::Aborted;
      return outcome;
    }
    outcome.kind = step.kind;
    outcome.text = step.text;
    outcome.errorCode = step.errorCode;
    outcome.errorDetails = step.errorDetails;
    outcome.gaveUp = step.gaveUp;
    return outcome;
  }
  void abort() override { _abort.abort(); }
  void rearm() override { _abort.rearm(); }

 private:
  std::shared_ptr<State> _state;
  std::string _language;
  Abortable _abort;
};

class ScriptedSynthesisEngine : public ISynthesisEngine {
 public:
  explicit ScriptedSynthesisEngine(std::shared_ptr<State> state) : _state(std::move(state)) {}

  // Takes the queued step under the lock, or copies the text script so it runs outside the lock as
  // the header promises.
  SynthesisOutcome synthesize(const std::string& text,
                              const std::function<void(const uint8_t*, size_t)>& onAudio) override {
    ScriptedSynthesis step;
    bool queued = false;
    ScriptedSpeechService::SynthesisScript script;
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      _state->spoken.push_back(text);
      if (!_state->syntheses.empty()) {
        step = std::move(_state->syntheses.front());
        _state->syntheses.pop_front();
        queued = true;
      } else {
        script = _state->synthesisScript;
      }
    }
    _state->changed.notify_all();
    // With neither a queued step nor a script, one piece of silentWav(8000).
    if (!queued) step = script ? script(text) : ScriptedSynthesis::pieces({silentWav(8000)});
    SynthesisOutcome outcome;
    bool first = true;
    for (const std::string& piece : step.audio) {
      // The wait comes only between pieces: three pieces with a 50 ms delay wait twice, about 100
      // ms, and the first piece goes out at once.
      if (!first && _abort.waitFor(step.delayBetweenPieces, false)) {
        outcome.kind = SynthesisOutcome::Kind::Aborted;
        return outcome;
      }
      first = false;
      // An abort can land between the wait and this check, so the flag is read again before each
      // piece is delivered.
      if (_abort.aborted()) break;
      onAudio(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    }
    // A hold starts after every piece is delivered and always ends by an abort, which the next
    // check reports.
    if (step.hold) _abort.waitFor({}, true);
    // An abort wins over a scripted failure: a failing step that was cut short reports Aborted.
    if (_abort.aborted()) {
      outcome.kind = SynthesisOutcome::Kind::Aborted;
    } else if (step.fail) {
      outcome.kind = SynthesisOutcome::Kind::Error;
      outcome.errorCode = step.errorCode;
      outcome.errorDetails = step.errorDetails;
    }
    return outcome;
  }
  void abort() override { _abort.abort(); }
  void rearm() override { _abort.rearm(); }

 private:
  std::shared_ptr<State> _state;
  Abortable _abort;
};

}  // namespace

ScriptedRecognition ScriptedRecognition::recognized(std::string text,
                                                    std::chrono::milliseconds delay) {
  ScriptedRecognition step;
  step.text = std::move(text);
  step.delay = delay;
  return step;
}

ScriptedRecognition ScriptedRecognition::noMatch() {
  ScriptedRecognition step;
  step.kind = RecognitionOutcome::Kind::NoMatch;
  return step;
}

ScriptedRecognition ScriptedRecognition::error(Speech::CancellationErrorCode code,
                                               std::string details, bool gaveUp) {
  ScriptedRecognition step;
  step.kind = RecognitionOutcome::Kind::Error;
  step.errorCode = code;
  step.errorDetails = std::move(details);
  step.gaveUp = gaveUp;
  return step;
}

ScriptedRecognition ScriptedRecognition::hung() {
  ScriptedRecognition step;
  step.hold = true;
  return step;
}

ScriptedSynthesis ScriptedSynthesis::pieces(std::vector<std::string> audio,
                                            std::chrono::milliseconds delay) {
  ScriptedSynthesis step;
  step.audio = std::move(audio);
  step.delayBetweenPieces = delay;
  return step;
}

ScriptedSynthesis ScriptedSynthesis::failure(Speech::CancellationErrorCode code,
                                             std::string details) {
  ScriptedSynthesis step;
  step.fail = true;
  step.errorCode = code;
  step.errorDetails = std::move(details);
  return step;
}

ScriptedSynthesis ScriptedSynthesis::hung(std::vector<std::string> audio) {
  ScriptedSynthesis step;
  step.audio = std::move(audio);
  step.hold = true;
  return step;
}

// A header sized for `bytes` of 8000 Hz data, followed by that many zero bytes.
std::string silentWav(size_t bytes) {
  std::string wav;
  appendWavHeader(wav, 8000, static_cast<uint32_t>(bytes));
  wav.append(bytes, '\0');
  return wav;
}

ScriptedSpeechService::ScriptedSpeechService() : _state(std::make_shared<State>()) {
  // The lambdas capture a copy of the pointer, not `this`, so the engines they make keep State
  // alive after the service is gone.
  std::shared_ptr<State> state = _state;
  setEngineFactoriesForTests(
      [state](const ServiceSettings& settings) -> std::unique_ptr<IRecognitionEngine> {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->failRecognizer) {
            // The pending message is taken and cleared in one step, and the failed creation's
            // settings are not recorded.
            const std::string message = *std::exchange(state->failRecognizer, std::nullopt);
            throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure, message);
          }
          state->recognizerSettings.push_back(settings);
        }
        // The language is stored with each utterance record this engine makes.
        return std::make_unique<ScriptedRecognitionEngine>(state, settings.recognitionLanguage);
      },
      [state](const ServiceSettings& settings) -> std::unique_ptr<ISynthesisEngine> {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->failSynthesizer) {
            const std::string message = *std::exchange(state->failSynthesizer, std::nullopt);
            throw Speech::SpeechException(Speech::SpeechErrorCode::EngineFailure, message);
          }
          state->synthesizerSettings.push_back(settings);
        }
        return std::make_unique<ScriptedSynthesisEngine>(state);
      });
}

// Engines already created keep working on their own State reference. Only new creations stop using
// the scripted engines.
ScriptedSpeechService::~ScriptedSpeechService() { setEngineFactoriesForTests({}, {}); }

void ScriptedSpeechService::addRecognition(ScriptedRecognition step) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->recognitions.push_back(std::move(step));
}

void ScriptedSpeechService::addSynthesis(ScriptedSynthesis step) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->syntheses.push_back(std::move(step));
}

void ScriptedSpeechService::setSynthesisScript(SynthesisScript script) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->synthesisScript = std::move(script);
}

void ScriptedSpeechService::failNextRecognizer(std::string message) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->failRecognizer = std::move(message);
}

void ScriptedSpeechService::failNextSynthesizer(std::string message) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->failSynthesizer = std::move(message);
}

std::vector<ScriptedSpeechService::UtteranceRecord> ScriptedSpeechService::utterances() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->utterances;
}

std::vector<std::string> ScriptedSpeechService::spokenTexts() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->spoken;
}

std::vector<ServiceSettings> ScriptedSpeechService::recognizerSettings() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->recognizerSettings;
}

std::vector<ServiceSettings> ScriptedSpeechService::synthesizerSettings() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->synthesizerSettings;
}

// The predicate is checked under the mutex and again after each notify from an engine. A count
// already reached returns true at once, and the result is false on timeout.
bool ScriptedSpeechService::waitForUtterances(size_t count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_state->mutex);
  return _state->changed.wait_for(lock, timeout,
                                  [&] { return _state->utterances.size() >= count; });
}

bool ScriptedSpeechService::waitForSpoken(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_state->mutex);
  return _state->changed.wait_for(lock, timeout, [&] { return _state->spoken.size() >= count; });
}

}  // namespace SpeechEngine::Testing
