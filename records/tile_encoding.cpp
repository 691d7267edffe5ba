/*
 * Turns float levels into 8-bit pixels plus the scale and offset that undo it; the masked form
 * finds the range and leaves the conversion to the range form.
 */
#include "records/tile_encoding.h"

#include <opencv2/core.hpp>

#include <cmath>

bool encodeLevels8Bit(const cv::Mat& level, const cv::Mat& mask, cv::Mat& image8, float& scale,
                      float& offset, double& lo, double& hi) {
  scale = 1.0f;
  offset = 0.0f;
  if (cv::countNonZero(mask) == 0) {
    image8.create(level.rows, level.cols, CV_8UC1);
    image8.setTo(128);
    return false;
  }
  cv::minMaxIdx(level, &lo, &hi, nullptr, nullptr, mask);
  encodeLevels8BitInRange(level, lo, hi, image8, scale, offset);
  return true;
}

void encodeLevels8BitInRange(const cv::Mat& level, double lo, double hi, cv::Mat& image8, float& scale,
                             float& offset) {
  scale = 1.0f;
  offset = 0.0f;
  // For lo = -100 and hi = -49 the scale is 255 / 51 = 5 and the offset 500, so -100 becomes 0 and
  // -49 becomes 255.
  const float spread = lo < hi ? static_cast<float>(255.0 / (hi - lo)) : 0.0f;
  // A range too narrow for a finite float scale is stored as flat.
  if (std::isfinite(spread) && spread > 0.0f) {
    scale = spread;
    offset = static_cast<float>(-lo * static_cast<double>(scale));
  } else {
    offset = static_cast<float>(128.0 - lo);
  }
  level.convertTo(image8, CV_8U, scale, offset);
}
