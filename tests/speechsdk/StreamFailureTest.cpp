// What each way a streaming connection fails means: retried (holding the audio) or cancelled,
// counted against the address or the process's own, and how long the service asked to wait.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "speechsdk/StreamFailure.h"

namespace {

using SpeechEngine::AttemptStage;
using SpeechEngine::StreamFailure;
using Action = StreamFailure::Action;
using Code = Microsoft::CognitiveServices::Speech::CancellationErrorCode;
using std::chrono::milliseconds;

// A fixed "now" handed to every parser, so that Retry-After values, dates above all, are measured
// from a known instant and not from the clock.
constexpr std::time_t kNow = 1797000000;  // 2026-12-10T...Z

// How a status that refuses the WebSocket upgrade is classified, with the Retry-After header it
// came with.
TEST(StreamFailureTest, UpgradeStatuses) {
  struct Case {
    unsigned status;
    std::string retryAfter;
    Action action;
    Code code;
    milliseconds wait;
  };
  // Each row gives the status, the header text, and the expected action, code and wait. For
  // example, 429 with "3600" expects 60000 ms, not 3600000, so a long wait is capped at a minute.
  // " 12 " expects 12000 ms, so spaces around the number are ignored. "soon" and "-5" expect no
  // wait.
  const std::vector<Case> cases = {
      {400, "", Action::Cancel, Code::BadRequest, milliseconds(0)},
      {401, "", Action::Cancel, Code::AuthenticationFailure, milliseconds(0)},
      {403, "", Action::Cancel, Code::Forbidden, milliseconds(0)},
      {404, "", Action::Cancel, Code::BadRequest, milliseconds(0)},
      {302, "", Action::Cancel, Code::BadRequest, milliseconds(0)},
      {408, "", Action::Retry, Code::ServiceTimeout, milliseconds(0)},
      {429, "7", Action::Retry, Code::TooManyRequests, milliseconds(7000)},
      {429, "3600", Action::Retry, Code::TooManyRequests, milliseconds(60000)},
      {500, "", Action::Retry, Code::ServiceError, milliseconds(0)},
      {502, "5", Action::Retry, Code::ServiceError, milliseconds(0)},  // honoured on 429/503 only
      {503, " 12 ", Action::Retry, Code::ServiceUnavailable, milliseconds(12000)},
      {503, "soon", Action::Retry, Code::ServiceUnavailable, milliseconds(0)},
      {503, "-5", Action::Retry, Code::ServiceUnavailable, milliseconds(0)},
      {504, "", Action::Retry, Code::ServiceTimeout, milliseconds(0)},
  };
  // Every status here came from the service, so none is local, and the details must name the
  // status as "HTTP <n>".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After '" + c.retryAfter + "'");
    const StreamFailure f = SpeechEngine::classifyUpgradeStatus(c.status, c.retryAfter, kNow);
    EXPECT_EQ(f.action, c.action);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.retryAfter, c.wait);
    EXPECT_FALSE(f.local);
    EXPECT_NE(f.details.find("HTTP " + std::to_string(c.status)), std::string::npos) << f.details;
  }
}

// Retry-After may also be an HTTP date. Here it is built 20 s after kNow and read back as 20000
// ms.
TEST(StreamFailureTest, RetryAfterAsADate) {
  std::tm fields{};
  const std::time_t later = kNow + 20;
  gmtime_r(&later, &fields);
  char date[64];
  // The GMT form of an HTTP date, made from `later` through gmtime_r.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  EXPECT_EQ(SpeechEngine::parseRetryAfter(date, kNow), milliseconds(20000));
  // Measured from one second past the date, the date has gone by, and that gives no wait rather
  // than a negative one.
  EXPECT_EQ(SpeechEngine::parseRetryAfter(date, later + 1), milliseconds(0)) << "in the past";
  EXPECT_EQ(SpeechEngine::parseRetryAfter(std::string(date) + "x", kNow), milliseconds(0));
  EXPECT_EQ(SpeechEngine::parseRetryAfter("", kNow), milliseconds(0));
}

