// The streaming recognition engine against the loopback WebSocket stub: what it sends, the order
// of its events, every failure as a cancellation, reconnection between turns, stop, and many
// streams over the one I/O thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "SpeechTestUtil.h"
#include "speechsdk/HostLookup.h"
#include "speechsdk/ReconnectPolicy.h"
#include "speechsdk/StreamProtocol.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/FakeLogClock.h"
#include "support/SpeechStreamStub.h"

namespace {

using namespace SpeechTest;
using TestSupport::SpeechStreamStub;
using Fault = SpeechStreamStub::Fault;
using Code = Speech::CancellationErrorCode;

constexpr const char* kKey = "STREAM-KEY-81d4e7";

std::vector<uint8_t> bytes(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  for (int16_t s : pcm) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// One utterance as the stub hears it: half a second of speech, then enough quiet to end it.
std::vector<int16_t> utterance() { return concat({tone(500), quiet(400)}); }

// A streaming recogniser with its stream and event log.
struct Stream {
  Stream(const std::string& url, const std::string& language, const std::string& key = kKey,
         std::chrono::milliseconds connect = 5s, std::chrono::milliseconds total = 10s,
         std::chrono::milliseconds keepAlive = 5s, std::chrono::milliseconds firstAnswer = 2s) {
    auto config = Speech::SpeechConfig::fromHost(url, key);
    config->setProperty(Speech::PropertyId::RecognitionLanguage, language);
    config->setProfanity(Speech::ProfanityOption::Raw);
    config->setRecognitionEngine(Speech::RecognitionEngine::Streaming);
    config->setRequestTimeouts(connect, total);
    config->setStreamLiveness(keepAlive, firstAnswer);
    input = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    recognizer = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(input));
    log.connect(*recognizer);
    recognizer->startContinuousRecognitionAsync().get();
  }

  std::shared_ptr<Speech::Audio::PushAudioInputStream> input;
  std::shared_ptr<Speech::SpeechRecognizer> recognizer;
  RecognitionLog log;
};

// Lines of the speech layer at `level` or more severe that contain `part`.
std::vector<std::string> sdkLines(const CapturingLogger& logger, int level,
                                  const std::string& part) {
  std::vector<std::string> out;
  for (const auto& line : logger.lines()) {
    if (line.tag == "SpeechSdk" && line.level <= level &&
        line.text.find(part) != std::string::npos) {
      out.push_back(line.text);
    }
  }
  return out;
}

// The N of a limited line's " (N more like this left out)", 0 without one.
uint64_t leftOut(const std::string& line) {
  const size_t at = line.rfind(" (");
  if (at == std::string::npos || line.find("more like this left out)", at) == std::string::npos) {
    return 0;
  }
  return std::stoull(line.substr(at + 2));
}

std::vector<std::string> texts(RecognitionLog& log, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& e : log.snapshot()) {
    if (e.kind == kind) out.push_back(e.text);
  }
  return out;
}

TEST(StreamingRecognitionTest, InterimResultsComeBeforeTheFinalOneAndTheProtocolIsKept) {
  SpeechStreamStub::Script script;
  script.expectedKey = kKey;
  SpeechStreamStub stub(script);
  Stream s(stub.url(), "de-DE");
  push(*s.input, utterance());
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized", 2));
  s.input->close();
  ASSERT_TRUE(s.log.waitForKind("stopped"));
  EXPECT_EQ(s.log.kinds(), (std::vector<std::string>{"started", "recognizing", "recognizing",
                                                     "recognized", "recognizing", "recognizing",
                                                     "recognized", "canceled", "stopped"}));
  EXPECT_EQ(texts(s.log, "recognizing"),
            (std::vector<std::string>{"de-DE utterance 1 (1)", "de-DE utterance 1 (2)",
                                      "de-DE utterance 2 (1)", "de-DE utterance 2 (2)"}));
  EXPECT_EQ(texts(s.log, "recognized"),
            (std::vector<std::string>{"de-DE utterance 1", "de-DE utterance 2"}));
  EXPECT_EQ(s.log.snapshot()[7].cancelReason, Speech::CancellationReason::EndOfStream);

  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
  const auto connections = stub.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].keyMatched);
  EXPECT_EQ(connections[0].target,
            "/speech/recognition/conversation/cognitiveservices/v1?language=de-DE&format=simple&"
            "profanity=raw");
  ASSERT_FALSE(connections[0].paths.empty());
  EXPECT_EQ(connections[0].paths.front(), "speech.config");
  EXPECT_EQ(stub.audio("de-DE").size(), 2 * bytes(utterance()).size()) << "every byte once";
}

