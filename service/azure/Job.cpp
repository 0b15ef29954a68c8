/*
 * Implements the Job base defaults: the configuration accessors, the atomic state and deadline,
 * the held pipeline reference and the per-job metrics. The constructor calls reset, which puts the
 * fields back to their starting values; derived kinds then set their own. Metrics arrive from any
 * thread through addCounter, addSeconds and the stopwatch pair, each setting `counted` under
 * `mutex`. writeMetrics checks that flag, and only when it is set does formatMetricsRow copy the
 * values under the lock and format them outside it, with the type's text and the pipeline's name.
 * The destructor gives back the reference that setPipeline took.
 */
#include "service/azure/Job.h"

#include <new>
#include <system_error>

#include "service/MetricsCsv.h"
#include "shared/UtilsTime.h"
#include "speechsdk/SpeechException.h"

namespace AzureServices {

namespace {

// Maps types 1, 2 and 3 to the text of the CSV's type column; any other value, including the 0
// that reset sets, gives "unknown".
const char* typeText(uint32_t type) {
  switch (type) {
    case 1:
      return "transcription";
    case 2:
      return "translation";
    case 3:
      return "synthesis";
    default:
      return "unknown";
  }
}

}  // namespace

Job::Job() { reset(); }

Job::~Job() {
  // Only a reference taken by setPipeline is released here; a job that was never given a pipeline
  // releases nothing.
  if (IPipeline* held = pipeline) {
    pipeline = nullptr;
    held->releaseReference();
  }
}

void Job::reset() {
  pipeline = nullptr;
  type = 0;
  id = "*job*";
  auxState.store(0);
  state.store(kIdle);
  consumer = nullptr;
  consumerIdx = 0;
  wantText = false;
  wantAudio = false;
  deadline.store(0);
  maxExecutionTimeMs = 10000;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (uint64_t& counter : counters) counter = 0;
    audioSecondsRead = 0;
    audioSecondsWritten = 0;
    execMs = 0;
    execOps = 0;
    counted = false;
    stopwatch = Utils::Stopwatch();
  }
  lastElapsedMs.store(0);
  targets.clear();
}

void Job::setType(uint32_t value) { type = value; }
uint32_t Job::getType() { return type; }

long Job::pushBytes(const unsigned char*, unsigned long, const char*, unsigned short) { return 0; }
long Job::reserved1() { return 0; }
int64_t Job::pushString(const char*, const char*, const char*, ReferenceCountedJsonObject*) {
  return 0;
}
size_t Job::reserved2(std::string&) { return 0; }

// A null id is stored as "", because building a std::string from null is undefined.
void Job::setId(const char* value) { id = value != nullptr ? value : ""; }
const char* Job::getId() { return id.c_str(); }
const char* Job::getOutputInfo() { return nullptr; }

void Job::setState(int32_t value) { state.exchange(value); }
int32_t Job::getState() { return state.load(); }
bool Job::isIdle() { return getState() == kIdle; }
bool Job::isStarted() { return getState() == kStarted; }
bool Job::isStopped() { return getState() == kStopped; }
bool Job::isFailed() { return getState() == kFailed; }
bool Job::startFailed() { return _startFailed.load(); }

// Three errors count as out of resources: a SpeechException with OutOfResources, any
// std::system_error (std::thread throws one when it cannot start a thread) and std::bad_alloc. Any
// other error leaves the flag unchanged.
void Job::markStartFailedIfOutOfResources(const std::exception& error) noexcept {
  using Microsoft::CognitiveServices::Speech::SpeechErrorCode;
  using Microsoft::CognitiveServices::Speech::SpeechException;
  const auto* speech = dynamic_cast<const SpeechException*>(&error);
  if ((speech != nullptr && speech->errorCode() == SpeechErrorCode::OutOfResources) ||
      dynamic_cast<const std::system_error*>(&error) != nullptr ||
      dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    markStartFailed();
  }
}

void Job::setAuxState(int32_t value) { auxState.exchange(value); }
int32_t Job::getAuxState() { return auxState.load(); }

void Job::addTarget(Job* job) { targets.push_back(job); }

void Job::forwardString(const char* text, const char* language, const char* pipetag,
                        ReferenceCountedJsonObject* object) {
  for (Job* target : targets) target->pushString(text, language, pipetag, object);
}

void Job::setConsumer(PipelineConsumer value, unsigned short idx) {
  consumer = value;
  consumerIdx = idx;
}
PipelineConsumer Job::getConsumer() { return consumer; }
unsigned short Job::getConsumerIdx() { return consumerIdx; }

