#include "server/level_0/dft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

DftKey row_dft_key(int32_t columns, int32_t rows) {
  // Complex input is implied by two source channels; the HAL has no flag for it.
  return DftKey{columns, rows, CV_32F, 2, 2, CV_HAL_DFT_ROWS | CV_HAL_DFT_COMPLEX_OUTPUT, 0};
}

std::shared_ptr<cv::hal::DFT2D> DftPlan::get(const DftKey& key) {
  if (plan_ && key == key_) return plan_;
  plan_.reset();
  plan_ = cv::hal::DFT2D::create(key.width, key.height, key.depth, key.src_channels, key.dst_channels, key.flags,
                                 key.nonzero_rows);
  key_ = key;
  return plan_;
}

void applyPlan(cv::hal::DFT2D& plan, const cv::Mat& src, cv::Mat* dst) {
  CV_Assert(src.dims == 2 && dst->dims == 2);
  CV_Assert(src.rows == dst->rows && src.cols == dst->cols);
  plan.apply(src.data, src.step, dst->data, dst->step);
}

cv::Mat make_window(int columns, int rows, int kind, bool symmetric) {
  if (kind < WINDOW_RECTANGULAR || kind > WINDOW_BLACKMAN_HARRIS) throw std::runtime_error("Unimplemented window");
  cv::Mat window(rows, columns, CV_32FC2);
  if (rows <= 0 || columns <= 0) return window;
  if (kind == WINDOW_RECTANGULAR) {
    window.setTo(cv::Scalar(1.0, 1.0));
    return window;
  }
  // A one-column symmetric window has N = 0: its single weight is 1.
  const double n = symmetric ? columns - 1 : columns;
  if (n == 0) {
    window.setTo(cv::Scalar(1.0, 1.0));
    return window;
  }
  const double pi = std::numbers::pi;
  auto* first = window.ptr<cv::Vec2f>(0);
  for (int i = 0; i < columns; ++i) {
    // Cosines in double, weighted sums in single precision.
    const auto c1 = static_cast<float>(std::cos(2 * pi * i / n));
    const auto c2 = static_cast<float>(std::cos(4 * pi * i / n));
    const auto c3 = static_cast<float>(std::cos(6 * pi * i / n));
    float w = 0.0f;
    switch (kind) {
      case WINDOW_TRIANGULAR:
        w = 1.0f - 2.0f * std::abs(static_cast<float>(n / 2) - static_cast<float>(i)) / static_cast<float>(n);
        break;
      case WINDOW_HAMMING: w = 0.53836f - 0.46164f * c1; break;
      case WINDOW_HANN: w = 0.5f - 0.5f * c1; break;
      case WINDOW_BLACKMAN: w = 0.42f - 0.5f * c1 + 0.08f * c2; break;
      case WINDOW_BLACKMAN_HARRIS: w = 0.35875f - 0.48829f * c1 + 0.14128f * c2 - 0.01168f * c3; break;
      default: break;
    }
    first[i] = cv::Vec2f(w, w);
  }
  for (int r = 1; r < rows; ++r) window.row(0).copyTo(window.row(r));
  return window;
}
