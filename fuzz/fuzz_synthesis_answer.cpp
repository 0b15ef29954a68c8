// libFuzzer target: the synthesis service's answer as the speech layer handles it. The answer's
// status, content type, body and the pieces the network cuts the body into come from the input;
// they go through the REST synthesis engine's answer handling (SynthesisAnswer) inside a real
// SpeechSynthesizer (holding back the RIFF header, cutting blocks, events, output stream). Only
// the HTTP transfer itself is replaced. The input:
//
//   byte 0          status: kStatuses[its low 3 bits]
//   byte 1          content type: kContentTypes[bits 0-1]; transfer result: kResults[bits 2-3]
//   byte 2          number of cut points n (low 4 bits)
//   next 2n bytes   the lengths of the first n pieces (big-endian 16 bits each)
//   the rest        the body (a RIFF/WAVE header and PCM, for a real answer)
//
// Beyond crashes it checks what the synthesis job relies on:
//   - the output stream receives the body of a 200 audio answer unchanged and nothing of any
//     other answer; each block holds 1 to 3200 bytes; the first holds the whole 44-byte RIFF
//     header (unless the audio is shorter), however the body was cut;
//   - one Synthesizing event per block, audioBytes the bytes written;
//   - a whole 200 audio answer completes; anything else is cancelled with an error, a code and a
//     reason; exactly one of SynthesisCompleted and SynthesisCanceled, after SynthesisStarted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speechsdk/EngineHooks.h"
#include "speechsdk/RestSynthesisEngine.h"
#include "speechsdk/SpeechSdk.h"

namespace {

namespace Speech = Microsoft::CognitiveServices::Speech;
using SpeechEngine::HttpMulti;

constexpr long kStatuses[] = {200, 200, 200, 200, 400, 401, 429, 503};
constexpr const char* kContentTypes[] = {"audio/x-wav", "", "application/json",
                                         "audio/wav; codecs=audio/pcm"};
constexpr HttpMulti::Outcome kResults[] = {
    HttpMulti::Outcome::Completed, HttpMulti::Outcome::Completed, HttpMulti::Outcome::Timeout,
    HttpMulti::Outcome::TransportError};
constexpr size_t kMaxBlock = 3200;
constexpr size_t kRiffHeaderBytes = 44;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

uint16_t bigEndian16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// The answer of the input in hand; set before each speak request, read by the engine on the
// synthesiser's thread (the request's future orders the two).
struct Answer {
  HttpMulti::Head head;
  HttpMulti::Outcome result = HttpMulti::Outcome::Completed;
  std::vector<std::string> pieces;
};
Answer g_answer;

// The transfer as HttpMulti reports it: the body pieces to the sink until it refuses one, then
// the result ("body refused" after a refusal).
class AnswerEngine : public SpeechEngine::ISynthesisEngine {
 public:
  SpeechEngine::SynthesisOutcome synthesize(
      const std::string&, const std::function<void(const uint8_t*, size_t)>& onAudio) override {
    SpeechEngine::SynthesisAnswer answer(onAudio);
    HttpMulti::Result result;
    result.status = g_answer.head.status;
    result.outcome = g_answer.result;
    if (result.outcome != HttpMulti::Outcome::Completed) result.error = "transfer failed";
    for (const std::string& piece : g_answer.pieces) {
      if (!answer.take(g_answer.head, piece.data(), piece.size())) {
        result.outcome = HttpMulti::Outcome::TransportError;
        result.error = "body refused";
        break;
      }
    }
    return answer.outcome(result);
  }
  void abort() override {}
  void rearm() override {}
};

// What the output stream and the events saw for one request.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> blocks;
  std::vector<std::string> events;
  uint64_t lastAudioBytes = 0;
  bool closed = false;
};
Seen g_seen;

int onWrite(void*, uint8_t* data, uint32_t size) {
  require(data != nullptr, "audio block has data");
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.blocks.emplace_back(reinterpret_cast<const char*>(data), size);
  return static_cast<int>(size);
}
void onClose(void*) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.closed = true;
}

void record(const char* name, const Speech::SpeechSynthesisEventArgs& event) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.events.emplace_back(name);
  g_seen.lastAudioBytes = event.result.audioBytes;
}

