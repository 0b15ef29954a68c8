/*
 * Encodes and decodes the recognition stream's messages. A text message is header lines, a blank
 * line and a body; a binary one is a 2-byte big-endian header length, the header lines and the
 * audio. parseText and parseBinary fill a Message with its header pairs and body. interpret then
 * reads that Message into a ServiceEvent by its Path and, for hypotheses and phrases, by its JSON
 * body. The encoders, wavHeader, speechConfigBody and timestampNow build the outgoing side, and
 * nothing keeps state between calls.
 */
#include "speechsdk/StreamProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "shared/UtilsJson.h"

namespace SpeechEngine::StreamProtocol {
namespace {

// Case folding covers ASCII letters only; every other byte must match exactly.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Header lines, each ended by CRLF; the text must be exactly the lines (no blank line).
bool parseHeaderLines(std::string_view text, Message* out, std::string* error) {
  // The text must end with CRLF: a last line without it is an error, and an empty line has no
  // colon and is refused as nameless.
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      *error = "header line without CRLF";
      return false;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      *error = "header line without a name";
      return false;
    }
    // The line excludes its CRLF, so a stray CR or LF inside it refuses the message, like any
    // other control byte except tab.
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        *error = "control character in a header line";
        return false;
      }
    }
    const std::string_view name = trim(line.substr(0, colon));
    if (name.empty()) {
      *error = "header line without a name";
      return false;
    }
    // Duplicate names are all kept in order, and header() returns the first of them.
    out->headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void putLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A string member of a JSON object; false when absent or not a string.
bool stringMember(const nlohmann::json& body, const char* name, std::string* out) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::string Message::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first name that matches, ignoring case, wins. An absent header gives an empty string,
    // the same as an empty value; hasHeader tells the two apart.
    if (equalNoCase(key, name)) return value;
  }
  return {};
}

bool Message::hasHeader(std::string_view name) const {
  for (const auto& entry : headers) {
    if (equalNoCase(entry.first, name)) return true;
  }
  return false;
}

std::string encodeText(std::string_view path, std::string_view requestId,
                       std::string_view timestamp, std::string_view contentType,
                       std::string_view body) {
  std::string out;
  // The reservation only sizes the buffer; longer headers still fit because append grows it.
  out.reserve(160 + body.size());
  appendHeader(out, "Path", path);
  appendHeader(out, "X-RequestId", requestId);
  appendHeader(out, "X-Timestamp", timestamp);
  appendHeader(out, "Content-Type", contentType);
  out.append("\r\n");
  out.append(body);
  return out;
}

