/*
 * Sums the complex rows of one channel into a fixed cell of time and frequency, along with a
 * coverage weight per pixel. A tile must be given its region and be cleared before its first
 * addSpectrum, because the constructor allocates the matrices without zeroing them. Each
 * addSpectrum then checks the time row, drops negligible overlaps, verifies that the batch falls
 * on whole pixels, and only then adds weights and polarisations through one shared affine matrix.
 */
#include "server/level_0/iq_tile.h"

#include "server/level_0/placement_code.h"
#include "server/level_0/tile_warp.h"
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

// Integer part of (t - origin) / span, as the grid index of t.
int64_t grid_index(const PrecTime& t, const PrecTime& origin, const PrecTime& span) {
  // Truncation goes toward zero: 2.7 spans after the origin gives 2, and half a span before it
  // gives 0, not -1.
  return static_cast<int64_t>(std::trunc(((t - origin) / span).to_double()));
}

// True when |value - target| <= 0.01; NaN never is.
bool within_hundredth(double value, double target) { return std::abs(value - target) <= 0.01; }

} // namespace

IQTile::IQTile(PrecTime gridT_, double gridF_, uint64_t rows_, uint64_t cols_, uint64_t numPols,
               std::shared_ptr<spdlog::logger> logger_)
    : ti(std::numeric_limits<int64_t>::min()),
      fi(std::numeric_limits<int64_t>::min()),
      fes(static_cast<uint64_t>(std::numeric_limits<int64_t>::min())),
      ci(static_cast<uint64_t>(std::numeric_limits<int64_t>::min())),
      tOrigin(DBL_MIN),
      fOrigin(DBL_MIN),
      tStart(DBL_MIN),
      fStart(DBL_MIN),
      tEnd(DBL_MIN),
      fEnd(DBL_MIN),
      logger(std::move(logger_)),
      gridT(gridT_),
      gridF(gridF_),
      rows(rows_),
      cols(cols_) {
  if (gridT.to_double() <= 0.0) {
    throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.to_string()));
  }
  if (!(gridF > 0.0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
  const int r = static_cast<int>(rows);
  const int c = static_cast<int>(cols);
  iqSum.resize(numPols);
  for (auto& plane : iqSum) plane.create(r, c, CV_32FC2);
  weights.create(r, c, CV_8UC1);
  affine.create(2, 3, CV_64FC1);
}

IQTile::~IQTile() = default;

void IQTile::setRegion(int64_t t, int64_t f, uint64_t fes_, uint64_t c, const PrecTime& originTime,
                       double originFreq) {
  describeRegion(t, f, fes_, c, originTime, originFreq);
  clear();
}

void IQTile::clear() {
  for (auto& plane : iqSum) plane.setTo(0);
  weights.setTo(0);
  affine.setTo(0);
}

void IQTile::describeRegion(int64_t t, int64_t f, uint64_t fes_, uint64_t c, const PrecTime& originTime,
                            double originFreq) {
  ti = t;
  fi = f;
  fes = fes_;
  ci = c;
  tOrigin = originTime;
  fOrigin = originFreq;
  // Bounds are computed from the origin, not from the neighbouring tile, so rounding does not
  // build up, and the end of one tile equals the start of the next. With fOrigin 1000 Hz, gridF 30
  // and f = 2, the tile covers 1060 to 1090 Hz.
  tStart = tOrigin + gridT * t;
  fStart = static_cast<double>(f) * gridF + fOrigin;
  tEnd = tOrigin + gridT * (t + 1);
  fEnd = static_cast<double>(f + 1) * gridF + fOrigin;
  if (trace_enabled(*logger)) {
    logger->trace("setRegion: t:{} f:{} fes: {} c:{} --> t:{}-{} f:{}-{}", t, f, fes, c,
                  tStart.to_string(), tEnd.to_string(), fStart, fEnd);
  }
}

int IQTile::addSpectrum(const std::vector<cv::Mat>& channelViews, const cv::Mat& weightView,
                        std::vector<cv::Mat>& tmpTileIQ, cv::Mat& weightScratch, const PrecTime& t0,
                        double f0, double duration, double bandwidth) {
  const PrecTime t1 = t0 + duration;
  const int64_t startIdx = grid_index(t0, tOrigin, gridT);
  const int64_t endIdx = grid_index(t1, tOrigin, gridT);

  const int timeCode = tile_bounds_code(startIdx, endIdx, ti, fStart, fEnd, f0, bandwidth, *logger);
  // A nextTimeRow batch is still added to this tile, and every later return hands the code on so
  // that the caller learns of it.
  if (timeCode != PlacementCode::placed && timeCode != PlacementCode::nextTimeRow) return timeCode;

  const bool trace = trace_enabled(*logger);
  // With gridF 1000 Hz and 100 columns a pixel is 10 Hz and the limit 1 Hz. The differences tested
  // below turn negative when there is no overlap at all, so that case leaves here too.
  const double p = 0.1 * gridF / static_cast<double>(cols); // a tenth of a pixel, Hz
  if ((f0 + bandwidth) - fStart < p) {
    if (trace) logger->trace("spectrum barely overlaps tile left, no need to add");
    return timeCode;
  }
  if (fEnd - f0 < p) {
    if (trace) logger->trace("spectrum barely overlaps tile right, no need to add");
    return timeCode;
  }
  const PrecTime q = (gridT / static_cast<double>(rows)) * 0.1; // a tenth of a row
  if (t1 - tStart < q) {
    if (trace) logger->trace("spectrum barely overlaps tile above, no need to add");
    return timeCode;
  }
  if (tEnd - t0 < q) {
    if (trace) logger->trace("spectrum barely overlaps tile below, no need to add");
    return timeCode;
  }

  // Fewer views than planes are accepted and leave the remaining planes as they are; more would
  // index past iqSum.
  if (channelViews.empty() || channelViews.size() > iqSum.size()) {
    throw std::runtime_error(fmt::format("DEVELOPER ERROR: {} polarisation views for an IQ tile of {}",
                                         channelViews.size(), iqSum.size()));
  }
  const cv::Mat& first = channelViews[0];
  // An empty view would make the divisions below divide by zero.
  if (first.rows == 0 || first.cols == 0) return timeCode;

  const double binHz = bandwidth / first.cols;
  const double rowSec = duration / first.rows;
  const double pixPerSec = static_cast<double>(rows) / gridT.to_double();
  const double pixPerHz = static_cast<double>(cols) / gridF;

  if (trace) {
    logger->trace("addSpectrum with bounds freq({},{}) time({},{})", f0, f0 + bandwidth,
                  t0.to_string(), t1.to_string());
    logger->trace("tile bounds freq({}, {}), time({},{})", fStart, fEnd, tStart.to_string(),
                  tEnd.to_string());
  }

  // A tile that begins at or past the channel's last bin gets nothing, as a level-0 tile.
  const ColumnSpan span = tile_columns(fStart - f0, gridF, binHz, first.cols, *logger);
  if (span.empty()) return timeCode;
  const int scol0 = span.first;

  const double fScale = binHz * pixPerHz;
  const double tScale = rowSec * pixPerSec;
  // Tile column where source column scol0 lands. For a tile 500 Hz above the channel's edge, 10 Hz
  // bins and scol0 = 50, the shift is 0; scol0 = 48 would give -2.
  const double fShift = (scol0 * binHz + f0 - fStart) * pixPerHz;
  // Negative when the batch starts before the tile: at 100 rows per second, a start 0.5 s early
  // gives -50.
  const double tShift = (t0 - tStart).to_double() * pixPerSec;
  // These four checks come before any sum, weight or affine entry changes, so a throw leaves the
  // tile as it was. NaN fails them as well.
  if (!within_hundredth(fScale, 1.0)) {
    throw std::runtime_error(fmt::format("Frequency scale is not near 1: {}", fScale));
  }
  if (!within_hundredth(tScale, 1.0)) {
    throw std::runtime_error(fmt::format("Time scale is not near 1: {}", tScale));
  }
  if (!within_hundredth(fShift, std::round(fShift))) {
    throw std::runtime_error(fmt::format("Freq shift is not near integer: {}", fShift));
  }
  if (!within_hundredth(tShift, std::round(tShift))) {
    throw std::runtime_error(fmt::format("Time shift is not near integer: {}", tShift));
  }

  // The off-diagonal terms stay 0, so the mapping only scales and shifts. The measured values go
  // in, not their rounded ones.
  affine.setTo(0);
  affine.at<double>(0, 0) = fScale;
  affine.at<double>(0, 2) = fShift;
  affine.at<double>(1, 1) = tScale;
  affine.at<double>(1, 2) = tShift;

  const RowSpan reached = reachable_rows(tShift, tScale, first.rows, static_cast<int>(rows));
  if (reached.empty()) return timeCode;
  // Shifts are relative to this rectangle's first column, so weights and polarisations must both
  // be cut with it to line up.
  const cv::Rect source(span.first, 0, span.end - span.first, first.rows);
  warp_add_rows(weightView(source), affine, reached, weightScratch, weights);
  // The scratch list only grows, so its matrices can be reused from tile to tile.
  if (tmpTileIQ.size() < channelViews.size()) tmpTileIQ.resize(channelViews.size());
  for (size_t pol = 0; pol < channelViews.size(); ++pol) {
    warp_add_rows(channelViews[pol](source), affine, reached, tmpTileIQ[pol], iqSum[pol]);
  }
  return timeCode;
}
