/*
 * Builds the stub's scripts. serving() is the normal service, and setDown() takes a copy of it and
 * adds one fault or one phrase status before handing it to the shared stub. setUp() puts the plain
 * copy back. Because every outage script starts from serving(), hypotheses keep the same pacing
 * during an outage.
 */
#include "SpeechStreamServer.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

namespace LoadGen {
namespace {

using Stub = SpeechEngine::Testing::StreamServiceStub;

// The service as the daemon meets it while it is up.
Stub::Script serving() {
  Stub::Script script;
  // With no cap per utterance, a hypothesis keeps coming every second of speech however long the
  // utterance runs.
  script.hypothesesPerUtterance = std::numeric_limits<size_t>::max();
  script.hypothesisEvery = std::chrono::seconds(1);
  return script;
}

Stub::Options options(RecognitionObserver& observer, int threads) {
  Stub::Options o;
  o.threads = threads;
  // Records are off, so recognitions reach the load generator only through `observer`.
  o.keepRecords = false;
  o.observer = &observer;
  return o;
}

}  // namespace

SpeechStreamServer::SpeechStreamServer(RecognitionObserver& observer, int threads)
    : _stub(serving(), options(observer, threads)) {}

void SpeechStreamServer::setDown(const Outage& outage) {
  using Fault = Stub::Fault;
  Stub::Script script = serving();
  switch (outage.kind) {
    case OutageKind::kCloseOnAccept:
      script.fault = Fault::CloseAtOnce;
      break;
    case OutageKind::kAnswerStatus:
      script.fault = Fault::Refuse;
      script.refuseStatus = outage.status;
      // Retry-After is sent only for a non-negative value. For example, 5 is sent as "5", while
      // -1, the default, sends no header.
      if (outage.retryAfterSeconds >= 0) {
        script.retryAfter = std::to_string(outage.retryAfterSeconds);
      }
      break;
    case OutageKind::kCloseAfterUpgrade:
      script.fault = Fault::CloseAfterUpgrade;
      break;
    case OutageKind::kCloseFrame:
      script.fault = Fault::CloseFrameAfterUpgrade;
      break;
    case OutageKind::kAnswerThenClose:
      script.fault = Fault::AnswerThenClose;
      break;
    case OutageKind::kHypothesisThenClose:
      script.fault = Fault::HypothesisThenClose;
      break;
    // No fault is set here: the connection is served normally and only the phrase's status becomes
    // Error.
    case OutageKind::kPhraseError:
      script.status = "Error";
      break;
  }
  // These are set for every kind, but the Outage fields name only the close-frame kinds as using
  // the code.
  script.closeCode = outage.closeCode;
  script.closeReason = "service unavailable";
  // Besides replacing the script, this drops the open connections, so no stream keeps a connection
  // opened before the outage.
  _stub.setScriptAndCut(std::move(script));
}

// The connections opened during the outage are not cut: each met its fault already.
void SpeechStreamServer::setUp() { _stub.setScript(serving()); }

}  // namespace LoadGen
