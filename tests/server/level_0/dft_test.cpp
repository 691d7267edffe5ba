/*
 * Checks the window functions and the Fourier transform plans against directly evaluated formulas.
 * Windows from make_window are compared value by value with window_value, in periodic and
 * symmetric form. A plan is used by copying samples to input(), calling execute() and reading
 * output(), and its result is compared with the plain sum. The last tests demand equal bits, not
 * just close values, from every plan of one length, whether it is borrowed from a FftPlanSet or
 * made after FFTW has gathered more wisdom.
 */
#include "server/level_0/dft.h"

#include "common/share_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <fftw3.h>
#include <opencv2/core.hpp>

namespace {

// The window formulas, evaluated directly in double precision.
double window_value(int kind, int i, double n) {
  // n is the period, not the number of samples, and is a double so that the divisions aren't
  // truncated.
  const double x = 2 * std::numbers::pi * i / n;
  switch (kind) {
    // A triangle that peaks at n / 2: for n = 8 it gives 0 at i = 0, 0.5 at i = 2 and 1 at i = 4.
    case 1: return 1 - 2 * std::abs(n / 2 - i) / n;
    case 2: return 0.53836 - 0.46164 * std::cos(x);
    case 3: return 0.5 - 0.5 * std::cos(x);
    case 4: return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
    case 5: return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    default: return 1;
  }
}

TEST(Window, MatchesTheFormulasInEveryRow) {
  for (int kind = 0; kind <= 5; ++kind) {
    for (bool symmetric : {false, true}) {
      for (int columns : {8, 9, 64}) {
        const cv::Mat w = make_window(columns, 3, kind, symmetric);
        ASSERT_EQ(w.type(), CV_32FC2);
        ASSERT_EQ(w.rows, 3);
        ASSERT_EQ(w.cols, columns);
        // A symmetric window reaches its end value in the last column, so its period is one
        // shorter: 9 columns give n = 8, and i = 8 completes the turn. A periodic one stops a step
        // before that.
        const double n = symmetric ? columns - 1 : columns;
        for (int r = 0; r < 3; ++r) {
          for (int i = 0; i < columns; ++i) {
            const auto v = w.at<cv::Vec2f>(r, i);
            const double want = kind == 0 ? 1.0 : window_value(kind, i, n);
            EXPECT_NEAR(v[0], want, 2e-7) << "kind " << kind << " sym " << symmetric << " cols " << columns << " i " << i;
            // Each element holds the weight twice, and the two copies must be identical, not just
            // close.
            EXPECT_EQ(v[0], v[1]);
          }
        }
      }
    }
  }
}

TEST(Window, PeriodicAndSymmetricHann) {
  // The Hann formula for n = 8, for example 0.5 - 0.5 * cos(45°) = 0.1464466 at i = 1. There is no
  // second zero at the end, unlike in the symmetric window below.
  const float periodic[] = {0.0f, 0.1464466f, 0.5f, 0.8535534f, 1.0f, 0.8535534f, 0.5f, 0.1464466f};
  const cv::Mat w = make_window(8, 1, 3, false);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(w.at<cv::Vec2f>(0, i)[0], periodic[i], 1e-6) << i;
  const cv::Mat s = make_window(8, 1, 3, true);
  EXPECT_NEAR(s.at<cv::Vec2f>(0, 0)[0], 0.0f, 1e-7);
  EXPECT_NEAR(s.at<cv::Vec2f>(0, 7)[0], 0.0f, 1e-7);
  // One symmetric column would make the period 0 and the formula divide by it, so the window is
  // expected to be 1 there.
  EXPECT_EQ(make_window(1, 1, 3, true).at<cv::Vec2f>(0, 0), cv::Vec2f(1, 1));
}

TEST(Window, EdgeCases) {
  for (int kind : {6, -1, 100}) {
    try {
      make_window(8, 1, kind, false);
      ADD_FAILURE() << "kind " << kind << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unimplemented window");
    }
  }
  const cv::Mat rect = make_window(5, 2, 0, false);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rect.at<cv::Vec2f>(r, i), cv::Vec2f(1, 1));
  }
  // No columns or no rows gives an empty matrix and not an exception.
  EXPECT_TRUE(make_window(0, 0, 3, false).empty());
  EXPECT_TRUE(make_window(8, 0, 3, false).empty());
}

