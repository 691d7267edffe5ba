#pragma once
// A block of stereo audio held in memory, played as a data source: interleaved
// 32-bit float samples (left, right, ...) at 48,000 frames per second.

#include "platform/audio/audio_data_source.h"

#include <atomic>
#include <cstdint>
#include <vector>

class PcmBufferSource : public AudioDataSource {
 public:
  static constexpr SampleFormat kFormat = SampleFormat::F32;
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kSampleRate = 48000;

  // Filled by the owner before init and while no device reads it.
  std::vector<float> samples;

  AudioResult init();

  AudioResult read(void* output, uint64_t frame_count, uint64_t* frames_read) override;
  // An index past the length gives InvalidArgs and leaves the cursor; the
  // length itself is allowed (the next read yields nothing).
  AudioResult seek(uint64_t frame_index) override;
  AudioResult get_data_format(SampleFormat* format, uint32_t* channels,
                              uint32_t* sample_rate) const override;
  AudioResult get_cursor(uint64_t* cursor) const override;
  AudioResult get_length(uint64_t* length) const override;

  double length_seconds() const;
  // Empties the buffer; the cursor goes back to 0.
  void reset();
  // Seeks to frame 0; throws "Failed to seek to beginning" when that fails.
  void rewind();

 private:
  uint64_t length_frames() const { return samples.size() / kChannels; }

  // Written on the audio thread, read by the owner for progress.
  std::atomic<uint64_t> cursor_{0};
};
