/*
 * Writes small GUPPI raw files with known signals, reads them back through GuppiReader and
 * compares every sample with the value the writer computes for that channel, time and
 * polarisation. A reader fills one block object, fetched once with get_block_ptr(), and each
 * advance_block() call replaces its header and, when asked, its samples. Some tests damage the
 * files on disk between writing and reading to see where reading stops, resumes or throws. The
 * final test runs the same files with and without read_ahead() and demands identical results.
 */
#include "server/level_0/guppi_reader.h"
#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/store_bytes.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These match spdlog's numbering of its debug and err levels.
constexpr int kDebug = 1;
constexpr int kError = 4;

// Two files of three blocks, DIRECTIO, 4 channels of noise with fixed seeds.
GuppiFileParams two_file_params() {
  GuppiFileParams params;
  params.obsnchan = 4;
  params.samples_per_block = 96;
  params.blocks_per_file = 3;
  params.files = 2;
  params.directio = true;
  // Each channel gets its own seed, 100 to 103, so data taken from the wrong channel can't pass
  // for the right one.
  for (uint64_t c = 0; c < 4; ++c) params.channels.push_back(GuppiSignal::noise(30.0, 100 + c));
  return params;
}

// Every sample of the block equals the writer's value for (first_channel + c, t, p).
void expect_block_samples(const GuppiBlock& block, const GuppiFileParams& params, int64_t first_channel, bool swapped) {
  // Times are counted from the start of the observation, not of the block. A wrong start_sample
  // therefore shows up as wrong samples too.
  const int64_t t0 = block.header.start_sample;
  const auto [channels, times, pols] = block.shape;
  ASSERT_EQ(block.samples.size(), static_cast<size_t>(channels * times * pols));
  int64_t mismatches = 0;
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t t = 0; t < times; ++t) {
      for (int64_t p = 0; p < pols; ++p) {
        auto want = guppi_sample(params, first_channel + c, t0 + t, static_cast<int>(p));
        if (swapped) want = {want.imag(), want.real()};
        // Polarisation varies fastest, then time, then channel. In a block of 4 x 96 x 2, channel
        // 1, time 0, polarisation 1 is at (1 * 96 + 0) * 2 + 1 = 193.
        const auto got = block.samples[static_cast<size_t>((c * times + t) * pols + p)];
        // The counter moves on a mismatch alone, as && stops at equal values. The first five are
        // printed and the rest are just counted, which keeps a wholly wrong block readable.
        if (got != want && mismatches++ < 5) {
          ADD_FAILURE() << "channel " << first_channel + c << " t " << t << " pol " << p << ": " << got.real() << ","
                        << got.imag() << " != " << want.real() << "," << want.imag();
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

class GuppiReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_loggers(); }

  // Overwrites bytes at the data start of the first block of a file.
  static void patch_first_data(const std::filesystem::path& path, const std::string& bytes) {
    // A header-only read is enough to learn where the data starts, whatever the header's length
    // and padding.
    GuppiReader probe(path, false, false);
    auto block = probe.get_block_ptr();
    ASSERT_TRUE(probe.advance_block(false, 0, 0));
    // Opening for both reading and writing keeps the rest of the file, where an output stream
    // alone would truncate it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(block->header.data_start);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // File 0 loses the end of its last block; file 1 gets a garbage second header.
  static void damage_files(const std::vector<std::filesystem::path>& paths) {
    std::filesystem::resize_file(paths[0], std::filesystem::file_size(paths[0]) - 10);
    GuppiReader probe(paths[1], false, false);
    auto block = probe.get_block_ptr();
    ASSERT_TRUE(probe.advance_block(false, 0, 0));
    std::fstream f(paths[1], std::ios::in | std::ios::out | std::ios::binary);
    // The end of the first block's data is where the second header starts. The garbage overwrites
    // its beginning in place, so the file keeps its length and the END card closes a header with a
    // block size of -1.
    f.seekp(block->header.data_start + block->header.BLOCSIZE);
    const std::string garbage = guppi_card("OBSFREQ", "1000") + guppi_card("BLOCSIZE", "-1") + guppi_end_card();
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  TempDir dir;
};

TEST_F(GuppiReaderTest, ReadsEveryBlockOfBothFilesInOrder) {
  const GuppiFileParams params = two_file_params();
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  GuppiReader reader(paths, false, false);
  auto block = reader.get_block_ptr();
  EXPECT_EQ(reader.get_file_position(), 0);
  EXPECT_EQ(reader.get_current_filename(), paths[0].string());

  struct Step {
    int64_t file;
    int64_t block;
  };
  // File indices count from 0 but block indices from 1, with 0 meaning that no block has been read
  // yet. header.block_in_file counts from 0, hence the s.block - 1 below.
  const Step steps[] = {{0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}};
  const double rate = 2929687.5;
  int64_t global = 0;
  for (const Step& s : steps) {
    bool new_file = false;
    ASSERT_TRUE(reader.advance_block(true, 0, 0, &new_file)) << global;
    // The flag is set on the change from one file to the next, and not for the first block of the
    // first file.
    EXPECT_EQ(new_file, s.file == 1 && s.block == 1) << global;
    EXPECT_EQ(reader.get_file_index(), s.file);
    EXPECT_EQ(reader.get_block_index(), s.block);
    EXPECT_EQ(reader.get_current_filename(), paths[static_cast<size_t>(s.file)].string());
    EXPECT_EQ(block->header.block_in_file, s.block - 1);
    // With DIRECTIO the header is padded so that the data starts on a multiple of 512 bytes.
    EXPECT_EQ(block->header.data_start % 512, 0);
    // The position has to be at the end of the data, because the next header is read from there.
    EXPECT_EQ(reader.get_file_position(), block->header.data_start + block->header.BLOCSIZE);
    EXPECT_EQ((block->shape), (std::array<int64_t, 3>{4, 96, 2}));
    EXPECT_EQ(block->header.start_sample, global * 96);
    EXPECT_EQ(block->header.block_start_time, PrecTime(0, static_cast<double>(global * 96) / rate));
    // The argument counts from the start of this block, so sample 96 is the first one of the next
    // block.
    EXPECT_EQ(block->header.get_sample_time(96), PrecTime(0, static_cast<double>((global + 1) * 96) / rate));
    expect_block_samples(*block, params, 0, false);
    ++global;
  }
  // Attached after the six good reads, so the lines found belong to reaching the end.
  LogCapture log({"GupRead"});
  EXPECT_FALSE(reader.advance_block(true, 0, 0));
  EXPECT_TRUE(reader.end_of_files());
  EXPECT_EQ(reader.get_current_filename(), "");
  EXPECT_EQ(reader.get_file_position(), 0);
  EXPECT_TRUE(log.has(kDebug, "End of file reached")) << log.dump();
  EXPECT_TRUE(log.has(kDebug, "file_index >= filenames.size()"));
  // Asking again after the end is allowed and gives false once more.
  EXPECT_FALSE(reader.advance_block(true, 0, 0));

  reader.rewind();
  EXPECT_EQ(reader.get_file_index(), 0);
  EXPECT_EQ(reader.get_block_index(), 0);
  // The block pointer fetched at the start is still the one being filled after rewind().
  ASSERT_TRUE(reader.advance_block(true, 0, 0));
  EXPECT_EQ(block->header.start_sample, 0);
  expect_block_samples(*block, params, 0, false);
}

TEST_F(GuppiReaderTest, PacketIndicesPlaceBlocksWithGapsAndOverlaps) {
  struct PlacementCase {
    const char* name;
    bool directio;
    int32_t nbits;
    int32_t npol;
    // A packet index turns into a sample through the samples per packet. With 0 a packet is a
    // whole block, so index 3 means 3 * 64 = 192. With 128 bytes out of a block of 512 it is 16
    // samples, so indices 2 and 6 mean 32 and 96: the second block overlaps the first, which runs
    // to 63, and the third starts right where the second ends.
    int64_t pktsize; // 0: one packet per block
    std::vector<int64_t> pktidx;
    std::vector<int64_t> start_samples;
  };
  // 64 samples per block; with PKTSIZE a quarter block a packet is 16 samples.
  const PlacementCase cases[] = {
      {"contiguous", false, 8, 2, 0, {}, {0, 64, 128, 192}},
      {"gap of a block", false, 8, 2, 0, {0, 2, 3, 5}, {0, 128, 192, 320}},
      {"overlap and gap", true, 8, 2, 128, {0, 2, 6, 7}, {0, 32, 96, 112}},
      {"2-bit, one polarisation", false, 2, 1, 16, {0, 4, 9, 10}, {0, 64, 144, 160}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuppiFileParams params;
    params.obsnchan = 2;
    params.nbits = c.nbits;
    params.npol = c.npol;
    params.samples_per_block = 64;
    params.blocks_per_file = 2;
    params.files = 2;
    params.directio = c.directio;
    params.pktsize = c.pktsize;
    params.pktidx = c.pktidx;
    // MJD 40587 is 1 January 1970, so this is one day and 7 seconds into Unix time, 86407.
    params.stt_imjd = 40588;
    params.stt_smjd = 7;
    params.channels = {GuppiSignal::noise(3.0, 11), GuppiSignal::tone(3, 16, 2.5)};
    // The cases share one directory, so the counter gives each its own file names.
    const auto paths = write_guppi_files(dir.path(), "place" + std::to_string(n++), params);
    GuppiReader reader(paths, false, false);
    auto block = reader.get_block_ptr();
    for (int64_t want : c.start_samples) {
      ASSERT_TRUE(reader.advance_block(true, 0, 0));
      EXPECT_EQ(block->header.start_sample, want);
      EXPECT_EQ(block->header.unix_start_sec, 86400 + 7);
      EXPECT_EQ(block->header.block_start_time, PrecTime(86407, static_cast<double>(want) / 2929687.5));
      EXPECT_EQ(block->header.DIRECTIO, c.directio);
      expect_block_samples(*block, params, 0, false);
    }
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
  }
}

TEST_F(GuppiReaderTest, SwapIqExchangesTheParts) {
  const GuppiFileParams params = two_file_params();
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  GuppiReader reader(paths, true, false);
  auto block = reader.get_block_ptr();
  ASSERT_TRUE(reader.advance_block(true, 0, 0));
  expect_block_samples(*block, params, 0, true);
}

TEST_F(GuppiReaderTest, Kept8BitBytesAreTheFileBytesOfTheChannelsRead) {
  GuppiFileParams params = two_file_params();
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  // Changed after the 8-bit files were written, so params now describes the 2-bit set. The sample
  // check for the 8-bit files below takes fresh parameters for that reason.
  params.nbits = 2;
  const auto twoBit = write_guppi_files(dir.path(), "two", params);
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "I and Q swapped" : "as stored");
    GuppiReader reader(paths, swap, false);
    reader.keep_8bit_bytes(true);
    auto block = reader.get_block_ptr();
    ASSERT_TRUE(reader.advance_block(true, 1, 2));
    EXPECT_TRUE(block->samples.empty());
    // Kept bytes stay in file order even when a swap is asked for. The flag passes the swap on to
    // whoever unpacks them.
    EXPECT_EQ(block->raw8SwapIq, swap);
    // Two channels of 96 samples x 2 polarisations x (I, Q), from the second channel on.
    const auto file = read_bytes(paths[0]);
    // Channels lie one after the other in a block. Each takes 96 * 2 * 2 = 384 bytes here, so
    // channel 1 starts 384 bytes into the data and two channels make 768.
    const auto channelBytes = static_cast<size_t>(block->header.BLOCSIZE / block->header.OBSNCHAN);
    const auto start = static_cast<size_t>(block->header.data_start) + channelBytes;
    ASSERT_EQ(block->raw8.size(), 2 * channelBytes);
    EXPECT_TRUE(std::equal(block->raw8.begin(), block->raw8.end(), file.begin() + static_cast<std::ptrdiff_t>(start)));
    // Unpacked again when asked.
    reader.keep_8bit_bytes(false);
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    // The kept bytes of the previous read must be gone, so that one of the two vectors holds data
    // and never both.
    EXPECT_TRUE(block->raw8.empty());
    expect_block_samples(*block, two_file_params(), 0, swap);
  }
  // 2-bit data is unpacked whatever is asked.
  GuppiReader reader(twoBit, false, false);
  reader.keep_8bit_bytes(true);
  auto block = reader.get_block_ptr();
  ASSERT_TRUE(reader.advance_block(true, 0, 0));
  EXPECT_TRUE(block->raw8.empty());
  EXPECT_EQ(block->samples.size(), static_cast<size_t>(4 * 96 * 2));
}

TEST_F(GuppiReaderTest, ChannelSubsets) {
  const GuppiFileParams params = two_file_params();
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  struct SubsetCase {
    int64_t first;
    int64_t count;
    int64_t read; // channels read
  };
  // A count of 0 or less means all channels from the first one on, and a larger count is cut to
  // what is left: {1, -1} reads 3 channels and {3, 5} reads 1.
  const SubsetCase cases[] = {
      {0, 0, 4}, {1, 2, 2}, {2, 0, 2}, {3, 5, 1}, {1, -1, 3}, {0, 4, 4}, {0, 3, 3}, {3, 0, 1},
  };
  for (const auto& c : cases) {
    GuppiReader reader(paths, false, false);
    auto block = reader.get_block_ptr();
    // A file holds three blocks, so the fourth comes from the second file.
    for (int b = 0; b < 4; ++b) {  // across the file boundary
      ASSERT_TRUE(reader.advance_block(true, c.first, c.count)) << c.first << "," << c.count;
      EXPECT_EQ(block->shape[0], c.read) << c.first << "," << c.count;
      // However few channels were read, the position must be past the whole block, or the next
      // header would be looked for inside the data.
      EXPECT_EQ(reader.get_file_position(), block->header.data_start + block->header.BLOCSIZE);
      expect_block_samples(*block, params, c.first, false);
    }
  }
}

TEST_F(GuppiReaderTest, FirstChannelOutOfRangeThrows) {
  const auto paths = write_guppi_files(dir.path(), "obs", two_file_params());
  GuppiReader reader(paths, false, false);
  try {
    // With four channels the valid indices are 0 to 3, so 4 is the first one refused.
    reader.advance_block(true, 4, 0);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Requested first channel index is too large");
  }
  GuppiReader negative(paths, false, false);
  EXPECT_THROW(negative.advance_block(true, -1, 0), std::runtime_error);
}

TEST_F(GuppiReaderTest, HeaderOnlyReadsKeepThePreviousSamples) {
  const GuppiFileParams params = two_file_params();
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  GuppiReader reader(paths, false, false);
  auto block = reader.get_block_ptr();
  ASSERT_TRUE(reader.advance_block(true, 1, 2));
  // Copies, because the reader goes on using the same block object.
  const auto samples = block->samples;
  const auto shape = block->shape;
  // Only the header moves on. Until the next full read, samples and shape still belong to the
  // block before it and to its two selected channels.
  ASSERT_TRUE(reader.advance_block(false, 0, 0));
  EXPECT_EQ(block->header.start_sample, 96);
  EXPECT_EQ(block->shape, shape);
  EXPECT_EQ(block->samples, samples);
  EXPECT_EQ(reader.get_file_position(), block->header.data_start + block->header.BLOCSIZE);
  // Starts at the two blocks already read, so the total is the 2 * 3 blocks of both files.
  int blocks = 2;
  while (reader.advance_block(false, 0, 0)) ++blocks;
  EXPECT_EQ(blocks, 6);
}

TEST_F(GuppiReaderTest, TwoBitAndEightBitDecoding) {
  struct DecodeCase {
    int32_t nbits;
    int32_t npol;
    std::string bytes;
    bool swap;
    std::vector<std::complex<float>> first; // the first samples of channel 0
  };
  const float l = 3.335875f;
  // A 2-bit byte holds two complex samples: 0x1b is the bits 00 01 10 11, and 0xe4 has the same
  // codes in reverse, as do the expected values. An 8-bit part is a signed byte, so 0x80 is -128
  // and 0xff is -1. Swapping exchanges the parts within a sample and leaves the order of the
  // samples alone.
  const DecodeCase cases[] = {
      {2, 2, "\x1b", false, {{l, 1.0f}, {-1.0f, -l}}},
      {2, 2, "\x1b", true, {{1.0f, l}, {-l, -1.0f}}},
      {2, 1, "\xe4", false, {{-l, -1.0f}, {1.0f, l}}},
      {8, 2, "\x80\x7f\x01\xff", false, {{-128.0f, 127.0f}, {1.0f, -1.0f}}},
      {8, 2, "\x80\x7f\x01\xff", true, {{127.0f, -128.0f}, {-1.0f, 1.0f}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    GuppiFileParams params;
    params.nbits = c.nbits;
    params.npol = c.npol;
    params.obsnchan = 2;
    params.samples_per_block = 64;
    params.blocks_per_file = 1;
    params.channels = {GuppiSignal::noise(2.0, 7), GuppiSignal::noise(2.0, 8)};
    const auto paths = write_guppi_files(dir.path(), "dec" + std::to_string(n++), params);
    {
      // The writer's own values first, then the hand-set bytes.
      GuppiReader reader(paths, false, false);
      auto block = reader.get_block_ptr();
      ASSERT_TRUE(reader.advance_block(true, 0, 0));
      expect_block_samples(*block, params, 0, false);
    }
    // The reader that checked the writer's values is gone by now. A new one opens the file, so it
    // can't return data read before the patch.
    patch_first_data(paths[0], c.bytes);
    GuppiReader reader(paths, c.swap, false);
    auto block = reader.get_block_ptr();
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    EXPECT_EQ((block->shape), (std::array<int64_t, 3>{2, 64, c.npol}));
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(block->samples[i], c.first[i]) << c.nbits << " bits, sample " << i << " swap " << c.swap;
    }
  }
}

TEST_F(GuppiReaderTest, FourBitDataIsRefusedButItsHeadersRead) {
  GuppiFileParams params;
  params.nbits = 4;
  params.blocks_per_file = 2;
  const auto paths = write_guppi_files(dir.path(), "four", params);
  GuppiReader headers(paths, false, false);
  // The sample width matters only when samples are unpacked, so header-only reads pass over both
  // blocks and then end normally.
  EXPECT_TRUE(headers.advance_block(false, 0, 0));
  EXPECT_TRUE(headers.advance_block(false, 0, 0));
  EXPECT_FALSE(headers.advance_block(false, 0, 0));

  GuppiReader reader(paths, false, false);
  try {
    reader.advance_block(true, 0, 0);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "4-bit samples not supported");
  }
}

TEST_F(GuppiReaderTest, DamagedOrTruncatedFilesEndThereAndReadingGoesOn) {
  GuppiFileParams params = two_file_params();
  // A third, undamaged file shows that reading recovers after the two damaged ones.
  params.files = 3;
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  damage_files(paths);
  LogCapture log({"GupRead", "GupHead"});
  GuppiReader reader(paths, false, false);
  auto block = reader.get_block_ptr();
  std::vector<std::pair<int64_t, int64_t>> seen;
  while (reader.advance_block(true, 0, 0)) {
    seen.emplace_back(reader.get_file_index(), reader.get_block_index());
    // Samples are compared at the block's own start_sample, so blocks after the damage match only
    // if the lost ones are still counted in their time.
    expect_block_samples(*block, params, 0, false);
  }
  // File 0 loses its cut third block. File 1 gives just its first, as nothing after the bad header
  // can be located. File 2 is complete.
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 1}, {0, 2}, {1, 1}, {2, 1}, {2, 2}, {2, 3}};
  EXPECT_EQ(seen, want);
  // The cut block's size is a valid number but runs past the end of the file, so it is refused
  // with the same message as -1.
  EXPECT_TRUE(log.has(kError, "Invalid block size " + std::to_string(params.blocsize()))) << log.dump();
  EXPECT_TRUE(log.has(kError, "Invalid block size -1")) << log.dump();
  EXPECT_TRUE(log.has(kError, "block_ptr->header.read_header(fp) failed")) << log.dump();
}

