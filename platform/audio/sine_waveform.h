#pragma once
// An endless sine tone as a data source, the same on every channel; used to
// test an output device without a prepared buffer.

#include "platform/audio/audio_data_source.h"

#include <cstdint>

struct SineWaveformConfig {
  SampleFormat format = SampleFormat::F32;  // only F32 and S16 are produced
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
  double amplitude = 0.2;     // of full scale
  double frequency = 440.0;   // Hz
};

class SineWaveform : public AudioDataSource {
 public:
  // Throws std::invalid_argument for other formats, no channels or a zero rate.
  explicit SineWaveform(const SineWaveformConfig& config);

  AudioResult read(void* output, uint64_t frame_count, uint64_t* frames_read) override;
  AudioResult seek(uint64_t frame_index) override;
  AudioResult get_data_format(SampleFormat* format, uint32_t* channels,
                              uint32_t* sample_rate) const override;
  AudioResult get_cursor(uint64_t* cursor) const override;
  // Endless: reports 0 frames and NotImplemented.
  AudioResult get_length(uint64_t* length) const override;

  const SineWaveformConfig& config() const { return config_; }

 private:
  SineWaveformConfig config_;
  uint64_t frame_ = 0;  // next frame; the phase is computed from it, so it never drifts
};
