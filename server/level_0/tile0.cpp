#include "server/level_0/tile0.h"

#include "server/level_0/placement_code.h"
#include "common/trace_enabled.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Integer part of t / span, as the grid index of t.
int64_t grid_index(const PrecTime& t, const PrecTime& span) {
  return static_cast<int64_t>(std::trunc((t / span).to_double()));
}

} // namespace

Tile0::Tile0(uint64_t tz_, uint64_t fz_, PrecTime gridT_, double gridF_, uint64_t rows_, uint64_t cols_,
             std::shared_ptr<spdlog::logger> logger_)
    : ti(std::numeric_limits<int64_t>::min()),
      fi(std::numeric_limits<int64_t>::min()),
      tz(tz_),
      fz(fz_),
      gridT(gridT_),
      gridF(gridF_),
      rows(rows_),
      cols(cols_),
      tStart(DBL_MIN),
      fStart(DBL_MIN),
      tEnd(DBL_MIN),
      fEnd(DBL_MIN),
      logger(std::move(logger_)) {
  if (gridT <= 0.0) {
    throw std::runtime_error(
        fmt::format("gridT <= 0! {}", fmt::format("({}, {})", gridT.whole, gridT.fraction)));
  }
  if (!(gridF > 0.0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
  if (tz != 0 || fz != 0) throw std::runtime_error("impossible condition: tzfz != 0");
  const int r = static_cast<int>(rows);
  const int c = static_cast<int>(cols);
  dbSum.create(r, c, CV_32FC1);
  weights.create(r, c, CV_8UC1);
  affine.create(2, 3, CV_64FC1);
}

Tile0::~Tile0() = default;

void Tile0::reset(int64_t ti_, int64_t fi_) {
  ti = ti_;
  fi = fi_;
  tStart = gridT * ti;
  fStart = static_cast<double>(fi) * gridF;
  tEnd = gridT * (ti + 1);
  fEnd = static_cast<double>(fi + 1) * gridF;
  dbSum.setTo(0);
  weights.setTo(0);
  affine.setTo(0);
}

int Tile0::addSpectrum(const cv::Mat& spectrum, const cv::Mat& weightRows, cv::Mat& dbScratch,
                       cv::Mat& weightScratch, const PrecTime& t0, double f0, double duration,
                       double bandwidth) {
  const PrecTime t1 = t0 + duration;
  const int64_t startIdx = grid_index(t0, gridT);
  const int64_t endIdx = grid_index(t1, gridT);

  const int timeCode = tile_bounds_code(startIdx, endIdx, ti, fStart, fEnd, f0, bandwidth, *logger);
  if (timeCode != PlacementCode::placed && timeCode != PlacementCode::nextTimeRow) return timeCode;
  if (spectrum.rows == 0 || spectrum.cols == 0) return timeCode;

  const double binHz = bandwidth / spectrum.cols;
  const double rowSec = duration / spectrum.rows;
  const double pixPerSec = static_cast<double>(rows) / gridT.to_double();
  const double pixPerHz = static_cast<double>(cols) / gridF;

  const bool trace = trace_enabled(*logger);
  if (trace) {
    logger->trace("addSpectrum with bounds freq({},{}) time({},{})", f0, f0 + bandwidth,
                  t0.to_string(), t1.to_string());
    logger->trace("tile bounds freq({}, {}), time({},{})", fStart, fEnd, tStart.to_string(),
                  tEnd.to_string());
  }

  const int lastCol = spectrum.cols - 1;
  const double scol_0_d = (fStart - f0) / binHz;
  int scol0 = 0;
  if (scol_0_d < 0) {
    if (trace) logger->trace("scol_0_d < 0: {}", scol_0_d);
  } else if (scol_0_d > lastCol) {
    // The tile begins inside (or past) the last bin, which is never warped.
    if (trace) logger->trace("scol_0_d > spectrum.cols-1: {}", scol_0_d);
    return timeCode;
  } else {
    scol0 = static_cast<int>(std::floor(scol_0_d));
  }
  const double scol_W_d = (static_cast<double>(cols) / pixPerHz + fStart - f0) / binHz;
  int scolW = 0;
  if (scol_W_d < 0) {
    throw std::runtime_error("scol_W_d < 0");
  } else if (scol_W_d > lastCol) {
    if (trace) logger->trace("scol_W_d > spectrum.cols-1: {}", scol_W_d);
    scolW = lastCol;
  } else {
    scolW = static_cast<int>(std::ceil(scol_W_d));
  }
  if (trace) logger->trace("scol(0) = {}. scol(tileW) = {}", scol0, scolW);
  if (scolW <= scol0) return timeCode; // no column of the batch reaches the tile

  const cv::Rect source(scol0, 0, scolW - scol0, spectrum.rows);
  const double dt = (t0 - tStart).to_double();
  affine.setTo(0);
  affine.at<double>(0, 0) = binHz * pixPerHz;
  affine.at<double>(0, 2) = (scol0 * binHz + f0 - fStart) * pixPerHz;
  affine.at<double>(1, 1) = rowSec * pixPerSec;
  affine.at<double>(1, 2) = dt * pixPerSec;

  // Only tile rows within a pixel of the mapped batch can receive anything
  // (linear interpolation against a zero border), so warp into those rows: a
  // batch of 10 rows touches about 12 of a tile's 1024. Columns stay whole, so
  // every pixel is computed as by a warp of the whole tile.
  const double top = static_cast<double>(rows) - 1.0;
  const double rowScale = affine.at<double>(1, 1);
  const double firstRow = affine.at<double>(1, 2);
  const double lastRow = firstRow + rowScale * spectrum.rows;
  int y0 = 0;
  int y1 = static_cast<int>(top);
  if (std::isfinite(firstRow) && std::isfinite(lastRow)) {
    const double below = std::floor(std::min(firstRow, lastRow) - std::abs(rowScale)) - 1.0;
    const double above = std::ceil(std::max(firstRow, lastRow) + std::abs(rowScale)) + 1.0;
    y0 = static_cast<int>(std::clamp(below, 0.0, top + 1.0));
    y1 = static_cast<int>(std::clamp(above, -1.0, top));
  }
  if (y1 < y0) return timeCode;
  const cv::Rect target(0, y0, static_cast<int>(cols), y1 - y0 + 1);
  cv::Mat shifted = affine.clone();
  shifted.at<double>(1, 2) -= y0;

  weightScratch.create(static_cast<int>(rows), static_cast<int>(cols), weightRows.type());
  dbScratch.create(static_cast<int>(rows), static_cast<int>(cols), spectrum.type());
  cv::Mat weightPart = weightScratch(target);
  cv::warpAffine(weightRows(source), weightPart, shifted, target.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat weightsPart = weights(target);
  cv::add(weightsPart, weightPart, weightsPart);
  cv::Mat dbPart = dbScratch(target);
  cv::warpAffine(spectrum(source), dbPart, shifted, target.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat dbSumPart = dbSum(target);
  cv::add(dbSumPart, dbPart, dbSumPart);
  return timeCode;
}
