/*
 * Checks a single IQTile: the bounds it derives, the code addSpectrum returns for each position of
 * a batch, and the pixels it fills. A tile is unusable until setRegion gives it a place and clears
 * it; after that, batches add up in it. The helpers state positions in rows and bins from the
 * tile's time row and the frequency origin, and turn them into times and frequencies for the call.
 * Source values are never zero, so a pixel written in the wrong place is seen.
 */
#include "server/level_0/iq_tile.h"

#include "common/loggers.h"
#include "server/level_0/placement_code.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Tiles of 16 x 16 pixels over 16 ms x 16 kHz; a channel of 32 bins of 1 kHz
// and rows of 1 ms map one bin and one row onto one pixel, so the channel spans
// the tiles fi 0 and 1. The time origin is epoch-sized.
constexpr int kRows = 16;
constexpr int kCols = 16;
constexpr int kBins = 32;
constexpr double kBinHz = 1000.0;
constexpr double kRowSec = 1e-3;
constexpr double kGridF = kCols * kBinHz;
const PrecTime kGridT(kRows * kRowSec);
const PrecTime kOrigin(1700000000, 0.5);
constexpr double kFOrigin = 1.4e9;
// Not zero, so the time row's start, 32 ms after the origin, has to enter the calculation.
constexpr int64_t kTi = 2;

// Value of source element (row, column) of polarisation pol; never zero.
cv::Vec2f source_value(int pol, int row, int col) {
  return {static_cast<float>(100 * pol + col + 1), static_cast<float>(row + 1)};
}

// One matrix for each polarisation, and one set of weights that both share.
struct Batch {
  std::vector<cv::Mat> views;
  cv::Mat weights;
};

Batch make_batch(int n, int bins = kBins) {
  Batch b;
  for (int p = 0; p < 2; ++p) {
    // Made anew for each polarisation: push_back shares the pixels of a cv::Mat, so one matrix
    // used twice would leave both views with the values of polarisation 1.
    cv::Mat m(n, bins, CV_32FC2);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < bins; ++c) m.at<cv::Vec2f>(r, c) = source_value(p, r, c);
    }
    b.views.push_back(m);
  }
  b.weights = cv::Mat(n, bins, CV_8UC1, cv::Scalar(255));
  return b;
}

// The tile has been through setRegion, with fes 3 and ci 5, and is empty.
std::shared_ptr<IQTile> make_tile(int64_t fi) {
  auto tile = std::make_shared<IQTile>(kGridT, kGridF, kRows, kCols, 2, named_logger("IQPlane"));
  tile->setRegion(kTi, fi, 3, 5, kOrigin, kFOrigin);
  return tile;
}

// Start of a batch startRow rows after the start of time row kTi.
PrecTime batch_start(double startRow) { return kOrigin + kGridT * kTi + startRow * kRowSec; }

// Work buffers that the caller owns and hands to addSpectrum. They start empty, and a test that
// adds twice passes the same ones, so leftovers of the first call must not reach the second
// result.
struct Scratch {
  std::vector<cv::Mat> iq{2};
  cv::Mat weights;
};

// The factors change only the stated duration or bandwidth, not the matrices. With durationFactor
// 1.02, ten rows claim to last 10.2 ms, which stretches a row to 1.02 pixels.
int add(IQTile& tile, const Batch& batch, Scratch& scratch, double startRow, double f0Bins,
        double durationFactor = 1.0, double bandwidthFactor = 1.0) {
  const int n = batch.views[0].rows;
  return tile.addSpectrum(batch.views, batch.weights, scratch.iq, scratch.weights, batch_start(startRow),
                          kFOrigin + f0Bins * kBinHz, n * kRowSec * durationFactor,
                          batch.views[0].cols * kBinHz * bandwidthFactor);
}

class IQTileTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_loggers(); }
};

