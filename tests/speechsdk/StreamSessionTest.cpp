// The streaming recogniser's rules, driven on an injected clock: what a connection must do to earn
// trust, what every kind of end costs before and after it did, what a close code means, when a
// loss waits for new audio, and how long a ping is given.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/DialPolicy.h"
#include "speechsdk/StreamProtocol.h"
#include "speechsdk/StreamSession.h"
#include "support/CapturingLogger.h"
#include "support/FakeLogClock.h"

namespace {

using Microsoft::CognitiveServices::Speech::ConnectionHistory;
using SpeechEngine::DialPolicy;
using SpeechEngine::ServiceHealth;
using SpeechEngine::StreamCloseFrame;
using SpeechEngine::StreamFailure;
using SpeechEngine::StreamLiveness;
using SpeechEngine::StreamSession;
using Kind = StreamSession::Action::Kind;
using Clock = StreamSession::Clock;
using Microsoft::CognitiveServices::Speech::CancellationErrorCode;
using std::chrono::milliseconds;
namespace StreamProtocol = SpeechEngine::StreamProtocol;

constexpr StreamLiveness::Limits kLimits{milliseconds(5000), milliseconds(2000),
                                         milliseconds(30000)};
constexpr uint32_t kRate = 8000;
constexpr size_t kSecond = 2 * kRate;

std::string serviceText(const char* path, const std::string& body = "{}") {
  return StreamProtocol::encodeText(path, "turn", "2026-01-01T00:00:00.000Z", "application/json",
                                    body);
}
std::string hypothesis() { return serviceText("speech.hypothesis", R"({"Text":"hel"})"); }
std::string phrase(long long endTicks) {
  return serviceText("speech.phrase", R"({"RecognitionStatus":"Success","DisplayText":"hello",)"
                                      R"("Offset":0,"Duration":)" +
                                          std::to_string(endTicks) + "}");
}

std::string turnStart() { return serviceText("turn.start"); }
std::string noMatch() { return serviceText("speech.phrase", R"({"RecognitionStatus":"NoMatch"})"); }

// One session and the actions of its last event.
struct Driver {
  StreamSession session{kLimits, kRate};
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  StreamSession::Actions last;

  void advance(int ms) { now += milliseconds(ms); }

  bool has(Kind kind) const { return find(kind) != nullptr; }
  const StreamSession::Action* find(Kind kind) const {
    for (const StreamSession::Action& a : last) {
      if (a.kind == kind) return &a;
    }
    return nullptr;
  }
  size_t count(Kind kind) const {
    size_t n = 0;
    for (const StreamSession::Action& a : last) n += a.kind == kind;
    return n;
  }