// Each failure that says the configuration or the service is wrong becomes one Canceled event
// (reason Error, the code, details that say which), then SessionStopped; the key is in no event
// text; a new recogniser then works. A connection that had not earned trust (no phrase yet, up
// for less than a keep-alive period) and ends, in silence or after a hypothesis, is a failed
// attempt instead: retried, nothing cancelled, whatever it sent. Passing faults (5xx, 408, 429, a
// back end that closes) are retried too: see the outage tests. The cancellation says whether the
// engine gave up on the service: for a refusal it did, for a fault of one message or turn not.
TEST(StreamingRecognitionTest, EveryRefusalIsACancellationAndTheNextRecognizerWorks) {
  struct Case {
    const char* name;
    Fault fault;
    int status;
    std::string recognitionStatus;
    Code code;  // NoError: retried, never cancelled
    bool gaveUp;
    const char* details;
    std::chrono::milliseconds total = 30s;
    size_t goodPhrases = 0;  // the first utterance's phrase is the service's, earning trust
  };
  const std::vector<Case> cases = {
      {"400", Fault::Refuse, 400, "Success", Code::BadRequest, true, "HTTP 400"},
      {"401", Fault::Refuse, 401, "Success", Code::AuthenticationFailure, true, "HTTP 401"},
      {"403", Fault::Refuse, 403, "Success", Code::Forbidden, true, "HTTP 403"},
      {"404", Fault::Refuse, 404, "Success", Code::BadRequest, true, "HTTP 404"},
      {"drop after a hypothesis", Fault::DropMidTurn, 0, "Success", Code::NoError, false, ""},
      {"oversized", Fault::Oversized, 0, "Success", Code::ServiceError, false, "too large"},
      // Only this case needs a short total limit: the stub answers pings but nothing else.
      {"stall", Fault::Stall, 0, "Success", Code::NoError, false, "", 1s},
      // After a phrase (the connection earned trust), a phrase that is not the service's.
      {"garbage", Fault::Garbage, 0, "Success", Code::ServiceError, false, "malformed", 30s, 1},
      {"nested too deep", Fault::DeepPhrase, 0, "Success", Code::ServiceError, false,
       "malformed message from the service: speech.phrase body is not JSON", 30s, 1},
      {"status", Fault::None, 0, "Error", Code::ServiceError, false, "status Error", 30s, 1},
      // Before any phrase, the same is a failed attempt.
      {"garbage before trust", Fault::Garbage, 0, "Success", Code::NoError, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechStreamStub::Script script;
    script.fault = c.fault;
    script.refuseStatus = c.status;
    script.status = c.recognitionStatus;
    script.goodPhrases = c.goodPhrases;
    SpeechStreamStub stub(script);
    if (c.code == Code::NoError) {
      Stream s(stub.url(), "en-US", kKey, 10s, c.total);
      push(*s.input, utterance());
      ASSERT_TRUE(eventually([&] { return stub.connectionCount() >= 3; }, 30s));
      for (const auto& e : s.log.snapshot()) {
        EXPECT_TRUE(e.kind == "started" || e.kind == "recognizing") << e.kind << ": " << e.text;
      }
    } else {
      Stream s(stub.url(), "en-US", kKey, 10s, c.total);
      for (size_t n = 0; n <= c.goodPhrases; ++n) push(*s.input, utterance());
      ASSERT_TRUE(s.log.waitForKind("stopped", 1, 30s));
      std::vector<RecognitionLog::Entry> canceled;
      for (const auto& e : s.log.snapshot()) {
        EXPECT_EQ(e.text.find(kKey), std::string::npos);
        if (e.kind == "canceled") canceled.push_back(e);
      }
      EXPECT_EQ(texts(s.log, "recognized").size(), c.goodPhrases);
      ASSERT_EQ(canceled.size(), 1u);
      EXPECT_EQ(canceled[0].cancelReason, Speech::CancellationReason::Error);
      EXPECT_EQ(canceled[0].errorCode, c.code);
      EXPECT_EQ(canceled[0].gaveUp, c.gaveUp);
      EXPECT_NE(canceled[0].text.find(c.details), std::string::npos) << canceled[0].text;
      EXPECT_EQ(s.log.kinds().back(), "stopped");
    }
    stub.setScript(SpeechStreamStub::Script{});
    Stream next(stub.url(), "en-US");
    push(*next.input, utterance());
    ASSERT_TRUE(next.log.waitForKind("recognized"));
    EXPECT_EQ(texts(next.log, "recognized").back().substr(0, 16), "en-US utterance ");
  }
}

// A close code that refuses the request cancels as a refused upgrade does, however the connection
// ends after the frame: the closing handshake completed, or the service reset the connection
// after the client's answer. One connection, and the cancellation and the log line name the code
// and its reason.
TEST(StreamingRecognitionTest, ARefusingCloseCodeCancelsHoweverTheConnectionThenEnds) {
  struct Case {
    const char* name;
    Fault fault;
    bool reset;
  };
  const Case cases[] = {
      {"after the upgrade, the closing handshake completed", Fault::CloseFrameAfterUpgrade, false},
      {"after the upgrade, then a reset", Fault::CloseFrameAfterUpgrade, true},
      {"after a hypothesis, then a reset", Fault::HypothesisThenClose, true},
  };
  CapturingLogger logger;
  ScopedGlobalLogger scoped(&logger);
  FakeLogClock logClock;
  logClock.advance(3600 * 1000);  // clear of any earlier fake time in this process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logClock.advance(LogLimiter::kDefaultIntervalMs);
    logger.clear();
    SpeechStreamStub::Script script;
    script.fault = c.fault;
    script.closeCode = 1008;
    script.closeReason = "policy violated";
    script.resetAfterClose = c.reset;
    SpeechStreamStub stub(script);
    Stream s(stub.url(), "en-US");
    push(*s.input, utterance());
    ASSERT_TRUE(s.log.waitForKind("stopped", 1, 30s));
    const std::vector<RecognitionLog::Entry> events = s.log.snapshot();
    std::vector<RecognitionLog::Entry> canceled;
    for (const auto& e : events) {
      if (e.kind == "canceled") canceled.push_back(e);
    }
    ASSERT_EQ(canceled.size(), 1u);
    EXPECT_EQ(canceled[0].cancelReason, Speech::CancellationReason::Error);
    EXPECT_EQ(canceled[0].errorCode, Code::BadRequest);
    EXPECT_NE(canceled[0].text.find("code 1008 (policy violated)"), std::string::npos)
        << canceled[0].text;
    EXPECT_EQ(stub.connectionCount(), 1u) << "a refusal is not retried";
    const std::vector<std::string> lines =
        sdkLines(logger, ILogger::kWarning, "recognition stream failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("code 1008 (policy violated)"), std::string::npos) << lines[0];
    EXPECT_TRUE(sdkLines(logger, ILogger::kWarning, "next attempt in").empty());
    EXPECT_EQ(stub.violations(), std::vector<std::string>{});
  }
}

// A handler that throws ends its session as a failure would: a Canceled event (reason Error,
// RuntimeError) and SessionStopped, never a session left half-way.
TEST(StreamingRecognitionTest, AHandlerThatThrowsEndsTheSessionWithACancellation) {
  SpeechStreamStub stub;
  Stream s(stub.url(), "en-US");
  s.recognizer->recognized.connect(
      [](const Speech::SpeechRecognitionEventArgs&) { throw std::runtime_error("handler bug"); });
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("stopped"));
  const std::vector<std::string> kinds = s.log.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"recognized", "canceled", "stopped"}));
  const RecognitionLog::Entry canceled = s.log.snapshot()[kinds.size() - 2];
  EXPECT_EQ(canceled.cancelReason, Speech::CancellationReason::Error);
  EXPECT_EQ(canceled.errorCode, Code::RuntimeError);
  EXPECT_NE(canceled.text.find("handler bug"), std::string::npos) << canceled.text;
  // The recogniser starts again like any cancelled one.
  s.recognizer->startContinuousRecognitionAsync().get();
  EXPECT_EQ(s.log.kinds().back(), "started");
}

