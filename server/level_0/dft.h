#pragma once
// Row-wise complex DFT through OpenCV's HAL with a cached plan, and FFT windows.

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

namespace cv { namespace hal { struct DFT2D; } }

// FFT window kinds.
enum WindowFunction : int {
  WINDOW_RECTANGULAR = 0,
  WINDOW_TRIANGULAR = 1,
  WINDOW_HAMMING = 2,
  WINDOW_HANN = 3,
  WINDOW_BLACKMAN = 4,
  WINDOW_BLACKMAN_HARRIS = 5,
};

// The arguments of cv::hal::DFT2D::create; flags are CV_HAL_DFT_* values.
struct DftKey {
  int32_t width = 0;  // columns
  int32_t height = 0; // rows
  int32_t depth = 0;
  int32_t src_channels = 0;
  int32_t dst_channels = 0;
  int32_t flags = 0;
  int32_t nonzero_rows = 0;

  bool operator==(const DftKey&) const = default;
};

// Forward, unscaled DFT of each row of a rows x columns CV_32FC2 matrix.
DftKey row_dft_key(int32_t columns, int32_t rows);

// Owns one plan; building one is costly, so it is rebuilt only when the key changes.
// A plan keeps scratch buffers: one thread at a time may apply it.
class DftPlan {
 public:
  DftPlan() = default;
  DftPlan(const DftPlan&) = delete;
  DftPlan& operator=(const DftPlan&) = delete;
  DftPlan(DftPlan&&) = default;
  DftPlan& operator=(DftPlan&&) = default;

  std::shared_ptr<cv::hal::DFT2D> get(const DftKey& key);

 private:
  DftKey key_;
  std::shared_ptr<cv::hal::DFT2D> plan_;
};

// Runs the plan from src into *dst; both must be 2-D with the same rows and
// columns (an OpenCV assertion error otherwise).
void applyPlan(cv::hal::DFT2D& plan, const cv::Mat& src, cv::Mat* dst);

// rows x columns CV_32FC2, every element (w(i), w(i)) for column i. Periodic
// (N = columns) unless symmetric (N = columns - 1). Kinds outside 0..5 throw
// "Unimplemented window".
cv::Mat make_window(int columns, int rows, int kind, bool symmetric);