  // Audio taken from the stream, then a pump; the actions are the pump's.
  void audio(size_t bytes, bool closed = false) {
    std::vector<uint8_t> pcm(bytes, 7);
    session.audioTaken(pcm.data(), pcm.size(), closed, now);
    pump();
  }
  void pump() {
    last.clear();
    session.pump(now, last);
  }
  void start() {
    last.clear();
    session.start(last);
    ASSERT_TRUE(has(Kind::SessionStarted));
  }
  // The dial the last actions asked for completes: the connection opens, speech.config is
  // written, and the session sends what it holds (one message).
  void connect() {
    ASSERT_TRUE(has(Kind::Dial));
    session.dialStarted();
    last.clear();
    session.opened(now, last);
    ASSERT_TRUE(has(Kind::SendConfig));
    session.writable();
    pump();
  }
  // Everything held is sent, one message per write.
  void sendAll() {
    do {
      session.writable();
      pump();
    } while (has(Kind::SendAudio));
  }
  // An event, then the pump that follows every event; the actions are both's.
  void message(const std::string& text) {
    last.clear();
    session.message(text, true, now, last);
    session.pump(now, last);
  }
  void closeFrame(uint16_t code, const std::string& reason = "") {
    last.clear();
    session.ended(boost::beast::websocket::error::closed, StreamCloseFrame{code, reason}, now,
                  last);
    session.pump(now, last);
  }
  void cut() {
    last.clear();
    session.ended(boost::asio::error::connection_reset, std::nullopt, now, last);
    session.pump(now, last);
  }
  // A connection that carries the turn, earns trust by answering through a keep-alive period
  // (no phrase, which would restart the count of losses) and is reset.
  void loseTurnOnEarnedConnection() {
    connect();
    sendAll();
    advance(5000);
    message(hypothesis());
    ASSERT_TRUE(has(Kind::Earned));
    cut();
  }
  void attemptFailed(const StreamFailure& failure) {
    last.clear();
    session.attemptFailed(failure, now, last);
    session.pump(now, last);
  }
  // The dialer's wait ended.
  void retry() {
    session.retry();
    pump();
  }
};

// Before a connection earned trust, every way it can end is a failed attempt: reported for the
// back-off and the gate, its audio held for the next connection, nothing cancelled, however often
// it happens.
TEST(StreamSessionTest, EveryEndBeforeTrustIsAFailedAttemptAndCancelsNothing) {
  struct Shape {
    const char* name;
    std::function<void(Driver&)> end;
    const char* details;  // part of the reported failure's text
  };
  const std::vector<Shape> shapes = {
      {"close frame 1011 right after the upgrade", [](auto& t) { t.closeFrame(1011, "busy"); },
       "code 1011 (busy)"},
      {"close frame 1013 right after the upgrade", [](auto& t) { t.closeFrame(1013); },
       "code 1013"},
      {"turn.start, then close frame 1011",
       [](auto& t) {
         t.message(turnStart());
         ASSERT_FALSE(t.has(Kind::Earned));
         t.closeFrame(1011);
       },
       "code 1011"},
      // A back end that begins an utterance and then fails: a hypothesis is progress, not trust.
      {"a hypothesis, then close frame 1011",
       [](auto& t) {
         t.message(serviceText("speech.startDetected"));
         t.message(hypothesis());
         ASSERT_TRUE(t.has(Kind::Recognizing));
         ASSERT_FALSE(t.has(Kind::Earned));
         t.closeFrame(1011, "overloaded");
       },
       "code 1011 (overloaded)"},
      {"a hypothesis, then a reset mid-utterance",
       [](auto& t) {
         t.message(hypothesis());
         t.message(hypothesis());
         ASSERT_FALSE(t.has(Kind::Earned));
         t.cut();
       },
       "connection lost"},
      {"a close frame without a code", [](auto& t) { t.closeFrame(0); }, "with a close frame"},
      {"a reset", [](auto& t) { t.cut(); }, "connection lost"},
      {"a message that is not the service's", [](auto& t) { t.message("no headers"); },
       "malformed message"},
      {"an error status",
       [](auto& t) { t.message(serviceText("speech.phrase", R"({"RecognitionStatus":"Error"})")); },
       "status Error"},
      {"silence after audio",
       [](auto& t) {
         t.advance(2000);  // the first-answer window: a ping goes out
         t.last.clear();
         t.session.wake(t.now, t.last);
         ASSERT_TRUE(t.has(Kind::Ping));
         t.session.pingWritten(t.now, t.last);
         t.advance(2000);
         t.last.clear();
         t.session.wake(t.now, t.last);
       },
       "no sign of life"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Driver t;
    t.start();
    t.audio(kSecond);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      t.connect();
      ASSERT_TRUE(t.has(Kind::SendAudio));
      shape.end(t);
      const StreamSession::Action* failed = t.find(Kind::AttemptFailed);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->failure.action, StreamFailure::Action::Retry);
      EXPECT_NE(failed->failure.details.find(shape.details), std::string::npos)
          << failed->failure.details;
      EXPECT_TRUE(t.has(Kind::Close));
      EXPECT_FALSE(t.has(Kind::Canceled));
      EXPECT_FALSE(t.has(Kind::Earned));
      EXPECT_FALSE(t.has(Kind::Dial)) << "the dialer's wait comes first";
      EXPECT_EQ(t.session.ledger().pending(), kSecond) << "the audio waits for the next one";
      t.pump();
      EXPECT_FALSE(t.has(Kind::Dial)) << "nor does new audio cut the wait short";
      t.retry();
    }
    EXPECT_TRUE(t.session.running());
  }
}

