#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace SpeechEngine {
class AudioQueue;
}

namespace Microsoft::CognitiveServices::Speech::Audio {

enum class AudioStreamWaveFormat : int { PCM = 1 };

// AudioStreamFormat: the format of pushed audio. The layer takes 16-bit mono PCM at 8000 or
// 16000 samples per second. Immutable.
class AudioStreamFormat {
 public:
  static std::shared_ptr<AudioStreamFormat> fromWaveFormat(
      uint32_t samplesPerSecond, uint8_t bitsPerSample, uint8_t channels,
      AudioStreamWaveFormat format = AudioStreamWaveFormat::PCM);

  uint32_t samplesPerSecond() const { return _samplesPerSecond; }
  uint8_t bitsPerSample() const { return _bitsPerSample; }
  uint8_t channels() const { return _channels; }

 private:
  AudioStreamFormat(uint32_t rate, uint8_t bits, uint8_t channels)
      : _samplesPerSecond(rate), _bitsPerSample(bits), _channels(channels) {}
  uint32_t _samplesPerSecond;
  uint8_t _bitsPerSample;
  uint8_t _channels;
};

// PushAudioInputStream: the caller pushes PCM into it; one recogniser reads it.
//
// write() and close() may be called from any thread (normally one). write() never blocks on
// recognition and never fails for lack of a reader: before a recogniser is attached audio is
// kept (up to the bound below), and once the recogniser that read the stream is gone, or after
// close(), audio is discarded. At most 60 seconds of audio wait unread; beyond that new audio
// is dropped, so memory stays bounded whatever the caller writes.
class PushAudioInputStream {
 public:
  static std::shared_ptr<PushAudioInputStream> create(
      std::shared_ptr<AudioStreamFormat> format = nullptr);
  ~PushAudioInputStream();
  PushAudioInputStream(const PushAudioInputStream&) = delete;
  PushAudioInputStream& operator=(const PushAudioInputStream&) = delete;

  void write(const uint8_t* data, uint32_t size);
  // Ends the stream: audio already written is still recognised, then the recogniser reports
  // Canceled with reason EndOfStream. Further writes are discarded.
  void close();

  const AudioStreamFormat& format() const { return *_format; }
  // For the layer: the queue that the recogniser reads.
  const std::shared_ptr<SpeechEngine::AudioQueue>& queue() const { return _queue; }

 private:
  explicit PushAudioInputStream(std::shared_ptr<AudioStreamFormat> format);
  std::shared_ptr<AudioStreamFormat> _format;
  std::shared_ptr<SpeechEngine::AudioQueue> _queue;
};

// Called on a synthesis thread of the layer with each block of synthesised audio (at most
// 3200 bytes); returns the number of bytes taken (the layer does not retry a short count).
using AudioWriteCallback = int (*)(void* context, uint8_t* data, uint32_t size);
// Called once, on a synthesis thread, when the synthesiser writing into the stream is released.
using AudioCloseCallback = void (*)(void* context);

// PushAudioOutputStream: where a synthesiser delivers audio. Immutable after creation; the
// context belongs to the caller and must stay valid until the close callback has run.
class PushAudioOutputStream {
 public:
  static std::shared_ptr<PushAudioOutputStream> create(void* context, AudioWriteCallback write,
                                                       AudioCloseCallback close);

  int write(uint8_t* data, uint32_t size) const { return _write(_context, data, size); }
  void close() const {
    if (_close) _close(_context);
  }

 private:
  PushAudioOutputStream(void* context, AudioWriteCallback write, AudioCloseCallback close)
      : _context(context), _write(write), _close(close) {}
  void* _context;
  AudioWriteCallback _write;
  AudioCloseCallback _close;
};

// AudioConfig: the audio side of a recogniser (an input stream) or synthesiser (an output
// stream). Immutable.
class AudioConfig {
 public:
  static std::shared_ptr<AudioConfig> fromStreamInput(std::shared_ptr<PushAudioInputStream> s);
  static std::shared_ptr<AudioConfig> fromStreamOutput(std::shared_ptr<PushAudioOutputStream> s);

  const std::shared_ptr<PushAudioInputStream>& inputStream() const { return _input; }
  const std::shared_ptr<PushAudioOutputStream>& outputStream() const { return _output; }

 private:
  AudioConfig() = default;
  std::shared_ptr<PushAudioInputStream> _input;
  std::shared_ptr<PushAudioOutputStream> _output;
};

}  // namespace Microsoft::CognitiveServices::Speech::Audio
