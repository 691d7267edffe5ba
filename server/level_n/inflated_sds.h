#pragma once
// One tile decoded into memory, recycled between piles.

#include <opencv2/core/mat.hpp>

struct InflatedSDS {
  cv::Mat weights; // CV_8U, 0 where the tile has no data
  cv::Mat mean;    // CV_32F, linear power 10^(dB/10)
  cv::Mat peak;    // CV_32F, linear peak power
  double scale = 0.0;  // stored pixel = dB * scale + offset
  double offset = 0.0;
};
