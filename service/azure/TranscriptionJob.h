#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/azure/Job.h"
#include "shared/SmartBuffer.h"

namespace Microsoft::CognitiveServices::Speech {
class ConnectionHistory;
class SpeechRecognizer;
struct SpeechRecognitionEventArgs;
struct SpeechRecognitionCanceledEventArgs;
namespace Audio {
class PushAudioInputStream;
}
}  // namespace Microsoft::CognitiveServices::Speech

namespace AzureServices {

// TranscriptionJob: the first job of every pipeline. It writes the client's audio into a
// speech-layer push stream that feeds a continuous recogniser, and turns the recogniser's events
// into op 9 outputs (stage "inProgress" for interim texts, "final" for results) and, for every
// final text, a pushString to its targets (the translation job) with a new pipetag.
//
// Recognition starts with the first audio (mode 0) or at the end of a collected burst (mode 1),
// and is reset after a result without a match, a cancellation, a recognition that misses its
// deadline (settings.azure.transcription.maxExecutionTimeMs after the end of a burst; 0 arms no
// deadline, so a recognition may take as long as the service needs) or 45000 ms without audio;
// the next audio starts it again. Every recogniser gets a generation number: a stop that an
// earlier recogniser's events asked for never ends a later one. A missed deadline is logged as a
// warning through one limiter shared by every pipeline's job: the first line, then at most one a
// second, each saying how many were left out since the last.
//
// At the end of a burst that carried audio, silence follows it (silenceAppendMs blocks of 10 ms),
// so the recogniser hears the utterance end; never more than the burst's own audio, and nothing
// after a burst without audio: the service receives at most twice what the client sent.
//
// Ownership: the pipeline owns the job; the job owns its recogniser, stream and collection buffer.
// Queued tasks carry the raw job pointer: the pipeline stops its executor before it deletes jobs.
// Threads: the setters run while the graph is built. pushBytes, start, stop, performHousekeeping
// and the output tasks run on the pipeline's executor and alone touch the recogniser, the stream
// and the buffer. The event handlers run on speech-layer threads: they only read the fixed
// configuration, count, queue tasks and forward texts. None of the operations throws: a
// speech-layer failure is logged, releases recogniser and stream and sets state 3.
//
// Failures back off: after a recogniser that could not start, failed while writing or stopping,
// or was cancelled by an engine that gave up on the service (the event's gaveUp: a refused key or
// certificate, a quota, a service that is down, a request it rejects for a wrong address, region
// or language, or the streaming engine's own retries of a failing service ran out), the next start
// waits kFirstRetryMs, and each further failure doubles the wait up to kMaxRetryMs; audio that
// arrives meanwhile is dropped. Any other error cancellation (one failed request, a fault of one
// turn on a working connection) restarts with the next audio. Only a phrase from the service (a
// final result, no-match included) ends the back-off: a hypothesis is progress, not trust. A
// failure to start is logged once per step; other failures are logged at error level once per job
// (later ones at debug). Every line that a failing service, a wrong setting or a client can make
// each stream repeat passes a process-wide limiter, one per line and level.
class TranscriptionJob : public Job {
 public:
  // How long without audio before the recogniser is stopped.
  static constexpr uint64_t kInactivityMs = 45000;
  // Most audio one burst collects in mode 1 (60 s of 8 kHz 16-bit mono PCM).
  static constexpr uint64_t kMaxBurstBytes = 960000;
  // One block of silence: 10 ms.
  static constexpr size_t kSilenceBlockBytes = 160;
  // Wait before the first restart after a failure, and the most that doubling makes of it.
  static constexpr uint64_t kFirstRetryMs = 500;
  static constexpr uint64_t kMaxRetryMs = 4000;

  using Clock = std::function<uint64_t()>;

  TranscriptionJob();
  ~TranscriptionJob() override;

  void start() override;
  void stop() override;
  long pushBytes(const unsigned char* data, unsigned long size, const char* info,
                 unsigned short flags) override;
  void performHousekeeping() override;
  void setLanguage(const char* language) override;
  // The values of setMode() (the definition's "mode"): recognise from the first audio on, or
  // collect each burst and recognise it at its end.
  static constexpr uint32_t kModeStreaming = 0;
  static constexpr uint32_t kModeCollecting = 1;
  virtual void setMode(uint32_t mode);

  // Milliseconds of the steady clock for the inactivity stop and the completion deadline;
  // Utils::nowMs unless a test sets another before the job is used.
  void setClock(Clock clock) { _clock = std::move(clock); }

