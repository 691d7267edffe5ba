#pragma once
// FFT windows, and forward complex DFTs of single-precision rows through FFTW.

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core/mat.hpp>

// FFT window kinds.
enum WindowFunction : int {
  WINDOW_RECTANGULAR = 0,
  WINDOW_TRIANGULAR = 1,
  WINDOW_HAMMING = 2,
  WINDOW_HANN = 3,
  WINDOW_BLACKMAN = 4,
  WINDOW_BLACKMAN_HARRIS = 5,
};

// One FFTW plan for the forward, unscaled DFT of one row of n complex samples,
// with the input and output rows it was planned on (aligned for FFTW's SIMD
// code). Plans are made under one process-wide lock and estimated, never
// measured, so a length has one plan whatever was timed before: the same build
// on the same machine stores the same bits. A plan and its rows belong to one
// thread at a time.
class FftPlan {
 public:
  explicit FftPlan(int n);  // n >= 1; throws when FFTW cannot plan it
  ~FftPlan();
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  // Bytes a plan of n holds: its two rows and about as much again for FFTW's
  // own tables and scratch.
  static uint64_t bytes(uint64_t n) { return 4 * n * sizeof(std::complex<float>); }

  int size() const { return n_; }
  std::complex<float>* input() { return in_; }
  const std::complex<float>* output() const { return out_; }
  // output := DFT of input; input is left as it was.
  void execute();

 private:
  int n_ = 0;
  std::complex<float>* in_ = nullptr;
  std::complex<float>* out_ = nullptr;
  void* plan_ = nullptr;  // fftwf_plan
};

// Plans of one length for the tasks of a thread pool: a task borrows a plan for
// as long as it runs, so no plan is used by two threads at once. Plans are made
// on first demand (at most one per thread that ever runs at the same time) and
// kept for the set's lifetime.
class FftPlanSet {
 public:
  explicit FftPlanSet(int n);
  FftPlanSet(const FftPlanSet&) = delete;
  FftPlanSet& operator=(const FftPlanSet&) = delete;

  class Lease {
   public:
    Lease(FftPlanSet& set, std::unique_ptr<FftPlan> plan) : set_(&set), plan_(std::move(plan)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    FftPlan& operator*() { return *plan_; }
    FftPlan* operator->() { return plan_.get(); }

   private:
    FftPlanSet* set_;
    std::unique_ptr<FftPlan> plan_;
  };

  Lease borrow();
  int size() const { return n_; }
  size_t planCount() const;  // plans made so far

 private:
  int n_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FftPlan>> idle_;
  size_t made_ = 0;
};

// rows x columns CV_32FC2, every element (w(i), w(i)) for column i. Periodic
// (N = columns) unless symmetric (N = columns - 1). Kinds outside 0..5 throw
// "Unimplemented window".
cv::Mat make_window(int columns, int rows, int kind, bool symmetric);