// Codes that say our request is wrong end the session as a refused request does, whether or not
// the connection had earned trust; before trust the attempt is reported too, for the gate.
TEST(StreamSessionTest, CloseCodesThatRefuseTheRequestCancel) {
  for (const uint16_t code : {1002, 1003, 1007, 1008, 1009}) {
    for (const bool earned : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (earned ? " after trust" : " before trust"));
      Driver t;
      t.start();
      t.audio(kSecond);
      t.connect();
      if (earned) t.message(phrase(1000000));
      ASSERT_EQ(t.session.earned(), earned);
      t.closeFrame(code, "no");
      const StreamSession::Action* canceled = t.find(Kind::Canceled);
      ASSERT_NE(canceled, nullptr);
      EXPECT_EQ(canceled->code, CancellationErrorCode::BadRequest);
      EXPECT_NE(canceled->text.find(std::to_string(code)), std::string::npos);
      EXPECT_EQ(t.has(Kind::AttemptFailed), !earned);
      EXPECT_TRUE(t.has(Kind::SessionStopped));
      EXPECT_FALSE(t.session.running());
    }
  }
}

// Once the connection earned trust, what is not the service's protocol is a fault of the service
// and cancels, as an error status does.
TEST(StreamSessionTest, NonsenseAfterTrustCancels) {
  struct Case {
    const char* name;
    std::string message;
    bool text;
    const char* details;
  };
  const std::vector<Case> cases = {
      {"malformed", "no headers", true, "malformed message"},
      {"binary", "\x01\x02", false, "unexpected binary message"},
      {"error status", serviceText("speech.phrase", R"({"RecognitionStatus":"Error"})"), true,
       "status Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver t;
    t.start();
    t.audio(kSecond);
    t.connect();
    t.message(phrase(1000000));
    ASSERT_TRUE(t.session.earned());
    t.last.clear();
    t.session.message(c.message, c.text, t.now, t.last);
    const StreamSession::Action* canceled = t.find(Kind::Canceled);
    ASSERT_NE(canceled, nullptr);
    EXPECT_EQ(canceled->code, CancellationErrorCode::ServiceError);
    EXPECT_NE(canceled->text.find(c.details), std::string::npos) << canceled->text;
    EXPECT_FALSE(t.has(Kind::AttemptFailed));
  }
}

// Every cancellation says whether the session gave up on the service, so that whoever starts the
// next session knows whether to wait: it did for a refusal (an upgrade, a close code, a
// certificate), a turn lost again and again, and an earned connection silent past its answer limit;
// it did not for a fault of one turn on a connection that earned trust.
TEST(StreamSessionTest, EveryCancellationSaysWhetherTheSessionGaveUpOnTheService) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> act;  // after audio was taken and a dial asked for
    CancellationErrorCode code;
    bool gaveUp;
  };
  const auto earn = [](Driver& t) {
    t.connect();
    t.message(phrase(1000000));
    ASSERT_TRUE(t.session.earned());
  };
  const auto attemptRefused = [](StreamFailure failure) {
    return [failure](Driver& t) {
      t.session.dialStarted();
      t.attemptFailed(failure);
    };
  };
  const std::vector<Case> cases = {
      {"an upgrade refused with 401",
       attemptRefused(SpeechEngine::classifyUpgradeStatus(401, "", 0)),
       CancellationErrorCode::AuthenticationFailure, true},
      {"a refused certificate",
       attemptRefused(SpeechEngine::classifyAttemptError(
           SpeechEngine::AttemptStage::Tls, boost::asio::error::connection_reset, true)),
       CancellationErrorCode::ConnectionFailure, true},
      {"close code 1008 before trust",
       [](Driver& t) {
         t.connect();
         t.closeFrame(1008, "policy");
       },
       CancellationErrorCode::BadRequest, true},
      {"close code 1008 after trust",
       [&](Driver& t) {
         earn(t);
         t.closeFrame(1008, "policy");
       },
       CancellationErrorCode::BadRequest, true},
      {"a turn lost again and again",
       [](Driver& t) {
         for (unsigned loss = 0; loss <= StreamSession::kMaxTurnMoves; ++loss) {
           ASSERT_NO_FATAL_FAILURE(t.loseTurnOnEarnedConnection());
         }
       },
       CancellationErrorCode::ConnectionFailure, true},
      {"earned, then silent past its answer limit while it answers pings",
       [&](Driver& t) {
         earn(t);
         t.sendAll();
         for (int i = 0; i < 8; ++i) {
           t.advance(4000);
           t.last.clear();
           t.session.control(t.now, t.last);
         }
         t.last.clear();
         t.session.wake(t.now, t.last);
       },
       CancellationErrorCode::ServiceTimeout, true},
      {"earned, then a phrase with status Error",
       [&](Driver& t) {
         earn(t);
         t.message(serviceText("speech.phrase", R"({"RecognitionStatus":"Error"})"));
       },
       CancellationErrorCode::ServiceError, false},
      {"earned, then a message that is not the service's",
       [&](Driver& t) {
         earn(t);
         t.message("no headers");
       },
       CancellationErrorCode::ServiceError, false},
      {"earned, then a binary message",
       [&](Driver& t) {
         earn(t);
         t.last.clear();
         t.session.message("\x01\x02", false, t.now, t.last);
       },
       CancellationErrorCode::ServiceError, false},
      {"earned, then a message too large to read",
       [&](Driver& t) {
         earn(t);
         t.last.clear();
         t.session.ended(boost::beast::websocket::error::message_too_big, std::nullopt, t.now,
                         t.last);
       },
       CancellationErrorCode::ServiceError, false},
      {"earned, then a result handler threw",
       [&](Driver& t) {
         earn(t);
         t.last.clear();
         t.session.handlerThrew("Recognized", "boom", t.last);
       },
       CancellationErrorCode::RuntimeError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver t;
    t.start();
    t.audio(kSecond);
    ASSERT_TRUE(t.has(Kind::Dial));
    c.act(t);
    const StreamSession::Action* canceled = t.find(Kind::Canceled);
    ASSERT_NE(canceled, nullptr);
    EXPECT_EQ(canceled->code, c.code) << canceled->text;
    EXPECT_FALSE(canceled->endOfStream);
    EXPECT_EQ(canceled->gaveUp, c.gaveUp) << canceled->text;
    EXPECT_FALSE(t.session.running());
  }
}