TEST_F(GuppiReaderTest, MissingFileThrows) {
  const auto paths = write_guppi_files(dir.path(), "obs", two_file_params());
  const std::vector<std::filesystem::path> list = {paths[0], dir / "missing.raw"};
  GuppiReader reader(list, false, false);
  // Files are opened when their turn comes: neither the constructor nor the three blocks of the
  // first file touch the missing one. The fourth call does.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.advance_block(false, 0, 0));
  try {
    reader.advance_block(false, 0, 0);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file " + (dir / "missing.raw").string());
  }
}

TEST_F(GuppiReaderTest, UnconvertibleHeaderNumberNamesTheFile) {
  auto params = two_file_params();
  params.files = 1;
  // A number that can't be converted throws, unlike an invalid block size, which ends the file and
  // lets reading go on.
  params.extra_cards = {guppi_card("NBITS", "abc")};
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  GuppiReader reader(paths, false, false);
  try {
    reader.advance_block(false, 0, 0);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid value abc for NBITS in " + paths[0].string());
  }
}

TEST_F(GuppiReaderTest, SkipToBlock) {
  const GuppiFileParams params = two_file_params();
  const auto paths = write_guppi_files(dir.path(), "obs", params);
  // File 0 has three blocks, so going to a fourth runs on into file 1 and lands on its block 1.
  // The same request in file 1 has no file to run into and fails to advance instead.
  const std::string developer_error_1_4 =
      "Developer error: requested file index 0, block index 4 != obtained file index 1, block index 1";
  struct SkipCase {
    int64_t file = 0;
    int64_t block = 0;
    bool ok = false;
    std::string message = {};
    // Left at -1, it skips the checks of the block reached. Otherwise it is the global block
    // number times 96: file 1, block 2 is (3 + 1) * 96.
    int64_t start_sample = -1; // of the block made current
  };
  const SkipCase cases[] = {
      {.file = 1, .block = 2, .ok = true, .start_sample = 4 * 96},
      {.file = 0, .block = 1, .ok = true, .start_sample = 0},
      {.file = 0, .block = 3, .ok = true, .start_sample = 2 * 96},
      {.file = 2, .block = 1, .ok = true, .message = "End of file list reached."},
      {.file = 1, .block = 4, .ok = false, .message = "Failed to advance to block 4"},
      {.file = 0, .block = 4, .ok = false, .message = developer_error_1_4},
      {.file = 0, .block = 0, .ok = false, .message = "Invalid block index 0"},
      {.file = -1, .block = 1, .ok = false, .message = "Invalid file index -1"},
  };
  for (const auto& c : cases) {
    LogCapture log({"GupRead"});
    GuppiReader reader(paths, false, false);
    auto block = reader.get_block_ptr();
    // Reads one channel, so that the later check for four shows that skipping doesn't inherit the
    // selection. It also makes the jump to file 0, block 1 a real step back to a block already
    // read.
    ASSERT_TRUE(reader.advance_block(true, 1, 1));  // somewhere else first
    EXPECT_EQ(reader.skip_to_block(c.file, c.block), c.ok) << c.file << "," << c.block;
    if (!c.message.empty()) {
      EXPECT_TRUE(log.has(c.message)) << c.file << "," << c.block << "\n" << log.dump();
    }
    if (c.start_sample >= 0) {
      EXPECT_EQ(reader.get_file_index(), c.file);
      EXPECT_EQ(reader.get_block_index(), c.block);
      EXPECT_EQ(block->header.start_sample, c.start_sample);
      EXPECT_EQ(block->shape[0], 4); // all channels
      expect_block_samples(*block, params, 0, false);
      ASSERT_TRUE(reader.advance_block(true, 0, 0) || (c.file == 1 && c.block == 3));
    }
    // An index equal to the number of files is accepted and means the end of the list.
    if (c.file == 2) {
      EXPECT_TRUE(reader.end_of_files());
      EXPECT_FALSE(reader.advance_block(true, 0, 0));
    }
  }
}