TEST(FftPlan, TransformsARowLikeTheDefinition) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // Powers of two, a length with a factor of 3, and length 1, where the output equals the input.
  for (int n : {16, 12, 1024, 1}) {
    FftPlan plan(n);
    ASSERT_EQ(plan.size(), n);
    std::vector<std::complex<float>> src(static_cast<size_t>(n));
    for (auto& v : src) v = {noise(rng), noise(rng)};
    std::copy(src.begin(), src.end(), plan.input());
    plan.execute();
    // FFTW may overwrite the input of some transforms, so this pins down that the plan leaves its
    // own untouched.
    for (int i = 0; i < n; ++i) ASSERT_EQ(plan.input()[i], src[static_cast<size_t>(i)]) << "input kept, n " << n;
    for (int k = 0; k < n; ++k) {
      std::complex<double> sum;
      for (int i = 0; i < n; ++i)
        sum += std::complex<double>(src[static_cast<size_t>(i)]) * std::polar(1.0, -2 * std::numbers::pi * k * i / n);
      const auto got = plan.output()[k];
      // The transform isn't scaled, so bins of unit noise grow with the square root of n and the
      // tolerance grows too: 4e-4 for 16, 3.2e-3 for 1024.
      const double tol = 1e-4 * std::sqrt(n);
      ASSERT_NEAR(got.real(), sum.real(), tol) << n << " bin " << k;
      ASSERT_NEAR(got.imag(), sum.imag(), tol) << n << " bin " << k;
    }
  }
  EXPECT_THROW(FftPlan(0), std::runtime_error);
}

// Every plan of one length gives the same bits, so which worker's plan a row
// went through never shows in the output.
TEST(FftPlanSet, LendsEachPlanToOneBorrowerAndReusesIt) {
  FftPlanSet set(256);
  std::vector<std::complex<float>> src(256);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-50, 50);
  for (auto& v : src) v = {u(rng), u(rng)};
  std::vector<std::complex<float>> first;
  {
    // Both loans are alive at once, so the set has to hold two plans. They go back at the end of
    // this block, and the later borrow must find one of them instead of making a third.
    auto a = set.borrow();
    auto b = set.borrow();
    EXPECT_NE(&*a, &*b);
    EXPECT_EQ(set.planCount(), 2u);
    for (auto* plan : {&*a, &*b}) {
      std::copy(src.begin(), src.end(), plan->input());
      plan->execute();
    }
    // Copied out, because the plan's buffer is written again by whoever borrows it next.
    first.assign(a->output(), a->output() + 256);
    EXPECT_EQ(std::memcmp(a->output(), b->output(), 256 * sizeof(std::complex<float>)), 0);
  }
  auto again = set.borrow();
  EXPECT_EQ(set.planCount(), 2u);
  std::copy(src.begin(), src.end(), again->input());
  again->execute();
  EXPECT_EQ(std::memcmp(again->output(), first.data(), 256 * sizeof(std::complex<float>)), 0);
}

// Wisdom measured by anyone, kept in the process or left in the share
// directory, never changes a plan's bits: the transforms of one length are the
// same before and after the most patient planner has timed that length.
TEST(FftPlan, GivesTheSameBitsWhateverWisdomWasMeasured) {
  std::mt19937 rng(13);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  for (int n : {4096, 3 * 5 * 64}) {
    std::vector<std::complex<float>> src(static_cast<size_t>(n));
    for (auto& v : src) v = {noise(rng), noise(rng)};
    // Makes a new plan on each call, so FFTW plans again with whatever wisdom exists by then. The
    // result is copied before the plan and its buffers go.
    const auto transform = [&] {
      FftPlan plan(n);
      std::copy(src.begin(), src.end(), plan.input());
      plan.execute();
      return std::vector<std::complex<float>>(plan.output(), plan.output() + n);
    };
    const auto before = transform();
    {
      auto* in = fftwf_alloc_complex(static_cast<size_t>(n));
      auto* out = fftwf_alloc_complex(static_cast<size_t>(n));
      // Planning with FFTW_PATIENT times many candidates and overwrites both arrays, hence the
      // separate buffers. Destroying the plan keeps the wisdom, which FFTW holds for the whole
      // process.
      fftwf_plan timed = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_PATIENT);
      ASSERT_NE(timed, nullptr);
      fftwf_destroy_plan(timed);
      fftwf_free(in);
      fftwf_free(out);
    }
    const auto share = default_share_path();
    std::filesystem::create_directories(share);
    // The export returns 0 on failure and doesn't create directories, so the share directory is
    // made first.
    ASSERT_NE(fftwf_export_wisdom_to_filename((share / "fftwf_wisdom").c_str()), 0);
    const auto after = transform();
    EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * sizeof(before[0])), 0) << "n " << n;
  }
}

}  // namespace
