/*
 * Builds validated SpeechConfig objects and checks each setter's value, throwing SpeechException
 * on anything it cannot use. The three factories derive the recognition and synthesis URLs from a
 * host, a full endpoint or a region, after parseUri and checkKey have checked the input. The
 * setters accept only known properties, options and formats, and only positive time limits. The
 * key is zeroed when the configuration is destroyed.
 */
#include "speechsdk/SpeechConfig.h"

#include <cctype>

#include "speechsdk/Secret.h"
#include "speechsdk/SpeechException.h"

namespace Microsoft::CognitiveServices::Speech {
namespace {

constexpr const char* kRecognitionPath = "/speech/recognition/conversation/cognitiveservices/v1";
constexpr const char* kSynthesisPath = "/cognitiveservices/v1";
constexpr size_t kMaxUriLength = 2048;
constexpr size_t kMaxKeyLength = 256;

// Most checks end here as InvalidArgument; an unsupported output format throws NotSupported
// instead.
[[noreturn]] void invalid(const std::string& message) {
  throw SpeechException(SpeechErrorCode::InvalidArgument, message);
}

struct ParsedUri {
  std::string base;  // scheme://authority with ws/wss mapped to http/https
  std::string rest;  // path and query, possibly empty
};

// Shown in messages: a URI the caller gave, cut short and with unprintable bytes replaced.
std::string shown(const std::string& text) {
  // Keeps at most 120 bytes and turns every byte outside printable ASCII, space included, into
  // '?', so a message never echoes control bytes.
  std::string out = text.substr(0, 120);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

ParsedUri parseUri(const std::string& uri, const char* what) {
  if (uri.empty()) invalid(std::string(what) + " is empty");
  if (uri.size() > kMaxUriLength) invalid(std::string(what) + " is too long");
  for (unsigned char c : uri) {
    // Rejects spaces, control bytes and any non-ASCII byte anywhere in the URI.
    if (c <= 0x20 || c >= 0x7f) {
      invalid(std::string(what) + " '" + shown(uri) + "' contains spaces or control characters");
    }
  }
  const size_t schemeEnd = uri.find("://");
  if (schemeEnd == std::string::npos) {
    invalid(std::string(what) + " '" + shown(uri) + "' has no scheme");
  }
  std::string scheme = uri.substr(0, schemeEnd);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") scheme = "https";
  if (scheme == "ws") scheme = "http";
  if (scheme != "http" && scheme != "https") {
    invalid(std::string(what) + " '" + shown(uri) + "' must use http, https, ws or wss");
  }
  const size_t authorityStart = schemeEnd + 3;
  const size_t authorityEnd = uri.find_first_of("/?#", authorityStart);
  const std::string authority =
      uri.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                   : authorityEnd - authorityStart);
  if (authority.empty()) invalid(std::string(what) + " '" + shown(uri) + "' has no host");
  for (unsigned char c : authority) {
    // Only letters, digits and . - _ : [ ] are allowed, so user info with '@' or a percent-encoded
    // host is refused.
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') {
      invalid(std::string(what) + " '" + shown(uri) + "' has an invalid host");
    }
  }
  ParsedUri parsed;
  parsed.base = scheme + "://" + authority;
  if (authorityEnd != std::string::npos) parsed.rest = uri.substr(authorityEnd);
  // Any '#' is refused, whether it opens rest or sits inside the path or query.
  if (parsed.rest.find('#') != std::string::npos) {
    invalid(std::string(what) + " '" + shown(uri) + "' has a fragment");
  }
  return parsed;
}

// The key must be printable ASCII without spaces and at most 256 bytes. An empty key passes here;
// fromSubscription rejects it separately.
void checkKey(const std::string& key) {
  if (key.size() > kMaxKeyLength) invalid("subscription key is too long");
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7e) invalid("subscription key contains invalid characters");
  }
}

}  // namespace

std::shared_ptr<SpeechConfig> SpeechConfig::fromHost(const std::string& host,
                                                     const std::string& key) {
  const ParsedUri parsed = parseUri(host, "host");
  // Only a bare host or one trailing '/' is allowed, because the standard paths are appended to
  // base.
  if (!parsed.rest.empty() && parsed.rest != "/") {
    invalid("host '" + shown(host) + "' must be scheme://host[:port] without a path");
  }
  checkKey(key);
  // Uses new rather than make_shared because the constructor is private.
  std::shared_ptr<SpeechConfig> config(new SpeechConfig());
  config->_recognitionUrl = parsed.base + kRecognitionPath;
  config->_synthesisUrl = parsed.base + kSynthesisPath;
  config->_key = key;
  return config;
}

