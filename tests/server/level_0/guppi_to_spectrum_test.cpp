/*
 * Checks the GuppiToSpectrum converter, which turns blocks of complex samples into
 * half-overlapped, Hann-windowed spectra, against worked column numbers, a direct DFT and its own
 * single-part output. Blocks come from make_block in memory or from files that write_guppi_files
 * wrote and GuppiReader reads back. The usual call order is addBlock, then computeSpectrum while
 * the samples suffice, then appendSamples for the tail. The caller holds the position in the block
 * and the converter moves it, while the converter carries the partly filled row and the current
 * batch from one block to the next.
 */
#include "server/level_0/guppi_reader.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "support/guppi_writer.h"
#include "support/test_support.h"

#include "common/loggers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

namespace {

// Samples per second of one channel; the tone test's chan_bw of 2.9296875 is the same figure in
// MHz.
constexpr double kRate = 2929687.5;

// A converter built here steps by half a transform and holds ten rows per batch, so the first row
// takes nfft samples and a later one nfft / 2. With nfft 64 a row starts every 32 samples, about
// 10.9 microseconds.
std::unique_ptr<GuppiToSpectrum> make_converter(int64_t nfft, int64_t channels, bool ascending) {
  return std::make_unique<GuppiToSpectrum>(nfft, nfft / 2, channels, 10, ascending, (nfft / 2) / kRate, 1e9,
                                           channels * kRate, named_logger("Stage1"));
}

// An in-memory block: `channels` x `samples` x `pols` of one value, starting at sample `start`.
GuppiBlock make_block(int64_t channels, int64_t samples, int32_t pols = 2, int64_t start = 0,
                      std::complex<float> value = {}) {
  GuppiBlock block(false);
  block.header.NPOL = pols;
  block.header.OBSNCHAN = channels;
  block.header.samples_per_block = samples;
  block.header.sample_rate = kRate;
  block.header.start_sample = start;
  // The time follows from the start sample, so blocks cut from one stream share a time axis: start
  // 2048 gives about 0.000699 s.
  block.header.block_start_time = PrecTime(0, static_cast<double>(start) / kRate);
  block.shape = {channels, samples, pols};
  block.samples.assign(static_cast<size_t>(channels * samples * pols), value);
  return block;
}

// The driver's use of one block: rows as far as the samples reach, the rest kept.
int feed_block(GuppiToSpectrum& g2s, const GuppiBlock& block, std::vector<int64_t>* done_rows = nullptr) {
  g2s.addBlock(block);
  int64_t pos = 0;
  int rows = 0;
  // fftSampNeeded is read again on each pass, since it drops from nfft to nfft / 2 once a row is
  // made. With nfft 64 and a fresh converter, 256 samples give rows ending at 64, 96, ... 256,
  // which is 7; the next such block finds half a row kept and gives 8.
  while (g2s.fftSampNeeded + pos <= block.header.samples_per_block) {
    bool done = false;
    g2s.computeSpectrum(pos, done);
    ++rows;
    if (done && done_rows) done_rows->push_back(rows);
  }
  // Fewer samples are left than the next row needs. They go into the converter now, because the
  // next addBlock replaces the block they are read from.
  const int64_t rest = block.header.samples_per_block - pos;
  if (rest > 0) g2s.appendSamples(pos, std::min(rest, g2s.nfft - g2s.fftSamp));
  return rows;
}

// Equality of bits, not of values: 0.0 and -0.0 differ, while identical NaNs match. memcmp runs
// over one stretch of memory, so a matrix with gaps between its rows counts as different.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Among equal maxima the first index wins; n must be above 0 for the result to index an element.
int argmax(const float* v, int n) { return static_cast<int>(std::max_element(v, v + n) - v); }

// GoogleTest builds a new fixture object for each test, so each has its own temporary directory,
// and the loggers are set up before a converter asks for one by name.
class GuppiToSpectrumTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_loggers(); }
  TempDir dir;
};