// What a read returns, as far as a caller sees it.
struct BlockRead {
  int64_t file = 0;
  int64_t block = 0;
  int64_t position = 0;
  std::vector<uint8_t> raw8;
  std::vector<std::complex<float>> samples;
  std::string error;
  // Compares every member, so a field added here takes part in the comparison without further
  // changes.
  bool operator==(const BlockRead&) const = default;
};

// Every block to the end (or the first failure), reading ahead after each when asked.
std::vector<BlockRead> read_all(const std::vector<std::filesystem::path>& paths, bool keep, int64_t first,
                                int64_t count, bool ahead) {
  // Each pass has its own reader, so nothing read in one can help or disturb the other.
  GuppiReader reader(paths, false, false);
  reader.keep_8bit_bytes(keep);
  auto block = reader.get_block_ptr();
  std::vector<BlockRead> reads;
  for (;;) {
    BlockRead r;
    try {
      if (!reader.advance_block(true, first, count)) break;
    } catch (const std::runtime_error& e) {
      // A failure becomes the last entry, so two passes agree only if they fail at the same block
      // with the same text.
      r.error = e.what();
      reads.push_back(r);
      break;
    }
    // The vectors are copied because the next read reuses the block.
    r = {reader.get_file_index(), reader.get_block_index(), reader.get_file_position(), block->raw8, block->samples, ""};
    reads.push_back(r);
    // Called after the record is taken, so anything it disturbs shows in the following entry.
    if (ahead) reader.read_ahead();
  }
  return reads;
}