// Trust comes from audio the service confirmed (a phrase, one without a match included) or from
// answering through a whole keep-alive period; a hypothesis alone is progress, not trust. Trust is
// reported once per connection, before the result it came with.
TEST(StreamSessionTest, TrustIsEarnedByAPhraseOrAKeepAlivePeriodOfAnswers) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> act;
    bool earned;
  };
  const std::vector<Case> cases = {
      {"a hypothesis", [](auto& t) { t.message(hypothesis()); }, false},
      {"hypotheses until just before a keep-alive period",
       [](auto& t) {
         for (int i = 0; i < 5; ++i) {
           t.message(hypothesis());
           t.advance(999);
         }
         t.message(hypothesis());
       },
       false},
      {"a hypothesis a keep-alive period after the upgrade",
       [](auto& t) {
         t.advance(5000);
         t.message(hypothesis());
       },
       true},
      {"a phrase", [](auto& t) { t.message(phrase(5000000)); }, true},
      {"a hypothesis, then a phrase",
       [](auto& t) {
         t.message(hypothesis());
         ASSERT_FALSE(t.has(Kind::Earned));
         t.message(phrase(5000000));
       },
       true},
      {"a phrase without a match", [](auto& t) { t.message(noMatch()); }, true},
      {"turn.start and speech.startDetected",
       [](auto& t) {
         t.message(turnStart());
         t.message(serviceText("speech.startDetected"));
       },
       false},
      {"a pong within the keep-alive",
       [](auto& t) {
         t.advance(4999);
         t.last.clear();
         t.session.control(t.now, t.last);
       },
       false},
      {"a pong a keep-alive period after the upgrade",
       [](auto& t) {
         t.advance(5000);
         t.last.clear();
         t.session.control(t.now, t.last);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver t;
    t.start();
    t.audio(kSecond);
    t.connect();
    c.act(t);
    EXPECT_EQ(t.count(Kind::Earned), c.earned ? 1u : 0u);
    EXPECT_EQ(t.session.earned(), c.earned);
    if (c.earned && !t.last.empty() && t.last.back().kind != Kind::Earned) {
      EXPECT_EQ(t.last.front().kind, Kind::Earned) << "reported before the result";
    }
    t.message(phrase(5000000));
    EXPECT_EQ(t.count(Kind::Earned), c.earned ? 0u : 1u) << "once per connection";
  }
}

// An earned connection that ends takes its turn's unconfirmed audio to a new one at once; the
// fourth loss in a row without a phrase ends the session. The connections earn trust by answering
// through a keep-alive period, as a phrase would restart the count.
TEST(StreamSessionTest, ATurnLostAgainAndAgainOnEarnedConnectionsIsCancelled) {
  Driver t;
  t.start();
  t.audio(kSecond);
  for (unsigned loss = 1; loss <= StreamSession::kMaxTurnMoves; ++loss) {
    SCOPED_TRACE(loss);
    ASSERT_NO_FATAL_FAILURE(t.loseTurnOnEarnedConnection());
    EXPECT_FALSE(t.has(Kind::AttemptFailed)) << "a loss, not a failed attempt";
    EXPECT_TRUE(t.has(Kind::Dial)) << "the unconfirmed audio goes at once";
    EXPECT_FALSE(t.has(Kind::Canceled));
  }
  ASSERT_NO_FATAL_FAILURE(t.loseTurnOnEarnedConnection());
  const StreamSession::Action* canceled = t.find(Kind::Canceled);
  ASSERT_NE(canceled, nullptr);
  EXPECT_EQ(canceled->code, CancellationErrorCode::ConnectionFailure);
  EXPECT_TRUE(t.has(Kind::SessionStopped));
}

// A lost earned connection waits for new audio only when it was idle: no new audio for a
// keep-alive period, and the service owes nothing: neither an answer to audio sent since it last
// spoke, nor the phrase of an utterance it began. Either debt alone sends the audio at once.
TEST(StreamSessionTest, ALossIsIdleOnlyWhenNothingIsOwed) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> after;  // after the connection earned trust with a phrase
    int quietMs;                         // since the last audio from the stream
    bool waitsForAudio;
  };
  const std::vector<Case> cases = {
      {"audio lately, answer owed", [](auto& t) { t.sendAll(); }, 1000, false},
      {"quiet for a keep-alive, an answer owed, no utterance open", [](auto& t) { t.sendAll(); },
       5000, false},
      {"quiet for a keep-alive, an utterance open, no answer owed",
       [](auto& t) {
         t.sendAll();
         t.message(hypothesis());
       },
       5000, false},
      {"quiet for a keep-alive, nothing owed",
       [](auto& t) {
         t.sendAll();
         t.message(phrase(5000000));  // half a second: half of what was sent stays unconfirmed
       },
       5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver t;
    t.start();
    t.audio(kSecond);
    t.connect();
    t.message(phrase(1000000));  // earned, the utterance closed; the rest of the audio follows
    ASSERT_TRUE(t.session.earned());
    c.after(t);
    ASSERT_GT(t.session.ledger().unconfirmed(), 0u);
    t.advance(c.quietMs);
    t.cut();
    EXPECT_FALSE(t.has(Kind::AttemptFailed)) << "a loss, not a failed attempt";
    EXPECT_EQ(t.has(Kind::Dial), !c.waitsForAudio);
    if (c.waitsForAudio) {
      t.audio(320);
      EXPECT_TRUE(t.has(Kind::Dial)) << "the next audio reconnects";
    }
  }
}

