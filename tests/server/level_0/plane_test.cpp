/*
 * Feeds synthetic spectrum batches to a Plane and checks the placement code, the active tiles and
 * the records that reach the metadata file. The cycle under test is setTimeIndex, addSpectrum
 * until it answers nextTimeRow, saveFilledTiles, recycleTiles, then the next time index and the
 * same batch again. Tiles move from the active map to the pool and back, and from one plane to the
 * next through releaseTiles and adoptTiles.
 */
#include "server/level_0/plane.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "server/level_0/placement_code.h"
#include "server/level_0/tile0.h"
#include "server/level_0/tile0_writer.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Names the writer's output; saved() builds the metadata path from the same id, so the two have to
// agree.
const std::string kId = "fedcba9876543210fedcba9876543210";

// Grid of 1 s x 1000 Hz cells with 16 x 16 pixel tiles. Batches of 10 rows of
// 1/16 s and 64 bins of 62.5 Hz map one row and one bin onto one pixel; from
// 10 kHz they span 4 kHz, the tiles with fi 10 to 13.
constexpr double kRowSec = 0.0625;
constexpr double kLowFreq = 10000.0;
constexpr double kBandwidth = 4000.0;

class PlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    writer = std::make_shared<Tile0Writer>(dir.path().string(), 0, kId, -1.0, 2.0);
    plane = std::make_unique<Plane>(writer, PrecTime(1.0), 16, 16, 1000.0);
    // With a 1 s grid, index 100 covers 100 to 101 s, which is why most batches below start at
    // 100.0.
    plane->setTimeIndex(100);
    spectrum.create(10, 64, CV_32FC1);
    // Column c holds -70 + 0.25c dB in every row, from -70 up to -54.25 in column 63. Each
    // 16-column tile therefore has its own range, and a value shows which bin it came from.
    for (int c = 0; c < 64; ++c) spectrum.col(c).setTo(-70.0 + 0.25 * c);
    weights = cv::Mat(10, 64, CV_8UC1, cv::Scalar(255));
  }

  // With the defaults a batch lasts 10 x 0.0625 = 0.625 s. A smaller row count uses just the first
  // rows of the same matrices.
  int add(double t0, int64_t rows = 10, double lowFreq = kLowFreq, double bandwidth = kBandwidth,
          double span = 0.0) {
    return plane->addSpectrum(spectrum, weights, PrecTime(t0), kRowSec, lowFreq, bandwidth, rows, span);
  }

  // (ti, fi) of every record of the metadata file, in file order.
  std::vector<std::pair<uint64_t, uint64_t>> saved() const {
    // If the file cannot be opened the stream yields no bytes and the result is empty, which the
    // tests that expect no output rely on.
    std::ifstream in(dir.path() / "fragmented" / (kId + ".sdm"), std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Records are 88 bytes long, with ti in the first 8 and fi in the next 8. The bound skips an
    // incomplete tail: 200 bytes give records at 0 and 88 and stop at 176.
    for (size_t at = 0; at + 88 <= bytes.size(); at += 88) {
      uint64_t ti = 0, fi = 0;
      std::memcpy(&ti, bytes.data() + at, 8);
      std::memcpy(&fi, bytes.data() + at + 8, 8);
      out.emplace_back(ti, fi);
    }
    return out;
  }

  std::vector<int64_t> activeIndices() const {
    std::vector<int64_t> out;
    for (const auto& [fi, tile] : plane->getActiveTiles()) out.push_back(fi);
    return out;
  }

  // Declared first so that it is destroyed last, after the plane and the writer that use the
  // directory.
  TempDir dir;
  std::shared_ptr<Tile0Writer> writer;
  std::unique_ptr<Plane> plane;
  cv::Mat spectrum;
  cv::Mat weights;
};