TEST_F(GuppiToSpectrumTest, AToneLandsInItsColumn) {
  struct ToneCase {
    bool ascending;
    int64_t channel;
    double bin;
    // Channel 2, bin -7, ascending: 2 * 64 + 32 - 7 = 153. Channel 0, bin 5, descending: the
    // channel moves to the last 64 columns, 3 * 64 + 32 + 5 = 229; the bins inside a channel are
    // not mirrored.
    int column; // expected peak
  };
  // Ascending: c * nfft + nfft / 2 + bin; descending: the channel rows reversed.
  const ToneCase cases[] = {
      {true, 0, 0, 32},          {true, 1, 0, 64 + 32},       {true, 3, 5, 3 * 64 + 37},
      {true, 2, -7, 2 * 64 + 25}, {false, 1, 0, 2 * 64 + 32},  {false, 0, 5, 3 * 64 + 37},
      {false, 3, -32, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ascending " << c.ascending << " channel " << c.channel << " bin " << c.bin);
    GuppiFileParams params;
    params.obsnchan = 4;
    params.samples_per_block = 256;
    params.blocks_per_file = 2;
    // A negative width marks falling channel frequencies. The converter is told the order
    // separately through make_converter, so both must come from the same flag.
    params.chan_bw = c.ascending ? 2.9296875 : -2.9296875;
    params.channels.resize(4);
    // The other three channels keep the default signal, which the silence check below expects to
    // carry no power.
    params.channels[static_cast<size_t>(c.channel)] = GuppiSignal::tone(c.bin, 64, 100.0);
    const auto paths = write_guppi_files(dir.path(), "tone" + std::to_string(n++), params);
    GuppiReader reader(paths, false, false);
    // One block object serves the whole run: advance_block refills it, so a block must be used up
    // before the reader advances.
    auto block = reader.get_block_ptr();
    auto g2s = make_converter(64, 4, c.ascending);
    int rows = 0;
    while (reader.advance_block(true, 0, 0)) rows += feed_block(*g2s, *block);
    ASSERT_EQ(rows, 15); // 64 samples, then 32 per row, over 512
    // Zero power becomes the floor 1e-10 inside the logarithm, and 4.3429 is 10 / ln 10, which
    // makes this about -100 dB.
    const float silence = std::log(1e-10f) * 4.342944622039795f;
    // Fifteen rows have gone into a batch of ten, so rows 0 to 4 hold the stream's rows 10 to 14
    // and rows 5 to 9 are still those of the first batch.
    for (int r = 0; r < 10; ++r) {
      const float* row = g2s->spectrumBatch.ptr<float>(r);
      EXPECT_EQ(argmax(row, 256), c.column) << "row " << r;
      // 2 x (100 x 64 x 0.5)^2: 73.1 dB
      EXPECT_NEAR(row[c.column], 10 * std::log10(2 * 3200.0 * 3200.0), 0.1) << "row " << r;
      // Only the tone's channel carries power.
      const int tone_chunk = c.column / 64;
      // The Hann window spreads the tone into its two neighbouring bins, but these wrap within the
      // channel's own transform: a tone at column 0 leaks into columns 1 and 63, not into another
      // channel.
      for (int col = 0; col < 256; ++col) {
        if (col / 64 != tone_chunk) {
          ASSERT_NEAR(row[col], silence, 1e-4) << "row " << r << " col " << col;
        }
      }
      for (int p = 0; p < 2; ++p) {
        const auto* iq = g2s->iqRows[p].ptr<cv::Vec2f>(r);
        std::vector<float> mag(256);
        for (int col = 0; col < 256; ++col) mag[static_cast<size_t>(col)] = std::hypot(iq[col][0], iq[col][1]);
        EXPECT_EQ(argmax(mag.data(), 256), c.column) << "pol " << p << " row " << r;
      }
    }
  }
}

// Rows checked against a direct evaluation: Hann window, DFT sum, both
// polarisations' power, half-swap, channel order, dB. The data arrive in two
// blocks whose boundary falls inside a row.
TEST_F(GuppiToSpectrumTest, RowsMatchDirectEvaluationAcrossBlocks) {
  GuppiFileParams params;
  params.obsnchan = 2;
  // The first block gives the row at sample 0 and leaves 4 samples past the 16 used, so the row at
  // sample 8 takes its last 4 samples from the second block.
  params.samples_per_block = 20;
  params.blocks_per_file = 2;
  params.channels = {GuppiSignal::noise(20.0, 1), GuppiSignal::noise(20.0, 2)};
  const auto paths = write_guppi_files(dir.path(), "noise", params);
  const int nfft = 16;
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    GuppiReader reader(paths, false, false);
    auto block = reader.get_block_ptr();
    auto g2s = make_converter(nfft, 2, ascending);
    int rows = 0;
    while (reader.advance_block(true, 0, 0)) rows += feed_block(*g2s, *block);
    ASSERT_EQ(rows, 4); // rows start at samples 0, 8, 16, 24

    for (int r = 0; r < rows; ++r) {
      for (int64_t ch = 0; ch < 2; ++ch) {
        std::vector<std::complex<double>> spectra[2];
        for (int p = 0; p < 2; ++p) {
          spectra[p].resize(nfft);
          for (int k = 0; k < nfft; ++k) {
            std::complex<double> sum;
            for (int i = 0; i < nfft; ++i) {
              // The periodic form of the window, divided by nfft and not nfft - 1: it is 0 at i =
              // 0 and reaches 1 at i = 8.
              const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / nfft);
              // Sample r * 8 + i of the whole stream, computed from the same parameters as the
              // files, so the reference does not depend on the reader or on block boundaries.
              const auto x = guppi_sample(params, ch, r * nfft / 2 + i, p);
              sum += std::complex<double>(x) * w * std::polar(1.0, -2 * std::numbers::pi * k * i / nfft);
            }
            spectra[p][static_cast<size_t>(k)] = sum;
          }
        }
        const int64_t chunk = ascending ? ch : 1 - ch;
        for (int k = 0; k < nfft; ++k) {
          // The half-swap puts zero frequency in the middle of the channel: k = 0 goes to column 8
          // and k = 8 to column 0.
          const int col = static_cast<int>(chunk * nfft + (k + nfft / 2) % nfft);
          const double power = std::norm(spectra[0][static_cast<size_t>(k)]) + std::norm(spectra[1][static_cast<size_t>(k)]);
          EXPECT_NEAR(g2s->spectrumBatch.at<float>(r, col), 10 * std::log10(power + 1e-10), 1e-3)
              << "row " << r << " channel " << ch << " bin " << k;
          for (int p = 0; p < 2; ++p) {
            const auto got = g2s->iqRows[p].at<cv::Vec2f>(r, col);
            const auto want = spectra[p][static_cast<size_t>(k)];
            // The relative part allows for float rounding in large bins; the absolute part keeps
            // the bound usable where the expected value is near zero.
            EXPECT_NEAR(got[0], want.real(), 1e-3 * std::abs(want) + 1e-3) << "row " << r << " bin " << k;
            EXPECT_NEAR(got[1], want.imag(), 1e-3 * std::abs(want) + 1e-3) << "row " << r << " bin " << k;
          }
        }
      }
    }
    // The whole batch is checked, so the six rows not yet computed must carry weight 255 too.
    EXPECT_TRUE(cv::countNonZero(g2s->batchWeights != 255) == 0);
  }
}

