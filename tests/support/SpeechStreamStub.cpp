/*
 * Builds the stream service stub with a script and either default options or a TLS identity for
 * "localhost" under the test PKI's intermediate, then starts it, throwing when it cannot listen.
 */
#include "SpeechStreamStub.h"

#include <stdexcept>
#include <utility>

#include "support/pki/TestPki.h"

namespace TestSupport {
namespace {

using Stub = SpeechEngine::Testing::StreamServiceStub;

// A leaf for "localhost" under the test PKI's intermediate, made once per process.
SpeechEngine::Testing::TlsIdentity untrustedIdentity() {
  // A function-local static, so the certificate is built on first use only, even with several
  // threads.
  static const TestPki::CertificatePtr leaf = [] {
    const TestPki::Pki& pki = TestPki::Pki::get();
    TestPki::CertificateSpec recipe;
    recipe.subject = {{"CN", "localhost"}};
    recipe.dnsNames = {"localhost"};
    recipe.usage = TestPki::Usage::kServerAuth;
    recipe.key = pki.ecLeafKey;
    recipe.issuer = pki.intermediate;
    return TestPki::build(recipe);
  }();
  SpeechEngine::Testing::TlsIdentity identity;
  identity.certificate = leaf.get();
  identity.key = TestPki::Pki::get().ecLeafKey;
  // The intermediate goes along as the chain so the peer receives it with the leaf.
  identity.chain = {TestPki::Pki::get().intermediate.certificate};
  return identity;
}

Stub::Options options(bool untrusted) {
  Stub::Options o;
  // Without TLS the options stay at their defaults.
  if (untrusted) o.tls = untrustedIdentity();
  return o;
}

}  // namespace

SpeechStreamStub::SpeechStreamStub() : SpeechStreamStub(Script{}) {}

SpeechStreamStub::SpeechStreamStub(Script script) : Stub(std::move(script), options(false)) {
  // Throwing here keeps a test from going on with a stub that has no listening port.
  if (!start()) throw std::runtime_error("the speech stream stub cannot listen");
}

SpeechStreamStub::SpeechStreamStub(Script script, Tls) : Stub(std::move(script), options(true)) {
  if (!start()) throw std::runtime_error("the speech stream stub cannot listen");
}

}  // namespace TestSupport
