/*
 * Plays audio through PortAudio's default output device. start() opens a stream whose callback
 * enters fill() through the trampoline, and fill() runs the configured data callback on
 * PortAudio's thread. An exception there is kept as text for error() and ends the stream, as it
 * must not pass through the C library. The two data callbacks at the end pull their frames from
 * the source in user_data.
 */
#include "platform/audio/audio_device.h"

#include "platform/audio/sine_waveform.h"

#include <portaudio.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Pa_Initialize and Pa_Terminate count their calls; one pair per open stream.
class PortAudioSession {
 public:
  // When this throws, the destructor does not run, so Pa_Terminate is called only after a
  // successful Pa_Initialize.
  PortAudioSession() {
    PaError err = Pa_Initialize();
    if (err != paNoError) {
      throw std::runtime_error(std::string("Failed to initialise audio: ") + Pa_GetErrorText(err));
    }
  }
  ~PortAudioSession() { Pa_Terminate(); }
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;
};

PaSampleFormat pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::S16: return paInt16;
    case SampleFormat::S24: return paInt24;
    case SampleFormat::S32: return paInt32;
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::Unknown: break;
  }
  throw std::runtime_error("Unsupported sample format");
}

std::runtime_error pa_failure(const char* what, PaError err) {
  return std::runtime_error(std::string(what) + ": " + Pa_GetErrorText(err));
}

}  // namespace

// PortAudio takes a plain function pointer; the device travels as the user data pointer, so its
// address must stay the same while the stream is open.
struct AudioDeviceTrampoline {
  static int callback(const void* input, void* output, unsigned long frame_count,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
    return static_cast<AudioDevice*>(self)->fill(input, output, frame_count);
  }
};

struct AudioDevice::Stream {
  PortAudioSession session;  // outlives the stream handle
  PaStream* handle = nullptr;
};

void AudioDevice::StreamCloser::operator()(Stream* stream) const {
  if (stream->handle) {
    // Stopping first ends the callbacks before the handle goes away.
    Pa_StopStream(stream->handle);
    Pa_CloseStream(stream->handle);
  }
  // Destroys the session last, so Pa_Terminate comes after the stream is closed.
  delete stream;
}

AudioDevice::AudioDevice(const AudioDeviceConfig& config) : config_(config) {}

AudioDevice::~AudioDevice() { stop(); }

void AudioDevice::start() {
  // Starting a device that already holds a stream changes nothing.
  if (stream_) return;
  if (!config_.data_callback) throw std::runtime_error("Audio device has no data callback");
  const PaSampleFormat format = pa_format(config_.format);
  // Starts the PortAudio session, which the device queries below depend on. Until the final move
  // this local owns everything, so a throw on the way closes what was opened.
  std::unique_ptr<Stream, StreamCloser> stream(new Stream);
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) throw std::runtime_error("No audio output device");
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = static_cast<int>(config_.channels);
  params.sampleFormat = format;
  params.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
  PaError err = Pa_OpenStream(&stream->handle, nullptr, &params, config_.sample_rate,
                              paFramesPerBufferUnspecified, paNoFlag,
                              &AudioDeviceTrampoline::callback, this);
  if (err != paNoError) {
    // Keeps StreamCloser from stopping and closing a stream that never opened.
    stream->handle = nullptr;
    throw pa_failure("Failed to open audio output", err);
  }
  err = Pa_StartStream(stream->handle);
  // The handle stays set here, as the stream is open and StreamCloser has to close it.
  if (err != paNoError) throw pa_failure("Failed to start audio output", err);
  // The callback may already be running before this line, so fill() must not rely on stream_.
  stream_ = std::move(stream);
}

void AudioDevice::stop() { stream_.reset(); }

std::optional<std::string> AudioDevice::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

int AudioDevice::fill(const void* input, void* output, unsigned long frame_count) {
  // 256 frames of stereo F32 are 256 * 2 * 4 = 2048 bytes.
  const std::size_t bytes = frame_count * config_.channels * bytes_per_sample(config_.format);
  // Cleared first, because a data callback may write fewer frames than asked for, and the rest
  // would hold leftovers.
  std::memset(output, 0, bytes);
  std::string failure;
  try {
    config_.data_callback(*this, output, input, static_cast<uint32_t>(frame_count));
    // Counts the frames requested, including those the source did not fill.
    frames_played_.fetch_add(frame_count);
    return paContinue;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error in audio callback";
  }
  // Removes whatever the callback wrote before it threw.
  std::memset(output, 0, bytes);
  std::lock_guard lock(error_mutex_);
  // The first failure is kept; later ones do not overwrite it.
  if (!error_) error_ = std::move(failure);
  return paAbort;
}

namespace {

void check_channels_and_source(const AudioDevice& device) {
  if (device.config().channels != 2) throw std::runtime_error("Unexpected number of channels");
  if (!device.config().user_data) throw std::runtime_error("Unexpected null user data");
}

}  // namespace

void playback_data_callback(AudioDevice& device, void* output, const void*,
                            uint32_t frame_count) {
  check_channels_and_source(device);
  // The result is dropped: at the end of the source the output stays zeroed and the stream runs
  // on. Stopping is up to the device's owner.
  read_pcm_frames(*device.config().user_data, output, frame_count, nullptr);
}

void waveform_data_callback(AudioDevice& device, void* output, const void*,
                            uint32_t frame_count) {
  if (device.config().format != SampleFormat::F32) throw std::runtime_error("Unexpected format");
  check_channels_and_source(device);
  // Null when user_data is some other kind of source.
  auto* waveform = dynamic_cast<SineWaveform*>(device.config().user_data);
  if (!waveform) throw std::runtime_error("Unexpected null user data");
  read_pcm_frames(*waveform, output, frame_count, nullptr);
}