Speech::SpeechSynthesizer& synthesizer() {
  static std::shared_ptr<Speech::SpeechSynthesizer> made = [] {
    SpeechEngine::setEngineFactoriesForTests(nullptr, [](const SpeechEngine::ServiceSettings&) {
      return std::make_unique<AnswerEngine>();
    });
    auto config = Speech::SpeechConfig::fromHost("http://127.0.0.1:9", "key");
    auto output = Speech::Audio::PushAudioOutputStream::create(nullptr, &onWrite, &onClose);
    auto made = Speech::SpeechSynthesizer::fromConfig(
        config, Speech::Audio::AudioConfig::fromStreamOutput(output));
    made->synthesisStarted.connect([](const auto& e) { record("started", e); });
    made->synthesizing.connect([](const auto& e) { record("synthesizing", e); });
    made->synthesisCompleted.connect([](const auto& e) { record("completed", e); });
    made->synthesisCanceled.connect([](const auto& e) { record("canceled", e); });
    return made;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t cutCount = data[2] & 0x0F;
  if (size < 3 + 2 * cutCount) return 0;
  Speech::SpeechSynthesizer& speaker = synthesizer();

  g_answer = Answer{};
  g_answer.head.status = kStatuses[data[0] & 0x07];
  g_answer.head.contentType = kContentTypes[data[1] & 0x03];
  g_answer.result = kResults[(data[1] >> 2) & 0x03];
  const uint8_t* body = data + 3 + 2 * cutCount;
  const size_t bodySize = size - 3 - 2 * cutCount;
  size_t at = 0;
  for (size_t i = 0; at < bodySize; ++i) {
    size_t length = bodySize - at;
    if (i < cutCount) {
      length = std::min<size_t>(length, std::max<size_t>(bigEndian16(data + 3 + 2 * i), 1));
    }
    g_answer.pieces.emplace_back(reinterpret_cast<const char*>(body + at), length);
    at += length;
  }
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.blocks.clear();
    g_seen.events.clear();
    g_seen.lastAudioBytes = 0;
  }

  const Speech::SpeechSynthesisResult result = speaker.speakTextAsync("Guten Morgen.").get();

  std::lock_guard<std::mutex> lock(g_seen.mutex);
  const bool audioType =
      g_answer.head.contentType.empty() || g_answer.head.contentType.rfind("audio/", 0) == 0;
  const bool delivered = g_answer.head.status == 200 && audioType;
  // An empty 200 answer of any content type completes: there is nothing to refuse.
  const bool completes = g_answer.head.status == 200 &&
                         g_answer.result == HttpMulti::Outcome::Completed &&
                         (audioType || bodySize == 0);
  // The audio the stream must receive: the whole body of an audio answer, except that a body
  // shorter than a RIFF header is handed on only when the answer completes.
  const size_t expected =
      !delivered ? 0 : (completes || bodySize >= kRiffHeaderBytes ? bodySize : 0);

  std::string written;
  for (size_t i = 0; i < g_seen.blocks.size(); ++i) {
    const std::string& block = g_seen.blocks[i];
    require(!block.empty() && block.size() <= kMaxBlock, "blocks of 1 to 3200 bytes");
    if (i == 0) {
      require(block.size() >= std::min(kRiffHeaderBytes, expected), "the header in one block");
    }
    written += block;
  }
  require(written.size() == expected, "the stream gets the audio of an audio answer only");
  require(written.empty() || std::memcmp(written.data(), body, written.size()) == 0,
          "the audio unchanged");
  require(result.audioBytes == written.size(), "audioBytes counts the bytes written");
  require(!g_seen.closed, "the stream stays open between requests");

  const std::vector<std::string>& events = g_seen.events;
  require(events.size() == 2 + g_seen.blocks.size(), "started, one event per block, the end");
  require(events.front() == "started", "started first");
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    require(events[i] == "synthesizing", "one Synthesizing per block");
  }
  if (completes) {
    require(events.back() == "completed" &&
                result.reason == Speech::ResultReason::SynthesizingAudioCompleted,
            "an audio answer completes");
  } else {
    require(events.back() == "canceled" && result.reason == Speech::ResultReason::Canceled,
            "anything else is cancelled");
    require(result.cancellationReason == Speech::CancellationReason::Error &&
                result.errorCode != Speech::CancellationErrorCode::NoError &&
                !result.errorDetails.empty(),
            "a cancellation with an error, a code and a reason");
  }
  require(g_seen.lastAudioBytes == written.size(), "the last event counts every byte");
  return 0;
}
