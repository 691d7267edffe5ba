/*
 * Computes a sine tone on demand from a running frame counter, with no stored samples. The
 * constructor rejects unusable settings, so reading can treat whatever is not F32 as S16 and
 * divide by the sample rate. Reading advances the counter and seeking replaces it, which moves the
 * phase with it.
 */
#include "platform/audio/sine_waveform.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

SineWaveform::SineWaveform(const SineWaveformConfig& config) : config_(config) {
  if (config.format != SampleFormat::F32 && config.format != SampleFormat::S16) {
    throw std::invalid_argument("Unsupported waveform format");
  }
  if (config.channels == 0 || config.sample_rate == 0) {
    throw std::invalid_argument("Waveform needs at least one channel and a sample rate");
  }
}

AudioResult SineWaveform::read(void* output, uint64_t frame_count, uint64_t* frames_read) {
  // Phase advance per frame in radians: 440 Hz at 48,000 frames per second gives about 0.0576, or
  // roughly 109 frames per cycle.
  const double step = 2.0 * std::numbers::pi * config_.frequency / config_.sample_rate;
  const uint32_t channels = config_.channels;
  for (uint64_t i = 0; i < frame_count; ++i) {
    const double value = config_.amplitude * std::sin(step * static_cast<double>(frame_ + i));
    for (uint32_t c = 0; c < channels; ++c) {
      if (config_.format == SampleFormat::F32) {
        static_cast<float*>(output)[i * channels + c] = static_cast<float>(value);
      } else {
        // The clamp keeps an amplitude above 1 from overflowing int16_t; F32 output is not
        // clamped. A value of 0.2 becomes 6553.
        static_cast<int16_t*>(output)[i * channels + c] =
            static_cast<int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767.0));
      }
    }
  }
  frame_ += frame_count;
  if (frames_read) *frames_read = frame_count;
  return AudioResult::Success;
}

AudioResult SineWaveform::seek(uint64_t frame_index) {
  frame_ = frame_index;
  return AudioResult::Success;
}

AudioResult SineWaveform::get_data_format(SampleFormat* format, uint32_t* channels,
                                          uint32_t* sample_rate) const {
  if (format) *format = config_.format;
  if (channels) *channels = config_.channels;
  if (sample_rate) *sample_rate = config_.sample_rate;
  return AudioResult::Success;
}

AudioResult SineWaveform::get_cursor(uint64_t* cursor) const {
  if (cursor) *cursor = frame_;
  return AudioResult::Success;
}

AudioResult SineWaveform::get_length(uint64_t* length) const {
  // Zero is written despite the NotImplemented result, so the caller's variable is still set.
  if (length) *length = 0;
  return AudioResult::NotImplemented;
}