// Splitting a row's transforms into parts run at once changes no bit of any
// output: parts of one, two and more transforms, more parts asked for than
// transforms, both channel orders, rows across block boundaries, a gap of
// zeros and a fresh row sequence.
TEST_F(GuppiToSpectrumTest, PartsGiveTheSingleThreadedResultsBitForBit) {
  // Seven channels of two polarisations make 14 transforms per row, so 14 parts hold one each and
  // 16 parts outnumber them.
  constexpr int64_t kChannels = 7;
  constexpr int64_t kNfft = 256;
  GuppiFileParams params;
  params.obsnchan = kChannels;
  params.samples_per_block = 1000; // rows of 128 new samples end inside blocks
  params.blocks_per_file = 4;
  for (int64_t c = 0; c < kChannels; ++c) {
    params.channels.push_back(c == 4 ? GuppiSignal::tone(9.0, kNfft, 50.0)
                                     : GuppiSignal::noise(15.0, static_cast<uint64_t>(c) + 1));
  }
  const auto paths = write_guppi_files(dir.path(), "groups", params);

  // Every completed batch, then the state left after the last block.
  // manyRows: every row the block holds up to the batch's end in one call.
  // keptBytes: the converter takes the reader's 8-bit bytes, not unpacked samples.
  auto run = [&](int parts, bool ascending, bool manyRows, bool keptBytes = false, bool swapIq = false) {
    GuppiReader reader(paths, swapIq, false);
    reader.keep_8bit_bytes(keptBytes);
    auto block = reader.get_block_ptr();
    GuppiToSpectrum g2s(kNfft, kNfft / 2, kChannels, 10, ascending, (kNfft / 2) / kRate, 1e9, kChannels * kRate,
                        named_logger("Stage1"), parts);
    std::vector<cv::Mat> kept;
    auto keep = [&] {
      // The converter writes the next batch into the same matrices and a cv::Mat copy shares its
      // pixels, so the state has to be cloned.
      kept.push_back(g2s.spectrumBatch.clone());
      for (const auto& m : g2s.iqRows) kept.push_back(m.clone());
    };
    int blocks = 0;
    while (reader.advance_block(true, 0, 0)) {
      // Half of what the row still needs: after the first block 24 samples are missing, so 12
      // zeros go in and the block supplies the other 12.
      if (blocks == 1) g2s.addZeros(g2s.fftSampNeeded / 2);
      if (blocks == 3) g2s.resetBatch();
      ++blocks;
      g2s.addBlock(*block);
      int64_t pos = 0;
      while (g2s.fftSampNeeded + pos <= block->header.samples_per_block) {
        bool done = false;
        if (manyRows) {
          // rowsAvailable is asked again on each pass, because a call stops at the end of a batch
          // and the block may hold rows of the next one.
          g2s.computeSpectrumRows(pos, g2s.rowsAvailable(pos), done);
        } else {
          g2s.computeSpectrum(pos, done);
        }
        if (done) keep();
      }
      const int64_t rest = block->header.samples_per_block - pos;
      if (rest > 0) g2s.appendSamples(pos, std::min(rest, g2s.nfft - g2s.fftSamp));
    }
    EXPECT_EQ(blocks, 4);
    keep();
    for (const auto& m : g2s.fftInput) kept.push_back(m.clone());
    return kept;
  };

  for (bool ascending : {true, false}) {
    // The blocks give 6, 8, 8 and 6 rows. Batches complete at rows 10 and 20, the reset before the
    // last block drops the two rows after that, and the last block leaves six. Each state is one
    // power matrix and two complex ones; the two fftInput matrices come last.
    const auto serial = run(1, ascending, false);
    // Two full batches, the batch in progress and the rows being assembled.
    ASSERT_EQ(serial.size(), 3u * 3 + 2);
    for (bool manyRows : {false, true}) {
      for (int parts : {1, 2, 3, 4, 7, 14, 16}) {
        // One part, one row at a time, is the reference itself.
        if (parts == 1 && !manyRows) continue;
        SCOPED_TRACE(testing::Message() << (ascending ? "ascending" : "descending") << ", " << parts << " parts"
                                        << (manyRows ? ", rows at once" : ""));
        const auto parallel = run(parts, ascending, manyRows);
        ASSERT_EQ(parallel.size(), serial.size());
        for (size_t i = 0; i < serial.size(); ++i) EXPECT_TRUE(same_bytes(parallel[i], serial[i])) << "matrix " << i;
      }
    }
    // The reader's 8-bit bytes, I and Q swapped or not, give the unpacked samples' bits.
    for (bool swapIq : {false, true}) {
      const auto unpacked = swapIq ? run(1, ascending, false, false, true) : serial;
      for (int parts : {1, 4}) {
        SCOPED_TRACE(testing::Message() << (ascending ? "ascending" : "descending") << ", 8-bit bytes"
                                        << (swapIq ? ", I and Q swapped" : "") << ", " << parts << " parts");
        const auto bytes = run(parts, ascending, true, true, swapIq);
        ASSERT_EQ(bytes.size(), unpacked.size());
        for (size_t i = 0; i < unpacked.size(); ++i) EXPECT_TRUE(same_bytes(bytes[i], unpacked[i])) << "matrix " << i;
      }
    }
  }
}

