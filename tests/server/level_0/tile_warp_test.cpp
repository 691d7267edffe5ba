// The warp shared by the level-0 and IQ tiles: the whole-pixel copy at scale 1
// gives the very bits of OpenCV's warp of the whole tile.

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

TEST(TileWarp, WholePixelShiftsAtScaleOneEqualTheWarpBitForBit) {
  std::mt19937 rng(20261226);
  cv::theRNG().state = 77;
  std::uniform_int_distribution<int> shiftX(-30, 40), shiftY(-14, 30);
  const int types[] = {CV_32FC1, CV_8UC1, CV_32FC2};
  const double halves[] = {0.0, 0.5};  // 0.5: a fractional shift takes the warp path
  for (int n = 0; n < 300; ++n) {
    const int type = types[n % 3];
    // Type changes with every case and the fraction every third, so six combinations repeat and
    // 300 cases give each one 50 times.
    const double frac = halves[(n / 3) % 2];
    const int tileRows = 16, tileCols = 24;
    const cv::Mat batch = random_mat(rng, 10, 32, type);
    // A view of 20 of the 32 columns, so the source rows are not contiguous in memory.
    const cv::Rect columns(3, 0, 20, batch.rows);
    cv::Mat affine = (cv::Mat_<double>(2, 3) << 1.0, 0.0, shiftX(rng) + frac, 0.0, 1.0, shiftY(rng));
    const cv::Mat start = random_mat(rng, tileRows, tileCols, type);

    cv::Mat whole;
    cv::warpAffine(batch(columns), whole, affine, cv::Size(tileCols, tileRows), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat expected = start.clone();
    cv::add(expected, whole, expected);

    const RowSpan rows = reachable_rows(affine.at<double>(1, 2), 1.0, batch.rows, tileRows);
    cv::Mat got = start.clone();
    cv::Mat scratch;
    // A shift down by 30 puts the 10 batch rows at 30 to 39, below a 16-row tile. Nothing is added
    // then, which matches the full warp, whose border fill is zero.
    if (!rows.empty()) warp_add_rows(batch(columns), affine, rows, scratch, got);
    EXPECT_TRUE(same_bits(got, expected)) << "case " << n << " shift " << affine.at<double>(0, 2) << ", "
                                          << affine.at<double>(1, 2) << " type " << type;
  }
}

}  // namespace
