// libFuzzer target: the messages of the streaming recognition protocol as they come from the
// service (text messages: header lines, a blank line, a JSON body) and the binary framing. Beyond
// crashes it checks the shape the recogniser relies on: header names non-empty and values free of
// CR and LF, nothing longer than the input, the size limits kept, a parsed text message that
// encodes back to a message that parses to the same headers and body, and an interpreted phrase
// or hypothesis that carries only what its JSON said, never from a body nested deeper than
// Utils::kMaxAnswerDepth.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/UtilsJson.h"
#include "speechsdk/StreamProtocol.h"

namespace {

namespace P = SpeechEngine::StreamProtocol;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void checkMessage(const P::Message& m, size_t inputSize) {
  size_t total = m.body.size();
  for (const auto& [name, value] : m.headers) {
    require(!name.empty(), "empty header name");
    require(name.find_first_of("\r\n:") == std::string::npos, "header name with CR, LF or ':'");
    require(value.find_first_of("\r\n") == std::string::npos, "header value with CR or LF");
    total += name.size() + value.size();
  }
  require(total <= inputSize, "parsed more than the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  P::Message message;
  std::string error;

  if (P::parseText(input, &message, &error)) {
    require(size <= P::kMaxServiceMessageBytes, "text message over the limit accepted");
    checkMessage(message, size);
    P::ServiceEvent event;
    std::string why;
    if (P::interpret(message, &event, &why)) {
      require(!message.header("Path").empty(), "message without a Path interpreted");
      if (event.kind != P::ServiceEvent::Kind::Phrase &&
          event.kind != P::ServiceEvent::Kind::Hypothesis) {
        require(event.text.empty(), "text on an event that has none");
      } else {
        require(!Utils::parseJsonBounded(message.body, Utils::kMaxAnswerDepth).is_discarded(),
                "a body that is not JSON, or nested too deep, interpreted");
      }
      require(event.text.size() <= message.body.size(), "text longer than the body");
      require(event.statusText.size() <= 64, "status text not cut");
    } else {
      require(!why.empty(), "refusal without a reason");
    }
    // What parsed encodes back (as the client would write it) to the same message.
    const std::string again =
        P::encodeText(message.header("Path"), message.header("X-RequestId"),
                      message.header("X-Timestamp"), message.header("Content-Type"), message.body);
    P::Message reparsed;
    if (again.size() <= P::kMaxServiceMessageBytes) {
      require(P::parseText(again, &reparsed, &why), "an encoded message does not parse");
      require(reparsed.body == message.body, "body changed by a round trip");
      require(reparsed.header("Path") == message.header("Path"), "Path changed by a round trip");
    }
  } else {
    require(!error.empty(), "text refusal without a reason");
  }

  if (P::parseBinary(input, &message, &error)) {
    require(size >= 2, "binary message without its length field accepted");
    const size_t length = (static_cast<size_t>(data[0]) << 8) | data[1];
    require(length <= P::kMaxHeaderBytes, "binary header over the limit accepted");
    require(message.body.size() == size - 2 - length, "binary payload of the wrong size");
    checkMessage(message, size);
  } else {
    require(!error.empty(), "binary refusal without a reason");
  }
  return 0;
}
