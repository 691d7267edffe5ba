#pragma once
// A playback device on the system's default output, through PortAudio. The
// data callback fills each buffer on the audio thread from the device's user
// data; the output is silenced before every call, so a short read plays
// silence. An exception thrown by the callback never reaches PortAudio: the
// device keeps its message, plays silence and stops pulling.

#include "platform/audio/audio_data_source.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class AudioDevice;

using AudioDataCallback = void (*)(AudioDevice& device, void* output, const void* input,
                                   uint32_t frame_count);

struct AudioDeviceConfig {
  SampleFormat format = SampleFormat::F32;
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
  AudioDataCallback data_callback = nullptr;
  AudioDataSource* user_data = nullptr;
};

class AudioDevice {
 public:
  explicit AudioDevice(const AudioDeviceConfig& config);
  ~AudioDevice();  // stops the stream
  // The stream's callback holds this object's address.
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // Opens and starts the default output; throws std::runtime_error with
  // PortAudio's text when that fails.
  void start();
  // Waits for queued buffers to play, then closes the stream.
  void stop();
  bool is_started() const { return stream_ != nullptr; }

  const AudioDeviceConfig& config() const { return config_; }
  // Frames handed to the output so far.
  uint64_t frames_played() const { return frames_played_.load(); }
  // The message of the callback's first exception, if any.
  std::optional<std::string> error() const;

 private:
  struct Stream;
  struct StreamCloser { void operator()(Stream* stream) const; };

  friend struct AudioDeviceTrampoline;
  // One buffer on the audio thread; returns PortAudio's continue or abort.
  int fill(const void* input, void* output, unsigned long frame_count);

  AudioDeviceConfig config_;
  std::unique_ptr<Stream, StreamCloser> stream_;
  std::atomic<uint64_t> frames_played_{0};
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
};

// Plays the device's user data as a data source. Throws "Unexpected number of
// channels" unless the device has 2 channels, "Unexpected null user data"
// without a source.
void playback_data_callback(AudioDevice& device, void* output, const void* input,
                            uint32_t frame_count);
// Plays the device's user data as a sine waveform. Throws "Unexpected format"
// unless the device plays f32, then as playback_data_callback; a source that
// is not a waveform counts as missing.
void waveform_data_callback(AudioDevice& device, void* output, const void* input,
                            uint32_t frame_count);
