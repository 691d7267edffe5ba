/*
 * Places batches of spectrum rows on Tile0 objects and compares the accumulated dB sums, weights,
 * affine matrix and result codes with values worked out by hand or by a second computation. A tile
 * must be given its indices by reset before addSpectrum can place anything, and what one
 * addSpectrum leaves behind is added to by the next until reset clears it. GridFixture bundles a
 * tile with the scratch matrices its batches use, so tests that need a clean start build a new
 * one. The warp tests rebuild the source rectangle that a batch contributes and compare pixel by
 * pixel, either with a bilinear formula or with OpenCV's own warp of the whole tile.
 */
#include "server/level_0/placement_code.h"
#include "server/level_0/tile0.h"

#include "common/loggers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace {

// Tile (5, 3) of a grid of 1 s x 100 Hz cells, 10 x 10 pixels: 10 px/s, 0.1 px/Hz.
struct GridFixture {
  // The loggers have to exist before the tile asks for one by name. reset(5, 3) then puts the tile
  // at 5 s and 300 Hz, since the constructor alone leaves it without a place.
  GridFixture() {
    ensure_loggers();
    tile = std::make_unique<Tile0>(0, 0, PrecTime(1.0), 100.0, 10, 10, named_logger("Stage1Plane"));
    tile->reset(5, 3);
  }

  // A batch of `rows` x `cols` rows of `db` dB, fully weighted.
  int add(double t0, double duration, double f0, double bandwidth, int rows = 4, int cols = 8,
          float db = -40.0f) {
    // With 4 rows over 0.4 s and 8 bins over 80 Hz, each row lasts 0.1 s and each bin is 10 Hz
    // wide, so one sample covers exactly one pixel of the tile.
    cv::Mat spectrum(rows, cols, CV_32FC1, cv::Scalar(db));
    cv::Mat weights(rows, cols, CV_8UC1, cv::Scalar(255));
    return tile->addSpectrum(spectrum, weights, dbScratch, weightScratch, PrecTime(t0), f0, duration,
                             bandwidth);
  }

  // A pointer, because the tile can only be built in the constructor body, after ensure_loggers
  // has run.
  std::unique_ptr<Tile0> tile;
  cv::Mat dbScratch;
  cv::Mat weightScratch;
};

