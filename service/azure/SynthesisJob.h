#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/azure/Job.h"

namespace Microsoft::CognitiveServices::Speech {
class SpeechSynthesizer;
}

namespace AzureServices {

class ReferenceCountedJsonObject;

// SynthesisJob: the last stage of a pipeline, one per target language. It takes the
// translations whose language matches its own, speaks each through a speech-layer synthesiser,
// hands every block of synthesised audio to the consumer as it arrives (op 4), and after the
// speech has ended queues a caption (op 9) on the pipeline's executor.
//
// Ownership: the pipeline owns the job. The job owns its synthesiser (made by start when audio
// is wanted, dropped by stop). A queued caption holds a reference on its translation record and
// none on the job: the pipeline stops its executor before it deletes its jobs.
// Threads: the setters run while the pipeline builds its jobs. start, stop and the captions run
// on the pipeline's worker; pushString on the translation job's "transJob" worker (it blocks for
// the speech, at most maxExecutionTimeMs unless that is 0, and ends once the pipeline is
// released: the release stops the speech through a stop hook, IPipeline.h);
// onAudioData and the event handlers on speech-layer threads. Never call stop from a handler or
// from onAudioData.
// start, stop and pushString never throw: a speech-layer failure is logged and sets state 3, and
// the job stays usable (the next start tries again). The lines that a failing service or a wrong
// setting repeats per text (a start that failed, a synthesis cancelled, failed or timed out, audio
// skipped without a synthesiser) each pass one process-wide limiter.
class SynthesisJob : public Job {
 public:
  static constexpr uint32_t kDefaultMaxExecutionTimeMs = 5000;

  // Reads settings.azure.synthesis.maxExecutionTimeMs (5000 when missing or not a number; 0 is no
  // limit).
  SynthesisJob();
  ~SynthesisJob() override;

  void start() override;
  void stop() override;
  // 0 when the text is not for this job (its language's primary subtag differs, compared
  // without regard to case, or language is null); otherwise strlen(text).
  int64_t pushString(const char* text, const char* language, const char* pipetag,
                     ReferenceCountedJsonObject* record) override;
  // The job's language: the info text of every output.
  const char* getOutputInfo() override;
  void setLanguage(const char* code) override;
  virtual void setVoice(const char* name);
  virtual const char* getLanguage();

  // Write callback of the synthesiser's output stream; `context` is the job.
  static int onAudioData(void* context, uint8_t* data, uint32_t size);
  void onSynthesisStarted();
  void onSynthesizing();
  void onSynthesisCanceled();
  void onSynthesisCompleted();

  // Test seam: forgets what the process-wide limiters of the job's lines let through and left
  // out, so that the next such line is written at once and counts nothing left out.
  static void forgetLogLimits();

 private:
  // Speaks the text and waits (bounded) for the speech to end.
  void speak(const char* text, const char* pipetag);
  void sendCaption(const std::string& text, const std::string& pipetag,
                   ReferenceCountedJsonObject* record);
  std::shared_ptr<Microsoft::CognitiveServices::Speech::SpeechSynthesizer> synthesizer();

  std::string _language;
  std::string _voice;
  std::mutex _synthesizerMutex;
  // guarded by _synthesizerMutex; start and stop swap it, pushString takes a copy to speak with
  std::shared_ptr<Microsoft::CognitiveServices::Speech::SpeechSynthesizer> _synthesizer;
};

}  // namespace AzureServices
