#pragma once
// A pull source of interleaved PCM frames and the reading layer above it: the
// small audio interface the playback device and its callbacks are written
// against. Result values match the ones stored and compared by the viewer's
// audio code (0 success, -2 invalid arguments, -17 at end).

#include <cstdint>

enum class AudioResult : int {
  Success = 0,
  InvalidArgs = -2,
  AtEnd = -17,
  NotImplemented = -29,
};

// Values as the viewer stores them; one frame holds one sample per channel.
enum class SampleFormat : int { Unknown = 0, U8 = 1, S16 = 2, S24 = 3, S32 = 4, F32 = 5 };

uint32_t bytes_per_sample(SampleFormat format);

class AudioDataSource {
 public:
  virtual ~AudioDataSource() = default;

  // Writes up to frame_count frames to output; frames_read (optional) gets the
  // number written. A source at its end reports 0 frames with Success.
  virtual AudioResult read(void* output, uint64_t frame_count, uint64_t* frames_read) = 0;
  virtual AudioResult seek(uint64_t frame_index) = 0;
  virtual AudioResult get_data_format(SampleFormat* format, uint32_t* channels,
                                      uint32_t* sample_rate) const = 0;
  virtual AudioResult get_cursor(uint64_t* cursor) const = 0;
  virtual AudioResult get_length(uint64_t* length) const = 0;
};

// Reads from a source and turns "no frames at all" into AtEnd, so a playing
// device can tell a finished source from a short read.
AudioResult read_pcm_frames(AudioDataSource& source, void* output, uint64_t frame_count,
                            uint64_t* frames_read);
