#include "server/level_0/dft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

namespace {

// The window formulas, evaluated directly in double precision.
double window_value(int kind, int i, double n) {
  const double x = 2 * std::numbers::pi * i / n;
  switch (kind) {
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
        const double n = symmetric ? columns - 1 : columns;
        for (int r = 0; r < 3; ++r) {
          for (int i = 0; i < columns; ++i) {
            const auto v = w.at<cv::Vec2f>(r, i);
            const double want = kind == 0 ? 1.0 : window_value(kind, i, n);
            EXPECT_NEAR(v[0], want, 2e-7) << "kind " << kind << " sym " << symmetric << " cols " << columns << " i " << i;
            EXPECT_EQ(v[0], v[1]);
          }
        }
      }
    }
  }
}

TEST(Window, PeriodicAndSymmetricHann) {
  const float periodic[] = {0.0f, 0.1464466f, 0.5f, 0.8535534f, 1.0f, 0.8535534f, 0.5f, 0.1464466f};
  const cv::Mat w = make_window(8, 1, 3, false);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(w.at<cv::Vec2f>(0, i)[0], periodic[i], 1e-6) << i;
  const cv::Mat s = make_window(8, 1, 3, true);
  EXPECT_NEAR(s.at<cv::Vec2f>(0, 0)[0], 0.0f, 1e-7);
  EXPECT_NEAR(s.at<cv::Vec2f>(0, 7)[0], 0.0f, 1e-7);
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
  EXPECT_TRUE(make_window(0, 0, 3, false).empty());
  EXPECT_TRUE(make_window(8, 0, 3, false).empty());
}

TEST(DftPlan, IsCachedPerKey) {
  DftPlan plan;
  const auto a = plan.get(row_dft_key(16, 2));
  const auto b = plan.get(row_dft_key(16, 2));
  EXPECT_EQ(a.get(), b.get());
  const auto c = plan.get(row_dft_key(32, 2));
  EXPECT_NE(c.get(), nullptr);
  EXPECT_EQ(plan.get(row_dft_key(32, 2)).get(), c.get());
}

TEST(DftPlan, TransformsEachRowLikeTheDefinition) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int n : {16, 12, 1024}) {
    const int rows = 3;
    cv::Mat src(rows, n, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < n; ++i) src.at<cv::Vec2f>(r, i) = cv::Vec2f(noise(rng), noise(rng));
    }
    cv::Mat dst(rows, n, CV_32FC2);
    DftPlan plan;
    applyPlan(*plan.get(row_dft_key(n, rows)), src, &dst);
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < n; ++k) {
        std::complex<double> sum;
        for (int i = 0; i < n; ++i) {
          const auto v = src.at<cv::Vec2f>(r, i);
          sum += std::complex<double>(v[0], v[1]) * std::polar(1.0, -2 * std::numbers::pi * k * i / n);
        }
        const auto got = dst.at<cv::Vec2f>(r, k);
        const double tol = 1e-4 * std::sqrt(n);
        ASSERT_NEAR(got[0], sum.real(), tol) << n << " row " << r << " bin " << k;
        ASSERT_NEAR(got[1], sum.imag(), tol) << n << " row " << r << " bin " << k;
      }
    }
  }
}

TEST(DftPlan, ApplyPlanRefusesMismatchedMatrices) {
  DftPlan plan;
  auto p = plan.get(row_dft_key(8, 2));
  const int dims3[] = {2, 8, 2};
  struct MismatchCase {
    cv::Mat src;
    cv::Mat dst;
    const char* text;
  };
  const MismatchCase cases[] = {
      {cv::Mat(3, dims3, CV_32FC2), cv::Mat(2, 8, CV_32FC2), "src.dims == 2 && dst->dims == 2"},
      {cv::Mat(2, 8, CV_32FC2), cv::Mat(3, dims3, CV_32FC2), "src.dims == 2 && dst->dims == 2"},
      {cv::Mat(2, 8, CV_32FC2), cv::Mat(3, 8, CV_32FC2), "src.rows == dst->rows && src.cols == dst->cols"},
      {cv::Mat(2, 8, CV_32FC2), cv::Mat(2, 4, CV_32FC2), "src.rows == dst->rows && src.cols == dst->cols"},
  };
  for (const auto& c : cases) {
    cv::Mat dst = c.dst;
    try {
      applyPlan(*p, c.src, &dst);
      ADD_FAILURE() << c.text << ": no throw";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, -215);
      EXPECT_EQ(e.err, c.text);
      EXPECT_EQ(e.func, "applyPlan");
    }
  }
}

}  // namespace
