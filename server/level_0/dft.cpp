#include "server/level_0/dft.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#include <fftw3.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace {

// FFTW's planner and its wisdom are process-wide and not thread-safe; executing
// a finished plan is.
std::mutex g_planner;

}  // namespace

FftPlan::FftPlan(int n) : n_(n) {
  if (n < 1) throw std::runtime_error(fmt::format("FftPlan: invalid length {}", n));
  const size_t bytes = sizeof(fftwf_complex) * static_cast<size_t>(n);
  in_ = static_cast<std::complex<float>*>(fftwf_malloc(bytes));
  out_ = static_cast<std::complex<float>*>(fftwf_malloc(bytes));
  if (!in_ || !out_) {
    fftwf_free(in_);
    fftwf_free(out_);
    throw std::runtime_error(fmt::format("FftPlan: no memory for rows of {} samples", n));
  }
  auto* in = reinterpret_cast<fftwf_complex*>(in_);
  auto* out = reinterpret_cast<fftwf_complex*>(out_);
  {
    const std::lock_guard lock(g_planner);
    // A collection id names one content, so the plan must not depend on timing
    // or on wisdom measured elsewhere: estimated plans over rows that fftwf_malloc
    // always aligns the same way are one plan per length on a given build and
    // machine. Wisdom left in the process (measured by anyone) would be taken
    // over an estimate, so none is kept.
    fftwf_forget_wisdom();
    plan_ = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  if (!plan_) {
    fftwf_free(in_);
    fftwf_free(out_);
    throw std::runtime_error(fmt::format("FftPlan: FFTW cannot plan a transform of {} samples", n));
  }
  std::memset(static_cast<void*>(in_), 0, bytes);
  std::memset(static_cast<void*>(out_), 0, bytes);
}

FftPlan::~FftPlan() {
  {
    const std::lock_guard lock(g_planner);
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  }
  fftwf_free(in_);
  fftwf_free(out_);
}

void FftPlan::execute() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

FftPlanSet::FftPlanSet(int n) : n_(n) {
  if (n < 1) throw std::runtime_error(fmt::format("FftPlan: invalid length {}", n));
}

FftPlanSet::Lease FftPlanSet::borrow() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto plan = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(plan));
    }
    ++made_;
    idle_.reserve(made_);  // so that giving a plan back never allocates
  }
  try {
    return Lease(*this, std::make_unique<FftPlan>(n_));
  } catch (...) {
    const std::lock_guard lock(mutex_);
    --made_;
    throw;
  }
}

size_t FftPlanSet::planCount() const {
  const std::lock_guard lock(mutex_);
  return made_;
}

FftPlanSet::Lease::~Lease() {
  if (!plan_) return;  // moved from
  const std::lock_guard lock(set_->mutex_);
  set_->idle_.push_back(std::move(plan_));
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
