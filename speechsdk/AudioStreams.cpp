/*
 * Builds the public audio objects: a format limited to 16-bit mono PCM at 8 or 16 kHz, an input
 * stream that hands each write and close to its own AudioQueue sized from that format, an output
 * stream that wraps the caller's callbacks, and a config that holds one stream or the other. The
 * factories that check an argument throw SpeechException when it is rejected.
 */
#include "speechsdk/AudioStreams.h"

#include "speechsdk/AudioQueue.h"
#include "speechsdk/SpeechException.h"

namespace Microsoft::CognitiveServices::Speech::Audio {
namespace {

// Unread audio a stream keeps: 60 seconds, twice the longest utterance, so a recogniser busy
// with one request never loses audio in normal operation.
constexpr uint32_t kQueueSeconds = 60;

}  // namespace

std::shared_ptr<AudioStreamFormat> AudioStreamFormat::fromWaveFormat(uint32_t samplesPerSecond,
                                                                     uint8_t bitsPerSample,
                                                                     uint8_t channels,
                                                                     AudioStreamWaveFormat format) {
  // Any format other than PCM, 16 bits, one channel and 8000 or 16000 Hz is rejected; for example,
  // 16000 Hz with channels 2 throws NotSupported with all three values in the message.
  if (format != AudioStreamWaveFormat::PCM || bitsPerSample != 16 || channels != 1 ||
      (samplesPerSecond != 8000 && samplesPerSecond != 16000)) {
    throw SpeechException(SpeechErrorCode::NotSupported,
                          "audio format " + std::to_string(samplesPerSecond) + " Hz, " +
                              std::to_string(bitsPerSample) + " bits, " + std::to_string(channels) +
                              " channels is not supported (16-bit mono PCM at 8 or 16 kHz)");
  }
  // The constructor is private, and make_shared could not reach it, so the object is made with new
  // and handed to shared_ptr.
  return std::shared_ptr<AudioStreamFormat>(
      new AudioStreamFormat(samplesPerSecond, bitsPerSample, channels));
}

// The capacity is the rate times two bytes per 16-bit sample times kQueueSeconds: 16000 * 2 * 60 =
// 1,920,000 bytes at 16 kHz, or 960,000 at 8 kHz. The header declares _format before _queue, so
// _format is already set when this expression reads it.
PushAudioInputStream::PushAudioInputStream(std::shared_ptr<AudioStreamFormat> format)
    : _format(std::move(format)),
      _queue(std::make_shared<SpeechEngine::AudioQueue>(
          static_cast<size_t>(_format->samplesPerSecond()) * 2 * kQueueSeconds)) {}

PushAudioInputStream::~PushAudioInputStream() = default;

std::shared_ptr<PushAudioInputStream> PushAudioInputStream::create(
    std::shared_ptr<AudioStreamFormat> format) {
  // A null format becomes the default 16 kHz, 16-bit mono, which passes fromWaveFormat's check.
  if (!format) format = AudioStreamFormat::fromWaveFormat(16000, 16, 1);
  return std::shared_ptr<PushAudioInputStream>(new PushAudioInputStream(std::move(format)));
}

// size widens from uint32_t to size_t, and the queue alone decides which bytes are kept and which
// are dropped.
void PushAudioInputStream::write(const uint8_t* data, uint32_t size) { _queue->write(data, size); }

void PushAudioInputStream::close() { _queue->close(); }

std::shared_ptr<PushAudioOutputStream> PushAudioOutputStream::create(void* context,
                                                                     AudioWriteCallback write,
                                                                     AudioCloseCallback close) {
  // close() checks its callback for null, but write() calls _write without a check, so a null
  // write callback is refused here.
  if (write == nullptr) {
    throw SpeechException(SpeechErrorCode::InvalidArgument, "output stream needs a write callback");
  }
  return std::shared_ptr<PushAudioOutputStream>(new PushAudioOutputStream(context, write, close));
}

std::shared_ptr<AudioConfig> AudioConfig::fromStreamInput(std::shared_ptr<PushAudioInputStream> s) {
  if (!s) throw SpeechException(SpeechErrorCode::InvalidArgument, "input stream is null");
  // Only _input is set; _output stays null.
  std::shared_ptr<AudioConfig> config(new AudioConfig());
  config->_input = std::move(s);
  return config;
}

std::shared_ptr<AudioConfig> AudioConfig::fromStreamOutput(
    std::shared_ptr<PushAudioOutputStream> s) {
  if (!s) throw SpeechException(SpeechErrorCode::InvalidArgument, "output stream is null");
  std::shared_ptr<AudioConfig> config(new AudioConfig());
  config->_output = std::move(s);
  return config;
}

}  // namespace Microsoft::CognitiveServices::Speech::Audio
