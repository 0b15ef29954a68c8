#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/azure/Job.h"
#include "shared/TaskExecutor.h"

namespace AzureServices {

class ReferenceCountedJsonObject;
struct TranslatorConnection;

// TranslationJob: the middle stage of a pipeline. For each final utterance it sends one request
// to the Translator REST service asking for every target language at once (each primary subtag
// once, however many targets share it; no request at all when it has no target language, since
// nothing would use the answer), and hands the first translation for each language asked for, with
// a translation record naming the source, to its targets (the synthesis jobs) through
// forwardString. Further translations, and those for languages not asked for, are ignored (one
// debug line per answer), so each target speaks and captions at most once per utterance.
//
// Ownership: the pipeline owns the job; the job owns its executor "transJob". Translation records
// are made through the pipeline; the job holds one reference on each while it forwards it.
// Threads: the setters run while the pipeline builds its jobs, before start. start and stop run
// on the pipeline's worker (stop waits for the utterance in hand: its request and the syntheses
// that follow it). pushString may be called from any thread (normally a speech-layer thread) and
// only queues. The request and the forwarding run on the "transJob" worker, one utterance after
// the other. Never call stop from the "transJob" worker (from a target's pushString).
//
// Requests: one easy handle per job serves every utterance, so the connection to the Translator is
// kept open and reused between them (keep-alive). The key never leaves the configured origin
// (redirects are followed only to the same scheme, host and port, at most 3); only a 2xx answer
// counts; an answer over 1 MiB is refused; once the pipeline is stopping, a transfer in flight ends
// within about a second and no new one starts. A request that fails (no connection, a refused
// certificate, a time-out, a status other than 2xx) is a warning with libcurl's text or the
// status, never the key, limited for the whole process by a LogLimiter (one per line: so are the
// empty texts and the utterances a full queue drops).
class TranslationJob : public Job {
 public:
  // Largest Translator answer taken, in bytes.
  static constexpr size_t kMaxResponseBytes = 1024 * 1024;
  // Redirect hops followed for one request.
  static constexpr int kMaxRedirects = 3;
  // Utterances that may wait for the worker; more are dropped with a warning.
  static constexpr uint64_t kMaxQueuedUtterances = 512;

  TranslationJob();
  ~TranslationJob() override;

  void start() override;
  void stop() override;
  // Queues one utterance; strlen(text), or -1 without text. language and record are not used
  // (the source language is the job's own).
  int64_t pushString(const char* text, const char* language, const char* pipetag,
                     ReferenceCountedJsonObject* record) override;
  void setLanguage(const char* code) override;
  virtual void addTargetLanguage(const char* code);

  // libcurl write callback: appends the bytes to the request's response, refusing (returning 0)
  // what would take it beyond kMaxResponseBytes.
  static size_t writeResponseData(char* data, size_t size, size_t count, void* request);

  // Test seam: forgets what the process-wide limiters of the job's lines let through and left
  // out, so that the next such line is written at once and counts nothing left out.
  static void forgetLogLimits();

  // libcurl's process-wide set-up. Called once by main before any thread starts; false (after a
  // line on standard error) when libcurl cannot be set up.
  static bool globalInit();

  // A started job whose executor has no worker (no thread could be made) cannot translate.
  bool startFailed() override { return Job::startFailed() || !_taskExecutor.running.load(); }

 private:
  friend struct TranslationAnswerProbe;  // the fuzz target's way into the answer walk
  void translateText(const std::string& text, const std::string& pipetag);
  // The primary subtags the request asks for: each target's, each once (case-insensitive).
  std::vector<std::string> askedLanguages() const;
  // `asked`: the primary subtags of the request, each once.
  void forwardTranslations(const std::string& response, const std::string& text,
                           const std::string& pipetag, const std::vector<std::string>& asked);

  std::string _language;
  std::vector<std::string> _targetLanguages;
  // The easy handle kept across utterances (keep-alive); made by the first request. Used on the
  // "transJob" worker only; freed by stop and the destructor once that worker has ended.
  std::unique_ptr<TranslatorConnection> _connection;
  TaskExecutor _taskExecutor;
};

// The Translator request as the job builds it, exposed for tests.
namespace Translator {
// The language code's primary subtag (up to its first '-', within its first 63 characters).
std::string primarySubtag(const std::string& code);
// settings.azure.translation.requestTimeoutMs: a number, fractions truncated toward zero (a
// boolean is no number); missing, mistyped or negative gives 5000; 0 means no limit.
int64_t requestTimeoutMs();
// True when `to` names the same scheme, host and port as `from` (a URL without a scheme is
// https, a missing port the scheme's default); false when either cannot be parsed.
bool sameOrigin(const std::string& from, const std::string& to);
}  // namespace Translator

}  // namespace AzureServices