// A ping's wait counts from when it was written: a ping queued behind a slow uplink still gets its
// whole wait, and the wake-up moves to the written ping's deadline instead of twice the wait.
TEST(StreamSessionTest, APingIsGivenItsWaitFromWhenItWasWritten) {
  Driver t;
  t.start();
  t.audio(kSecond);
  t.connect();
  t.sendAll();
  t.message(phrase(10000000));  // everything confirmed: nothing owed
  t.advance(5000);              // the keep-alive
  t.last.clear();
  t.session.wake(t.now, t.last);
  ASSERT_TRUE(t.has(Kind::Ping));
  ASSERT_EQ(t.find(Kind::WakeAt)->at, t.now + milliseconds(10000)) << "unwritten: twice the wait";
  t.advance(300);
  t.last.clear();
  t.session.pingWritten(t.now, t.last);
  const StreamSession::Action* wake = t.find(Kind::WakeAt);
  ASSERT_NE(wake, nullptr);
  EXPECT_EQ(wake->at, t.now + milliseconds(5000));
  t.advance(5000);
  t.last.clear();
  t.session.wake(t.now, t.last);
  EXPECT_TRUE(t.has(Kind::Close)) << "dead after the written ping's wait";
}

// A refused certificate cancels, and the dialer hears of it first so that the address is held.
TEST(StreamSessionTest, AttemptFailuresBeforeTheUpgradeFollowTheirClassification) {
  Driver t;
  t.start();
  t.audio(kSecond);
  ASSERT_TRUE(t.has(Kind::Dial));
  t.session.dialStarted();
  StreamFailure refused = SpeechEngine::classifyAttemptError(
      SpeechEngine::AttemptStage::Tls, boost::asio::error::connection_reset, true);
  t.attemptFailed(refused);
  const StreamSession::Action* failed = t.find(Kind::AttemptFailed);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->failure.holdAddress);
  const StreamSession::Action* canceled = t.find(Kind::Canceled);
  ASSERT_NE(canceled, nullptr);
  EXPECT_EQ(canceled->code, CancellationErrorCode::ConnectionFailure);
  EXPECT_LT(failed - t.last.data(), canceled - t.last.data()) << "the gate hears of it first";
}