// How a failure before the service answered is classified, by the stage where it happened and its
// error code.
TEST(StreamFailureTest, AttemptErrors) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  // Wraps an errno value in the system category, the form in which the operating system reports
  // socket errors.
  const auto sys = [](int e) {
    return boost::system::error_code(e, boost::system::system_category());
  };
  struct Case {
    const char* name;
    AttemptStage stage;
    boost::system::error_code ec;
    bool certificate;
    Action action;
    bool local;
    std::string details;
  };
  // Running out of descriptors, memory or buffers is marked local: the fault is this process's own
  // and not the address's. A TLS eof is retried, but with the certificate flag set it cancels.
  const std::vector<Case> cases = {
      {"refused", AttemptStage::Connect, sys(ECONNREFUSED), false, Action::Retry, false,
       "could not connect: "},
      {"no descriptors", AttemptStage::Connect, sys(EMFILE), false, Action::Retry, true,
       "could not connect: "},
      {"no descriptors in the system", AttemptStage::Connect, sys(ENFILE), false, Action::Retry,
       true, ""},
      {"no memory", AttemptStage::Tls, sys(ENOMEM), false, Action::Retry, true, "TLS handshake"},
      {"no buffers", AttemptStage::Connect, sys(ENOBUFS), false, Action::Retry, true, ""},
      {"time limit", AttemptStage::Upgrade, asio::error::timed_out, false, Action::Retry, false,
       "timed out connecting to the service"},
      {"TLS cut short", AttemptStage::Tls, asio::error::eof, false, Action::Retry, false,
       "TLS handshake failed: "},
      {"certificate", AttemptStage::Tls, asio::error::eof, true, Action::Cancel, false,
       "recognition stream TLS handshake failed"},
      {"upgrade without a status", AttemptStage::Upgrade, asio::error::eof, false, Action::Retry,
       false, "handshake failed: "},
      {"closed before any answer", AttemptStage::FirstAnswer, websocket::error::closed, false,
       Action::Retry, false, "connection closed before the service answered"},
      {"reset before any answer", AttemptStage::FirstAnswer, sys(ECONNRESET), false, Action::Retry,
       false, "connection lost before the service answered: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument says whether the TLS failure was a refused certificate.
    const StreamFailure f = SpeechEngine::classifyAttemptError(c.stage, c.ec, c.certificate);
    EXPECT_EQ(f.action, c.action);
    EXPECT_EQ(f.local, c.local);
    EXPECT_EQ(f.stage, c.stage);
    // Only a substring of the details is expected, since the text may go on with the error's own
    // message.
    EXPECT_NE(f.details.find(c.details), std::string::npos) << f.details;
  }
}

// Once the service has answered, a message too big cancels, and an ordinary close or a reset is
// retried.
TEST(StreamFailureTest, LossesOfAConnectionThatHadAnswered) {
  namespace websocket = boost::beast::websocket;
  const StreamFailure tooBig = SpeechEngine::classifyLoss(websocket::error::message_too_big);
  EXPECT_EQ(tooBig.action, Action::Cancel);
  EXPECT_EQ(tooBig.code, Code::ServiceError);
  const StreamFailure closed = SpeechEngine::classifyLoss(boost::asio::error::eof);
  EXPECT_EQ(closed.action, Action::Retry);
  EXPECT_EQ(closed.details, "connection closed by the service");
  const StreamFailure reset = SpeechEngine::classifyLoss(
      boost::system::error_code(ECONNRESET, boost::system::system_category()));
  EXPECT_EQ(reset.action, Action::Retry);
  // rfind from position 0 can match only at the start, so this checks that the details begin with
  // the prefix.
  EXPECT_EQ(reset.details.rfind("connection lost: ", 0), 0u) << reset.details;
}

// A close frame: codes that say our request is wrong cancel as a 400 does, every other code is
// retried; the code and a printable reason go into the text.
TEST(StreamFailureTest, CloseFrames) {
  struct Case {
    uint16_t code;
    const char* reason;
    Action action;
    const char* details;
  };
  // Code 0 stands for a close frame without a code, so the text names no code. In the 1011 row the
  // reason's newline comes out as '?', so only printable characters reach the text.
  const Case cases[] = {
      {1000, "", Action::Retry, "connection closed by the service with code 1000"},
      {1001, "going away", Action::Retry, "with code 1001 (going away)"},
      {1011, "internal\nerror", Action::Retry, "with code 1011 (internal?error)"},
      {1012, "", Action::Retry, "with code 1012"},
      {1013, "try again later", Action::Retry, "with code 1013 (try again later)"},
      {4000, "", Action::Retry, "with code 4000"},
      {0, "", Action::Retry, "with a close frame"},
      {1002, "", Action::Cancel, "with code 1002"},
      {1003, "", Action::Cancel, "with code 1003"},
      {1007, "", Action::Cancel, "with code 1007"},
      {1008, "policy", Action::Cancel, "with code 1008 (policy)"},
      {1009, "", Action::Cancel, "with code 1009"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const StreamFailure f = SpeechEngine::classifyClose(c.code, c.reason);
    EXPECT_EQ(f.action, c.action);
    // Only cancelled rows check the code, and each of them expects BadRequest.
    if (c.action == Action::Cancel) {
      EXPECT_EQ(f.code, Code::BadRequest);
    }
    EXPECT_NE(f.details.find(c.details), std::string::npos) << f.details;
  }
  // A 500-character reason must still leave the details at 200 characters or fewer.
  EXPECT_LE(SpeechEngine::classifyClose(1011, std::string(500, 'x')).details.size(), 200u);
}

}  // namespace