std::shared_ptr<SpeechConfig> SpeechConfig::fromEndpoint(const std::string& endpoint,
                                                         const std::string& key) {
  const ParsedUri parsed = parseUri(endpoint, "endpoint");
  checkKey(key);
  std::shared_ptr<SpeechConfig> config(new SpeechConfig());
  config->_recognitionUrl = parsed.base + parsed.rest;
  // Recognition and synthesis both go to the same given URL.
  config->_synthesisUrl = config->_recognitionUrl;
  config->_key = key;
  return config;
}

std::shared_ptr<SpeechConfig> SpeechConfig::fromSubscription(const std::string& key,
                                                             const std::string& region) {
  // Checked here because checkKey accepts an empty key.
  if (key.empty()) invalid("subscription key is empty");
  checkKey(key);
  if (region.empty()) invalid("region is empty");
  if (region.size() > 64) invalid("region is too long");
  // Only letters, digits and '-' are allowed, since the region becomes part of a host name.
  for (unsigned char c : region) {
    if (!std::isalnum(c) && c != '-')
      invalid("region '" + shown(region) + "' is not a region name");
  }
  std::shared_ptr<SpeechConfig> config(new SpeechConfig());
  config->_recognitionUrl = "https://" + region + ".stt.speech.microsoft.com" + kRecognitionPath;
  config->_synthesisUrl = "https://" + region + ".tts.speech.microsoft.com" + kSynthesisPath;
  config->_key = key;
  return config;
}

// Zeroes the key's buffer before the string frees it.
SpeechConfig::~SpeechConfig() { SpeechEngine::wipeSecret(_key); }

void SpeechConfig::setProperty(PropertyId id, const std::string& value) {
  switch (id) {
    case PropertyId::RecognitionLanguage:
    case PropertyId::SynthesisLanguage:
    case PropertyId::SynthesisVoice:
      break;
    default:
      // Any other id, including a number cast into PropertyId, throws before the value is checked.
      invalid("unknown property " + std::to_string(static_cast<int>(id)));
  }
  if (value.size() > 256) invalid("property value is too long");
  _properties[id] = value;
}

std::string SpeechConfig::getProperty(PropertyId id) const {
  const auto it = _properties.find(id);
  // An unset id reads as "" without adding a map entry.
  return it == _properties.end() ? std::string() : it->second;
}

void SpeechConfig::setProfanity(ProfanityOption option) {
  switch (option) {
    case ProfanityOption::Masked:
    case ProfanityOption::Removed:
    case ProfanityOption::Raw:
      _profanity = option;
      return;
  }
  // Reached only for a value outside the three enumerators, since every listed case returns.
  invalid("unknown profanity option " + std::to_string(static_cast<int>(option)));
}

void SpeechConfig::setSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat format) {
  if (format != SpeechSynthesisOutputFormat::Riff8Khz16BitMonoPcm) {
    throw SpeechException(SpeechErrorCode::NotSupported,
                          "synthesis output format " + std::to_string(static_cast<int>(format)) +
                              " is not supported");
  }
  _outputFormat = format;
}

void SpeechConfig::setRequestTimeouts(std::chrono::milliseconds connect,
                                      std::chrono::milliseconds total) {
  // Both limits are checked before either is stored, so a rejected call leaves the earlier limits
  // intact.
  if (connect.count() <= 0 || total.count() <= 0) invalid("request time limits must be positive");
  _connectTimeout = connect;
  _totalTimeout = total;
}

void SpeechConfig::setStreamLiveness(std::chrono::milliseconds keepAlive,
                                     std::chrono::milliseconds firstAnswer) {
  if (keepAlive.count() <= 0 || firstAnswer.count() <= 0) {
    invalid("stream liveness limits must be positive");
  }
  _streamKeepAlive = keepAlive;
  _streamFirstAnswer = firstAnswer;
}

}  // namespace Microsoft::CognitiveServices::Speech
