#pragma once
// Pixel arithmetic of the level-0 merge: decoding a stored 8-bit level image and
// folding one fragment into the running tile. Levels are dB (CV_32F), weights
// 0..255 (CV_8U, 255 = full weight); all matrices of one tile share one size.

namespace cv { class Mat; }

// level := byte / scale - offset / scale for every pixel of `image8`, the inverse
// of the 8-bit tile encoding. 1 / scale is taken in double precision, offset /
// scale in single precision. Throws when scale is zero or not finite.
void decodeLevels(const cv::Mat& image8, float scale, float offset, cv::Mat& level);

// Folds fragment (level2, weight2) into the running tile (level, weight):
//   w1 = weight / 255, w2 = weight2 / 255, t = w1 + w2
//   level := level x w1 / t + level2 x w2 / t   (both shares 0 where t is 0)
//   weight := round(255 x t) limited to 255, i.e. min(255, weight + weight2)
// Levels are averaged in dB. The running weight saturates at 255, so a third
// fragment is weighed against 255, not against the true sum of the earlier ones.
void mergeWeighted(cv::Mat& level, cv::Mat& weight, const cv::Mat& level2, const cv::Mat& weight2);