// The service ends the connection between turns: the recogniser reconnects and the stub
// receives every pushed byte exactly once, in order; every utterance is recognised.
TEST(StreamingRecognitionTest, AConnectionClosedBetweenTurnsIsReplacedWithoutLosingAudio) {
  SpeechStreamStub::Script script;
  script.fault = Fault::CloseBetweenTurns;
  script.closeAfterPhrases = 1;
  SpeechStreamStub stub(script);
  Stream s(stub.url(), "en-US");
  std::string pushed;
  for (int n = 1; n <= 3; ++n) {
    const std::vector<uint8_t> audio = bytes(utterance());
    pushed.append(audio.begin(), audio.end());
    s.input->write(audio.data(), static_cast<uint32_t>(audio.size()));
    ASSERT_TRUE(s.log.waitForKind("recognized", static_cast<size_t>(n)));
  }
  s.input->close();
  ASSERT_TRUE(s.log.waitForKind("stopped"));
  EXPECT_EQ(
      texts(s.log, "recognized"),
      (std::vector<std::string>{"en-US utterance 1", "en-US utterance 2", "en-US utterance 3"}));
  EXPECT_EQ(s.log.snapshot()[s.log.snapshot().size() - 2].cancelReason,
            Speech::CancellationReason::EndOfStream);
  EXPECT_GE(stub.connectionCount(), 2u);
  // The stub ends a turn on its own, so the session may stop before the stub has read the audio
  // sent after that turn.end. The stub reads a connection's messages in order, so once it has seen
  // every connection end it has heard all they carried.
  ASSERT_TRUE(eventually([&] { return stub.endedConnections() == stub.connectionCount(); }));
  EXPECT_TRUE(stub.audio("en-US") == pushed)
      << stub.audio("en-US").size() << " bytes received, " << pushed.size() << " pushed";
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

// Stop in the middle of an utterance: the future completes, SessionStopped is the last event
// and the connection is closed (the stub sees its end).
TEST(StreamingRecognitionTest, StopMidTurnEndsTheStream) {
  SpeechStreamStub stub;
  Stream s(stub.url(), "en-US");
  push(*s.input, tone(1000));
  ASSERT_TRUE(s.log.waitForKind("recognizing"));
  s.recognizer->stopContinuousRecognitionAsync().get();
  EXPECT_EQ(s.log.kinds().back(), "stopped");
  EXPECT_TRUE(eventually([&] { return stub.endedConnections() == 1; }));
  push(*s.input, quiet(500));
  const size_t events = s.log.snapshot().size();
  // A new session on the same recogniser works again.
  s.recognizer->startContinuousRecognitionAsync().get();
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized"));
  EXPECT_GT(s.log.snapshot().size(), events);
}

// A recogniser released inside its own handler: nothing is waited for and nothing is raised
// afterwards; the I/O thread carries on for the others.
TEST(StreamingRecognitionTest, ARecognizerMayBeReleasedInsideItsOwnHandler) {
  SpeechStreamStub stub;
  auto doomed = std::make_unique<Stream>(stub.url(), "en-US");
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  doomed->recognizer->recognized.connect([&](const Speech::SpeechRecognitionEventArgs&) {
    doomed->recognizer.reset();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    released.notify_all();
  });
  push(*doomed->input, utterance());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, 10s, [&] { return done; }));
  }
  Stream other(stub.url(), "fr-FR");
  push(*other.input, utterance());
  ASSERT_TRUE(other.log.waitForKind("recognized"));
}