std::string encodeAudio(std::string_view requestId, std::string_view timestamp,
                        const uint8_t* audio, size_t size) {
  std::string headers;
  appendHeader(headers, "Path", "audio");
  appendHeader(headers, "X-RequestId", requestId);
  appendHeader(headers, "X-Timestamp", timestamp);
  appendHeader(headers, "Content-Type", "audio/x-wav");
  std::string out;
  out.reserve(2 + headers.size() + size);
  // The header length goes first, high byte then low, so 120 header bytes give 0x00 0x78. The
  // header lines end with CRLF and no blank line, as parseBinary expects.
  out.push_back(static_cast<char>((headers.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(headers.size() & 0xff));
  out.append(headers);
  if (size > 0) out.append(reinterpret_cast<const char*>(audio), size);
  return out;
}

bool parseText(std::string_view data, Message* out, std::string* error) {
  *out = Message{};
  if (data.size() > kMaxServiceMessageBytes) {
    *error = "message too large";
    return false;
  }
  const size_t blank = data.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    *error = "no blank line after the headers";
    return false;
  }
  // Passing blank + 2 keeps the last header's CRLF and drops the blank line. For "Path:
  // turn.start\r\n\r\n{}", blank is 16, the header text is the first 18 bytes and the body starts
  // at byte 20.
  if (!parseHeaderLines(data.substr(0, blank + 2), out, error)) return false;
  out->body.assign(data.substr(blank + 4));
  return true;
}

bool parseBinary(std::string_view data, Message* out, std::string* error) {
  *out = Message{};
  if (data.size() < 2) {
    *error = "binary message shorter than its length field";
    return false;
  }
  // The length is read as unsigned bytes, so a byte of 0x80 or more does not sign-extend.
  const size_t length =
      (static_cast<size_t>(static_cast<uint8_t>(data[0])) << 8) | static_cast<uint8_t>(data[1]);
  if (length > kMaxHeaderBytes) {
    *error = "binary message header too large";
    return false;
  }
  // data.size() is at least 2 here, so the subtraction cannot wrap.
  if (length > data.size() - 2) {
    *error = "binary message header runs past the end";
    return false;
  }
  if (!parseHeaderLines(data.substr(2, length), out, error)) return false;
  out->body.assign(data.substr(2 + length));
  return true;
}

std::string wavHeader(uint32_t sampleRate) {
  std::string out;
  out.reserve(44);
  out.append("RIFF");
  putLe(out, 0, 4);  // open-ended: the stream's length is not known
  out.append("WAVEfmt ");
  putLe(out, 16, 4);
  putLe(out, 1, 2);  // PCM
  putLe(out, 1, 2);  // mono
  putLe(out, sampleRate, 4);
  // Every value is written little-endian: at 16000 Hz the byte rate is 32000, written as 00 7D 00
  // 00.
  putLe(out, sampleRate * 2, 4);  // bytes per second
  putLe(out, 2, 2);               // block align
  putLe(out, 16, 2);              // bits per sample
  out.append("data");
  putLe(out, 0, 4);
  return out;
}

std::string speechConfigBody(uint32_t sampleRate) {
  // Describes the audio as the 16-bit mono stream that wavHeader declares, at the same sample
  // rate.
  nlohmann::json config = {
      {"context",
       {{"system", {{"name", "vantreld"}, {"version", "1"}, {"build", "C++"}, {"lang", "C++"}}},
        {"os", {{"platform", "Linux"}, {"name", "Linux"}, {"version", ""}}},
        {"audio",
         {{"source",
           {{"bitspersample", 16},
            {"channelcount", 1},
            {"connectivity", "Unknown"},
            {"manufacturer", "vantreld"},
            {"model", "PushStream"},
            {"samplerate", sampleRate},
            {"type", "Stream"}}}}}}}};
  return config.dump();
}

std::string timestampNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Whole seconds go through gmtime_r for the UTC fields, and the millisecond remainder is printed
  // after the dot, so 0.25 s past a second prints .250.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

namespace {

// Where a phrase ends in its turn's audio (Offset + Duration, 100-ns ticks), or -1 when the
// phrase does not say (either is missing, negative, fractional or absurdly large).
int64_t phraseEnd(const nlohmann::json& body) {
  constexpr int64_t kMaxTicks = int64_t{1} << 50;  // about 3.5 years of audio
  int64_t parts[2];
  const char* names[2] = {"Offset", "Duration"};
  for (int i = 0; i < 2; ++i) {
    const auto found = body.find(names[i]);
    if (found == body.end() || !found->is_number_integer()) return -1;
    // An unsigned value is clamped to kMaxTicks before the cast so it cannot wrap negative, and
    // the check below then refuses it like any value of kMaxTicks or more. With both parts under
    // 2^50, their sum cannot overflow.
    const int64_t value = found->is_number_unsigned()
                              ? static_cast<int64_t>(std::min<uint64_t>(
                                    found->get<uint64_t>(), static_cast<uint64_t>(kMaxTicks)))
                              : found->get<int64_t>();
    if (value < 0 || value >= kMaxTicks) return -1;
    parts[i] = value;
  }
  return parts[0] + parts[1];
}

}  // namespace

bool interpret(const Message& message, ServiceEvent* out, std::string* error) {
  *out = ServiceEvent{};
  // A missing Path and an empty Path are the same error.
  const std::string path = message.header("Path");
  if (path.empty()) {
    *error = "message without a Path";
    return false;
  }
  out->requestId = message.header("X-RequestId");
  using Kind = ServiceEvent::Kind;
  if (equalNoCase(path, "turn.start")) {
    out->kind = Kind::TurnStart;
  } else if (equalNoCase(path, "turn.end")) {
    out->kind = Kind::TurnEnd;
  } else if (equalNoCase(path, "speech.startDetected")) {
    out->kind = Kind::SpeechStart;
  } else if (equalNoCase(path, "speech.endDetected")) {
    out->kind = Kind::SpeechEnd;
  } else if (equalNoCase(path, "speech.hypothesis") || equalNoCase(path, "speech.phrase")) {
    const bool phrase = equalNoCase(path, "speech.phrase");
    // A body nested too deep is refused like one that is not JSON.
    const nlohmann::json body = Utils::parseJsonBounded(message.body, Utils::kMaxAnswerDepth);
    if (body.is_discarded() || !body.is_object()) {
      *error = std::string(phrase ? "speech.phrase" : "speech.hypothesis") + " body is not JSON";
      return false;
    }
    if (!phrase) {
      out->kind = Kind::Hypothesis;
      if (!stringMember(body, "Text", &out->text)) {
        *error = "speech.hypothesis without Text";
        return false;
      }
      return true;
    }
    out->kind = Kind::Phrase;
    // endTicks is set before the status is checked, so a phrase of any status carries its end, or
    // -1.
    out->endTicks = phraseEnd(body);
    if (!stringMember(body, "RecognitionStatus", &out->statusText)) {
      *error = "speech.phrase without RecognitionStatus";
      return false;
    }
    // Status strings compare exactly, case included. Success requires DisplayText, while NoMatch
    // and the two silence timeouts need no text. Any other status keeps its text, cut to 64 bytes.
    if (out->statusText == "Success") {
      out->status = ServiceEvent::Status::Success;
      if (!stringMember(body, "DisplayText", &out->text)) {
        *error = "speech.phrase without DisplayText";
        return false;
      }
    } else if (out->statusText == "NoMatch" || out->statusText == "InitialSilenceTimeout" ||
               out->statusText == "EndSilenceTimeout") {
      out->status = ServiceEvent::Status::NoMatch;
    } else {
      out->status = ServiceEvent::Status::Other;
      if (out->statusText.size() > 64) out->statusText.resize(64);
    }
  } else {
    // An unknown path succeeds as Ignored, so it does not fail the stream.
    out->kind = Kind::Ignored;
  }
  return true;
}

}  // namespace SpeechEngine::StreamProtocol
