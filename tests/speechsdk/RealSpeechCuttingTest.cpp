// Real speech on a noisy line: sentences synthesised with espeak-ng, 2 s of line noise between
// them, white noise over the whole stream, streamed as a telephone line does, without any end of
// burst. Each sentence must become one utterance, cut within 1 s after the sentence ends and
// never inside it. Positions are sample counts of the stream, never clock time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "SpeechTestUtil.h"
#include "speechsdk/UtteranceSegmenter.h"
#include "support/HttpStub.h"
#include "support/SynthesizedSpeech.h"

namespace {

using namespace SpeechTest;
using SpeechEngine::UtteranceSegmenter;
using TestSupport::HttpStub;
using TestSupport::HttpStubRequest;
using TestSupport::HttpStubResponse;
using TestSupport::NoisyLine;

constexpr size_t kRate = 8000;
constexpr size_t kGap = 2 * kRate;     // line noise between sentences
constexpr size_t kLatest = 1 * kRate;  // a cut comes at most this long after the sentence
constexpr uint64_t kNoiseSeed = 0x5eed2113;

const std::vector<std::string> kTexts = {
    "Please send the quarterly report to the main office before noon tomorrow.",
    "The weather on the coast will be windy, with heavy rain in the evening.",
    "Thank you for calling, the next free operator will take your call.",
};

// An utterance as sample positions of the stream: [begin, end).
struct Cut {
  size_t begin = 0;
  size_t end = 0;
  size_t samples = 0;
};

// Feeds the line 10 ms at a time. A pause ends an utterance at the end of a 10-ms frame, and the
// frames line up with the pieces fed, so each end is exact.
std::vector<Cut> cutLine(const std::vector<int16_t>& pcm) {
  UtteranceSegmenter segmenter(kRate);
  std::vector<std::vector<int16_t>> done;
  std::vector<Cut> cuts;
  for (size_t at = 0; at < pcm.size(); at += 80) {
    const size_t n = std::min<size_t>(80, pcm.size() - at);
    segmenter.feed(pcm.data() + at, n, done);
    for (; cuts.size() < done.size();) {
      const size_t samples = done[cuts.size()].size();
      cuts.push_back({at + n - samples, at + n, samples});
    }
  }
  return cuts;
}

int ms(long samples) { return static_cast<int>(samples * 1000 / static_cast<long>(kRate)); }

class RealSpeechCuttingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sentences = TestSupport::synthesizeSentences(kTexts, error); }
  static void TearDownTestSuite() { sentences.reset(); }

  void SetUp() override {
    if (!sentences) {
      GTEST_SKIP() << "real speech needs espeak-ng and sox (scripts/install-deps.sh installs "
                      "them): "
                   << error;
    }
  }

  static NoisyLine line(double noiseDbfs) {
    return TestSupport::makeNoisyLine(*sentences, kGap, noiseDbfs, kNoiseSeed);
  }

  static std::optional<std::vector<std::vector<int16_t>>> sentences;
  static std::string error;
};

std::optional<std::vector<std::vector<int16_t>>> RealSpeechCuttingTest::sentences;
std::string RealSpeechCuttingTest::error;

TEST_F(RealSpeechCuttingTest, EachSentenceIsOneUtteranceCutSoonAfterItsEnd) {
  for (double noise : {-60.0, -45.0, -30.0}) {
    SCOPED_TRACE(testing::Message() << "white noise at " << noise << " dBFS");
    const NoisyLine l = line(noise);
    const std::vector<Cut> cuts = cutLine(l.pcm);
    ASSERT_EQ(cuts.size(), l.sentences.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "sentence " << i + 1);
      const NoisyLine::Span& s = l.sentences[i];
      EXPECT_LE(cuts[i].begin, s.begin) << "the utterance misses the start of the sentence";
      EXPECT_GE(cuts[i].end, s.end) << "cut inside the sentence";
      EXPECT_LE(cuts[i].end, s.end + kLatest) << "cut too late";
      std::printf(
          "[   cuts   ] %.0f dBFS, sentence %zu (%d ms): starts %d ms before it, cut %d ms "
          "after its end\n",
          noise, i + 1, ms(static_cast<long>(s.end - s.begin)),
          ms(static_cast<long>(s.begin) - static_cast<long>(cuts[i].begin)),
          ms(static_cast<long>(cuts[i].end) - static_cast<long>(s.end)));
    }
  }
}

// The same line through a recogniser with the REST engine against the HTTP stub: one request per
// sentence, each carrying the utterance the segmenter cut (upsampled to 16 kHz), and no request
// for the line noise that follows the last sentence, up to the end of the stream.
TEST_F(RealSpeechCuttingTest, TheRestEngineMakesOneRequestPerSentence) {
  const NoisyLine l = line(-30.0);
  const std::vector<Cut> cuts = cutLine(l.pcm);
  ASSERT_EQ(cuts.size(), l.sentences.size());

  HttpStub stub;
  std::atomic<int> answered{0};
  stub.setHandler([&answered](const HttpStubRequest&) {
    return HttpStubResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"s)" +
                                           std::to_string(++answered) + "\"}");
  });
  auto config = Speech::SpeechConfig::fromHost(stub.url(), "TEST-KEY");
  config->setProperty(Speech::PropertyId::RecognitionLanguage, "en-US");
  auto stream = Speech::Audio::PushAudioInputStream::create(
      Speech::Audio::AudioStreamFormat::fromWaveFormat(8000, 16, 1));
  RecognitionLog log;  // before the recogniser: it outlives the handlers
  auto recognizer = Speech::SpeechRecognizer::fromConfig(
      config, Speech::Audio::AudioConfig::fromStreamInput(stream));
  log.connect(*recognizer);
  recognizer->startContinuousRecognitionAsync().get();
  for (size_t at = 0; at < l.pcm.size(); at += 160) {  // 20-ms packets
    const auto from = l.pcm.begin() + static_cast<std::ptrdiff_t>(at);
    push(*stream,
         std::vector<int16_t>(from, from + std::min<std::ptrdiff_t>(160, l.pcm.end() - from)));
  }
  stream->close();  // after 2 s of line noise: nothing is pending any more
  ASSERT_TRUE(log.waitForKind("stopped", 1, 30s));

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), cuts.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "request " << i + 1);
    EXPECT_EQ(TestSupport::checkRecognitionRequest(requests[i], "TEST-KEY"), "");
    const TestSupport::WavInfo wav = TestSupport::parseWav(requests[i].body);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.samples.size(), 2 * cuts[i].samples);
  }
  std::vector<std::string> kinds;
  for (const auto& e : log.snapshot())
    kinds.push_back(e.kind + (e.text.empty() ? "" : ":" + e.text));
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "recognized:s1", "recognized:s2",
                                             "recognized:s3", "canceled", "stopped"}));
}

}  // namespace