// Invariant: with 200 streams at once on the one I/O thread, every recogniser gets exactly the
// results of its own audio (the language's private-use subtag tells them apart), in order, and
// all events of all recognisers arrive on the same thread.
TEST(StreamingRecognitionTest, TwoHundredStreamsEachGetExactlyTheirOwnResults) {
  constexpr int kStreams = 200;
  SpeechStreamStub stub;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    // Generous limits: 200 handshakes at once on a loaded machine (or under a sanitizer) may
    // take seconds, and this test is about whose results are whose, not about time (nor about
    // a slow stub taken for a dead one).
    streams.push_back(std::make_unique<Stream>(stub.url(), "en-US-x-s" + std::to_string(i), kKey,
                                               60s, 60s, 60s, 60s));
  }
  const std::vector<uint8_t> audio = bytes(utterance());
  for (auto& s : streams) s->input->write(audio.data(), static_cast<uint32_t>(audio.size()));
  for (auto& s : streams) s->input->close();
  std::set<std::thread::id> threads;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    Stream& s = *streams[static_cast<size_t>(i)];
    ASSERT_TRUE(s.log.waitForKind("stopped", 1, 60s));
    const std::string language = "en-US-x-s" + std::to_string(i);
    EXPECT_EQ(texts(s.log, "recognized"), std::vector<std::string>{language + " utterance 1"})
        << "canceled: " << (texts(s.log, "canceled").empty() ? "" : texts(s.log, "canceled")[0]);
    EXPECT_EQ(
        texts(s.log, "recognizing"),
        (std::vector<std::string>{language + " utterance 1 (1)", language + " utterance 1 (2)"}));
    for (const auto& e : s.log.snapshot()) {
      if (e.kind != "started") threads.insert(e.thread);
    }
    EXPECT_EQ(stub.audio(language).size(), audio.size());
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

std::string asText(const std::vector<int16_t>& pcm) {
  const std::vector<uint8_t> b = bytes(pcm);
  return std::string(b.begin(), b.end());
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A connection that dies without a word (the stub stops reading and writing, no pongs, no close)
// after the first utterance. Whether the keep-alive finds it while nobody talks, or the next
// utterance goes into it before anyone noticed, that utterance is recognised once, over a new
// connection that heard all of it.
TEST(StreamingRecognitionTest, AConnectionThatDiesSilentlyCostsNoUtterance) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepAlive;
    std::chrono::milliseconds firstAnswer;
    bool waitForKeepAlive;  // let the keep-alive close the dead connection before talking again
  };
  const Case cases[] = {
      // Bounds far above a loopback round trip, so that a loaded machine never looks dead.
      {"found by the keep-alive between utterances", 500ms, 30s, true},
      {"found by the utterance that went into it", 60s, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechStreamStub::Script script;
    script.fault = Fault::GoSilent;
    script.closeAfterPhrases = 1;
    script.faultyConnections = 1;
    SpeechStreamStub stub(script);
    Stream s(stub.url(), "en-US", kKey, 5s, 60s, c.keepAlive, c.firstAnswer);
    push(*s.input, utterance());
    ASSERT_TRUE(s.log.waitForKind("recognized"));
    if (c.waitForKeepAlive) {
      ASSERT_TRUE(eventually([&] { return stub.endedConnections() == 1; }));
    }
    push(*s.input, utterance());
    ASSERT_TRUE(s.log.waitForKind("recognized", 2));
    EXPECT_EQ(texts(s.log, "recognized"),
              (std::vector<std::string>{"en-US utterance 1", "en-US utterance 2"}));
    EXPECT_TRUE(texts(s.log, "canceled").empty());
    // A machine slow enough to miss a keep-alive's answer may cost another connection; what
    // counts is that a new one heard the whole utterance. The phrase comes before the last of
    // the utterance's quiet has reached the stub: its record is awaited, not read at once.
    EXPECT_TRUE(eventually([&] {
      const auto connections = stub.connections();
      return std::any_of(connections.begin() + 1, connections.end(),
                         [](const auto& c) { return endsWith(c.audio, asText(utterance())); });
    })) << "a new connection heard the whole utterance";
    const auto connections = stub.connections();
    ASSERT_GE(connections.size(), 2u);
    EXPECT_TRUE(connections[0].faulty);
    EXPECT_EQ(stub.violations(), std::vector<std::string>{});
  }
}

// A service whose phrases do not say where they end (Offset 0 each time) still releases what
// they covered: when the connection dies after two utterances, the third goes to the new one
// alone, and no utterance is recognised twice.
TEST(StreamingRecognitionTest, PhrasesThatDoNotSayWhereTheyEndStillReleaseTheirAudio) {
  SpeechStreamStub::Script script;
  script.fault = Fault::GoSilent;
  script.closeAfterPhrases = 2;
  script.faultyConnections = 1;
  script.zeroOffsets = true;
  SpeechStreamStub stub(script);
  Stream s(stub.url(), "en-US", kKey, 5s, 60s, 60s, 1s);
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized"));
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized", 2));
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized", 3));
  EXPECT_FALSE(s.log.waitForKind("recognized", 4, 300ms));
  EXPECT_EQ(
      texts(s.log, "recognized"),
      (std::vector<std::string>{"en-US utterance 1", "en-US utterance 2", "en-US utterance 3"}));
  // No connection after the dead one heard more than the third utterance and the silence that
  // no phrase covered: the first two were released by their phrases.
  const auto connections = stub.connections();
  ASSERT_GE(connections.size(), 2u);
  for (size_t i = 1; i < connections.size(); ++i) {
    EXPECT_LT(connections[i].audio.size(), 2 * asText(utterance()).size());
  }
}

