/*
 * Turns stored 8-bit images back into float levels and blends fragments into a running tile in
 * place. decodeLevels fills the level matrices that mergeWeighted takes, so it has to run first
 * for both sides of a fold.
 */
#include "server/level_n/fragment_merge.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

void decodeLevels(const cv::Mat& image8, float scale, float offset, cv::Mat& level) {
  if (!(std::isfinite(scale) && scale != 0.0f))
    throw std::runtime_error(fmt::format("Invalid tile scale {}", scale));
  const double factor = 1.0 / static_cast<double>(scale);
  const float addend = -offset / scale;
  image8.convertTo(level, CV_32F, factor, static_cast<double>(addend));
}

void mergeWeighted(cv::Mat& level, cv::Mat& weight, const cv::Mat& level2, const cv::Mat& weight2) {
  CV_Assert(level.type() == CV_32FC1 && level2.type() == CV_32FC1);
  CV_Assert(weight.type() == CV_8UC1 && weight2.type() == CV_8UC1);
  CV_Assert(level.size() == weight.size() && level.size() == level2.size() && level.size() == weight2.size());
  const float perUnit = static_cast<float>(0.00392156862745098); // 1 / 255
  for (int r = 0; r < level.rows; ++r) {
    float* l1 = level.ptr<float>(r);
    uint8_t* m1 = weight.ptr<uint8_t>(r);
    const float* l2 = level2.ptr<float>(r);
    const uint8_t* m2 = weight2.ptr<uint8_t>(r);
    for (int c = 0; c < level.cols; ++c) {
      float w1 = static_cast<float>(m1[c]) * perUnit;
      float w2 = static_cast<float>(m2[c]) * perUnit;
      const float t = w1 + w2;
      // Without this test a pixel with no weight on either side would divide 0 by 0 and turn into
      // NaN. For weights 255 and 85, t is 4/3 and the shares are 0.75 and 0.25, so levels 10 and
      // 20 give 12.5.
      if (t != 0.0f) {
        w1 = w1 / t;
        w2 = w2 / t;
      } else {
        w1 = 0.0f;
        w2 = 0.0f;
      }
      const float a = l1[c] * w1;
      const float b = l2[c] * w2;
      l1[c] = a + b;
      m1[c] = cv::saturate_cast<uint8_t>(255.0f * t); // rounds halves to even
    }
  }
}