  // settings.azure.transcription.silenceAppendMs: the most blocks of 10 ms (not milliseconds)
  // appended after a burst; 50 (500 ms) when missing or not a non-negative number.
  static uint64_t getSilenceAppendMs();

  // Test seam: forgets what the process-wide limiters of the job's lines (missed deadlines,
  // cancellations, results without a match, failures, burst ends and overflows) let through and
  // left out, so that the next such line is written at once and counts nothing left out.
  static void forgetLogLimits();

 private:
  using SpeechRecognizer = Microsoft::CognitiveServices::Speech::SpeechRecognizer;
  using PushAudioInputStream = Microsoft::CognitiveServices::Speech::Audio::PushAudioInputStream;

  void _internalStart();
  void _pushStreaming(const unsigned char* data, unsigned long size, unsigned short flags);
  void _pushCollecting(const unsigned char* data, unsigned long size, unsigned short flags);
  void _write(const unsigned char* data, size_t size);
  // Silence after a burst that carried `burstAudioBytes` of audio: getSilenceAppendMs() blocks,
  // but no more whole blocks than fit in the burst's audio.
  void _writeSilence(uint64_t burstAudioBytes);
  void _stopRecognizer();
  void _housekeeping();
  // Logs a speech-layer failure of `operation` (a start failure always, any other the first time
  // only), drops recogniser and stream, sets state 3 and backs off.
  void _fail(const char* operation, const char* reason, bool starting) noexcept;
  // The next recogniser starts no sooner than the current back-off step allows.
  void _backOff();
  // False while a back-off step is running: the audio is dropped.
  bool _mayStart();
  // True when a recogniser runs, after starting one if there was none and the back-off allows.
  bool _ensureStarted();
  uint64_t _now() const { return _clock(); }
  void _armDeadline();

  void onRecognizing(const Microsoft::CognitiveServices::Speech::SpeechRecognitionEventArgs& event);
  void onRecognized(const Microsoft::CognitiveServices::Speech::SpeechRecognitionEventArgs& event,
                    uint64_t generation);
  void onRecognitionCanceled(
      const Microsoft::CognitiveServices::Speech::SpeechRecognitionCanceledEventArgs& event,
      uint64_t generation);
  void onSessionStopped(uint64_t generation);
  // Asks for a stop of the recogniser of `generation` and queues it; dropped when a later one
  // runs by then. `gaveUp`: the engine gave up on the service, so the next start backs off.
  void _requestStop(uint64_t generation, bool gaveUp);
  // Executor only: stops the current recogniser if a stop of it was asked for and not yet taken,
  // whether by its queued task or by the next audio; true when it stopped it.
  bool _takeRequestedStop();
  // The output task "operator()".
  void sendTranscription(const std::string& text, const char* stage);
  void _queueTranscription(std::string text, const char* stage);

  std::shared_ptr<SpeechRecognizer> _recognizer;
  std::shared_ptr<PushAudioInputStream> _pushInputStream;
  // What this stream's connections to the speech service went through, handed to every recogniser
  // the job starts, so that one replaced at every burst keeps backing off while the service fails.
  const std::shared_ptr<Microsoft::CognitiveServices::Speech::ConnectionHistory> _connectionHistory;
  std::string _language;
  uint32_t _mode = 0;
  SmartBuffer<unsigned char> _collected;
  bool _recognizing = false;
  uint64_t _lastAudioMs = 0;
  bool _burstTooLongLogged = false;  // the current burst's overflow warning was logged
  uint64_t _burstAudioBytes = 0;     // mode 0: audio written since the last end of burst
  // Back-off (executor only): the current step (0: none) and when the next start may happen.
  uint64_t _retryDelayMs = 0;
  uint64_t _retryAtMs = 0;
  uint64_t _failures = 0;       // back-off steps taken
  bool _failureLogged = false;  // a failure other than a start's was logged at error level
  // Set by a phrase (a final result, no-match included): the service did its work, so the next
  // failure starts a new back-off.
  std::atomic<bool> _answered{false};
  // Generation of the current recogniser; raised by every start (executor), read by stop tasks.
  std::atomic<uint64_t> _generation{0};
  // Latest stop asked for by an event handler: generation << 1 | gaveUp; only ever raised.
  std::atomic<uint64_t> _stopRequested{0};
  uint64_t _stopTaken = 0;  // executor only: the latest request acted on
  Clock _clock;
};

}  // namespace AzureServices