// The connection is cut in the middle of an utterance: the next connection hears the whole of
// it, from its first sample, and its final arrives once.
TEST(StreamingRecognitionTest, AConnectionDroppedMidUtteranceHandsTheWholeUtteranceOn) {
  SpeechStreamStub::Script script;
  script.fault = Fault::DropMidTurn;
  script.faultyConnections = 1;
  SpeechStreamStub stub(script);
  Stream s(stub.url(), "en-US");
  const std::vector<int16_t> speech = concat({tone(1500), quiet(400)});
  push(*s.input, speech);
  ASSERT_TRUE(s.log.waitForKind("recognized"));
  s.input->close();
  ASSERT_TRUE(s.log.waitForKind("stopped"));
  EXPECT_EQ(texts(s.log, "recognized"), std::vector<std::string>{"en-US utterance 1"});
  EXPECT_EQ(s.log.snapshot()[s.log.snapshot().size() - 2].cancelReason,
            Speech::CancellationReason::EndOfStream);
  const auto connections = stub.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_LT(connections[0].audio.size(), asText(speech).size()) << "the cut came mid-utterance";
  EXPECT_TRUE(connections[1].audio == asText(speech))
      << connections[1].audio.size() << " bytes on the new connection";
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

// A service that drops every turn right after its first hypothesis has done no work: each
// connection is a failed attempt, the stream backs off and cancels nothing, and once the service
// is back the turn's audio, held throughout, is heard whole by one connection and yields exactly
// one final.
TEST(StreamingRecognitionTest, ATurnLostMidUtteranceAgainAndAgainComesBackOnce) {
  SpeechStreamStub::Script script;
  script.fault = Fault::DropMidTurn;
  SpeechStreamStub stub(script);
  Stream s(stub.url(), "en-US");
  push(*s.input, utterance());
  // Each connection began the utterance: one hypothesis each.
  ASSERT_TRUE(eventually([&] { return texts(s.log, "recognizing").size() >= 5; }, 30s));
  EXPECT_GE(stub.connectionCount(), 5u);
  EXPECT_TRUE(texts(s.log, "canceled").empty());
  EXPECT_TRUE(texts(s.log, "recognized").empty());
  stub.setScript(SpeechStreamStub::Script{});
  ASSERT_TRUE(s.log.waitForKind("recognized", 1, 30s));
  s.input->close();
  ASSERT_TRUE(s.log.waitForKind("stopped"));
  EXPECT_EQ(texts(s.log, "recognized"), std::vector<std::string>{"en-US utterance 1"});
  EXPECT_EQ(s.log.snapshot()[s.log.snapshot().size() - 2].cancelReason,
            Speech::CancellationReason::EndOfStream);
  const auto connections = stub.connections();
  ASSERT_GE(connections.size(), 6u);
  EXPECT_TRUE(std::count_if(connections.begin(), connections.end(),
                            [](const auto& c) { return c.audio == asText(utterance()); }) == 1)
      << "one connection heard the whole utterance, from its first sample";
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

// An outage of one kind: how the service fails every attempt meanwhile.
struct OutageKind {
  const char* name;
  Fault fault;
  int status;
  std::string retryAfter;
  uint16_t closeCode = 0;                // close frames: the code the service sends
  std::string phraseStatus = "Success";  // the RecognitionStatus of every phrase
};

std::ostream& operator<<(std::ostream& out, const OutageKind& kind) { return out << kind.name; }

class OutageTest : public ::testing::TestWithParam<OutageKind> {};

// Ten seconds of outage while five streams keep talking: every attempt fails (closed at once, an
// upgrade answered with a gateway's status, accepted and closed before any message, a close frame
// right after the upgrade, turn.start answered and then a close frame, an utterance begun with
// a hypothesis and then a close frame or the TCP connection dropped, or every utterance answered
// with a phrase whose status is an error). The streams back off
// together through the address's gate, at most 12 connections per stream, nothing is cancelled,
// the log says what happens without a line per attempt, and once the service is back every
// utterance spoken meanwhile is recognised once.
TEST_P(OutageTest, FiveStreamsBackOffThroughOneGateAndEveryUtteranceComesBack) {
  constexpr int kStreams = 5;
  constexpr int kUtterancesInOutage = 4;
  constexpr auto kOutage = 10s;
  const OutageKind& kind = GetParam();
  CapturingLogger logger;
  logger.setMaxLevel(ILogger::kDebug);
  ScopedGlobalLogger scoped(&logger);
  // The limiters' time stands still until the test moves it: what they let through is theirs.
  FakeLogClock logClock;
  logClock.advance(3600 * 1000);  // clear of any earlier fake time in this process
  SpeechStreamStub::Script outage;
  outage.fault = kind.fault;
  outage.refuseStatus = kind.status;
  outage.retryAfter = kind.retryAfter;
  outage.closeCode = kind.closeCode;
  outage.closeReason = "overloaded";
  outage.status = kind.phraseStatus;
  SpeechStreamStub stub(outage);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Stream>(stub.url(), "en-US-x-o" + std::to_string(i)));
  }
  for (int n = 0; n < kUtterancesInOutage; ++n) {
    for (auto& s : streams) push(*s->input, utterance());
    std::this_thread::sleep_for(kOutage / kUtterancesInOutage);  // the streams talk on
  }
  // Read the stub first: every attempt it saw was let through before the admissions are read.
  const size_t attempts = stub.connectionCount();
  const auto admissions =
      SpeechEngine::ServiceHealth::of(stub.url().substr(std::string("http://").size()))
          ->admissions();
  // The gate acted: beyond each stream's first attempt and the failures that closed the gate,
  // only probes went out, and streams were made to wait. How often it probes is the gate's own
  // test's business, on an injected clock.
  EXPECT_GT(admissions.waits, 0u);
  EXPECT_LE(admissions.healthy, kStreams + SpeechEngine::ServiceHealth::kOutageFailures);
  EXPECT_LE(attempts, admissions.healthy + admissions.probes);
  EXPECT_GE(attempts, static_cast<size_t>(kStreams));
  EXPECT_LE(attempts, static_cast<size_t>(12 * kStreams));
  // The limiter acted: with its time standing still, one line told of the failed attempts, and
  // nothing at warning level came besides the limited lines (one each at the most).
  EXPECT_EQ(sdkLines(logger, ILogger::kWarning, "next attempt in").size(), 1u);
  EXPECT_LE(sdkLines(logger, ILogger::kWarning, "").size(), 2u);
  // No failure is lost from the count: the next line that passes tells of every attempt that
  // failed since the first, at least one for each of the other streams.
  logClock.advance(LogLimiter::kDefaultIntervalMs);
  std::vector<std::string> attemptLines;
  ASSERT_TRUE(eventually([&] {
    attemptLines = sdkLines(logger, ILogger::kWarning, "next attempt in");
    return attemptLines.size() == 2;
  }));
  const uint64_t told = 2 + leftOut(attemptLines[1]);
  EXPECT_GE(told, static_cast<uint64_t>(kStreams) + 1);
  EXPECT_LE(told, stub.connectionCount());
  for (auto& s : streams) EXPECT_TRUE(texts(s->log, "canceled").empty());

  stub.setScript(SpeechStreamStub::Script{});
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    Stream& s = *streams[static_cast<size_t>(i)];
    ASSERT_TRUE(s.log.waitForKind("recognized", kUtterancesInOutage, 30s));
    push(*s.input, utterance());
    ASSERT_TRUE(s.log.waitForKind("recognized", kUtterancesInOutage + 1, 30s));
    const std::string language = "en-US-x-o" + std::to_string(i);
    const std::vector<std::string> recognized = texts(s.log, "recognized");
    // The stub numbers every phrase it sends: where the outage answered utterances with an error
    // status, the numbers go on from those.
    const std::string prefix = language + " utterance ";
    size_t first = 1;
    if (kind.phraseStatus != "Success") {
      ASSERT_EQ(recognized[0].rfind(prefix, 0), 0u) << recognized[0];
      first = std::stoul(recognized[0].substr(prefix.size()));
      EXPECT_GT(first, 1u) << "the outage answered with its error status";
    }
    std::vector<std::string> expected;
    for (size_t n = first; n < first + kUtterancesInOutage + 1; ++n) {
      expected.push_back(prefix + std::to_string(n));
    }
    EXPECT_EQ(recognized, expected);
    EXPECT_TRUE(texts(s.log, "canceled").empty());
  }
  EXPECT_EQ(stub.violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutageTest,
    ::testing::Values(
        OutageKind{"TcpClosedAtOnce", Fault::CloseAtOnce, 0, ""},
        OutageKind{"Status500", Fault::Refuse, 500, ""},
        OutageKind{"Status502", Fault::Refuse, 502, ""},
        OutageKind{"Status503RetryAfter", Fault::Refuse, 503, "2"},
        OutageKind{"Status504", Fault::Refuse, 504, ""},
        OutageKind{"AcceptedThenClosed", Fault::CloseAfterUpgrade, 0, ""},
        OutageKind{"CloseFrame1011AfterUpgrade", Fault::CloseFrameAfterUpgrade, 0, "", 1011},
        OutageKind{"CloseFrame1013AfterUpgrade", Fault::CloseFrameAfterUpgrade, 0, "", 1013},
        OutageKind{"TurnStartThenClose1011", Fault::AnswerThenClose, 0, "", 1011},
        OutageKind{"HypothesisThenClose1011", Fault::HypothesisThenClose, 0, "", 1011},
        OutageKind{"HypothesisThenTcpDropped", Fault::DropMidTurn, 0, ""},
        OutageKind{"EveryPhraseStatusError", Fault::None, 0, "", 0, "Error"}),
    [](const ::testing::TestParamInfo<OutageKind>& info) { return info.param.name; });

