/*
 * Gives the byte size of a sample and wraps a source's read so that an empty result becomes AtEnd.
 */
#include "platform/audio/audio_data_source.h"

uint32_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return 1;
    case SampleFormat::S16: return 2;
    case SampleFormat::S24: return 3;
    case SampleFormat::S32: return 4;
    case SampleFormat::F32: return 4;
    case SampleFormat::Unknown: break;
  }
  // Unknown, or a value outside the enum, has size 0.
  return 0;
}

AudioResult read_pcm_frames(AudioDataSource& source, void* output, uint64_t frame_count,
                            uint64_t* frames_read) {
  uint64_t n = 0;
  AudioResult result = source.read(output, frame_count, &n);
  if (frames_read) *frames_read = n;
  if (result != AudioResult::Success) return result;
  // Asking for zero frames and getting none is not an end.
  if (n == 0 && frame_count > 0) return AudioResult::AtEnd;
  return AudioResult::Success;
}
