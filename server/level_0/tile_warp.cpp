#include "server/level_0/tile_warp.h"

#include "common/trace_enabled.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <vector>

// Rounds outwards: an offset of 25 Hz, a width of 50 and bins of 10 give columns 2.5 to 7.5, so
// [2, 8). A tile that starts below the batch keeps first at 0.
ColumnSpan tile_columns(double offsetHz, double widthHz, double binHz, int columns, spdlog::logger& logger) {
  const bool trace = trace_enabled(logger);
  const int lastCol = columns - 1;
  const double scol_0_d = offsetHz / binHz;
  ColumnSpan span;
  if (scol_0_d < 0) {
    if (trace) logger.trace("scol_0_d < 0: {}", scol_0_d);
  } else if (scol_0_d > lastCol) {
    if (trace) logger.trace("scol_0_d > spectrum.cols-1: {}", scol_0_d);
    return {};
  } else {
    span.first = static_cast<int>(std::floor(scol_0_d));
  }
  const double scol_W_d = (offsetHz + widthHz) / binHz;
  if (scol_W_d < 0) {
    throw std::runtime_error("scol_W_d < 0");
  } else if (scol_W_d > lastCol) {
    if (trace) logger.trace("scol_W_d > spectrum.cols-1: {}", scol_W_d);
    span.end = lastCol;
  } else {
    span.end = static_cast<int>(std::ceil(scol_W_d));
  }
  if (trace) logger.trace("scol(0) = {}. scol(tileW) = {}", span.first, span.end);
  return span;
}

RowSpan reachable_rows(double shift, double scale, int batchRows, int tileRows) {
  const double top = static_cast<double>(tileRows) - 1.0;
  const double last = shift + scale * batchRows;
  if (!std::isfinite(shift) || !std::isfinite(last)) return {0, tileRows - 1};
  // Adds one scale step and one more row on both sides for interpolation. Shift 2.5, scale 0.5 and
  // 10 batch rows end at 7.5 and give rows 1 to 9.
  const double below = std::floor(std::min(shift, last) - std::abs(scale)) - 1.0;
  const double above = std::ceil(std::max(shift, last) + std::abs(scale)) + 1.0;
  // Clamping reaches one step past the tile, so a mapping wholly off it gives first = tileRows or
  // last = -1, an empty span.
  return {static_cast<int>(std::clamp(below, 0.0, top + 1.0)), static_cast<int>(std::clamp(above, -1.0, top))};
}

