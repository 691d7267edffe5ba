/*
 * Plays stereo float samples out of memory, with an atomic frame cursor as the one piece of state
 * that moves during playback. Reading copies from the cursor and advances it, while seeking and
 * rewinding place it. Positions and lengths count frames, so they are multiplied by the channel
 * count before they index the samples.
 */
#include "platform/audio/pcm_buffer_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

AudioResult PcmBufferSource::init() {
  cursor_.store(0);
  return AudioResult::Success;
}

AudioResult PcmBufferSource::read(void* output, uint64_t frame_count, uint64_t* frames_read) {
  const uint64_t cursor = cursor_.load(std::memory_order_relaxed);
  const uint64_t length = length_frames();
  // The cursor test comes first because length - cursor is unsigned and would wrap if the cursor
  // lay past the end. With 100 frames, the cursor at 90 and 64 requested, n is 10; the next read
  // yields 0, still with Success.
  const uint64_t n = cursor < length ? std::min(frame_count, length - cursor) : 0;
  if (n > 0) {
    std::memcpy(output, samples.data() + cursor * kChannels, n * kChannels * sizeof(float));
  }
  cursor_.store(cursor + n, std::memory_order_relaxed);
  if (frames_read) *frames_read = n;
  return AudioResult::Success;
}

AudioResult PcmBufferSource::seek(uint64_t frame_index) {
  if (frame_index > length_frames()) return AudioResult::InvalidArgs;
  cursor_.store(frame_index, std::memory_order_relaxed);
  return AudioResult::Success;
}

AudioResult PcmBufferSource::get_data_format(SampleFormat* format, uint32_t* channels,
                                             uint32_t* sample_rate) const {
  if (format) *format = kFormat;
  if (channels) *channels = kChannels;
  if (sample_rate) *sample_rate = kSampleRate;
  return AudioResult::Success;
}

AudioResult PcmBufferSource::get_cursor(uint64_t* cursor) const {
  if (cursor) *cursor = cursor_.load(std::memory_order_relaxed);
  return AudioResult::Success;
}

AudioResult PcmBufferSource::get_length(uint64_t* length) const {
  if (length) *length = length_frames();
  return AudioResult::Success;
}

double PcmBufferSource::length_seconds() const {
  // Halving the sample count gives stereo frames, so 96,000 samples last 1 second.
  return (static_cast<double>(samples.size()) * 0.5) / kSampleRate;
}

void PcmBufferSource::reset() {
  samples.clear();
  samples.shrink_to_fit();
  cursor_.store(0);
}

void PcmBufferSource::rewind() {
  if (seek(0) != AudioResult::Success) throw std::runtime_error("Failed to seek to beginning");
}
