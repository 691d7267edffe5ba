/*
 * Accumulates batches of spectra, with their weights, into one cell of a time-frequency grid. A
 * tile is first given its cell and zeroed; each batch is then checked against the cell's bounds,
 * mapped to tile pixels by an affine matrix and added to both sums. Memory may hold only a window
 * of the tile's rows, starting at rowBase_. The touched range counts rows from that base and tells
 * the next clear how much to zero, so whatever writes rows must widen it.
 */
#include "server/level_0/tile0.h"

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

// Integer part of t / span, as the grid index of t.
int64_t grid_index(const PrecTime& t, const PrecTime& span) {
  return static_cast<int64_t>(std::trunc((t / span).to_double()));
}

} // namespace

Tile0::Tile0(uint64_t tz_, uint64_t fz_, PrecTime gridT_, double gridF_, uint64_t rows_, uint64_t cols_,
             std::shared_ptr<spdlog::logger> logger_, uint64_t heldRows)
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
      logger(std::move(logger_)),
      heldRows_(heldRows == 0 || heldRows > rows_ ? rows_ : heldRows) {
  if (gridT <= 0.0) {
    throw std::runtime_error(
        fmt::format("gridT <= 0! {}", fmt::format("({}, {})", gridT.whole, gridT.fraction)));
  }
  if (!(gridF > 0.0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
  if (tz != 0 || fz != 0) throw std::runtime_error("impossible condition: tzfz != 0");
  const int r = static_cast<int>(heldRows_);
  const int c = static_cast<int>(cols);
  dbSum.create(r, c, CV_32FC1);
  weights.create(r, c, CV_8UC1);
  affine.create(2, 3, CV_64FC1);
  // create() leaves the memory uninitialised, so the touched range has to reach the last held row
  // for the first clear() to zero it.
  touchedEnd_ = r;
}

Tile0::~Tile0() = default;

void Tile0::reset(int64_t ti_, int64_t fi_) {
  setCell(ti_, fi_);
  clear();
}

void Tile0::setCell(int64_t ti_, int64_t fi_) {
  ti = ti_;
  fi = fi_;
  tStart = gridT * ti;
  fStart = static_cast<double>(fi) * gridF;
  // Computed from the next index, as the following tile computes its start, so that neighbouring
  // tiles share exactly the same edge.
  tEnd = gridT * (ti + 1);
  fEnd = static_cast<double>(fi + 1) * gridF;
}

void Tile0::clear() {
  const int r = static_cast<int>(heldRows_);
  const int c = static_cast<int>(cols);
  rowBase_ = 0;
  // Matrices of another size (a caller's own, or a tile that had to hold all
  // its rows) are made anew and zeroed whole.
  if (dbSum.rows != r || dbSum.cols != c || dbSum.type() != CV_32FC1) {
    dbSum.create(r, c, CV_32FC1);
    touchedFirst_ = 0;
    touchedEnd_ = r;
    weightsWhole_ = true;
  }
  const cv::Range touched(std::clamp(touchedFirst_, 0, r), std::clamp(touchedEnd_, 0, r));
  if (touched.end > touched.start) dbSum.rowRange(touched).setTo(0);
  // The writer may have taken the weights of the row stored last.
  if (weights.rows != r || weights.cols != c || weights.type() != CV_8UC1) weightsWhole_ = true;
  // Does nothing when size and type already match, so old weights survive to here and still need
  // the zeroing below.
  weights.create(r, c, CV_8UC1);
  if (weightsWhole_) {
    weights.setTo(0);
  } else if (touched.end > touched.start) {
    weights.rowRange(touched).setTo(0);
  }
  affine.setTo(0);
  touchedFirst_ = 0;
  touchedEnd_ = 0;
  weightsWhole_ = false;
}

int Tile0::addSpectrum(const cv::Mat& spectrum, const cv::Mat& weightRows, cv::Mat& dbScratch,
                       cv::Mat& weightScratch, const PrecTime& t0, double f0, double duration,
                       double bandwidth) {
  const PrecTime t1 = t0 + duration;
  const int64_t startIdx = grid_index(t0, gridT);
  const int64_t endIdx = grid_index(t1, gridT);

  const int timeCode = tile_bounds_code(startIdx, endIdx, ti, fStart, fEnd, f0, bandwidth, *logger);
  // nextTimeRow goes on as placed does: the rows that reach this tile are added and the caller
  // still gets the code. Any other code returns with the tile unchanged.
  if (timeCode != PlacementCode::placed && timeCode != PlacementCode::nextTimeRow) return timeCode;
  if (spectrum.rows == 0 || spectrum.cols == 0) return timeCode;

  const double binHz = bandwidth / spectrum.cols;
  const double rowSec = duration / spectrum.rows;
  // The scale uses the full row count, not the held one, so pixel rows stay tile rows whatever the
  // window; rowBase_ is taken off later.
  const double pixPerSec = static_cast<double>(rows) / gridT.to_double();
  const double pixPerHz = static_cast<double>(cols) / gridF;

  const bool trace = trace_enabled(*logger);
  if (trace) {
    logger->trace("addSpectrum with bounds freq({},{}) time({},{})", f0, f0 + bandwidth,
                  t0.to_string(), t1.to_string());
    logger->trace("tile bounds freq({}, {}), time({},{})", fStart, fEnd, tStart.to_string(),
                  tEnd.to_string());
  }

  const ColumnSpan span = tile_columns(fStart - f0, gridF, binHz, spectrum.cols, *logger);
  if (span.empty()) return timeCode; // no column of the batch reaches the tile

  const cv::Rect source(span.first, 0, span.end - span.first, spectrum.rows);
  const double dt = (t0 - tStart).to_double();
  affine.setTo(0);
  affine.at<double>(0, 0) = binHz * pixPerHz;
  // Offset of the first column passed on, not of the batch. With fStart 100, f0 90, binHz 1 and
  // span.first 8 it is (8 + 90 - 100) = -2 Hz, just left of the tile's edge.
  affine.at<double>(0, 2) = (span.first * binHz + f0 - fStart) * pixPerHz;
  affine.at<double>(1, 1) = rowSec * pixPerSec;
  affine.at<double>(1, 2) = dt * pixPerSec;

  // A batch of 10 rows touches about 12 of a tile's 1024.
  const RowSpan reached =
      reachable_rows(affine.at<double>(1, 2), affine.at<double>(1, 1), spectrum.rows, static_cast<int>(rows));
  if (reached.empty()) return timeCode;
  // Must come before any use of rowBase_ below, since it can move the window or replace both
  // matrices.
  holdRows(reached.first, reached.last);
  const int first = reached.first - rowBase_;
  if (touchedEnd_ <= touchedFirst_) {
    touchedFirst_ = first;
    // reached.last is inclusive and touchedEnd_ exclusive: rows 5 to 16 with base 0 give the range
    // 5 to 17.
    touchedEnd_ = reached.last - rowBase_ + 1;
  } else {
    touchedFirst_ = std::min(touchedFirst_, first);
    touchedEnd_ = std::max(touchedEnd_, reached.last - rowBase_ + 1);
  }
  // Weights and spectrum go through the same matrix and row span, so each sum stays matched to its
  // weight pixel by pixel.
  warp_add_rows(weightRows(source), affine, reached, weightScratch, weights, rowBase_);
  warp_add_rows(spectrum(source), affine, reached, dbScratch, dbSum, rowBase_);
  return timeCode;
}

// Makes sure tile rows first to last are in memory, by placing the window while the tile is still
// empty or else by growing to all rows.
void Tile0::holdRows(int first, int last) {
  const int all = static_cast<int>(rows);
  const int held = dbSum.rows;
  if (held >= all) return;
  // Batches come in time order, so the first to reach the tile since its
  // clear holds its lowest row.
  if (touchedEnd_ <= touchedFirst_) rowBase_ = std::clamp(first, 0, all - held);
  if (first >= rowBase_ && last < rowBase_ + held) return;
  // The data reaches further than its plan foresaw: the tile keeps all its rows.
  logger->debug("Tile ({}, {}) holds all of its {} rows: a batch reaches rows {} to {}, beyond the {} from {}", ti, fi,
                all, first, last, held, rowBase_);
  cv::Mat db(all, static_cast<int>(cols), CV_32FC1, cv::Scalar(0));
  cv::Mat w(all, static_cast<int>(cols), CV_8UC1, cv::Scalar(0));
  // Rows keep their tile position: held row 0 lands at rowBase_, which is why the base drops to 0
  // only after both copies.
  dbSum.copyTo(db.rowRange(rowBase_, rowBase_ + held));
  weights.copyTo(w.rowRange(rowBase_, rowBase_ + held));
  dbSum = db;
  weights = w;
  touchedFirst_ = 0;
  touchedEnd_ = all;
  rowBase_ = 0;
}