void Job::setPipeline(IPipeline* value) {
  // The new reference is added before the old one is released. If value is the current pipeline,
  // releasing first could drop its last reference and free it before it is added again.
  if (value != nullptr) value->addReference();
  if (IPipeline* previous = pipeline) previous->releaseReference();
  pipeline = value;
}
IPipeline* Job::getPipeline() { return pipeline; }

void Job::setWantAudio(bool want) { wantAudio = want; }
bool Job::getWantAudio() { return wantAudio; }
void Job::setWantText(bool want) { wantText = want; }
bool Job::getWantText() { return wantText; }

void Job::setMaxExecutionTimeMs(uint32_t ms) { maxExecutionTimeMs = ms; }
uint32_t Job::getMaxExecutionTimeMs() { return maxExecutionTimeMs; }
void Job::setDeadline(uint64_t ms) { deadline.store(ms); }
uint64_t Job::getDeadline() { return deadline.load(); }

// With a deadline of 5000 and now at 5000, the deadline has expired; with a deadline of 0, it
// never expires.
bool Job::isDeadlineExpired() {
  const uint64_t due = getDeadline();
  return due != 0 && due <= static_cast<uint64_t>(Utils::nowMs());
}

// With nowMs at 1000 and the default limit of 10000, the deadline becomes 11000.
void Job::armDeadline() { setDeadline(static_cast<uint64_t>(Utils::nowMs()) + maxExecutionTimeMs); }
void Job::clearDeadline() { setDeadline(0); }
void Job::performHousekeeping() {}

void Job::resetMetrics() {
  std::lock_guard<std::mutex> lock(mutex);
  counted = false;
  for (uint64_t& counter : counters) counter = 0;
  audioSecondsRead = 0;
  audioSecondsWritten = 0;
  execMs = 0;
  execOps = 0;
}

void Job::addCounter(uint32_t metric, uint64_t amount) {
  // Metrics 0 to 5 index the six-element counters array; a larger number would write past its end,
  // so it is ignored.
  if (metric > kAudioBytesWritten) return;
  std::lock_guard<std::mutex> lock(mutex);
  counters[metric] += amount;
  counted = true;
}

void Job::addSeconds(uint32_t metric, double seconds) {
  if (metric != kAudioSecondsRead && metric != kAudioSecondsWritten) return;
  std::lock_guard<std::mutex> lock(mutex);
  (metric == kAudioSecondsRead ? audioSecondsRead : audioSecondsWritten) += seconds;
  counted = true;
}

void Job::startStopwatch() {
  // A burst starts on the pipeline's executor and its result arrives on a speech-layer thread.
  std::lock_guard<std::mutex> lock(mutex);
  stopwatch.start();
}

void Job::stopStopwatch(uint64_t ops) {
  std::lock_guard<std::mutex> lock(mutex);
  stopwatch.stop();
  const uint64_t elapsed = stopwatch.elapsedMs();
  lastElapsedMs.store(elapsed);
  counted = true;
  execMs += elapsed;
  execOps += ops;
}

uint64_t Job::getLastElapsedMs() { return lastElapsedMs.load(); }

// The flag is read under a lock that is released before formatMetricsRow takes `mutex` again;
// nesting the two would lock the same non-recursive mutex twice.
bool Job::writeMetrics(std::string& row) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!counted) return false;
  }
  return formatMetricsRow(row);
}

bool Job::formatMetricsRow(std::string& row) {
  MetricsCounters values;
  {
    std::lock_guard<std::mutex> lock(mutex);
    values.audioSecondsRead = audioSecondsRead;
    values.audioSecondsWritten = audioSecondsWritten;
    values.charsRead = counters[kCharsRead];
    values.charsWritten = counters[kCharsWritten];
    values.audioBytesRead = counters[kAudioBytesRead];
    values.audioBytesWritten = counters[kAudioBytesWritten];
    values.textBytesRead = counters[kTextBytesRead];
    values.textBytesWritten = counters[kTextBytesWritten];
    values.execMs = execMs;
    values.execOps = execOps;
  }
  char body[kMetricsRowBodySize];
  // The body is always at most 511 characters: a long pipeline name is shortened inside its
  // quotes, the numbers are kept.
  if (formatMetricsRowBody(body, sizeof body, typeText(type),
                           pipeline != nullptr ? pipeline->getName() : "", values) < 0) {
    // When formatting fails, the row is empty but true is still returned.
    body[0] = '\0';
  }
  row = body;
  return true;
}

void Job::setLanguage(const char*) {}

// For example, "né" is the bytes 6E C3 A9; A9 has the form 10xxxxxx, so it is skipped and the
// count is 2.
uint64_t Job::countCharacters(const char* text) {
  if (text == nullptr) return 0;
  uint64_t count = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if ((*p & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace AzureServices