// A server certificate the machine does not trust (a man in the middle, a proxy with its own
// certificate) is a configuration fault: each recogniser ends with one Canceled event
// (ConnectionFailure) after one handshake, the address's gate holds the recognisers made later to
// its probes, and the log names the problem once, counting the rest.
TEST(StreamingRecognitionTest, ARefusedCertificateCancelsAndHoldsTheAddress) {
  constexpr int kStreams = 5;
  CapturingLogger logger;
  ScopedGlobalLogger scoped(&logger);
  FakeLogClock logClock;
  logClock.advance(3600 * 1000);  // clear of any earlier fake time in this process
  SpeechStreamStub stub(SpeechStreamStub::Script{}, SpeechStreamStub::Tls::Untrusted);
  const std::string address = stub.url().substr(std::string("https://").size());
  size_t cancelled = 0;
  for (int set = 0; set < 2; ++set) {
    SCOPED_TRACE(set == 0 ? "the first streams" : "streams made after the refusals");
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_unique<Stream>(stub.url(), "en-US"));
      push(*streams.back()->input, utterance());
    }
    for (auto& s : streams) {
      ASSERT_TRUE(s->log.waitForKind("stopped", 1, 30s));
      std::vector<RecognitionLog::Entry> canceled;
      for (const auto& e : s->log.snapshot()) {
        if (e.kind == "canceled") canceled.push_back(e);
      }
      ASSERT_EQ(canceled.size(), 1u);
      EXPECT_EQ(canceled[0].errorCode, Code::ConnectionFailure);
      EXPECT_TRUE(canceled[0].gaveUp) << "a refusal";
      EXPECT_NE(canceled[0].text.find("TLS handshake failed"), std::string::npos)
          << canceled[0].text;
      ++cancelled;
    }
    EXPECT_EQ(stub.tlsHandshakes(), cancelled) << "one handshake per recogniser, no retry";
    EXPECT_TRUE(SpeechEngine::ServiceHealth::of(address)->outage());
  }
  EXPECT_GT(SpeechEngine::ServiceHealth::of(address)->admissions().waits, 0u)
      << "the later recognisers waited for the gate's probes";
  std::vector<std::string> lines = sdkLines(logger, ILogger::kWarning, "recognition stream failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TLS handshake failed"), std::string::npos) << lines[0];
  logClock.advance(LogLimiter::kDefaultIntervalMs);
  Stream last(stub.url(), "en-US");
  push(*last.input, utterance());
  ASSERT_TRUE(last.log.waitForKind("stopped", 1, 30s));
  lines = sdkLines(logger, ILogger::kWarning, "recognition stream failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(leftOut(lines[1]), 2 * kStreams - 1) << lines[1];
}