// A stop asked for inside a handler holds every further result back until it runs.
TEST(StreamSessionTest, AStopAskedForInsideAHandlerHoldsResultsBack) {
  Driver t;
  t.start();
  t.audio(kSecond);
  t.connect();
  t.session.stopRequested();
  t.message(hypothesis());
  EXPECT_FALSE(t.has(Kind::Recognizing));
  t.message(phrase(5000000));
  EXPECT_FALSE(t.has(Kind::Recognized));
  t.last.clear();
  t.session.stop(t.last);
  EXPECT_TRUE(t.has(Kind::SessionStopped));
  EXPECT_FALSE(t.session.running());
}

// A service that begins every utterance and then fails (a hypothesis, then a close frame 1011 or a
// reset) is an outage like any other: each connection is a failed attempt, so the stream's
// back-off grows with every one of them and nothing resets it, while a phrase earns trust and
// resets it. The turn's audio is held throughout and sent whole to the next connection.
TEST(StreamSessionTest, AServiceThatFailsAfterAHypothesisBacksOffAsAnyOutage) {
  struct Shape {
    const char* name;
    std::function<void(Driver&)> end;
  };
  const std::vector<Shape> shapes = {
      {"close frame 1011", [](auto& t) { t.closeFrame(1011, "overloaded"); }},
      {"a reset", [](auto& t) { t.cut(); }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Driver t;
    DialPolicy policy(std::make_shared<ServiceHealth>(), ConnectionHistory::create());
    // Time moves on until the policy lets the stream dial.
    auto waitForAdmission = [&] {
      DialPolicy::Decision admitted = policy.dialAsked(t.now);
      while (!admitted.dial) {
        t.now = std::max(t.now + milliseconds(1), admitted.until);
        admitted = policy.dialAsked(t.now);
      }
    };
    t.start();
    t.audio(kSecond);
    milliseconds previous{-1};
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(t.has(Kind::Dial));
      waitForAdmission();
      t.connect();
      t.sendAll();
      EXPECT_EQ(t.session.ledger().turnSent(), kSecond) << "the whole turn, from its start";
      t.advance(300);
      t.message(hypothesis());
      ASSERT_TRUE(t.has(Kind::Recognizing));
      shape.end(t);
      EXPECT_EQ(t.count(Kind::Earned), 0u);
      const StreamSession::Action* failed = t.find(Kind::AttemptFailed);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(t.session.ledger().pending(), kSecond) << "held for the next connection";
      const DialPolicy::Decision wait = policy.failed(t.now, failed->failure);
      const milliseconds step = std::chrono::duration_cast<milliseconds>(wait.until - t.now);
      EXPECT_GE(step, previous) << "the back-off never shrinks";
      if (round >= 2) {
        EXPECT_GT(step, milliseconds(0));
      }
      previous = step;
      t.now = std::max(t.now, wait.until);
      t.retry();
    }
    EXPECT_GE(previous, milliseconds(1000)) << "it grew";
    // The service is back: the phrase earns trust, and the back-off starts again from nothing.
    waitForAdmission();
    t.connect();
    t.sendAll();
    t.message(phrase(10000000));
    ASSERT_EQ(t.count(Kind::Earned), 1u);
    ASSERT_EQ(t.count(Kind::Recognized), 1u);
    policy.earned(t.now);
    t.cut();
    t.audio(320);
    ASSERT_TRUE(t.has(Kind::Dial));
    EXPECT_TRUE(policy.dialAsked(t.now).dial);
    t.connect();
    t.last.clear();
    t.session.ended(boost::asio::error::connection_reset, std::nullopt, t.now, t.last);
    const StreamSession::Action* failed = t.find(Kind::AttemptFailed);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(policy.failed(t.now, failed->failure).until, t.now) << "the first retry is at once";
  }
}

