/*
 * Tracks which tiles of the current time row a batch of spectrum rows touches and fills them on a
 * thread pool. Placement runs in three steps: beginPlacement checks the batch's time and finds or
 * makes tiles, the per-tile step clears and fills them, and endPlacement merges their result
 * codes. The steps share reached_, fresh_, codes_ and placing_, so one batch must finish before
 * the next begins. Filled tiles go to the writer by saving or converting, which leaves them
 * active; recycleTiles then returns them to the pool for the next row.
 */
#include "server/level_0/plane.h"

#include "common/trace_enabled.h"
#include "common/loggers.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "server/level_0/placement_code.h"
#include "server/level_0/tile0.h"
#include "server/level_0/tile0_writer.h"
#include "server/level_0/tile_tasks.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

Plane::Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, uint64_t rows, uint64_t cols,
             double gridF)
    : writer_(std::move(writer)),
      gridT_(gridT),
      gridF_(gridF),
      rows_(rows),
      cols_(cols),
      heldRows_(rows),
      dbMin_(std::numeric_limits<double>::max()),
      dbMax_(std::numeric_limits<double>::lowest()),
      logger_(named_logger("Stage1Plane")) {
  if (gridT_.to_double() <= 0.0) {
    throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT_.to_string()));
  }
  // Written as a negated comparison so that NaN is refused too; `gridF_ <= 0.0` would let it
  // through. Both grid steps are divisors in beginPlacement.
  if (!(gridF_ > 0.0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF_));
}

Plane::~Plane() { logger_->debug("Plane destructor"); }

void Plane::setActiveFreqRange(int64_t first, uint64_t count) {
  freqWindowFirst_ = first;
  // The last index is inclusive: first 5 with count 3 gives 5 to 7. With count 0 it falls below
  // first, which is harmless because beginPlacement tests the count before the bounds.
  freqWindowLast_ = first + static_cast<int64_t>(count) - 1;
  freqWindowCount_ = count;
}

// Leaves the active tiles alone. They are looked up by frequency index only, so tiles of the old
// row must be recycled first, or the new row would be added to them uncleared.
void Plane::setTimeIndex(int64_t index) { timeIndex_ = index; }

int Plane::addSpectrum(const GuppiToSpectrum& source, int64_t n, double span) {
  return addSpectrum(source.spectrumBatch, source.batchWeights, source.getStartTime(),
                     source.rowDuration, source.lowFreq, source.bandwidth, n, span);
}

int Plane::addSpectrum(const cv::Mat& spectrumBatch, const cv::Mat& batchWeights,
                       const PrecTime& startTime, double rowDuration, double lowFreq,
                       double bandwidth, int64_t n, double span) {
  int code = PlacementCode::placed;
  const size_t tiles = beginPlacement(spectrumBatch, batchWeights, startTime, rowDuration, lowFreq, bandwidth, n, span, code);
  if (tiles == 0) return code;
  // Sized before the tasks start, since each worker keeps a reference into the vector while it
  // runs.
  warpScratch_.resize(static_cast<size_t>(tile_workers(tiles)));
  run_tile_tasks(tiles, [&](size_t i, int worker) {
    auto& scratch = warpScratch_[static_cast<size_t>(worker)];
    placeTileWith(i, scratch[0], scratch[1]);
  });
  return endPlacement();
}

bool Plane::withinTimeRow(const PrecTime& startTime, double duration) const {
  // The plane's test and the tiles' (the grid rows of the batch's start and end).
  const auto row = [&](const PrecTime& t) { return static_cast<int64_t>(std::trunc((t / gridT_).to_double())); };
  // With a 10 s grid and row 3, a batch from 32 s lasting 5 s spans 3.2 to 3.7 and fits; lasting 8
  // s it ends at 4.0, already row 4.
  return row(startTime) == timeIndex_ && row(startTime + duration) == timeIndex_;
}