// The service's host is a name: sixty streams that start together against a resolver that takes
// 100 ms cost one lookup between them, and every one connects and is recognised; after every
// connection was cut at once, the cached answer serves the reconnections.
TEST(StreamingRecognitionTest, StreamsStartingTogetherShareOneSlowNameLookup) {
  constexpr int kStreams = 60;
  SpeechStreamStub stub;
  const std::string port = stub.url().substr(stub.url().rfind(':') + 1);
  std::atomic<int> lookups{0};
  SpeechEngine::HostLookup::setResolverForTests(
      [&](const std::string& host, const std::string& service,
          SpeechEngine::HostLookup::Endpoints* out, std::string* error) {
        if (host != "speech.stub.test") {
          *error = "unknown host";
          return false;
        }
        ++lookups;
        std::this_thread::sleep_for(100ms);  // the resolver's own latency, not a wait for a state
        out->emplace_back(boost::asio::ip::make_address("127.0.0.1"),
                          static_cast<uint16_t>(std::stoi(service)));
        return true;
      });
  struct Restore {
    ~Restore() { SpeechEngine::HostLookup::setResolverForTests(nullptr); }
  } restore;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Stream>("http://speech.stub.test:" + port,
                                               "en-US-x-n" + std::to_string(i), kKey, 60s, 60s, 60s,
                                               60s));
  }
  for (auto& s : streams) push(*s->input, utterance());
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(streams[static_cast<size_t>(i)]->log.waitForKind("recognized", 1, 60s));
  }
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(stub.connectionCount(), static_cast<size_t>(kStreams));

  stub.cutOpenConnections();
  ASSERT_TRUE(eventually([&] { return stub.endedConnections() == kStreams; }));
  for (auto& s : streams) push(*s->input, utterance());
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(streams[static_cast<size_t>(i)]->log.waitForKind("recognized", 2, 60s));
  }
  EXPECT_EQ(lookups.load(), 1) << "reconnections use the cached answer";
  for (auto& s : streams) EXPECT_TRUE(texts(s->log, "canceled").empty());
}

// A connection that had carried no audio lately is closed by the service: the recogniser does
// not reconnect just to resend the silence no phrase covered; the next audio takes it, with that
// silence, to a new connection.
TEST(StreamingRecognitionTest, AnIdleConnectionClosedByTheServiceIsReplacedByTheNextAudio) {
  CapturingLogger logger;
  ScopedGlobalLogger scoped(&logger);
  FakeLogClock logClock;
  logClock.advance(3600 * 1000);  // clear of any earlier fake time in this process
  SpeechStreamStub stub;
  Stream s(stub.url(), "en-US", kKey, 5s, 60s, 1s, 60s);
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized"));
  // Idle: longer than a keep-alive period since the last audio came from the stream.
  std::this_thread::sleep_for(1500ms);
  stub.cutOpenConnections();
  // The recogniser decided to wait for audio instead of resending the silence no phrase covered.
  ASSERT_TRUE(eventually([&] {
    return !sdkLines(logger, ILogger::kInfo,
                     "connection closed by the service; the next audio opens a new connection")
                .empty();
  }));
  EXPECT_TRUE(sdkLines(logger, ILogger::kInfo, "go to a new connection").empty());
  EXPECT_EQ(stub.connectionCount(), 1u);
  push(*s.input, utterance());
  ASSERT_TRUE(s.log.waitForKind("recognized", 2));
  EXPECT_EQ(texts(s.log, "recognized"),
            (std::vector<std::string>{"en-US utterance 1", "en-US utterance 2"}));
  // A machine too slow for the keep-alive may cost another connection afterwards; what counts is
  // that a new one heard the whole utterance.
  // The phrase comes before the last of the utterance's quiet has reached the stub.
  EXPECT_TRUE(eventually([&] {
    const auto connections = stub.connections();
    return connections.size() >= 2 &&
           std::any_of(connections.begin() + 1, connections.end(),
                       [](const auto& c) { return endsWith(c.audio, asText(utterance())); });
  }));
  EXPECT_TRUE(texts(s.log, "canceled").empty());
}

// Releasing the last streaming recogniser inside its own SessionStarted handler, with audio
// queued: the handler's thread is the shared I/O thread, whose runtime goes with the recogniser;
// what the session does after the handler returns must not touch freed memory (AddressSanitizer
// watches), and a recogniser made afterwards works.
TEST(StreamingRecognitionTest, ReleasedInsideSessionStartedWithAudioQueued) {
  SpeechStreamStub stub;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto config = Speech::SpeechConfig::fromHost(stub.url(), kKey);
    config->setProperty(Speech::PropertyId::RecognitionLanguage, "en-US");
    config->setRecognitionEngine(Speech::RecognitionEngine::Streaming);
    auto input = Speech::Audio::PushAudioInputStream::create(
        Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
    auto recognizer = Speech::SpeechRecognizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamInput(input));
    push(*input, utterance());
    Speech::SpeechRecognizer* const raw = recognizer.get();
    std::mutex mutex;
    std::condition_variable changed;
    bool startReturned = false;  // guarded by mutex
    bool released = false;       // guarded by mutex
    recognizer->sessionStarted.connect([&](const Speech::SessionEventArgs&) {
      // The release waits until the starting thread is done with the recogniser, so that the
      // handler's thread alone holds it.
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return startReturned; });
      }
      recognizer.reset();
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      changed.notify_all();
    });
    std::future<void> started = raw->startContinuousRecognitionAsync();
    std::unique_lock<std::mutex> lock(mutex);
    startReturned = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return released; }));
  }
  Stream after(stub.url(), "fr-FR");
  push(*after.input, utterance());
  ASSERT_TRUE(after.log.waitForKind("recognized"));
}

