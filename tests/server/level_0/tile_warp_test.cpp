// The warp shared by the level-0 and IQ tiles: the whole-pixel copy and the
// fractional blend at scale 1 give the very bits of OpenCV's warp of the whole
// tile; other maps are OpenCV's warp itself.

#include "server/level_0/tile_warp.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <random>

namespace {

// Compares row by row because a view into a wider matrix has gaps between its rows. memcmp works
// on bytes, so 0.0 and -0.0 count as different.
bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int r = 0; r < a.rows; ++r)
    if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// The values come from OpenCV's global generator, so a repeatable run depends on the seeding of
// cv::theRNG() in the test.
cv::Mat random_mat(std::mt19937& rng, int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  if (CV_MAT_DEPTH(type) == CV_8U) {
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  } else {
    cv::randn(m, cv::Scalar::all(-40.0), cv::Scalar::all(15.0));
  }
  (void)rng;
  return m;
}

// `start` plus OpenCV's warp of `source` into the whole tile.
cv::Mat warped_whole_tile(const cv::Mat& start, const cv::Mat& source, const cv::Mat& affine) {
  cv::Mat whole;
  cv::warpAffine(source, whole, affine, start.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::Mat expected = start.clone();
  cv::add(expected, whole, expected);
  return expected;
}

TEST(TileWarp, WholePixelShiftsAtScaleOneEqualTheWarpBitForBit) {
  std::mt19937 rng(20261226);
  cv::theRNG().state = 77;
  std::uniform_int_distribution<int> shiftX(-30, 40), shiftY(-14, 30);
  const int types[] = {CV_32FC1, CV_8UC1, CV_32FC2};
  const double halves[] = {0.0, 0.5};  // 0.5: a fractional shift takes the warp path
  for (int n = 0; n < 300; ++n) {
    const int type = types[n % 3];
    const double frac = halves[(n / 3) % 2];
    const int tileRows = 16, tileCols = 24;
    const cv::Mat batch = random_mat(rng, 10, 32, type);
    const cv::Rect columns(3, 0, 20, batch.rows);
    cv::Mat affine = (cv::Mat_<double>(2, 3) << 1.0, 0.0, shiftX(rng) + frac, 0.0, 1.0, shiftY(rng));
    const cv::Mat start = random_mat(rng, tileRows, tileCols, type);

    const cv::Mat expected = warped_whole_tile(start, batch(columns), affine);
    const RowSpan rows = reachable_rows(affine.at<double>(1, 2), 1.0, batch.rows, tileRows);
    cv::Mat got = start.clone();
    cv::Mat scratch;
    if (!rows.empty()) warp_add_rows(batch(columns), affine, rows, scratch, got);
    EXPECT_TRUE(same_bits(got, expected)) << "case " << n << " shift " << affine.at<double>(0, 2) << ", "
                                          << affine.at<double>(1, 2) << " type " << type;
  }
}

// Fractional shifts of every kind a tile meets: the 32 x 32 fractions the warp
// tells apart and shifts between them, tiles starting before, inside and past
// the batch's columns and rows, uniform coverage (stage one's weights, all
// 255) and random values, the edge rows and columns a batch's blend reaches
// with one neighbour outside. Expected: OpenCV's warp of the whole tile, added.
TEST(TileWarp, FractionalShiftsAtScaleOneEqualTheWarpBitForBit) {
  std::mt19937 rng(20270104);
  cv::theRNG().state = 78;
  std::uniform_real_distribution<double> shiftX(-30.0, 40.0), shiftY(-14.0, 30.0), unit(0.0, 1.0);
  const int types[] = {CV_32FC1, CV_8UC1, CV_32FC2};
  int blended = 0;
  for (int n = 0; n < 3000; ++n) {
    SCOPED_TRACE(n);
    const int type = types[n % 3];
    const int tileRows = 16, tileCols = 24;
    const int batchCols = 1 + static_cast<int>(rng() % 31), batchRows = 1 + static_cast<int>(rng() % 10);
    cv::Mat batch = random_mat(rng, batchRows, batchCols + 2, type);
    if (n % 7 == 0) batch.setTo(255);
    const cv::Rect columns(1, 0, batchCols, batchRows);
    double dx = shiftX(rng), dy = shiftY(rng);
    switch (n % 4) {
      case 0:  // on the warp's 1/32 grid
        dx = std::round(dx * 32) / 32;
        dy = std::round(dy * 32) / 32;
        break;
      case 1:  // halfway between two of its fractions, where its rounding decides
        dx = (std::floor(dx * 32) + 0.5) / 32;
        dy = (std::floor(dy * 32) + 0.5) / 32;
        break;
      case 2:  // a whole-pixel shift in one axis only
        if (unit(rng) < 0.5) dx = std::round(dx); else dy = std::round(dy);
        break;
      default:
        break;
    }
    const cv::Mat affine = (cv::Mat_<double>(2, 3) << 1.0, 0.0, dx, 0.0, 1.0, dy);
    const cv::Mat start = random_mat(rng, tileRows, tileCols, type);

    const cv::Mat expected = warped_whole_tile(start, batch(columns), affine);
    const RowSpan rows = reachable_rows(dy, 1.0, batchRows, tileRows);
    cv::Mat got = start.clone();
    cv::Mat scratch;
    if (!rows.empty()) warp_add_rows(batch(columns), affine, rows, scratch, got);
    blended += scratch.empty();
    ASSERT_TRUE(same_bits(got, expected)) << "shift " << dx << ", " << dy << " type " << type << " batch "
                                          << batchRows << " x " << batchCols;
  }
  EXPECT_GT(blended, 2000);  // the blend, not the warp, made most of them
}

}  // namespace
