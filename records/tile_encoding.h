#pragma once
// The 8-bit tile encoding of every stored spectrogram image: stored pixel =
// level x scale + offset, rounded (halves to even) and saturated to 0..255; a
// reader recovers level = (pixel - offset) / scale.

namespace cv { class Mat; }

// Fills `image8` (CV_8U, the size of `level`) from `level` (CV_32F, dB) with the
// scale spanning the levels of the pixels that `mask` (CV_8U) selects:
// - range lo < hi: scale = 255 / (hi - lo) as float, offset = -lo x scale as
//   float; every pixel is converted, selected or not;
// - one level v: scale 1 and offset 128 - v, so those pixels decode to v;
// - nothing selected: the tile carries no data; image all 128, scale 1, offset 0.
// Returns false only in the last case; otherwise lo and hi receive the range.
bool encodeLevels8Bit(const cv::Mat& level, const cv::Mat& mask, cv::Mat& image8, float& scale,
                      float& offset, double& lo, double& hi);
// The same for levels whose range over the selection, lo..hi, is known (one
// level when lo == hi): no pass over the mask.
void encodeLevels8BitInRange(const cv::Mat& level, double lo, double hi, cv::Mat& image8, float& scale,
                             float& offset);
