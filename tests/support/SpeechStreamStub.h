#pragma once

#include <string>

#include "speechsdk/testing/StreamServiceStub.h"

namespace TestSupport {

// SpeechStreamStub: the streaming recognition stub (SpeechEngine::Testing::StreamServiceStub, see
// its contract) as the tests use it: listening from construction, on one I/O thread, keeping every
// connection's record. With Tls::Untrusted it listens for wss and presents a certificate for
// "localhost" issued by the test PKI's intermediate, whose root no client trusts unless told to;
// url() is then "https://localhost:<port>" and tlsHandshakes() counts the clients' attempts.
// Throws std::runtime_error when it cannot listen.
class SpeechStreamStub : public SpeechEngine::Testing::StreamServiceStub {
 public:
  enum class Tls { Untrusted };

  SpeechStreamStub();
  explicit SpeechStreamStub(Script script);
  SpeechStreamStub(Script script, Tls tls);
};

}  // namespace TestSupport