// Every line a failing service makes each stream repeat has a process-wide limiter of its own: the
// info line of an idle loss does not take the slot of the warning about resent audio, and a line
// left out is counted in the next one of its kind that passes.
TEST(StreamSessionTest, TheResentAudioWarningHasALimiterOfItsOwn) {
  CapturingLogger logger;
  ScopedGlobalLogger scoped(&logger);
  FakeLogClock logClock;
  // Clear of any earlier fake time in this process, this test's own earlier runs included.
  static uint64_t runs = 0;
  logClock.advance(3600 * 1000 + ++runs * 60 * 1000);
  const auto lines = [&](int level, const std::string& part) {
    std::vector<std::string> out;
    for (const CapturingLogger::Line& line : logger.lines()) {
      if (line.level == level && line.text.find(part) != std::string::npos) {
        out.push_back(line.text);
      }
    }
    return out;
  };
  // Earned, then lost after a keep-alive period with nothing owed: the idle loss's info line.
  const auto loseIdle = [](Driver& t) {
    t.connect();
    t.sendAll();
    t.message(phrase(5000000));
    ASSERT_TRUE(t.session.earned());
    t.advance(5000);
    t.cut();
    ASSERT_FALSE(t.has(Kind::Dial));
  };
  // Earned, then lost while owed an answer: the warning about resent audio.
  const auto loseOwed = [](Driver& t) {
    t.connect();
    t.message(phrase(1000000));
    ASSERT_TRUE(t.session.earned());
    t.sendAll();
    t.cut();
    ASSERT_TRUE(t.has(Kind::Dial));
  };
  Driver idle;
  idle.start();
  idle.audio(kSecond);
  loseIdle(idle);
  ASSERT_EQ(lines(ILogger::kInfo, "the next audio opens a new connection").size(), 1u);
  Driver owed;
  owed.start();
  owed.audio(kSecond);
  loseOwed(owed);
  ASSERT_EQ(lines(ILogger::kWarning, "go to a new connection").size(), 1u)
      << "the warning passes though the info line passed just before";
  Driver again;
  again.start();
  again.audio(kSecond);
  loseOwed(again);
  EXPECT_EQ(lines(ILogger::kWarning, "go to a new connection").size(), 1u) << "left out";
  logClock.advance(LogLimiter::kDefaultIntervalMs);
  loseOwed(owed);
  const std::vector<std::string> warnings = lines(ILogger::kWarning, "go to a new connection");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[1].find("(1 more like this left out)"), std::string::npos) << warnings[1];
  EXPECT_EQ(lines(ILogger::kInfo, "the next audio opens a new connection").size(), 1u);
}

}  // namespace