// The protocol's encoder and parser, which the fuzz target also drives.
TEST(StreamProtocolTest, MessagesRoundTripAndMalformedOnesAreRefused) {
  namespace P = SpeechEngine::StreamProtocol;
  const std::string text = P::encodeText("speech.config", "0123456789abcdef0123456789abcdef",
                                         "2026-01-01T00:00:00.000Z", "application/json", "{}");
  P::Message m;
  std::string error;
  ASSERT_TRUE(P::parseText(text, &m, &error)) << error;
  EXPECT_EQ(m.header("path"), "speech.config");
  EXPECT_EQ(m.header("X-REQUESTID"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(m.body, "{}");
  const uint8_t pcm[4] = {1, 2, 3, 4};
  const std::string audio = P::encodeAudio("ab", "t", pcm, 4);
  ASSERT_TRUE(P::parseBinary(audio, &m, &error)) << error;
  EXPECT_EQ(m.header("Content-Type"), "audio/x-wav");
  EXPECT_EQ(m.body, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(P::wavHeader(8000).size(), 44u);

  struct Bad {
    const char* name;
    std::string data;
    bool binary;
  };
  const std::vector<Bad> bad = {
      {"no blank line", "Path: turn.start\r\n", false},
      {"nameless header", ": x\r\n\r\n{}", false},
      {"too large", "Path: a\r\n\r\n" + std::string(P::kMaxServiceMessageBytes, ' '), false},
      {"short binary", std::string("\x00", 1), true},
      {"length past end", std::string("\x00\x20Path: audio\r\n", 15), true},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(b.binary ? P::parseBinary(b.data, &m, &error) : P::parseText(b.data, &m, &error));
    EXPECT_FALSE(error.empty());
  }

  struct Meaning {
    std::string message;
    P::ServiceEvent::Kind kind;
    P::ServiceEvent::Status status;
    std::string text;
    bool ok;
  };
  using K = P::ServiceEvent::Kind;
  using S = P::ServiceEvent::Status;
  const std::vector<Meaning> meanings = {
      {"Path:turn.start\r\n\r\n{}", K::TurnStart, S::Success, "", true},
      {"Path:speech.hypothesis\r\n\r\n{\"Text\":\"he\"}", K::Hypothesis, S::Success, "he", true},
      {"Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\",\"DisplayText\":\"Hi.\"}",
       K::Phrase, S::Success, "Hi.", true},
      {"Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"InitialSilenceTimeout\"}", K::Phrase,
       S::NoMatch, "", true},
      {"Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Error\"}", K::Phrase, S::Other, "",
       true},
      {"Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\"}", K::Phrase, S::Success, "",
       false},
      {"Path:speech.hypothesis\r\n\r\nnot json", K::Hypothesis, S::Success, "", false},
      // Nested as deep as taken, then a level deeper: refused as a body that is not JSON.
      {"Path:speech.hypothesis\r\n\r\n{\"Text\":\"he\",\"x\":" + std::string(63, '[') +
           std::string(63, ']') + "}",
       K::Hypothesis, S::Success, "he", true},
      {"Path:speech.hypothesis\r\n\r\n{\"Text\":\"he\",\"x\":" + std::string(64, '[') +
           std::string(64, ']') + "}",
       K::Hypothesis, S::Success, "", false},
      {"X-RequestId:1\r\n\r\n{}", K::Ignored, S::Success, "", false},
  };
  for (const Meaning& meaning : meanings) {
    SCOPED_TRACE(meaning.message);
    ASSERT_TRUE(P::parseText(meaning.message, &m, &error));
    P::ServiceEvent event;
    error.clear();
    ASSERT_EQ(P::interpret(m, &event, &error), meaning.ok) << error;
    if (!meaning.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(event.kind, meaning.kind);
    EXPECT_EQ(event.status, meaning.status);
    EXPECT_EQ(event.text, meaning.text);
  }

  // Where a phrase ends (Offset + Duration): only whole, non-negative, sane numbers count.
  const std::vector<std::pair<std::string, int64_t>> ends = {
      {R"("Offset":5000000,"Duration":12000000)", 17000000},
      {R"("Offset":0,"Duration":0)", 0},
      {R"("Duration":12000000)", -1},
      {R"("Offset":-1,"Duration":12000000)", -1},
      {R"("Offset":1.5,"Duration":12000000)", -1},
      {R"("Offset":"5","Duration":12000000)", -1},
      {R"("Offset":18446744073709551615,"Duration":1)", -1},
  };
  for (const auto& [members, endTicks] : ends) {
    SCOPED_TRACE(members);
    const std::string message =
        "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\",\"DisplayText\":\"Hi.\"," +
        members + "}";
    ASSERT_TRUE(P::parseText(message, &m, &error));
    P::ServiceEvent event;
    ASSERT_TRUE(P::interpret(m, &event, &error)) << error;
    EXPECT_EQ(event.endTicks, endTicks);
  }
}

}  // namespace