TEST_F(GuppiToSpectrumTest, ZeroInputGivesMinus100dB) {
  auto g2s = make_converter(32, 3, true);
  // The temporary block lives until the end of this statement, which covers the reads the
  // converter makes from it.
  feed_block(*g2s, make_block(3, 64));
  const float want = std::log(1e-10f) * 4.342944622039795f;
  EXPECT_NEAR(want, -100.0f, 1e-4);
  for (int col = 0; col < 96; ++col) EXPECT_NEAR(g2s->spectrumBatch.at<float>(0, col), want, 1e-5) << col;
}

TEST_F(GuppiToSpectrumTest, TheTenthRowCompletesTheBatch) {
  auto g2s = make_converter(16, 1, true);
  EXPECT_EQ(g2s->fftSampNeeded, 16);
  // The converter reads the block where it is: it must outlive the rows.
  const GuppiBlock block = make_block(1, 16 + 8 * 10, 2, 0, {1.0f, 1.0f});
  g2s->addBlock(block);
  int64_t pos = 0;
  for (int call = 1; call <= 11; ++call) {
    bool done = false;
    // The eleventh call shows the wrap: the batch starts over at row 0 without a reset, so
    // currentRow is 1 and done stays false.
    g2s->computeSpectrum(pos, done);
    EXPECT_EQ(done, call == 10) << call;
    EXPECT_EQ(g2s->currentRow, call % 10) << call;
    EXPECT_EQ(pos, 16 + 8 * (call - 1)) << call;
    EXPECT_EQ(g2s->fftSamp, 8);
    EXPECT_EQ(g2s->fftSampNeeded, 8);
  }
  // A reset also drops the half row carried over, so the next row needs all 16 samples again.
  g2s->resetBatch();
  EXPECT_EQ(g2s->fftSamp, 0);
  EXPECT_EQ(g2s->currentRow, 0);
  EXPECT_EQ(g2s->fftSampNeeded, 16);
}