namespace {

// Whole pixels in both axes, and small enough for int rectangles.
bool whole_pixel(double shift) { return shift == std::round(shift) && std::abs(shift) < 1e9; }

// OpenCV's bilinear warp maps each target pixel to a source position in
// fixed point (1/1024 pixel, rounded to even), of which it keeps 1/32 pixel:
// position X selects source pixel X >> 5 and the weights of fraction X & 31.
constexpr int kWarpScale = 1024;
constexpr int kWarpRound = kWarpScale / 32 / 2;
// 8-bit sums are weighted in 1/32768, rounded half up.
constexpr int kFixedBits = 15;

// The warp's source position of target pixel (0, row) in 1/32 pixel, as
// OpenCV computes it from the inverse map's offset column and row terms.
int warp_position(double rowTerm, double row, double offset) {
  return static_cast<int>(std::lrint((rowTerm * row + offset) * kWarpScale) + kWarpRound) >> 5;
}

// Source row `r` of `source`, or a row of zeros outside it (the zero border).
template <class T>
const T* source_row(const cv::Mat& source, int r, std::vector<T>& zeros) {
  if (r >= 0 && r < source.rows) return source.ptr<T>(r);
  const size_t n = static_cast<size_t>(source.cols) * static_cast<size_t>(source.channels());
  if (zeros.size() < n) zeros.assign(n, T{0});
  return zeros.data();
}

// The blend of one target pixel's four source neighbours a0, a1 (row y0) and
// b0, b1 (row y0 + 1), in OpenCV's order of terms, so the bits are its warp's.
struct BlendF32 {
  float w0, w1, w2, w3;
  BlendF32(int fx, int fy) {
    const float vx = static_cast<float>(fx) / 32.0f, vy = static_cast<float>(fy) / 32.0f;
    w0 = (1.0f - vy) * (1.0f - vx);
    w1 = (1.0f - vy) * vx;
    w2 = vy * (1.0f - vx);
    w3 = vy * vx;
  }
  float operator()(float a0, float a1, float b0, float b1) const { return a0 * w0 + a1 * w1 + b0 * w2 + b1 * w3; }
  // The sum the blend is added to: float addition.
  static void add(float& sum, float v) { sum += v; }
};

struct BlendU8 {
  int w0, w1, w2, w3;  // in 1/32768, summing to 32768
  BlendU8(int fx, int fy)
      : w0((32 - fx) * (32 - fy) * 32), w1(fx * (32 - fy) * 32), w2((32 - fx) * fy * 32), w3(fx * fy * 32) {}
  int operator()(int a0, int a1, int b0, int b1) const {
    return (a0 * w0 + a1 * w1 + b0 * w2 + b1 * w3 + (1 << (kFixedBits - 1))) >> kFixedBits;
  }
  // Saturating, as OpenCV adds 8-bit images.
  static void add(uint8_t& sum, int v) { sum = static_cast<uint8_t>(std::min(255, sum + v)); }
};

// Adds to one target row of `cols` pixels the warp of source rows s0, s1
// (`width` pixels of `cn` values) shifted by `ox` whole pixels plus the
// blend's fraction: target pixel x blends source pixels x + ox and x + ox + 1,
// zero outside the source.
template <class T, class Blend>
void add_row(const T* s0, const T* s1, int width, int cn, int ox, const Blend& blend, T* target, int cols) {
  const auto at = [&](const T* s, int x, int k) { return x >= 0 && x < width ? s[x * cn + k] : T{0}; };
  const auto edge = [&](int x) {
    if (x < 0 || x >= cols) return;
    for (int k = 0; k < cn; ++k) {
      const int sx = x + ox;
      Blend::add(target[x * cn + k], blend(at(s0, sx, k), at(s0, sx + 1, k), at(s1, sx, k), at(s1, sx + 1, k)));
    }
  };
  // Pixels whose four neighbours lie in the source, then one at each edge.
  const int inFirst = std::clamp(-ox, 0, cols), inEnd = std::clamp(width - 1 - ox, inFirst, cols);
  T* out = target + inFirst * cn;
  const T* a = s0 + (inFirst + ox) * cn;
  const T* b = s1 + (inFirst + ox) * cn;
  for (int j = 0, n = (inEnd - inFirst) * cn; j < n; ++j) Blend::add(out[j], blend(a[j], a[j + cn], b[j], b[j + cn]));
  edge(-ox - 1);
  edge(width - 1 - ox);
}

// warp_add_rows for a translation at scale 1 with a fractional part, without
// the warp's scratch image: the same bits, the blend added in place. False
// for what it does not cover (other types, far shifts), left to the warp.
bool add_translated_rows(const cv::Mat& source, double dx, double dy, const RowSpan& rows, cv::Mat& sum,
                         int sumFirst) {
  const int depth = source.depth(), cn = source.channels();
  const bool f32 = depth == CV_32F && (cn == 1 || cn == 2), u8 = depth == CV_8U && cn == 1;
  // Positions in 1/1024 pixel must fit an int, as OpenCV's do before it saturates.
  const double reach = std::abs(dy) + std::abs(static_cast<double>(rows.first)) + std::abs(static_cast<double>(rows.last));
  if ((!f32 && !u8) || sum.type() != source.type() || std::abs(dx) > 1e6 || reach > 1e6) return false;
  // The map OpenCV inverts: target (x, y) of source (x - dx, y - dy), rows
  // counted from rows.first.
  const cv::Mat forward = (cv::Mat_<double>(2, 3) << 1.0, 0.0, dx, 0.0, 1.0, dy - rows.first);
  cv::Mat inverse;
  cv::invertAffineTransform(forward, inverse);
  const double* m = inverse.ptr<double>(0);
  if (m[0] != 1.0 || m[1] != 0.0 || m[3] != 0.0 || m[4] != 1.0) return false;
  const int x0 = warp_position(m[1], 0.0, m[2]);
  const int ox = x0 >> 5, fx = x0 & 31;
  thread_local std::vector<float> zerosF32;
  thread_local std::vector<uint8_t> zerosU8;
  for (int r = 0; r <= rows.last - rows.first; ++r) {
    const int y0 = warp_position(m[4], r, m[5]);
    const int sy = y0 >> 5, fy = y0 & 31;
    const int target = rows.first + r - sumFirst;
    if (sy + 1 < 0 || sy >= source.rows) continue;  // the zero border: adding it changes nothing
    if (u8) {
      add_row(source_row(source, sy, zerosU8), source_row(source, sy + 1, zerosU8), source.cols, 1, ox,
              BlendU8(fx, fy), sum.ptr<uint8_t>(target), sum.cols);
    } else {
      add_row(source_row(source, sy, zerosF32), source_row(source, sy + 1, zerosF32), source.cols, cn, ox,
              BlendF32(fx, fy), sum.ptr<float>(target), sum.cols);
    }
  }
  return true;
}

}  // namespace

void warp_add_rows(const cv::Mat& source, const cv::Mat& affine, const RowSpan& rows, cv::Mat& scratch,
                   cv::Mat& sum, int sumFirst) {
  // The positions are worked from the tile's own rows, so where `sum` begins
  // changes no bit of what is added.
  const cv::Rect target(0, rows.first - sumFirst, sum.cols, rows.last - rows.first + 1);
  const double dx = affine.at<double>(0, 2);
  const double dy = affine.at<double>(1, 2) - rows.first;
  if (affine.at<double>(0, 0) == 1.0 && affine.at<double>(1, 1) == 1.0 && affine.at<double>(0, 1) == 0.0 &&
      affine.at<double>(1, 0) == 0.0 && whole_pixel(dx) && whole_pixel(dy)) {
    // At scale 1 a whole-pixel shift interpolates with weights 1 and 0: the
    // warp is a copy, and adding the overlap alone gives the same bits.
    const cv::Rect placed = cv::Rect(static_cast<int>(dx), static_cast<int>(dy), source.cols, source.rows) &
                            cv::Rect(0, 0, target.width, target.height);
    if (placed.empty()) return;
    const cv::Rect from(placed.x - static_cast<int>(dx), placed.y - static_cast<int>(dy), placed.width,
                        placed.height);
    cv::Mat sumPart = sum(target)(placed);
    cv::add(sumPart, source(from), sumPart);
    return;
  }
  if (affine.at<double>(0, 0) == 1.0 && affine.at<double>(1, 1) == 1.0 && affine.at<double>(0, 1) == 0.0 &&
      affine.at<double>(1, 0) == 0.0 &&
      add_translated_rows(source, affine.at<double>(0, 2), affine.at<double>(1, 2), rows, sum, sumFirst)) {
    return;
  }
  cv::Mat shifted = affine.clone();
  shifted.at<double>(1, 2) -= rows.first;
  scratch.create(sum.rows, sum.cols, source.type());
  cv::Mat part = scratch(target);
  cv::warpAffine(source, part, shifted, target.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::Mat sumPart = sum(target);
  cv::add(sumPart, part, sumPart);
}