size_t Plane::beginPlacement(const cv::Mat& spectrumBatch, const cv::Mat& batchWeights, const PrecTime& startTime,
                             double rowDuration, double lowFreq, double bandwidth, int64_t n, double span,
                             int& code) {
  const cv::Mat spectrumRows = spectrumBatch.rowRange(0, static_cast<int>(n));
  const cv::Mat weightRows = batchWeights.rowRange(0, static_cast<int>(n));
  const double duration = static_cast<double>(n) * rowDuration;
  const PrecTime t0 = startTime;
  const PrecTime t1 = t0 + duration;
  const double c = (t0 / gridT_).to_double();
  const double d = (t1 / gridT_).to_double();

  reached_.clear();
  fresh_.clear();
  code = plane_time_code(c, d, timeIndex_, *logger_);
  // nextTimeRow here means that no row of the batch was placed, so the caller still has to place
  // it in the next time row.
  if (code != PlacementCode::placed) return 0;

  const double f0 = lowFreq;
  if (trace_enabled(*logger_)) logger_->trace("Lowest frequency = {} Hz", f0);
  int64_t fi = static_cast<int64_t>(std::trunc(f0 / gridF_));
  if (span == 0.0) span = bandwidth;
  // span only limits which tiles are looked up; the tiles still get the full bandwidth, because
  // that is what the matrix columns cover. With gridF 100, f0 250 and span 200, top is 450 and
  // tiles 2, 3 and 4 are reached; a top of exactly 400 would leave out tile 4.
  const double top = f0 + span;
  // Tiles are found or made in frequency order, then filled on the pool.
  while (top > static_cast<double>(fi) * gridF_) {
    if (freqWindowCount_ != 0 && (fi < freqWindowFirst_ || fi > freqWindowLast_)) {
      ++fi;
      continue;
    }
    auto found = activeTiles_.find(fi);
    const bool fresh = found == activeTiles_.end();
    if (fresh) {
      std::shared_ptr<Tile0> tile;
      if (!tilePool_.empty()) {
        // A pooled tile still holds its former row's pixels; the fresh flag gets it cleared before
        // it is filled.
        tile = tilePool_.front();
        tilePool_.pop_front();
      } else {
        tile = std::make_shared<Tile0>(0, 0, gridT_, gridF_, rows_, cols_, logger_, heldRows_);
      }
      tile->setCell(timeIndex_, fi);
      found = activeTiles_.emplace(fi, std::move(tile)).first;
    }
    Tile0& tile = *found->second;
    if (tile.fi != fi) {
      throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile.fi, fi));
    }
    reached_.push_back(&tile);
    fresh_.push_back(fresh);
    ++fi;
  }
  // No tile of the band: the batch still moves the stream on to the next time
  // row when it reaches it, as a tile would report (a band that only touches
  // its channel's edge has none).
  if (reached_.empty()) {
    code = static_cast<int64_t>(std::trunc(d)) > timeIndex_ ? PlacementCode::nextTimeRow : PlacementCode::placed;
    return 0;
  }
  unsaved_ = true;
  codes_.assign(reached_.size(), PlacementCode::placed);
  // The matrices are views of the caller's batch, not copies.
  placing_ = {spectrumRows, weightRows, t0, f0, duration, bandwidth};
  return reached_.size();
}

void Plane::placeTile(size_t i) {
  // Kept per thread and shared by every Plane that places tiles on it.
  thread_local std::array<cv::Mat, 2> scratch;
  placeTileWith(i, scratch[0], scratch[1]);
}

// The tiles new to this row are cleared here too: in a row's first batch
// that is most of the work (and the first touch of fresh pages).
void Plane::placeTileWith(size_t i, cv::Mat& dbScratch, cv::Mat& weightScratch) {
  if (fresh_[i]) reached_[i]->clear();
  codes_[i] = reached_[i]->addSpectrum(placing_.spectrum, placing_.weights, dbScratch, weightScratch, placing_.t0,
                                       placing_.f0, placing_.duration, placing_.bandwidth);
}

int Plane::endPlacement() {
  int result = PlacementCode::placed;
  // The codes are distinct bits, so a rejection survives the merge: nextTimeRow (1) with
  // tooFarLeft (4) gives 5, which equals neither accepted code.
  for (const int code : codes_) result |= code;
  codes_.clear();
  placing_ = {};
  return result;
}

void Plane::saveFilledTiles() {
  if (!activeTiles_.empty()) {
    logger_->debug("Saving tiles {} to {}", activeTiles_.begin()->first, activeTiles_.rbegin()->first);
  }
  std::vector<std::shared_ptr<Tile0>> tiles;
  tiles.reserve(activeTiles_.size());
  // The map iterates by ascending index, which gives the writer its lowest-frequency-first order.
  for (const auto& [fi, tile] : activeTiles_) tiles.push_back(tile);
  for (const auto& [tileMin, tileMax] : writer_->saveTilesToDisk(tiles)) {
    dbMax_ = std::max(dbMax_, tileMax);
    dbMin_ = std::min(tileMin, dbMin_);
  }
  unsaved_ = false;
}

size_t Plane::convertFilledTiles(std::vector<Tile0Writer::Converted>& out) {
  if (!activeTiles_.empty()) {
    logger_->debug("Saving tiles {} to {}", activeTiles_.begin()->first, activeTiles_.rbegin()->first);
  }
  std::vector<std::shared_ptr<Tile0>> tiles;
  tiles.reserve(activeTiles_.size());
  for (const auto& [fi, tile] : activeTiles_) tiles.push_back(tile);
  writer_->convertTiles(tiles, out);
  for (size_t i = 0; i < tiles.size(); ++i) {
    // Entry i of out belongs to tile i, and only the first tiles.size() entries are read.
    dbMax_ = std::max(dbMax_, out[i].maxDb);
    dbMin_ = std::min(out[i].minDb, dbMin_);
  }
  unsaved_ = false;
  return tiles.size();
}

std::deque<std::shared_ptr<Tile0>> Plane::releaseTiles() {
  // Recycling first puts active tiles in the pool as well, so the swap hands over everything; data
  // not yet saved no longer counts as unsaved.
  recycleTiles();
  std::deque<std::shared_ptr<Tile0>> tiles;
  tiles.swap(tilePool_);
  return tiles;
}

void Plane::adoptTiles(std::deque<std::shared_ptr<Tile0>> tiles) {
  for (auto& tile : tiles) {
    // heldRows takes part in the match, so setHeldRows has to come before adoption for tiles of
    // that height to be accepted.
    if (tile->rows == rows_ && tile->cols == cols_ && tile->gridT == gridT_ && tile->gridF == gridF_ &&
        tile->heldRows() == heldRows_) {
      tilePool_.push_back(std::move(tile));
    }
  }
}

void Plane::recycleTiles() {
  // Moving out leaves null pointers in the map, hence the clear straight after. Nothing is written
  // here, so saving or converting must come first.
  for (auto& [fi, tile] : activeTiles_) tilePool_.push_back(std::move(tile));
  activeTiles_.clear();
  unsaved_ = false;
}
