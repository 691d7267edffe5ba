/*
 * Checks the arithmetic of merging overlapping tile fragments: mergeWeighted folds one level and
 * weight image into another in place, and decodeLevels turns stored 8-bit pixels back into levels.
 * The tests call both directly on small in-memory matrices and compare pixels with values worked
 * out separately. No files or stages take part.
 */
#include "server/level_n/fragment_merge.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Value of every pixel in one input pair; weight must lie in 0 to 255, since it goes into an 8-bit
// matrix.
struct Fragment {
  int weight;
  float level;
};

struct MergeCase {
  const char* name;
  std::vector<Fragment> fragments; // in walk order; the first one starts the tile
  int weight;                      // expected merged weight
  // Where the merged weight is 0 the level must be 0 too, not a leftover input: levels 12 and 13
  // without weight give 0.
  double level;                    // expected merged level
};

// Expected values come from the weighted mean with a running weight that
// saturates at 255 (the third fragment of 200/100/100 is weighed 100 / 355).
const MergeCase kMergeCases[] = {
    {.name = "200 and 100 saturate", .fragments = {{200, -10.0f}, {100, 20.0f}}, .weight = 255,
     .level = (200.0 * -10.0 + 100.0 * 20.0) / 300.0},
    {.name = "20 and 30 add", .fragments = {{20, 4.0f}, {30, 9.0f}}, .weight = 50,
     .level = (20.0 * 4.0 + 30.0 * 9.0) / 50.0},
    {.name = "full and full", .fragments = {{255, 1.5f}, {255, 3.5f}}, .weight = 255, .level = 2.5},
    {.name = "first empty takes second", .fragments = {{0, 99.0f}, {40, -7.25f}}, .weight = 40, .level = -7.25},
    {.name = "second empty keeps first", .fragments = {{40, -7.25f}, {0, 99.0f}}, .weight = 40, .level = -7.25},
    {.name = "both empty", .fragments = {{0, 12.0f}, {0, 13.0f}}, .weight = 0, .level = 0.0},
    {.name = "three against saturated", .fragments = {{200, 0.0f}, {100, 30.0f}, {100, 60.0f}}, .weight = 255,
     .level = (255.0 * ((200.0 * 0.0 + 100.0 * 30.0) / 300.0) + 100.0 * 60.0) / 355.0},
    {.name = "only third weighted", .fragments = {{0, 5.0f}, {0, 6.0f}, {40, -3.0f}}, .weight = 40, .level = -3.0},
    {.name = "all zero of three", .fragments = {{0, 5.0f}, {0, 6.0f}, {0, 7.0f}}, .weight = 0, .level = 0.0},
};

cv::Mat filled(int type, double value) { return cv::Mat(3, 5, type, cv::Scalar(value)); }

} // namespace

TEST(MergeArithmetic, WeightCombinations) {
  for (const auto& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    cv::Mat level = filled(CV_32F, c.fragments[0].level);
    cv::Mat weight = filled(CV_8U, c.fragments[0].weight);
    // Each result is the left operand of the next merge. For 200/100/100 with levels 0, 30 and 60
    // the first step gives level 10 at weight 255, the second (255 * 10 + 100 * 60) / 355, about
    // 24.08.
    for (size_t i = 1; i < c.fragments.size(); ++i)
      mergeWeighted(level, weight, filled(CV_32F, c.fragments[i].level), filled(CV_8U, c.fragments[i].weight));
    for (int r = 0; r < level.rows; ++r)
      for (int col = 0; col < level.cols; ++col) {
        EXPECT_EQ(weight.at<uint8_t>(r, col), c.weight);
        EXPECT_NEAR(level.at<float>(r, col), c.level, 1e-5 * (1.0 + std::abs(c.level)));
      }
  }
}

// Pixel (a, b) carries weight a in one matrix and b in the other, so a single merge covers all
// 65536 pairs. 200 + 100 must give 255, where plain 8-bit addition would wrap to 44.
TEST(MergeArithmetic, WeightIsSaturatedSumForEveryPair) {
  cv::Mat w1(256, 256, CV_8U), w2(256, 256, CV_8U);
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      w1.at<uint8_t>(a, b) = static_cast<uint8_t>(a);
      w2.at<uint8_t>(a, b) = static_cast<uint8_t>(b);
    }
  cv::Mat l1(256, 256, CV_32F, cv::Scalar(1.0)), l2(256, 256, CV_32F, cv::Scalar(2.0));
  mergeWeighted(l1, w1, l2, w2);
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(w1.at<uint8_t>(a, b), std::min(255, a + b)) << a << " + " << b;
}

// The three columns need different outcomes from one call: keep the first level, take the second,
// and average (10 * 30 + 20 * 60) / 30 = 50 at weight 30.
TEST(MergeArithmetic, PixelsMergeIndependently) {
  cv::Mat level = (cv::Mat_<float>(1, 3) << 10.0f, 20.0f, 30.0f);
  cv::Mat weight = (cv::Mat_<uint8_t>(1, 3) << 255, 0, 10);
  cv::Mat level2 = (cv::Mat_<float>(1, 3) << 0.0f, 5.0f, 60.0f);
  cv::Mat weight2 = (cv::Mat_<uint8_t>(1, 3) << 0, 255, 20);
  mergeWeighted(level, weight, level2, weight2);
  EXPECT_FLOAT_EQ(level.at<float>(0, 0), 10.0f);
  EXPECT_FLOAT_EQ(level.at<float>(0, 1), 5.0f);
  EXPECT_NEAR(level.at<float>(0, 2), 50.0, 1e-4);
  EXPECT_EQ(weight.at<uint8_t>(0, 0), 255);
  EXPECT_EQ(weight.at<uint8_t>(0, 1), 255);
  EXPECT_EQ(weight.at<uint8_t>(0, 2), 30);
}

// With scale 4.25 and offset 85, byte 0 decodes to -85 / 4.25 = -20 and byte 255 to 170 / 4.25 =
// 40.
TEST(MergeArithmetic, DecodeInvertsTheEightBitEncoding) {
  struct Case {
    float scale, offset;
    uint8_t byte;
    double level; // (byte - offset) / scale
  };
  const Case cases[] = {
      {.scale = 2.0f, .offset = 10.0f, .byte = 30, .level = 10.0},
      {.scale = 4.25f, .offset = 85.0f, .byte = 0, .level = -20.0},
      {.scale = 4.25f, .offset = 85.0f, .byte = 255, .level = 40.0},
      {.scale = 1.0f, .offset = 128.0f - 42.5f, .byte = 128, .level = 42.5}, // flat tile
      {.scale = 0.5f, .offset = 0.0f, .byte = 7, .level = 14.0},
  };
  for (const auto& c : cases) {
    cv::Mat image(2, 2, CV_8U, cv::Scalar(c.byte)), level;
    decodeLevels(image, c.scale, c.offset, level);
    // at<float> reinterprets the stored bytes, so the element type has to be settled before a
    // pixel is read.
    ASSERT_EQ(level.type(), CV_32FC1);
    EXPECT_NEAR(level.at<float>(1, 1), c.level, 1e-5) << c.scale << " " << c.offset << " " << int(c.byte);
  }
}

// An infinite scale would flatten every level to 0, a NaN would spread to every pixel and 0 leaves
// nothing to divide by, so each must throw.
TEST(MergeArithmetic, DecodeRejectsUnusableScales) {
  const float bad[] = {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  cv::Mat image(2, 2, CV_8U, cv::Scalar(1)), level;
  for (float s : bad) EXPECT_THROW(decodeLevels(image, s, 0.0f, level), std::runtime_error) << s;
}