TEST_F(IQTileTest, ConstructorRejectsBadSpansAndSetsMarkers) {
  struct Case {
    PrecTime gridT;
    double gridF;
    std::string message;
  };
  const Case cases[] = {
      {PrecTime(0.0), kGridF, "gridT <= 0! 0.000000000000000"},
      {PrecTime(-0.25), kGridF, "gridT <= 0! -1.750000000000000"},
      {kGridT, 0.0, "gridF <= 0! 0"},
      {kGridT, -5.0, "gridF <= 0! -5"},
  };
  for (const auto& c : cases) {
    try {
      IQTile tile(c.gridT, c.gridF, kRows, kCols, 2, named_logger("IQPlane"));
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // Built but not given a region: indices and bounds hold marker values until setRegion replaces
  // them.
  IQTile tile(kGridT, kGridF, kRows, kCols, 2, named_logger("IQPlane"));
  EXPECT_EQ(tile.ti, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(tile.fi, std::numeric_limits<int64_t>::min());
  // 2^63, the bit pattern of the smallest int64_t read as unsigned.
  EXPECT_EQ(tile.fes, 9223372036854775808ull);
  EXPECT_EQ(tile.ci, 9223372036854775808ull);
  // DBL_MIN is the smallest positive normal double, not the most negative one, so a marker looks
  // almost like zero.
  for (const PrecTime* t : {&tile.tOrigin, &tile.tStart, &tile.tEnd}) EXPECT_EQ(t->to_double(), DBL_MIN);
  for (double f : {tile.fOrigin, tile.fStart, tile.fEnd}) EXPECT_EQ(f, DBL_MIN);
  ASSERT_EQ(tile.iqSum.size(), 2u);
  for (const auto& m : tile.iqSum) {
    EXPECT_EQ(m.type(), CV_32FC2);
    // cv::Size takes the width first, hence columns before rows; the affine matrix below is 2 rows
    // by 3 columns.
    EXPECT_EQ(m.size(), cv::Size(kCols, kRows));
  }
  EXPECT_EQ(tile.weights.type(), CV_8UC1);
  EXPECT_EQ(tile.affine.type(), CV_64FC1);
  EXPECT_EQ(tile.affine.size(), cv::Size(3, 2));
}

TEST_F(IQTileTest, SetRegionDerivesBoundsAndClears) {
  LogCapture log({"IQPlane"});
  auto tile = make_tile(0);
  Scratch scratch;
  // The tile is filled first, since clearing an empty tile would prove nothing.
  ASSERT_EQ(add(*tile, make_batch(10), scratch, 0, 0), PlacementCode::placed);
  ASSERT_GT(cv::countNonZero(tile->weights), 0);

  tile->setRegion(7, 1, 11, 4, kOrigin, kFOrigin);
  EXPECT_EQ(tile->ti, 7);
  EXPECT_EQ(tile->fi, 1);
  EXPECT_EQ(tile->fes, 11u);
  EXPECT_EQ(tile->ci, 4u);
  EXPECT_EQ(tile->tOrigin, kOrigin);
  EXPECT_EQ(tile->fOrigin, kFOrigin);
  // Time row 7 runs from 112 ms to 128 ms after the origin, and fi 1 from 16 kHz to 32 kHz above
  // the frequency origin.
  EXPECT_EQ(tile->tStart, kOrigin + kGridT * int64_t{7});
  EXPECT_EQ(tile->tEnd, kOrigin + kGridT * int64_t{8});
  EXPECT_EQ(tile->fStart, 1 * kGridF + kFOrigin);
  EXPECT_EQ(tile->fEnd, 2 * kGridF + kFOrigin);
  // NORM_INF is the largest absolute value, so it is zero only if each element is.
  for (const auto& m : tile->iqSum) EXPECT_EQ(cv::norm(m, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(tile->weights), 0);
  EXPECT_EQ(cv::norm(tile->affine, cv::NORM_INF), 0.0);
  EXPECT_TRUE(log.has(0, fmt::format("setRegion: t:7 f:1 fes: 11 c:4 --> t:{}-{} f:{}-{}", tile->tStart.to_string(),
                                     tile->tEnd.to_string(), tile->fStart, tile->fEnd)))
      << log.dump();
}

TEST_F(IQTileTest, AddSpectrumCodesAndPlacement) {
  // Bounds are inclusive at both ends.
  struct Region {
    int rowFirst, rowLast, colFirst, colLast;
  };
  struct Case {
    const char* name;
    int64_t fi;
    // Ten rows from 10 reach row 19, so rows 10 .. 15 take the batch's rows 0 .. 5 and the code is
    // 1. From -9.95 the batch ends 0.05 of a row inside the tile, too little to add.
    double startRow; // rows after the start of the tile's time row
    // At 4, columns 4 .. 15 take bins 0 .. 11. At -33 the 32 bins end one bin below the tile; at
    // -31.95 they reach 0.05 of a bin into it, which counts as barely overlapping and not as an
    // error.
    double f0Bins;   // channel lower edge, bins above the tile grid's origin
    int code;
    std::optional<Region> placed; // pixels that receive the batch, all others stay empty
    // -1 where no message is checked.
    int level;                    // spdlog level of the message
    const char* message;
    int bins = kBins; // channel width
  };
  // Batches of 10 rows; the tile is time row 2 of its channel.
  const Case cases[] = {
      {"inside the tile", 0, 3, 0, 0, Region{3, 12, 0, 15}, -1, ""},
      {"reaches into the next row", 0, 10, 0, 1, Region{10, 15, 0, 15}, -1, ""},
      // The channel's highest bin is never warped, so the last column stays empty.
      {"last tile of the channel", 1, 0, 0, 0, Region{0, 9, 0, 14}, -1, ""},
      // A channel of 24 bins ends inside its second tile: the pixels above it stay empty.
      {"channel ends inside the tile", 1, 0, 0, 0, Region{0, 9, 0, 6}, 0, "scol_W_d > spectrum.cols-1: 32", 24},
      {"channel starts inside the tile", 0, 0, 4, 0, Region{0, 9, 4, 15}, 0, "scol_0_d < 0: -4"},
      {"too late", 0, 17, 0, PlacementCode::tooLate, std::nullopt, 4, "spectrum too late"},
      {"too far left", 0, 0, -33, PlacementCode::tooFarLeft, std::nullopt, 3, "spectrum too far left"},
      {"too far right", 0, 0, 17, PlacementCode::tooFarRight, std::nullopt, 3, "spectrum too far right"},
      {"too early", 0, -20, 0, PlacementCode::tooEarly, std::nullopt, 4, "spectrum too early"},
      {"barely overlaps left", 0, 0, -31.95, 0, std::nullopt, 0, "spectrum barely overlaps tile left, no need to add"},
      {"barely overlaps right", 0, 0, 15.95, 0, std::nullopt, 0, "spectrum barely overlaps tile right, no need to add"},
      {"barely overlaps above", 0, -9.95, 0, 0, std::nullopt, 0, "spectrum barely overlaps tile above, no need to add"},
      // Nothing belongs here, but the batch lies in the next row: the row must move on.
      {"barely overlaps below", 0, 15.95, 0, 1, std::nullopt, 0, "spectrum barely overlaps tile below, no need to add"},
      {"starts a rounding error before the row ends", 0, 16 - 1e-9, 0, 1, std::nullopt, 0,
       "spectrum barely overlaps tile below, no need to add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Batch batch = make_batch(10, c.bins);
    LogCapture log({"IQPlane"});
    auto tile = make_tile(c.fi);
    Scratch scratch;
    EXPECT_EQ(add(*tile, batch, scratch, c.startRow, c.f0Bins), c.code);
    if (c.level >= 0) {
      EXPECT_TRUE(log.has(c.level, c.message)) << log.dump();
    }
    // Refused and barely overlapping batches alike must leave the tile empty.
    if (!c.placed) {
      EXPECT_EQ(cv::countNonZero(tile->weights), 0);
      for (const auto& m : tile->iqSum) EXPECT_EQ(cv::norm(m, cv::NORM_INF), 0.0);
      continue;
    }
    const Region& r = *c.placed;
    // Tile column x holds bin x + (tile's lower edge - channel's lower edge), row y batch row y - startRow.
    const int colShift = static_cast<int>(c.fi * kCols - c.f0Bins);
    const int rowShift = static_cast<int>(c.startRow);
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kCols; ++x) {
        const bool inside = y >= r.rowFirst && y <= r.rowLast && x >= r.colFirst && x <= r.colLast;
        ASSERT_EQ(tile->weights.at<uint8_t>(y, x), inside ? 255 : 0) << "pixel " << x << "," << y;
        for (int p = 0; p < 2; ++p) {
          const cv::Vec2f want = inside ? source_value(p, y - rowShift, x + colShift) : cv::Vec2f(0, 0);
          ASSERT_EQ(tile->iqSum[static_cast<size_t>(p)].at<cv::Vec2f>(y, x), want)
              << "pol " << p << " pixel " << x << "," << y;
        }
      }
    }
    // The scales come from dividing times and frequencies and may be off by rounding; the terms
    // that would mix rows and columns are exactly zero.
    EXPECT_NEAR(tile->affine.at<double>(0, 0), 1.0, 1e-9);
    EXPECT_NEAR(tile->affine.at<double>(1, 1), 1.0, 1e-9);
    EXPECT_EQ(tile->affine.at<double>(0, 1), 0.0);
    EXPECT_EQ(tile->affine.at<double>(1, 0), 0.0);
  }
}

TEST_F(IQTileTest, BatchesAccumulate) {
  auto tile = make_tile(0);
  Scratch scratch;
  const Batch batch = make_batch(10);
  EXPECT_EQ(add(*tile, batch, scratch, 2, 0), PlacementCode::placed);
  EXPECT_EQ(add(*tile, batch, scratch, 2, 0), PlacementCode::placed);
  // 255 + 255 stays at 255; wrapping around would give 254.
  EXPECT_EQ(tile->weights.at<uint8_t>(5, 5), 255); // saturated
  // Tile row 5 is batch row 3 because the batch starts at row 2: (106, 4) added twice gives (212,
  // 8).
  EXPECT_EQ(tile->iqSum[1].at<cv::Vec2f>(5, 5), 2.0f * source_value(1, 3, 5));
}

TEST_F(IQTileTest, InexactPlacementThrowsBeforeWarping) {
  struct Case {
    const char* name;
    // One of the four is off at a time, so the message shows which check refused the batch. Scales
    // are accepted at 0.9% and refused at 2%.
    double startRow, f0Bins, durationFactor, bandwidthFactor;
    std::string prefix; // empty: accepted
    double value;       // the number the message carries
  };
  const Case cases[] = {
      {"bins 2% wider than columns", 3, 0, 1.0, 1.02, "Frequency scale is not near 1: ", 1.02},
      {"rows 2% longer than pixels", 3, 0, 1.02, 1.0, "Time scale is not near 1: ", 1.02},
      {"bins between columns", 3, 0.3, 1.0, 1.0, "Freq shift is not near integer: ", 0.3},
      {"rows between pixels", 3.3, 0, 1.0, 1.0, "Time shift is not near integer: ", 3.3},
      // Within the tolerances the batch is accepted.
      {"bins 0.9% wider", 3, 0, 1.0, 1.009, "", 0.0},
      {"rows 0.9% longer", 3, 0, 1.009, 1.0, "", 0.0},
      {"shift 0.009 of a column", 3, 0.009, 1.0, 1.0, "", 0.0},
      {"shift 0.009 of a row", 3.009, 0, 1.0, 1.0, "", 0.0},
  };
  const Batch batch = make_batch(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tile = make_tile(0);
    Scratch scratch;
    // A good batch goes in first, so a refused one has data it could damage.
    ASSERT_EQ(add(*tile, batch, scratch, 0, 0), PlacementCode::placed);
    // clone() copies the pixels; a plain assignment would share them, and the comparison would
    // always succeed.
    const cv::Mat weightsBefore = tile->weights.clone();
    const cv::Mat sum0 = tile->iqSum[0].clone();
    const cv::Mat sum1 = tile->iqSum[1].clone();
    const cv::Mat affineBefore = tile->affine.clone();
    std::string message;
    try {
      add(*tile, batch, scratch, c.startRow, c.f0Bins, c.durationFactor, c.bandwidthFactor);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (c.prefix.empty()) {
      EXPECT_EQ(message, "");
      // The first batch fills rows 0 .. 9 and the second rows 3 .. 12, so rows 10 .. 12 must gain
      // weight.
      EXPECT_GT(cv::countNonZero(tile->weights != weightsBefore), 0);
      continue;
    }
    // This also fails if nothing was thrown, because the message is then empty.
    ASSERT_THAT(message, ::testing::StartsWith(c.prefix));
    if (message.size() > c.prefix.size()) EXPECT_NEAR(std::stod(message.substr(c.prefix.size())), c.value, 1e-9);
    else EXPECT_EQ(message, c.prefix);
    // Weights, sums and affine matrix are as before: the position is checked ahead of the first
    // write, so a caller that catches the exception still has a usable tile.
    EXPECT_EQ(cv::countNonZero(tile->weights != weightsBefore), 0);
    EXPECT_EQ(cv::norm(tile->iqSum[0], sum0, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(tile->iqSum[1], sum1, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(tile->affine, affineBefore, cv::NORM_INF), 0.0);
  }
}

TEST_F(IQTileTest, ATileBeginningInsideTheLastBinGetsNothingLikeALevel0Tile) {
  const Batch batch = make_batch(10);
  // At -31 the tile's column 0 falls on bin 31, the channel's highest, which is never warped, so
  // no pixel is left to fill. At -31.5 the shift is half a bin off, yet no exception may come,
  // because nothing would be placed.
  for (const double f0Bins : {-31.5, -31.0, -31.9}) {
    SCOPED_TRACE(f0Bins);
    auto tile = make_tile(0);
    Scratch scratch;
    int code = -1;
    EXPECT_NO_THROW(code = add(*tile, batch, scratch, 3, f0Bins));
    EXPECT_EQ(code, PlacementCode::placed);
    EXPECT_EQ(cv::countNonZero(tile->weights), 0);
  }
}

} // namespace
