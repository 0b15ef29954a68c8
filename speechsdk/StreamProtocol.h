#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The messages of the speech service's WebSocket protocol for continuous recognition, encoded and
// decoded without any I/O, so that the engine, the test stub and a fuzz target share one parser.
//
// A text message is header lines ("Name: value", CRLF-terminated), a blank line and a body. A
// binary (audio) message is a 2-byte big-endian length of the header text, the header text, then
// the audio bytes. Everything here is a pure function: thread-safe, no allocation beyond the
// results, and every input from the wire is checked before it is used.
namespace SpeechEngine::StreamProtocol {

// Service messages larger than this are refused (the service's JSON answers are small).
constexpr size_t kMaxServiceMessageBytes = 64 * 1024;
// Header text of a binary message: the length field allows 65535, we accept far less.
constexpr size_t kMaxHeaderBytes = 8 * 1024;

struct Message {
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;  // text messages: the body; binary messages: the payload

  // The first header of that name, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// "Path: <path>\r\nX-RequestId: <id>\r\nX-Timestamp: <ts>\r\nContent-Type: <type>\r\n\r\n<body>"
std::string encodeText(std::string_view path, std::string_view requestId,
                       std::string_view timestamp, std::string_view contentType,
                       std::string_view body);
// A binary audio message; `audio` may be empty (the end of the stream).
std::string encodeAudio(std::string_view requestId, std::string_view timestamp,
                        const uint8_t* audio, size_t size);

// Parse a text (binary) message; false with a short reason in *error when it is malformed: a
// header line without a colon, no blank line, a length field past the end, too large.
bool parseText(std::string_view data, Message* out, std::string* error);
bool parseBinary(std::string_view data, Message* out, std::string* error);

// A RIFF/WAVE header for 16-bit mono PCM at `sampleRate` with an open-ended data length.
std::string wavHeader(uint32_t sampleRate);

// The speech.config body: what the client is, and the audio it sends.
std::string speechConfigBody(uint32_t sampleRate);

// "2026-01-02T03:04:05.678Z", the form X-Timestamp carries (UTC, milliseconds).
std::string timestampNow();

// What one service message means to the recogniser.
struct ServiceEvent {
  enum class Kind {
    TurnStart,
    TurnEnd,
    SpeechStart,  // speech.startDetected
    SpeechEnd,    // speech.endDetected
    Hypothesis,   // interim text
    Phrase,       // a final result; see status
    Ignored,      // a path this client does not use (speech.fragment, ...)
  };
  enum class Status { Success, NoMatch, Other };
  Kind kind = Kind::Ignored;
  Status status = Status::Success;  // phrases only
  std::string statusText;           // phrases: RecognitionStatus as sent
  std::string text;                 // hypothesis Text, phrase DisplayText
  std::string requestId;            // X-RequestId of the message
  // Phrases: where the utterance ends in the turn's audio (Offset + Duration, 100-ns ticks,
  // counted from the turn's first sample), -1 when the phrase does not say.
  int64_t endTicks = -1;
};

// Interprets a text message; false with a reason when the path is missing or the JSON body of a
// hypothesis or phrase is not what the service sends.
bool interpret(const Message& message, ServiceEvent* out, std::string* error);

}  // namespace SpeechEngine::StreamProtocol