TEST_F(PlaneTest, ConstructorRejectsBadSpans) {
  struct Case {
    PrecTime gridT;
    double gridF;
    std::string message;
  };
  const Case cases[] = {
      {PrecTime(0.0), 1000.0, "gridT <= 0! 0.000000000000000"},
      {PrecTime(-0.25), 1000.0, "gridT <= 0! -1.750000000000000"},
      {PrecTime(1.0), 0.0, "gridF <= 0! 0"},
  };
  for (const auto& c : cases) {
    try {
      Plane p(writer, c.gridT, 16, 16, c.gridF);
      // Reached when the constructor returns normally; without it a missing check would pass
      // unnoticed.
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// One plane serves all three cases, since a refused batch must leave no tile behind. The last
// batch runs from 98.0 to 98.625 s and so ends well before row 100.
TEST_F(PlaneTest, TimeChecksPlaceNothing) {
  struct Case {
    const char* name;
    double t0;
    int code;
  };
  const Case cases[] = {
      {"starts a hair after the next row boundary", 101.0 + 1e-6, PlacementCode::nextTimeRow},
      {"starts inside a later row", 101.5, PlacementCode::tooLate},
      {"ends in an earlier row", 98.0, PlacementCode::tooEarly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add(c.t0), c.code) << c.name;
    EXPECT_TRUE(plane->getActiveTiles().empty()) << c.name;
    EXPECT_FALSE(plane->hasUnsavedTiles()) << c.name;
  }
}

// The batch at 100.625 ends at 101.25 s: six of its rows fall in row 100 and four in row 101. That
// is why it is added a second time once the plane has moved on to row 101.
TEST_F(PlaneTest, RowsAreSavedInOrderAndTilesReused) {
  EXPECT_EQ(add(100.0), PlacementCode::placed);
  EXPECT_TRUE(plane->hasUnsavedTiles());
  EXPECT_EQ(activeIndices(), (std::vector<int64_t>{10, 11, 12, 13}));
  // 100.625 + 0.625 reaches into row 101.
  ASSERT_EQ(add(100.625), PlacementCode::nextTimeRow);

  plane->saveFilledTiles();
  // Saving clears the unsaved state but leaves the tiles active; they go to the pool in
  // recycleTiles, so the pointers can still be collected here.
  EXPECT_FALSE(plane->hasUnsavedTiles());
  EXPECT_EQ(saved(), (std::vector<std::pair<uint64_t, uint64_t>>{{100, 10}, {100, 11}, {100, 12}, {100, 13}}));
  // Raw pointers serve for identity checks; the plane still owns the tiles through its map and
  // then its pool.
  std::vector<Tile0*> firstRow;
  for (const auto& [fi, tile] : plane->getActiveTiles()) firstRow.push_back(tile.get());

  plane->recycleTiles();
  EXPECT_TRUE(plane->getActiveTiles().empty());
  ASSERT_EQ(plane->getTilePool().size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(plane->getTilePool()[i].get(), firstRow[i]);

  plane->setTimeIndex(101);
  ASSERT_EQ(add(100.625), PlacementCode::placed);
  EXPECT_TRUE(plane->getTilePool().empty());
  // Taken from the pool front: the same objects, reset for the new row.
  size_t i = 0;
  for (const auto& [fi, tile] : plane->getActiveTiles()) {
    EXPECT_EQ(tile.get(), firstRow[i++]);
    EXPECT_EQ(tile->ti, 101);
    EXPECT_EQ(tile->fi, fi);
    // Rows 0..3 of row 101 hold the batch's last four rows; nothing from row 100 remains.
    EXPECT_EQ(tile->weights.at<uint8_t>(3, 4), 255);
    EXPECT_EQ(tile->weights.at<uint8_t>(4, 4), 0);
  }
  plane->saveFilledTiles();
  const auto records = saved();
  ASSERT_EQ(records.size(), 8u);
  // The new row's records are appended after the first four, so k = 4 to 7 maps to fi 10 to 13.
  for (size_t k = 4; k < 8; ++k) EXPECT_EQ(records[k], (std::pair<uint64_t, uint64_t>{101, 6 + k}));
}

// A later pass's plane takes the tiles of the last one that fit it and clears
// them when it uses them; tiles of another size or grid are left out.
TEST_F(PlaneTest, ANewPlaneTakesOverTheTilesOfItsSize) {
  ASSERT_EQ(add(100.0), PlacementCode::placed);
  plane->saveFilledTiles();
  std::vector<Tile0*> used;
  for (const auto& [fi, tile] : plane->getActiveTiles()) used.push_back(tile.get());
  // Hands over the tiles and leaves both the active map and the pool empty, so the old plane can
  // be replaced.
  auto tiles = plane->releaseTiles();
  EXPECT_TRUE(plane->getActiveTiles().empty());
  EXPECT_TRUE(plane->getTilePool().empty());
  ASSERT_EQ(tiles.size(), 4u);
  // Two misfits among six offered tiles: one has a different pixel size, the other a 2 s grid.
  // adoptTiles has to drop both and keep the four others in order.
  tiles.push_back(std::make_shared<Tile0>(0, 0, PrecTime(1.0), 1000.0, 8, 16, named_logger("Stage1Plane")));
  tiles.push_back(std::make_shared<Tile0>(0, 0, PrecTime(2.0), 1000.0, 16, 16, named_logger("Stage1Plane")));

  plane = std::make_unique<Plane>(writer, PrecTime(1.0), 16, 16, 1000.0);
  plane->adoptTiles(std::move(tiles));
  ASSERT_EQ(plane->getTilePool().size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(plane->getTilePool()[i].get(), used[i]);
  plane->setTimeIndex(102);
  ASSERT_EQ(add(102.0, 2), PlacementCode::placed);
  for (const auto& [fi, tile] : plane->getActiveTiles()) {
    EXPECT_EQ(tile->ti, 102);
    // The batch's two rows, and none of the earlier pass's ten.
    EXPECT_EQ(tile->weights.at<uint8_t>(1, 4), 255);
    EXPECT_EQ(tile->weights.at<uint8_t>(2, 4), 0);
  }
}

// 100.375 + 0.625 is exactly 101.0, and these binary fractions carry no rounding. Touching the
// boundary already gives nextTimeRow, and in row 101 the batch is placed yet adds no weight, so
// tiles without data are a normal outcome.
TEST_F(PlaneTest, BatchEndingAtTheRowBoundary) {
  ASSERT_EQ(add(100.375), PlacementCode::nextTimeRow);
  plane->saveFilledTiles();
  plane->recycleTiles();
  plane->setTimeIndex(101);
  ASSERT_EQ(add(100.375), PlacementCode::placed);
  for (const auto& [fi, tile] : plane->getActiveTiles()) {
    EXPECT_EQ(cv::countNonZero(tile->weights), 0) << "fi " << fi;
  }
}

// The window is a first tile index and a count: (11, 2) keeps tiles 11 and 12 of 10 to 13. A batch
// wholly outside it still counts as placed, so that code does not promise that a tile was touched.
TEST_F(PlaneTest, FrequencyWindow) {
  plane->setActiveFreqRange(20, 2);
  EXPECT_EQ(add(100.0), PlacementCode::placed);
  EXPECT_TRUE(plane->getActiveTiles().empty());
  EXPECT_FALSE(plane->hasUnsavedTiles());

  plane->setActiveFreqRange(11, 2);
  EXPECT_EQ(add(100.0), PlacementCode::placed);
  EXPECT_EQ(activeIndices(), (std::vector<int64_t>{11, 12}));
  EXPECT_TRUE(plane->hasUnsavedTiles());
}

TEST_F(PlaneTest, TileAtTheBandEdgeGetsNoData) {
  // 64 bins over 4030 Hz end at 14030 Hz: tile 14 begins inside the last bin.
  EXPECT_EQ(add(100.0, 10, kLowFreq, 4030.0), PlacementCode::placed);
  EXPECT_EQ(activeIndices(), (std::vector<int64_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(cv::countNonZero(plane->getActiveTiles().at(14)->weights), 0);

  plane->saveFilledTiles();
  EXPECT_EQ(saved().size(), 5u);
  // The empty tile widens nothing: the range is that of the four with data.
  const auto [lo, hi] = plane->getDbRange();
  // The data run from -70 to -54.25 dB, so these bounds leave little room for a stray value from
  // the empty tile.
  EXPECT_GT(lo, -71.0);
  EXPECT_LT(hi, -54.0);
}

TEST_F(PlaneTest, DbRangeMergesTileRanges) {
  // Before any data the range is inverted, so the first real minimum and maximum replace both
  // ends.
  const auto [lo0, hi0] = plane->getDbRange();
  EXPECT_EQ(lo0, std::numeric_limits<double>::max());
  EXPECT_EQ(hi0, std::numeric_limits<double>::lowest());

  ASSERT_EQ(add(100.0), PlacementCode::placed);
  ASSERT_EQ(add(100.625), PlacementCode::nextTimeRow);
  // Every tile's dB maximum is negative; the plane keeps the largest of them.
  double expectLo = std::numeric_limits<double>::max();
  // lowest() is the most negative double; min() is a tiny positive number and would beat every
  // negative dB value.
  double expectHi = std::numeric_limits<double>::lowest();
  for (const auto& [fi, tile] : plane->getActiveTiles()) {
    // The mask selects fully weighted pixels, so untouched ones do not enter the expected range.
    cv::Mat full = tile->weights == 255;
    double lo = 0.0, hi = 0.0;
    cv::minMaxIdx(tile->dbSum, &lo, &hi, nullptr, nullptr, full);
    expectLo = std::min(expectLo, lo);
    expectHi = std::max(expectHi, hi);
  }
  plane->saveFilledTiles();
  const auto [lo, hi] = plane->getDbRange();
  EXPECT_DOUBLE_EQ(lo, expectLo);
  EXPECT_DOUBLE_EQ(hi, expectHi);
  EXPECT_LT(hi, 0.0);
}

TEST_F(PlaneTest, SavingWithoutActiveTilesWritesNothing) {
  plane->saveFilledTiles();
  EXPECT_TRUE(saved().empty());
  EXPECT_FALSE(plane->hasUnsavedTiles());
}

TEST_F(PlaneTest, DestroyingWithUnsavedTilesWritesNothing) {
  ASSERT_EQ(add(100.0), PlacementCode::placed);
  ASSERT_TRUE(plane->hasUnsavedTiles());
  plane.reset();
  EXPECT_TRUE(saved().empty());
  // The hash of zero bytes shows that the writer's running hash saw no record either.
  EXPECT_EQ(writer->getMetaHash(), blake3_hex("", 0));
}

TEST_F(PlaneTest, TileIndexMismatchThrows) {
  ASSERT_EQ(add(100.0), PlacementCode::placed);
  // Changes the tile behind the map's back, so key 10 now leads to a tile that says 99; the next
  // add has to notice.
  plane->getActiveTiles().at(10)->fi = 99;
  try {
    add(100.0);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Tile freq ind mismatch! 99 vs 10");
  }
}

TEST_F(PlaneTest, TakesBatchesFromTheSpectrumConverter) {
  GuppiToSpectrum g2s(16, 8, 4, 10, true, kRowSec, kLowFreq, kBandwidth, named_logger("Stage1"));
  g2s.header.unix_start_sec = 100;
  g2s.header.sample_rate = 128.0;
  // 32 samples at 128 per second are 0.25 s, so the batch starts at 100.25 s, four pixel rows into
  // the tile.
  g2s.batchStartSample = 32; // 0.25 s after the header's first sample
  spectrum.copyTo(g2s.spectrumBatch);
  // A partial batch of 6 rows: 100.25 .. 100.625 s, rows 4..9 of each tile.
  ASSERT_EQ(plane->addSpectrum(g2s, 6, 0.0), PlacementCode::placed);
  EXPECT_EQ(activeIndices(), (std::vector<int64_t>{10, 11, 12, 13}));
  const auto& tile = plane->getActiveTiles().at(11);
  EXPECT_EQ(tile->weights.at<uint8_t>(3, 0), 0);
  EXPECT_EQ(tile->weights.at<uint8_t>(4, 0), 255);
  EXPECT_EQ(tile->weights.at<uint8_t>(9, 0), 255);
  EXPECT_EQ(tile->weights.at<uint8_t>(10, 0), 0);
  // Tile 11 starts 1000 Hz above the batch's low edge, and 1000 / 62.5 = 16 is its first bin.
  // Columns are constant, so row 0 of the spectrum can stand for any row.
  EXPECT_FLOAT_EQ(tile->dbSum.at<float>(5, 0), spectrum.at<float>(0, 16));
}

} // namespace