// Reading the next block ahead changes nothing a caller sees: the same blocks,
// bytes, positions and failures, in files that end early, hold a damaged
// header, change their header size or are 2-bit.
TEST_F(GuppiReaderTest, ReadAheadReadsWhatReadingWithoutItReads) {
  GuppiFileParams params = two_file_params();
  params.files = 3;
  const auto plain = write_guppi_files(dir.path(), "plain", params);
  const auto damaged = write_guppi_files(dir.path(), "damaged", params);
  damage_files(damaged);
  // Without DIRECTIO padding a card more moves the data of every later block.
  GuppiFileParams grown = params;
  // Without padding, data_start follows the number of cards exactly, so one more card can't vanish
  // in the padding.
  grown.directio = false;
  grown.files = 1;
  const auto grownPaths = write_guppi_files(dir.path(), "grown", grown);
  {
    std::vector<uint8_t> bytes = read_bytes(grownPaths[0]);
    GuppiReader probe(grownPaths[0], false, false);
    auto block = probe.get_block_ptr();
    ASSERT_TRUE(probe.advance_block(false, 0, 0));
    const std::string card = guppi_card("COMMENT", "'one more'");
    // The card goes in front of the second header. The data of blocks 2 and 3 then starts later
    // than the first header's length suggests, so a guess based on that length would read the
    // wrong bytes.
    const auto at = static_cast<std::ptrdiff_t>(block->header.data_start + block->header.BLOCSIZE);
    bytes.insert(bytes.begin() + at, card.begin(), card.end());
    // The temporary stream closes at the end of this statement, so the changed file is fully
    // written before anything reads it.
    std::ofstream(grownPaths[0], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
  }
  // A block cut short inside the first file: the read ahead sees its end.
  const auto shortened = write_guppi_files(dir.path(), "short", params);
  // Half of three equal blocks is one and a half, so the cut falls in the second block and one
  // whole block remains.
  std::filesystem::resize_file(shortened[0], std::filesystem::file_size(shortened[0]) / 2);
  GuppiFileParams twoBit = params;
  twoBit.nbits = 2;
  const auto twoBitPaths = write_guppi_files(dir.path(), "two", twoBit);

  struct Case {
    const char* name;
    std::vector<std::filesystem::path> paths;
    bool keep;
    int64_t first, count;
    // Three files of three make 9. The damaged set gives 2 + 1 + 3 = 6, the single grown file 3,
    // and the shortened set 1 + 3 + 3 = 7.
    size_t blocks; // reads the files hold (the writer's counts, less what the damage took)
  };
  const Case cases[] = {
      {"8-bit kept", plain, true, 0, 0, 9},
      {"8-bit unpacked, channels 1-2", plain, false, 1, 2, 9},
      {"damaged and truncated", damaged, true, 0, 0, 6},
      {"header size changes", grownPaths, true, 0, 0, 3},
      {"cut short", shortened, true, 0, 0, 7},
      {"2-bit", twoBitPaths, true, 2, 1, 9},
  };
  LogCapture log({"GupRead", "GupHead"});
  for (const auto& c : cases) {
    const auto serial = read_all(c.paths, c.keep, c.first, c.count, false);
    // The count is checked first, since two passes that both stopped too early would still be
    // equal.
    EXPECT_EQ(serial.size(), c.blocks) << c.name;
    // Compared as a bool, so a failure prints the case name and not whole vectors of samples.
    EXPECT_TRUE(serial == read_all(c.paths, c.keep, c.first, c.count, true)) << c.name;
  }
}

}  // namespace