TEST_F(GuppiToSpectrumTest, AddZerosRefusesToOverfillARow) {
  auto g2s = make_converter(1024, 1, true);
  g2s->addZeros(600);
  try {
    g2s->addZeros(500);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fftSamp + numZeros > nfft! 600 + 500 > 1024");
  }
  // The refused call must leave the earlier 600 zeros counted and add none of its own; filling the
  // row exactly, as below, is allowed.
  EXPECT_EQ(g2s->fftSamp, 600);
  EXPECT_EQ(g2s->fftSampNeeded, 424);
  g2s->addZeros(424);
  EXPECT_EQ(g2s->fftSampNeeded, 0);
  // A row of zeros needs no block samples.
  int64_t pos = 0;
  bool done = false;
  g2s->computeSpectrum(pos, done);
  EXPECT_EQ(pos, 0);
  EXPECT_NEAR(g2s->spectrumBatch.at<float>(0, 0), -100.0f, 1e-4);
}

TEST_F(GuppiToSpectrumTest, BatchStartFollowsTheNewBlock) {
  auto g2s = make_converter(1024, 1, true);
  const GuppiBlock first = make_block(1, 2048, 2, 0);
  EXPECT_EQ(feed_block(*g2s, first), 3);
  EXPECT_EQ(g2s->currentRow, 3);
  EXPECT_EQ(g2s->fftSamp, 512);
  const GuppiBlock second = make_block(1, 2048, 2, 2048);
  g2s->addBlock(second);
  // Three rows of step 512 and the 512 samples kept put the batch's start 2048 samples before the
  // new block, and addBlock counts it from that block's first sample.
  EXPECT_EQ(g2s->batchStartSample, -2048);
  EXPECT_EQ(g2s->getStartTime(), second.header.get_sample_time(-2048));
  EXPECT_EQ(g2s->getStartTime(), first.header.block_start_time);
}

