#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace Microsoft::CognitiveServices::Speech {

class ConnectionHistory;

// String properties that a configuration carries (the numbers are fixed).
enum class PropertyId : int {
  RecognitionLanguage = 3001,  // e.g. "en-US"; recognition uses "en-US" when empty
  SynthesisLanguage = 3100,    // e.g. "de-DE"; synthesis uses "en-US" when empty
  SynthesisVoice = 3101,       // a voice name; empty picks a default voice for the language
};

// How the service reports profanity in recognised text.
enum class ProfanityOption : int { Masked = 0, Removed = 1, Raw = 2 };

// How recognition reaches the service: a WebSocket stream with interim results and the service's
// own end-of-speech detection, or one REST request per utterance cut locally. A configuration
// starts with Rest; the daemon sets the engine its settings name (streaming unless told).
enum class RecognitionEngine : int { Streaming = 0, Rest = 1 };

// Synthesised audio formats; the layer supports 8 kHz 16-bit mono PCM in RIFF form only.
enum class SpeechSynthesisOutputFormat : int { Riff8Khz16BitMonoPcm = 12 };

// SpeechConfig: which speech service to reach, with which key, and the options of recognition
// and synthesis.
//
// Made by one of the three factories, then configured by one thread; a recogniser or
// synthesiser takes a copy of everything when it is created, so later changes do not reach
// existing ones. Not thread-safe: do not change it while another thread creates from it.
// The key is wiped from memory when the configuration is destroyed and never appears in a
// message of the layer.
class SpeechConfig {
 public:
  // A service addressed by scheme://host[:port] (http, https; ws and wss read as http and
  // https). Recognition and synthesis use the service's standard paths under it. key may be
  // empty (a local emulator, or a host that needs none).
  static std::shared_ptr<SpeechConfig> fromHost(const std::string& host,
                                                const std::string& key = {});
  // A full service URL used as given (ws and wss read as http and https); the layer appends
  // its query parameters to it.
  static std::shared_ptr<SpeechConfig> fromEndpoint(const std::string& endpoint,
                                                    const std::string& key = {});
  // The public service of a region; both must be non-empty.
  static std::shared_ptr<SpeechConfig> fromSubscription(const std::string& key,
                                                        const std::string& region);

  ~SpeechConfig();
  SpeechConfig(const SpeechConfig&) = delete;
  SpeechConfig& operator=(const SpeechConfig&) = delete;

  void setProperty(PropertyId id, const std::string& value);
  std::string getProperty(PropertyId id) const;  // "" when never set

  void setProfanity(ProfanityOption option);
  ProfanityOption getProfanity() const { return _profanity; }

  void setRecognitionEngine(RecognitionEngine engine) { _recognitionEngine = engine; }
  RecognitionEngine getRecognitionEngine() const { return _recognitionEngine; }

  void setSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat format);
  SpeechSynthesisOutputFormat getSpeechSynthesisOutputFormat() const { return _outputFormat; }

  // Limits on every request to the service: establishing the connection, and the whole
  // request from start to last byte. Defaults 5 s and 30 s. Both must be positive. A recognition
  // stream uses the first for its handshake and the second as the longest wait for the service
  // while it owes an answer to audio sent.
  void setRequestTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  std::chrono::milliseconds getConnectTimeout() const { return _connectTimeout; }
  std::chrono::milliseconds getTotalTimeout() const { return _totalTimeout; }

  // How a recognition stream finds a connection that died without a word. `keepAlive`: after
  // that long without hearing from the service, a ping goes out, and the connection is given up
  // when nothing comes back within `keepAlive` again. `firstAnswer`: audio that starts after a
  // quiet spell is preceded by a ping, and the connection is given up when nothing comes back
  // within that long; the audio the service has not confirmed then goes to a new connection.
  // Defaults 5 s and 2 s. Both must be positive.
  void setStreamLiveness(std::chrono::milliseconds keepAlive,
                         std::chrono::milliseconds firstAnswer);
  std::chrono::milliseconds getStreamKeepAlive() const { return _streamKeepAlive; }
  std::chrono::milliseconds getStreamFirstAnswer() const { return _streamFirstAnswer; }

  // The history of the stream that recognisers created from this configuration connect for
  // (streaming engine only): recognisers that share it back off together, so a stream whose
  // recogniser is replaced while the service fails keeps waiting as one. Null (the default):
  // each recogniser keeps its own.
  void setConnectionHistory(std::shared_ptr<ConnectionHistory> history) {
    _connectionHistory = std::move(history);
  }
  const std::shared_ptr<ConnectionHistory>& getConnectionHistory() const {
    return _connectionHistory;
  }

  // The URLs that recognition and synthesis requests go to (without query parameters).
  const std::string& getRecognitionUrl() const { return _recognitionUrl; }
  const std::string& getSynthesisUrl() const { return _synthesisUrl; }
  // The subscription key, "" when none. For the layer's engines: never log it.
  const std::string& getSubscriptionKey() const { return _key; }

 private:
  SpeechConfig() = default;

  std::string _recognitionUrl;
  std::string _synthesisUrl;
  std::string _key;
  std::map<PropertyId, std::string> _properties;
  ProfanityOption _profanity = ProfanityOption::Masked;
  RecognitionEngine _recognitionEngine = RecognitionEngine::Rest;
  SpeechSynthesisOutputFormat _outputFormat = SpeechSynthesisOutputFormat::Riff8Khz16BitMonoPcm;
  std::chrono::milliseconds _connectTimeout{5000};
  std::chrono::milliseconds _totalTimeout{30000};
  std::chrono::milliseconds _streamKeepAlive{5000};
  std::chrono::milliseconds _streamFirstAnswer{2000};
  std::shared_ptr<ConnectionHistory> _connectionHistory;
};

}  // namespace Microsoft::CognitiveServices::Speech
