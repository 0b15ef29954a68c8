#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/Service.h"
#include "service/azure/JobGraph.h"
#include "shared/Crypto/TlsCredentials.h"
#include "shared/UtilsJson.h"
#include "speechsdk/RestRecognitionEngine.h"
#include "speechsdk/StreamProtocol.h"
#include "tests/shared/Crypto/TrustFixture.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers grow every frame several times over; their runs show that nothing overflows, the
// plain build measures the margin.
constexpr bool kMeasureDepth = false;
#else
constexpr bool kMeasureDepth = true;
#endif

// The daemon's default thread stack size, in force for the test's lifetime; the process's earlier
// default comes back afterwards.
class ThreadStackTest : public TrustFixture {
 protected:
  void SetUp() override {
    TrustFixture::SetUp();
    ASSERT_EQ(pthread_getattr_default_np(&previous), 0);
    ASSERT_TRUE(applyThreadStackSize());
  }
  void TearDown() override {
    pthread_setattr_default_np(&previous);
    pthread_attr_destroy(&previous);
    TrustFixture::TearDown();
  }

  // Runs `work` on a new std::thread, as the daemon's threads are made. With kMeasureDepth, returns
  // the most stack it used (the unused part below the caller is filled with a pattern first, and
  // the lowest byte that changed marks the depth); 0 otherwise.
  static size_t runOnNewThread(const std::function<void()>& work) {
    size_t deepest = 0;
    std::thread([&] {
      pthread_attr_t attributes;
      void* low = nullptr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
      }
      auto* bottom = static_cast<volatile unsigned char*>(low);
      const auto top = reinterpret_cast<uintptr_t>(low) + size;
      const auto here = reinterpret_cast<uintptr_t>(&attributes);
      // Leave the caller's frame and the red zone below it alone.
      const size_t unused = low != nullptr && here - 4096 > reinterpret_cast<uintptr_t>(low)
                                ? here - 4096 - reinterpret_cast<uintptr_t>(low)
                                : 0;
      if (kMeasureDepth) {
        for (size_t k = 0; k < unused; ++k) bottom[k] = 0xA5;
      }
      work();
      if (kMeasureDepth && unused != 0) {
        size_t k = 0;
        while (k < unused && bottom[k] == 0xA5) ++k;
        deepest = top - (reinterpret_cast<uintptr_t>(low) + k);
      }
    }).join();
    return deepest;
  }

  pthread_attr_t previous;
};

TEST_F(ThreadStackTest, ANewThreadGetsTheDaemonsStackSize) {
  size_t size = 0;
  std::thread([&size] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }).join();
  EXPECT_EQ(size, kThreadStackBytes);
}

std::string nestedDefinition(int depth) {
  // The definition object is the first level; "x" holds the rest.
  const int arrays = depth - 1;
  return R"({"id":"p","source":"en-US","targets":[{"language":"de-DE"}],"x":)" +
         std::string(static_cast<size_t>(arrays), '[') +
         std::string(static_cast<size_t>(arrays), ']') + "}";
}

// A cloud service's answer: an object whose "x" holds the rest of `depth` levels (members in the
// order dump() writes them).
std::string nestedAnswer(int depth) {
  const size_t arrays = static_cast<size_t>(depth - 1);
  return R"({"DisplayText":"Hi.","RecognitionStatus":"Success","x":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}";
}

