/*
 * Adds a batch of spectrum rows to a tile while touching just the part of the tile that the batch
 * can reach. tile_columns and reachable_rows compute those bounds, and warp_add_rows does the
 * placement, as a plain addition for whole-pixel shifts at scale 1 and through warpAffine
 * otherwise.
 */
#include "server/level_0/tile_warp.h"

#include "common/trace_enabled.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

}  // namespace

void warp_add_rows(const cv::Mat& source, const cv::Mat& affine, const RowSpan& rows, cv::Mat& scratch,
                   cv::Mat& sum) {
  const cv::Rect target(0, rows.first, sum.cols, rows.last - rows.first + 1);
  const double dx = affine.at<double>(0, 2);
  const double dy = affine.at<double>(1, 2) - rows.first;
  if (affine.at<double>(0, 0) == 1.0 && affine.at<double>(1, 1) == 1.0 && affine.at<double>(0, 1) == 0.0 &&
      affine.at<double>(1, 0) == 0.0 && whole_pixel(dx) && whole_pixel(dy)) {
    // At scale 1 a whole-pixel shift interpolates with weights 1 and 0: the
    // warp is a copy, and adding the overlap alone gives the same bits.
    const cv::Rect placed = cv::Rect(static_cast<int>(dx), static_cast<int>(dy), source.cols, source.rows) &
                            cv::Rect(0, 0, target.width, target.height);
    if (placed.empty()) return;
    // A negative shift cuts the start of the source: dx = -3 places at column 0 and reads from
    // source column 3.
    const cv::Rect from(placed.x - static_cast<int>(dx), placed.y - static_cast<int>(dy), placed.width,
                        placed.height);
    cv::Mat sumPart = sum(target)(placed);
    cv::add(sumPart, source(from), sumPart);
    return;
  }
  cv::Mat shifted = affine.clone();
  // part begins at tile row rows.first, so the vertical shift must count from there; the clone
  // keeps the caller's affine unchanged.
  shifted.at<double>(1, 2) -= rows.first;
  scratch.create(sum.rows, sum.cols, source.type());
  cv::Mat part = scratch(target);
  cv::warpAffine(source, part, shifted, target.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::Mat sumPart = sum(target);
  cv::add(sumPart, part, sumPart);
}
