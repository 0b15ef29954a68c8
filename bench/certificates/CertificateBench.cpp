// Certificate verification with the root-CA cache warm and cold, and SHA-256 signatures made and
// checked with RSA-2048 and P-256 keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/Crypto/CertificateCollection.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/Crypto/RootCaCache.h"
#include "shared/Crypto/Signature.h"
#include "shared/UtilsTime.h"
#include "support/pki/TestPki.h"

namespace {

constexpr int kGeneratedRoots = 150;

// The module with one CA file of 150 generated roots plus the test root, and the intermediate as
// the collection a leaf is verified with. Made once; lives until the process ends.
struct Setup {
  TestPki::TempDir dir;
  Crypto::CertificateCollection* chain = nullptr;
  X509* leaf = nullptr;

  Setup() {
    const TestPki::Pki& pki = TestPki::Pki::get();
    Crypto::initialize(nullptr, nullptr);
    const std::vector<std::string> locations = {
        dir.write("roots.pem",
                  TestPki::generatedRoots(kGeneratedRoots) + TestPki::toPem(pki.root.certificate))};
    Crypto::setRootCaLocations(&locations);
    chain = Crypto::loadCertificateCollection(TestPki::toPem(pki.intermediate.certificate).c_str());
    leaf = pki.leaf(TestPki::Leaf::kValid).certificate;
  }
};

Setup& setup() {
  static Setup* instance = new Setup();
  return *instance;
}

void verifyOnce(benchmark::State& state, const Setup& s) {
  std::string error;
  if (!Crypto::isCertVerifiedByCollection(s.leaf, s.chain, &error))
    state.SkipWithError(error.c_str());
}

// Every call copies the 151 cached roots into a store of its own, then verifies.
void BM_VerifyWarmCache(benchmark::State& state) {
  const Setup& s = setup();
  verifyOnce(state, s);  // builds the cache
  for (auto _ : state) verifyOnce(state, s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyWarmCache)->Threads(1)->Threads(4)->UseRealTime();

// Every call finds the cache expired and reads the CA file again.
void BM_VerifyColdCache(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    Crypto::internal::setCaCacheBuildTimeMs(static_cast<uint64_t>(Utils::nowMs()) - 61000);
    verifyOnce(state, s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyColdCache);

TestPki::Credential signingLeaf(int64_t type) {
  return TestPki::Pki::get().leaf(TestPki::Leaf::kValid,
                                  type == 0 ? TestPki::KeyType::kRsa : TestPki::KeyType::kEc);
}

const std::string kMessage(1024, 'm');

void BM_Sign(benchmark::State& state) {
  const TestPki::Credential leaf = signingLeaf(state.range(0));
  state.SetLabel(state.range(0) == 0 ? "RSA-2048" : "P-256");
  for (auto _ : state) {
    unsigned char* signature = nullptr;
    size_t length = 0;
    std::string error;
    if (!Crypto::signUsingCertificate(kMessage.data(), kMessage.size(), leaf.certificate, leaf.key,
                                      &signature, &length, error)) {
      state.SkipWithError(error.c_str());
    }
    delete[] signature;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1);

void BM_VerifySignature(benchmark::State& state) {
  const TestPki::Credential leaf = signingLeaf(state.range(0));
  state.SetLabel(state.range(0) == 0 ? "RSA-2048" : "P-256");
  unsigned char* signature = nullptr;
  size_t length = 0;
  std::string error;
  Crypto::signUsingCertificate(kMessage.data(), kMessage.size(), leaf.certificate, leaf.key,
                               &signature, &length, error);
  EVP_PKEY* publicKey = Crypto::getPublicKey(leaf.certificate);
  for (auto _ : state) {
    if (!Crypto::verifyUsingPublicKey(kMessage.data(), kMessage.size(), publicKey, signature,
                                      length, error)) {
      state.SkipWithError("signature did not verify");
    }
  }
  Crypto::freeKey(publicKey);
  delete[] signature;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature)->Arg(0)->Arg(1);

}  // namespace