TEST_F(GuppiToSpectrumTest, BlocksOfAnotherShapeAreRefused) {
  struct ShapeCase {
    const char* name;
    GuppiBlock block;
  };
  GuppiBlock short_samples = make_block(4, 64);
  // The shape still promises 4 * 64 * 2 = 512 values.
  short_samples.samples.resize(100);
  GuppiBlock wrong_count = make_block(4, 64);
  wrong_count.header.samples_per_block = 128;
  const ShapeCase cases[] = {
      {"three channels", make_block(3, 64)},
      {"five channels", make_block(5, 64)},
      {"one polarisation", make_block(4, 64, 1)},
      {"samples missing", short_samples},
      {"sample count off the header", wrong_count},
  };
  for (const auto& c : cases) {
    auto g2s = make_converter(32, 4, true);
    EXPECT_THROW(g2s->addBlock(c.block), std::runtime_error) << c.name;
    EXPECT_EQ(g2s->batchStartSample, 0) << c.name;
  }
  auto g2s = make_converter(32, 4, true);
  try {
    g2s->addBlock(make_block(4, 64, 1));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Block shape 4x64x1 does not fit the spectrum converter (4 channels, 64 samples, 2 polarizations)");
  }
}

TEST_F(GuppiToSpectrumTest, SampleRangesOutsideTheBlockAreRefused) {
  auto g2s = make_converter(32, 1, true);
  const GuppiBlock block = make_block(1, 40);
  g2s->addBlock(block);
  int64_t pos = 20;
  bool done = false;
  // A first row would need samples 20 to 52 of a block of 40; the failed call must not move pos.
  EXPECT_THROW(g2s->computeSpectrum(pos, done), std::runtime_error);
  EXPECT_EQ(pos, 20);
  EXPECT_THROW(g2s->appendSamples(pos, 21), std::runtime_error);
  pos = 10;
  // 33 samples break both limits: they end at 43 in a block of 40 and exceed the row of 32. The 30
  // taken next end exactly at the block's end.
  EXPECT_THROW(g2s->appendSamples(pos, 33), std::runtime_error);
  g2s->appendSamples(pos, 30);
  EXPECT_EQ(pos, 40);
  EXPECT_EQ(g2s->fftSamp, 30);
}

TEST_F(GuppiToSpectrumTest, ConstructorRefusesUnusableSizes) {
  // Zero, one, odd and negative lengths: none of them can be split into two equal, non-empty
  // halves.
  for (int64_t nfft : {0, 1, 15, -16}) EXPECT_THROW(make_converter(nfft, 1, true), std::runtime_error) << nfft;
  EXPECT_THROW(make_converter(16, 0, true), std::runtime_error);
  EXPECT_THROW(GuppiToSpectrum(16, 8, 2, 10, true, 1.0, 0.0, 1.0, named_logger("Stage1"), -1), std::runtime_error);
  auto g2s = make_converter(16, 2, false);
  // cv::Size takes width first: 2 channels of 16 bins across, ten rows down.
  EXPECT_EQ(g2s->spectrumBatch.size(), cv::Size(32, 10));
  EXPECT_EQ(g2s->iqRows[1].size(), cv::Size(32, 10));
  EXPECT_EQ(g2s->batchWeights.size(), cv::Size(32, 10));
  EXPECT_EQ(cv::countNonZero(g2s->spectrumBatch), 0);
  EXPECT_EQ(g2s->fft_step, 8);
  EXPECT_EQ(g2s->numPols, 2);
}

}  // namespace