// Each case spoils one argument and leaves the others valid, so the exact message shows which rule
// refused it. Both zooms have to be 0 and both spans greater than zero.
TEST(Tile0, ConstructorRejectsBadSpansAndZooms) {
  ensure_loggers();
  struct Case {
    uint64_t tz, fz;
    PrecTime gridT;
    double gridF;
    std::string message;
  };
  // A PrecTime is a whole number of seconds plus a fraction, so (-1, 0.5) means -0.5 s and is
  // refused although its fraction is positive.
  const Case cases[] = {
      {.tz = 0, .fz = 0, .gridT = PrecTime(0.0), .gridF = 100.0, .message = "gridT <= 0! (0, 0)"},
      {.tz = 0, .fz = 0, .gridT = PrecTime(-1, 0.5), .gridF = 100.0, .message = "gridT <= 0! (-1, 0.5)"},
      {.tz = 0, .fz = 0, .gridT = PrecTime(1.0), .gridF = 0.0, .message = "gridF <= 0! 0"},
      {.tz = 0, .fz = 0, .gridT = PrecTime(1.0), .gridF = -2.5, .message = "gridF <= 0! -2.5"},
      {.tz = 1, .fz = 0, .gridT = PrecTime(1.0), .gridF = 100.0, .message = "impossible condition: tzfz != 0"},
      {.tz = 0, .fz = 2, .gridT = PrecTime(1.0), .gridF = 100.0, .message = "impossible condition: tzfz != 0"},
  };
  for (const auto& c : cases) {
    try {
      Tile0 tile(c.tz, c.fz, c.gridT, c.gridF, 4, 4, named_logger("Stage1Plane"));
      // Reached only if the constructor returns. It records the failure without throwing, so the
      // remaining cases still run.
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Until reset is called the indices hold the lowest int64 and the start values DBL_MIN, which is
// the smallest positive normal double and not a large negative number.
TEST(Tile0, StartsUnplacedAndResetDerivesBounds) {
  ensure_loggers();
  Tile0 tile(0, 0, PrecTime(0, 0.25), 1000.0, 4, 6, named_logger("Stage1Plane"));
  EXPECT_EQ(tile.ti, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(tile.fi, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(tile.fStart, DBL_MIN);
  EXPECT_EQ(tile.tStart.to_double(), DBL_MIN);

  // Time index 7 times 0.25 s is 1.75 s, held as 1 s plus 0.75. The end, 8 times 0.25 s, carries
  // into whole seconds as (2, 0.0). Frequency index 3 gives 3000 to 4000 Hz.
  tile.reset(7, 3);
  EXPECT_EQ(tile.tStart, PrecTime(1, 0.75));
  EXPECT_EQ(tile.tEnd, PrecTime(2, 0.0));
  EXPECT_DOUBLE_EQ(tile.fStart, 3000.0);
  EXPECT_DOUBLE_EQ(tile.fEnd, 4000.0);
  // The tile has different numbers of rows and columns so that swapping the two would show here.
  EXPECT_EQ(tile.dbSum.rows, 4);
  EXPECT_EQ(tile.dbSum.cols, 6);
  EXPECT_EQ(tile.dbSum.type(), CV_32FC1);
  EXPECT_EQ(tile.weights.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(tile.dbSum), 0);
  EXPECT_EQ(cv::countNonZero(tile.weights), 0);
  EXPECT_EQ(cv::countNonZero(tile.affine), 0);
}

// The code tells the caller where to go next, while the weights tell whether the batch left
// anything on this tile. The two are checked apart because a batch can count as placed and still
// contribute no pixel.
TEST(Tile0, AddSpectrumResultCodes) {
  // Tile (5, 3): [5, 6) s x [300, 400) Hz. Batches of 8 bins.
  struct Case {
    const char* name;
    double t0, duration, f0, bandwidth;
    int code;
    // True when at least one weight of the tile becomes non-zero.
    bool places;
  };
  // The upper time edge belongs to the next row: 5.6 s plus 0.4 s ends at 6.0 and already yields
  // nextTimeRow. For the band edges the last of the 8 bins is left out of the warp, so a start
  // column of 7 or more leaves an empty range: (300 - 225) / 10 = 7.5 begins at column 7, where
  // the range also ends.
  const Case cases[] = {
      {"inside the row", 5.1, 0.4, 290.0, 80.0, PlacementCode::placed, true},
      {"reaches the next row", 5.8, 0.4, 290.0, 80.0, PlacementCode::nextTimeRow, true},
      {"ends exactly at the upper time edge", 5.6, 0.4, 290.0, 80.0, PlacementCode::nextTimeRow, true},
      {"starts in a later row", 6.1, 0.4, 290.0, 80.0, PlacementCode::tooLate, false},
      {"lies below the tile", 5.1, 0.4, 200.0, 80.0, PlacementCode::tooFarLeft, false},
      {"lies above the tile", 5.1, 0.4, 410.0, 80.0, PlacementCode::tooFarRight, false},
      {"ends in an earlier row", 4.0, 0.5, 290.0, 80.0, PlacementCode::tooEarly, false},
      // Band edges: the tile begins inside the last bin (scol_0_d 7.5), exactly
      // at it (zero-width range) or right at the band's top (scol_0_d 8).
      {"tile begins inside the last bin", 5.1, 0.4, 225.0, 80.0, PlacementCode::placed, false},
      {"tile begins at the last bin", 5.1, 0.4, 230.0, 80.0, PlacementCode::placed, false},
      {"tile begins at the band top", 5.1, 0.4, 220.0, 80.0, PlacementCode::placed, false},
      {"band edge reaching the next row", 5.8, 0.4, 225.0, 80.0, PlacementCode::nextTimeRow, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since batches add up and an earlier one would leave weights
    // behind.
    GridFixture f;
    EXPECT_EQ(f.add(c.t0, c.duration, c.f0, c.bandwidth), c.code) << c.name;
    EXPECT_EQ(cv::countNonZero(f.tile->weights) > 0, c.places) << c.name;
    // Where no weight arrives, no dB may arrive either, or the sum would hold levels that no
    // weight accounts for.
    if (!c.places) {
      EXPECT_EQ(cv::countNonZero(f.tile->dbSum), 0) << c.name;
    }
  }
}

// Zero rows over zero seconds give no row length to compute with, yet the call must return the
// ordinary code and leave the tile blank.
TEST(Tile0, EmptyBatchPlacesNothing) {
  GridFixture f;
  EXPECT_EQ(f.add(5.1, 0.0, 290.0, 80.0, 0, 8), PlacementCode::placed);
  EXPECT_EQ(cv::countNonZero(f.tile->weights), 0);
}

// Bilinear sample of `source` at (u, v) with zeros outside, as the warp reads it.
double sample(const cv::Mat& source, double u, double v) {
  // Floor and not a plain cast, which rounds towards zero: for u = -0.5 floor gives column -1 and
  // du = 0.5, while a cast would give column 0 and a negative share.
  const int u0 = static_cast<int>(std::floor(u));
  const int v0 = static_cast<int>(std::floor(v));
  const double du = u - u0;
  const double dv = v - v0;
  auto at = [&](int x, int y) -> double {
    // Neighbours outside the source count as zero, so weights fade at the rim: half a pixel
    // outside a source of 255 the sample is 127.5.
    if (x < 0 || y < 0 || x >= source.cols || y >= source.rows) return 0.0;
    return source.depth() == CV_8U ? source.at<uint8_t>(y, x) : source.at<float>(y, x);
  };
  return (1 - du) * (1 - dv) * at(u0, v0) + du * (1 - dv) * at(u0 + 1, v0) +
         (1 - du) * dv * at(u0, v0 + 1) + du * dv * at(u0 + 1, v0 + 1);
}

TEST(Tile0, WarpedBatchMatchesDirectComputation) {
  ensure_loggers();
  // Shifts and scales chosen on the warp's 1/32 sub-pixel grid, so the only
  // difference to the direct computation is the 8-bit rounding.
  struct Case {
    const char* name;
    double gridF;       // Hz per tile; 8 columns
    double fOffset;     // f0 - fStart, Hz
    double tOffset;     // t0 - tStart, s
    int expectScol0;    // first warped column
    double pixPerBin;   // expected affine[0][0]
  };
  // In the first case the tile begins 1.5 bins into the spectrum, so warping starts at column 1
  // and the matrix shifts that column by (10 - 15) * 0.1 = -0.5 pixels. In the third the spectrum
  // begins 20 Hz inside the tile, so column 0 lands on pixel 2.
  const Case cases[] = {
      {"unit scale, half-pixel shifts", 80.0, -15.0, 0.25, 1, 1.0},
      {"two pixels per bin", 40.0, -10.0, 0.05, 1, 2.0},
      {"spectrum begins inside the tile", 80.0, 20.0, 0.0, 0, 1.0},
  };
  for (const auto& c : cases) {
    const PrecTime gridT(0.8); // 8 rows: 10 px/s, rows of 0.1 s give one pixel each
    Tile0 tile(0, 0, gridT, c.gridF, 8, 8, named_logger("Stage1Plane"));
    tile.reset(1000, 2);
    cv::Mat spectrum(4, 6, CV_32FC1);
    for (int r = 0; r < 4; ++r) {
      // Different steps along rows and columns, 3 dB and 1 dB, make an exchange of the axes
      // visible.
      for (int col = 0; col < 6; ++col) spectrum.at<float>(r, col) = -50.0f + 3.0f * r + col;
    }
    cv::Mat weightRows(4, 6, CV_8UC1, cv::Scalar(255));
    cv::Mat dbScratch, weightScratch;
    const PrecTime t0 = tile.tStart + c.tOffset;
    const double f0 = tile.fStart + c.fOffset;
    ASSERT_EQ(tile.addSpectrum(spectrum, weightRows, dbScratch, weightScratch, t0, f0, 0.4, 60.0),
              PlacementCode::placed)
        << c.name;

    // Direct computation: binHz 10, 10 px/s; the source rectangle is columns
    // [scol0, scolW) with scolW capped at the last column, which is excluded.
    const double binHz = 10.0;
    const double pixPerHz = 8.0 / c.gridF;
    const double scol0d = -c.fOffset / binHz;
    // A negative start column means the spectrum begins inside the tile; the range then starts at
    // column 0 and the shift a02 carries the gap.
    const int scol0 = scol0d < 0 ? 0 : static_cast<int>(std::floor(scol0d));
    const double scolWd = (c.gridF - c.fOffset) / binHz;
    const int scolW = scolWd > 5 ? 5 : static_cast<int>(std::ceil(scolWd));
    ASSERT_EQ(scol0, c.expectScol0) << c.name;
    EXPECT_DOUBLE_EQ(tile.affine.at<double>(0, 0), c.pixPerBin) << c.name;
    EXPECT_DOUBLE_EQ(tile.affine.at<double>(1, 1), 1.0) << c.name;
    EXPECT_EQ(tile.affine.at<double>(0, 1), 0.0) << c.name;
    EXPECT_EQ(tile.affine.at<double>(1, 0), 0.0) << c.name;
    const cv::Rect rect(scol0, 0, scolW - scol0, 4);
    const cv::Mat dbSource = spectrum(rect);
    const cv::Mat weightSource = weightRows(rect);
    // The shift belongs to the first column of the cut-out rectangle, not of the whole spectrum,
    // because the warp counts source columns from the rectangle's edge.
    const double a02 = (scol0 * binHz + c.fOffset) * pixPerHz;
    const double a12 = c.tOffset * 10.0;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        // Inverts the forward matrix: from tile pixel x back to a source column. Rows need no
        // division, as one source row is one pixel high.
        const double u = (x - a02) / (binHz * pixPerHz);
        const double v = y - a12;
        EXPECT_NEAR(tile.weights.at<uint8_t>(y, x), sample(weightSource, u, v), 1.0)
            << c.name << " weight at " << x << "," << y;
        EXPECT_NEAR(tile.dbSum.at<float>(y, x), sample(dbSource, u, v), 1e-3)
            << c.name << " dB at " << x << "," << y;
      }
    }
  }
}

TEST(Tile0, PartialWarpEqualsAWholeTileWarp) {
  ensure_loggers();
  // The tile warps only the rows a batch can reach; the result must
  // equal the warp of the whole tile with the same forward matrix.
  cv::RNG rng(20240611);
  // The scale 1.37 does not fit the warp's sub-pixel grid, so here the interpolation rounds, and
  // both warps have to round alike.
  const double pixPerBin[] = {0.5, 1.0, 1.37, 2.0};
  for (int round = 0; round < 40; ++round) {
    const double scale = pixPerBin[round % 4];
    // A scale of 2 gives a tile of 320 Hz: 64 pixels over 320 Hz are 0.2 pixels per Hz, or 2 for a
    // bin of 10 Hz.
    const double gridF = 64.0 * 10.0 / scale; // 64 columns, bins of 10 Hz
    Tile0 tile(0, 0, PrecTime(0.64), gridF, 64, 64, named_logger("Stage1Plane"));
    tile.reset(500, 3);
    cv::Mat spectrum(10, 40, CV_32FC1);
    rng.fill(spectrum, cv::RNG::UNIFORM, -80.0, -20.0);
    cv::Mat weightRows(10, 40, CV_8UC1);
    rng.fill(weightRows, cv::RNG::UNIFORM, 100, 256);
    const double f0 = tile.fStart + rng.uniform(-200.0, gridF - 50.0);
    // Starts range from 0.05 s before the tile to near its end, so batches of 0.1 s can overhang
    // either edge of the 0.64 s tile. The result code therefore varies and is not compared.
    const PrecTime t0 = tile.tStart + rng.uniform(-0.05, 0.6);
    cv::Mat dbScratch, weightScratch;
    tile.addSpectrum(spectrum, weightRows, dbScratch, weightScratch, t0, f0, 0.1, 400.0);

    const double scol0d = (tile.fStart - f0) / 10.0;
    const int scol0 = scol0d < 0 ? 0 : static_cast<int>(std::floor(scol0d));
    const double scolWd = (gridF + tile.fStart - f0) / 10.0;
    const int scolW = scolWd > 39 ? 39 : static_cast<int>(std::ceil(scolWd));
    if (scolW <= scol0) continue;
    const cv::Rect rect(scol0, 0, scolW - scol0, 10);
    cv::Mat wholeWeights, wholeDb;
    // Uses the matrix that addSpectrum left in the tile. Only one batch was added after reset, so
    // the accumulated tile has to equal this single warp.
    cv::warpAffine(weightRows(rect), wholeWeights, tile.affine, cv::Size(64, 64), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::warpAffine(spectrum(rect), wholeDb, tile.affine, cv::Size(64, 64), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    EXPECT_EQ(cv::norm(tile.weights, wholeWeights, cv::NORM_INF), 0.0) << "round " << round;
    EXPECT_EQ(cv::norm(tile.dbSum, wholeDb, cv::NORM_INF), 0.0) << "round " << round;
    // Two blank images would also agree, so each round must have placed something.
    EXPECT_GT(cv::countNonZero(tile.weights), 0) << "round " << round;
  }
}

TEST(Tile0, LastSpectrumColumnIsNotWarped) {
  ensure_loggers();
  // 8 x 8 tile over 80 Hz: one pixel per 10 Hz bin. The batch of 4 bins starts
  // 20 Hz into the tile and ends inside it.
  Tile0 tile(0, 0, PrecTime(0.8), 80.0, 8, 8, named_logger("Stage1Plane"));
  tile.reset(10, 1);
  cv::Mat spectrum(8, 4, CV_32FC1, cv::Scalar(-30.0f));
  cv::Mat weights(8, 4, CV_8UC1, cv::Scalar(255));
  cv::Mat dbScratch, weightScratch;
  // Eight rows of 0.1 s end exactly at the tile's upper time edge, hence nextTimeRow although
  // everything fits.
  ASSERT_EQ(tile.addSpectrum(spectrum, weights, dbScratch, weightScratch, tile.tStart, tile.fStart + 20.0,
                             0.8, 40.0),
            PlacementCode::nextTimeRow);
  for (int x = 0; x < 8; ++x) {
    const int expected = (x >= 2 && x <= 4) ? 255 : 0; // columns 0..2 only
    // Bins 0, 1 and 2 land on pixels 2, 3 and 4. Pixel 5 would take the fourth bin and has to stay
    // at zero.
    EXPECT_EQ(tile.weights.at<uint8_t>(3, x), expected) << "x " << x;
  }
}

TEST(Tile0, OverlappingBatchesAddAndWeightsSaturate) {
  GridFixture f;
  ASSERT_EQ(f.add(5.0, 1.0, 300.0, 100.0, 10, 10, -20.0f), PlacementCode::nextTimeRow);
  // Cloned, because a plain Mat copy shares its pixels and would change with the second batch.
  const cv::Mat once = f.tile->dbSum.clone();
  const cv::Mat onceWeights = f.tile->weights.clone();
  ASSERT_EQ(f.add(5.0, 1.0, 300.0, 100.0, 10, 10, -20.0f), PlacementCode::nextTimeRow);
  // dbSum is a plain sum and not an average: two batches of -20 dB leave -40, while the weight
  // stays at 255.
  EXPECT_EQ(cv::norm(f.tile->dbSum, once * 2.0, cv::NORM_INF), 0.0);
  cv::Mat doubled;
  cv::add(onceWeights, onceWeights, doubled); // saturating
  EXPECT_EQ(cv::norm(f.tile->weights, doubled, cv::NORM_INF), 0.0);
  EXPECT_EQ(f.tile->weights.at<uint8_t>(5, 5), 255);
  EXPECT_FLOAT_EQ(f.tile->dbSum.at<float>(5, 5), -40.0f);

  f.tile->reset(6, 3);
  EXPECT_EQ(cv::countNonZero(f.tile->dbSum), 0);
  EXPECT_EQ(cv::countNonZero(f.tile->weights), 0);
  EXPECT_EQ(cv::countNonZero(f.tile->affine), 0);
}

TEST(Tile0, EpochTimesKeepSubMicrosecondOffsets) {
  ensure_loggers();
  // 1.7e9 s since the epoch with 1 ms tiles: the offset inside the tile comes
  // from a PrecTime difference, not from two large doubles.
  const PrecTime gridT(0.001);
  Tile0 tile(0, 0, gridT, 80.0, 8, 8, named_logger("Stage1Plane"));
  // 1.7e12 tiles of 1 ms are 1.7e9 s. Doubles of that size lie about 0.24 us apart, or 0.002 of a
  // 125 us pixel, which is far more than the 1e-6 tolerated below.
  const int64_t ti = 1700000000000;
  tile.reset(ti, 1);
  cv::Mat spectrum(2, 8, CV_32FC1, cv::Scalar(-10.0f));
  cv::Mat weights(2, 8, CV_8UC1, cv::Scalar(255));
  cv::Mat dbScratch, weightScratch;
  const PrecTime t0 = tile.tStart + 0.000375; // 3 pixels of 125 us
  ASSERT_EQ(tile.addSpectrum(spectrum, weights, dbScratch, weightScratch, t0, tile.fStart, 0.00025, 80.0),
            PlacementCode::placed);
  // Element (1, 2) is the shift in pixel rows: 0.000375 s at 8000 pixels per second gives 3. The
  // two rows of 125 us then fill pixel rows 3 and 4 only.
  EXPECT_NEAR(tile.affine.at<double>(1, 2), 3.0, 1e-6);
  EXPECT_EQ(tile.weights.at<uint8_t>(2, 0), 0);
  EXPECT_EQ(tile.weights.at<uint8_t>(3, 0), 255);
  EXPECT_EQ(tile.weights.at<uint8_t>(4, 0), 255);
  EXPECT_EQ(tile.weights.at<uint8_t>(5, 0), 0);
}

} // namespace

// A reset tile reads all zeros again whatever it held: rows batches reached
// in two places, matrices written from outside, weights taken by the writer.
TEST(Tile0, ResetLeavesNothingOfWhatTheTileHeld) {
  struct Case {
    std::string name;
    // Brings the tile into the state that the shared reset and comparison below must clear.
    std::function<void(GridFixture&)> fill;
  };
  const Case cases[] = {
      {"two batches far apart", [](GridFixture& f) {
         // These batches reach pixel rows 0 to 1 and 7 to 8, with untouched rows between them.
         EXPECT_EQ(f.add(5.0, 0.2, 300.0, 100.0, 2), PlacementCode::placed);
         EXPECT_EQ(f.add(5.7, 0.2, 300.0, 100.0, 2), PlacementCode::placed);
       }},
      {"weights swapped for a full buffer", [](GridFixture& f) {
         EXPECT_EQ(f.add(5.0, 0.2, 300.0, 100.0, 2), PlacementCode::placed);
         cv::Mat other(10, 10, CV_8UC1, cv::Scalar(255));
         // The swap goes past the tile's methods, so weightsReplaced has to tell it that the
         // matrix is no longer the one it filled.
         cv::swap(f.tile->weights, other);
         f.tile->weightsReplaced();
       }},
      {"weights swapped for an empty matrix", [](GridFixture& f) {
         cv::Mat other;
         cv::swap(f.tile->weights, other);
         f.tile->weightsReplaced();
       }},
      {"matrices of another size", [](GridFixture& f) {
         // Nothing tells the tile about this change; reset has to bring both matrices back to 10 x
         // 10 by itself.
         f.tile->dbSum = cv::Mat(3, 4, CV_32FC1, cv::Scalar(7));
         f.tile->weights = cv::Mat(3, 4, CV_8UC1, cv::Scalar(9));
       }},
  };
  for (const auto& c : cases) {
    GridFixture f;
    c.fill(f);
    f.tile->reset(5, 3);
    // Sizes are asserted first, since cv::norm throws on matrices of different sizes.
    ASSERT_EQ(f.tile->dbSum.size(), cv::Size(10, 10)) << c.name;
    ASSERT_EQ(f.tile->weights.size(), cv::Size(10, 10)) << c.name;
    EXPECT_EQ(cv::countNonZero(f.tile->dbSum), 0) << c.name;
    EXPECT_EQ(cv::countNonZero(f.tile->weights), 0) << c.name;
    // And the next batch lands on zeros: the same as on a new tile.
    EXPECT_EQ(f.add(5.3, 0.2, 300.0, 100.0, 2), PlacementCode::placed) << c.name;
    // A tile that never held anything serves as the reference for the batch added after reset.
    GridFixture fresh;
    EXPECT_EQ(fresh.add(5.3, 0.2, 300.0, 100.0, 2), PlacementCode::placed);
    EXPECT_EQ(cv::norm(f.tile->dbSum, fresh.tile->dbSum, cv::NORM_INF), 0.0) << c.name;
    EXPECT_EQ(cv::norm(f.tile->weights, fresh.tile->weights, cv::NORM_INF), 0.0) << c.name;
  }
}