// The deepest work the daemon's threads do, on a thread of the daemon's stack size: the op 1
// definitions a client may send and the answers of the cloud services (the deepest one taken,
// copied and dumped as the service and the pipeline do; deeper ones, up to a payload full of
// brackets, refused while parsing, at the parse sites themselves) and TLS handshakes with both
// kinds of key. None may overflow the stack, and in the plain build the
// deepest leaves at least three quarters of it unused.
TEST_F(ThreadStackTest, TheDeepestWorkFitsTheStackWithRoomToSpare) {
  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const auto handshake = [this](TestPki::KeyType keyType) {
    const TestPki::Credential server = pki.leaf(TestPki::Leaf::kValid, keyType);
    struct ContextDeleter {
      void operator()(SSL_CTX* context) const { TestPki::freeSslContext(context); }
    };
    std::unique_ptr<SSL_CTX, ContextDeleter> serverContext(
        Crypto::createSslContext(TestPki::tlsMethod()));
    std::unique_ptr<SSL_CTX, ContextDeleter> client(Crypto::createSslContext(TestPki::tlsMethod()));
    ASSERT_NE(serverContext, nullptr);
    ASSERT_NE(client, nullptr);
    std::string error;
    const std::string chain = TestPki::bundle({server.certificate, pki.intermediate.certificate});
    ASSERT_TRUE(Crypto::useCertificateChain(
        serverContext.get(), chain.c_str(),
        TestPki::privateKey(server.key, TestPki::KeyEncoding::kPkcs8Pem).c_str(), error))
        << error;
    Crypto::appendCachedCaCertificates(TestPki::certificateStore(client.get()));
    const TestPki::HandshakeResult result =
        TestPki::handshake(serverContext.get(), client.get(), "host.test");
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.verifyResult, 0);
  };
  const Case cases[] = {
      {"deepest definition taken",
       [] {
         const std::string text = nestedDefinition(AzureServices::kMaxDefinitionDepth);
         const nlohmann::json definition =
             AzureServices::parsePipelineDefinition(text.data(), text.size());
         std::string reason;
         EXPECT_TRUE(AzureServices::checkPipelineDefinition(definition, &reason)) << reason;
         const nlohmann::json copy = definition;  // createPipeline and the pipeline keep copies
         EXPECT_EQ(copy.dump(), text);
       }},
      {"one level deeper, and a payload full of brackets",
       [] {
         for (const int depth : {AzureServices::kMaxDefinitionDepth + 1, 32000}) {
           SCOPED_TRACE(depth);
           const std::string text = nestedDefinition(depth);
           EXPECT_THROW(AzureServices::parsePipelineDefinition(text.data(), text.size()),
                        std::invalid_argument);
         }
       }},
      {"deepest answer taken",
       [] {
         const std::string text = nestedAnswer(Utils::kMaxAnswerDepth);
         const nlohmann::json answer = Utils::parseJsonBounded(text, Utils::kMaxAnswerDepth);
         ASSERT_FALSE(answer.is_discarded());
         const nlohmann::json copy = answer;
         EXPECT_EQ(copy.dump(), text);
         EXPECT_EQ(SpeechEngine::recognitionAnswerOutcome(text, 0).kind,
                   SpeechEngine::RecognitionOutcome::Kind::Recognized);
       }},
      {"answers one level deeper, and full of brackets",
       [] {
         namespace P = SpeechEngine::StreamProtocol;
         for (const int depth : {Utils::kMaxAnswerDepth + 1, 100000}) {
           SCOPED_TRACE(depth);
           const std::string text = nestedAnswer(depth);
           EXPECT_TRUE(Utils::parseJsonBounded(text, Utils::kMaxAnswerDepth).is_discarded());
           EXPECT_EQ(SpeechEngine::recognitionAnswerOutcome(text, 0).kind,
                     SpeechEngine::RecognitionOutcome::Kind::Error);
           P::Message message;
           message.headers.emplace_back("Path", "speech.phrase");
           message.body = text;
           P::ServiceEvent event;
           std::string error;
           EXPECT_FALSE(P::interpret(message, &event, &error));
           EXPECT_EQ(error, "speech.phrase body is not JSON");
         }
       }},
      {"TLS handshake, RSA", [&] { handshake(TestPki::KeyType::kRsa); }},
      {"TLS handshake, EC", [&] { handshake(TestPki::KeyType::kEc); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t deepest = runOnNewThread(c.work);
    if (kMeasureDepth) {
      std::printf("[  stack   ] %s: %zu bytes of stack\n", c.name, deepest);
      EXPECT_GT(deepest, 0u);
      EXPECT_LT(deepest, kThreadStackBytes / 4) << deepest << " bytes of stack";
    }
  }
}

}  // namespace
