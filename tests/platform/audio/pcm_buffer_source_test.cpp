/*
 * Checks an in-memory stereo source that is read frame by frame through a cursor. Samples are
 * filled with their own index, so the data read back shows where it came from. The tests then
 * follow the cursor through reads, seeks, a rewind and a reset. Reading at the end is not an error
 * for the source itself; the separate read function turns an empty read into AtEnd.
 */
#include "platform/audio/pcm_buffer_source.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sample k holds k, so any frame read back names its own position.
void fill_counting(PcmBufferSource& source, std::size_t samples) {
  source.samples.resize(samples);
  // A float holds whole numbers exactly up to 2^24, well above the 96000 samples used here.
  for (std::size_t k = 0; k < samples; ++k) source.samples[k] = static_cast<float>(k);
  EXPECT_EQ(source.init(), AudioResult::Success);
}

uint64_t cursor_of(const PcmBufferSource& source) {
  uint64_t cursor = 0;
  EXPECT_EQ(source.get_cursor(&cursor), AudioResult::Success);
  return cursor;
}

TEST(PcmBufferSource, LengthAndFormat) {
  struct Case {
    std::size_t samples;
    uint64_t frames;
    double seconds;
  };
  // A frame is two samples. An odd count loses its half frame in the length but not in the
  // seconds: 5 samples are 2 frames yet 2.5 / 48000 seconds.
  const Case cases[] = {
      {.samples = 96000, .frames = 48000, .seconds = 1.0},   // one second of stereo
      {.samples = 0, .frames = 0, .seconds = 0.0},
      {.samples = 5, .frames = 2, .seconds = 2.5 / 48000},   // frames by whole division
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    PcmBufferSource source;
    fill_counting(source, c.samples);
    // Starts at a wrong value, so the case of length 0 passes only if the call writes its result.
    uint64_t length = 99;
    EXPECT_EQ(source.get_length(&length), AudioResult::Success);
    EXPECT_EQ(length, c.frames);
    EXPECT_DOUBLE_EQ(source.length_seconds(), c.seconds);
  }
  PcmBufferSource source;
  SampleFormat format = SampleFormat::Unknown;
  uint32_t channels = 0, rate = 0;
  EXPECT_EQ(source.get_data_format(&format, &channels, &rate), AudioResult::Success);
  EXPECT_EQ(static_cast<int>(format), 5);  // the stored f32 value
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(rate, 48000u);
}

TEST(PcmBufferSource, SeekThenRead) {
  constexpr uint64_t kFrames = 48000;
  struct Case {
    const char* name;
    uint64_t seek_to;
    AudioResult seek_result;
    uint64_t request;
    uint64_t first_read;   // frames
    uint64_t second_read;  // the same request again
  };
  const Case cases[] = {
      {.name = "from the start", .seek_to = 0, .seek_result = AudioResult::Success,
       .request = 1000, .first_read = 1000, .second_read = 1000},
      {.name = "100 before the end", .seek_to = kFrames - 100,
       .seek_result = AudioResult::Success, .request = 1000, .first_read = 100,
       .second_read = 0},
      {.name = "to the length", .seek_to = kFrames, .seek_result = AudioResult::Success,
       .request = 1000, .first_read = 0, .second_read = 0},
      // Refused: the cursor stays at 0.
      {.name = "one past the length", .seek_to = kFrames + 1,
       .seek_result = AudioResult::InvalidArgs, .request = 10, .first_read = 10,
       .second_read = 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmBufferSource source;
    fill_counting(source, 2 * kFrames);
    const AudioResult seek = source.seek(c.seek_to);
    EXPECT_EQ(seek, c.seek_result);
    // A refused seek in every case, made before the cursor check, shows that a failure leaves the
    // position alone. -2 is the stored value of InvalidArgs.
    EXPECT_EQ(static_cast<int>(source.seek(kFrames + 1)), -2);
    const uint64_t start = seek == AudioResult::Success ? c.seek_to : 0;
    EXPECT_EQ(cursor_of(source), start);

    // -1 is never a stored sample, so it marks the places that were not written.
    std::vector<float> out(2 * c.request, -1.0f);
    uint64_t n = 12345;
    EXPECT_EQ(source.read(out.data(), c.request, &n), AudioResult::Success);
    EXPECT_EQ(n, c.first_read);
    // Frame f holds samples 2f and 2f + 1, so the first value read after a seek to 47900 is 95800.
    for (uint64_t k = 0; k < 2 * n; ++k) ASSERT_EQ(out[k], static_cast<float>(2 * start + k));
    if (n < c.request) {
      EXPECT_EQ(out[2 * n], -1.0f) << "wrote past the frames read";
    }
    EXPECT_EQ(cursor_of(source), start + n);

    EXPECT_EQ(source.read(out.data(), c.request, &n), AudioResult::Success);
    // From 47900 the first read returns the last 100 frames and the second returns none, still
    // with Success.
    EXPECT_EQ(n, c.second_read);
    EXPECT_EQ(cursor_of(source), start + c.first_read + c.second_read);
  }
}

TEST(PcmBufferSource, ReadingLayerReportsTheEnd) {
  PcmBufferSource source;
    fill_counting(source, 20);
  std::vector<float> out(40);
  EXPECT_EQ(source.read(out.data(), 4, nullptr), AudioResult::Success);  // no out pointer
  uint64_t n = 0;
  // 20 samples are 10 frames and 4 are already read, so a request for 20 returns the remaining 6
  // with Success. AtEnd comes only when no frame is left.
  EXPECT_EQ(read_pcm_frames(source, out.data(), 20, &n), AudioResult::Success);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(read_pcm_frames(source, out.data(), 20, &n), AudioResult::AtEnd);
  EXPECT_EQ(n, 0u);
}

TEST(PcmBufferSource, RewindPlaysAgainAndResetEmpties) {
  PcmBufferSource source;
    fill_counting(source, 8);
  std::vector<float> out(8);
  uint64_t n = 0;
  source.read(out.data(), 4, &n);
  ASSERT_EQ(cursor_of(source), 4u);
  source.rewind();
  EXPECT_EQ(cursor_of(source), 0u);
  // Reads a single frame, whose samples 0 and 1 prove that playback starts again at the beginning.
  source.read(out.data(), 1, &n);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);

  // Unlike a rewind, this drops the samples as well as the position.
  source.reset();
  uint64_t length = 1;
  source.get_length(&length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(cursor_of(source), 0u);
  EXPECT_TRUE(source.samples.empty());
  EXPECT_NO_THROW(source.rewind());  // frame 0 of an empty source is its end
}

}  // namespace
