/*
 * Cuts batches of complex rows into per-channel views and sums them into the IQ tiles of the
 * current time row. setActiveChannels fixes the time origin and each channel's frequency range.
 * addSpectrum then finds or makes the tiles on the calling thread and fills them on the pool.
 * Saving leaves the tiles in place, so recycleTiles must run before the time index moves on, or
 * the next batch would find tiles that still carry the old index. The unsaved_ flag links these
 * steps: placing sets it, saving or recycling clears it, and setActiveChannels refuses to run
 * while it is set.
 */
#include "server/level_0/iq_plane.h"

#include "common/loggers.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "server/level_0/iq_tile.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/placement_code.h"
#include "server/level_0/tile_tasks.h"
#include "common/trace_enabled.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

IQPlane::IQPlane(std::shared_ptr<IQTileWriter> writer, PrecTime gridT, uint64_t rows, uint64_t cols,
                 uint64_t nfft, double gridF, bool ascending)
    : writer_(std::move(writer)),
      gridT_(gridT),
      gridF_(gridF),
      rows_(rows),
      cols_(cols),
      nfft_(nfft),
      ascending_(ascending),
      logger_(named_logger("IQPlane")) {
  if (gridT_.to_double() <= 0.0) {
    throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT_.to_string()));
  }
  // The negated comparison refuses NaN as well as zero and negative values.
  if (!(gridF_ > 0.0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF_));
}

IQPlane::~IQPlane() { logger_->debug("IQPlane destructor"); }

void IQPlane::setActiveChannels(const PrecTime& originTime, int64_t firstChannel, int64_t channelCount,
                                double channelWidth, double lowEdge, std::pair<double, double> passBand) {
  if (unsaved_) throw std::runtime_error("Cannot change active channels with unsaved data");
  recycleTiles();
  tOrigin_ = originTime;
  activeFreqRange_ = passBand;
  channelRanges_.clear();
  channelViews_.clear();
  weightViews_.clear();
  for (int64_t k = 0; k < channelCount; ++k) {
    const int64_t c = firstChannel + k;
    // With descending frequencies the last channel lies lowest. For channels 4 to 7, channel 4
    // gets slot 3 and channel 7 gets slot 0, which starts at lowEdge.
    const double slot = static_cast<double>(ascending_ ? k : channelCount - 1 - k);
    channelRanges_[c] = {lowEdge + slot * channelWidth, lowEdge + (slot + 1.0) * channelWidth};
    channelTiles_[c].clear();
  }
  timeIndex_ = 0;
  // A channel 100 Hz wide with gridF 30 gives 3, so indices 0 to 3 are allowed and the last tile
  // reaches past the channel's upper edge.
  maxFreqInd_ = static_cast<int64_t>(std::trunc(channelWidth / gridF_));
}

void IQPlane::setTimeIndexFromTime(const PrecTime& t) {
  timeIndex_ = static_cast<int64_t>(std::trunc(((t - tOrigin_) / gridT_).to_double()));
}

int IQPlane::addSpectrum(const GuppiToSpectrum& source, int64_t n, double span) {
  return addSpectrum(std::span<const cv::Mat>(source.iqRows.data(), static_cast<size_t>(source.numPols)),
                     source.batchWeights, source.getStartTime(), source.rowDuration, n, span);
}

int IQPlane::addSpectrum(std::span<const cv::Mat> iqRows, const cv::Mat& batchWeights,
                         const PrecTime& startTime, double rowDuration, int64_t n, double span) {
  const double duration = static_cast<double>(n) * rowDuration;
  const PrecTime t0 = startTime;
  const PrecTime t1 = t0 + duration;
  // Start and end of the batch in time rows from the origin: with gridT 2 s, a batch that starts 5
  // s in and lasts 1 s gives 2.5 and 3.0.
  const double c = ((t0 - tOrigin_) / gridT_).to_double();
  const double d = ((t1 - tOrigin_) / gridT_).to_double();

  // Any other code leaves here before views, tiles or unsaved_ have been touched.
  if (const int code = plane_time_code(c, d, timeIndex_, *logger_); code != PlacementCode::placed) return code;

  const size_t numPols = iqRows.size();
  logger_->debug("Splitting spectrum into {} channels of size {} x {}", channelRanges_.size(), nfft_, n);
  if (channelRanges_.empty()) return PlacementCode::placed;

  const int width = static_cast<int>(nfft_);
  const int height = static_cast<int>(n);
  const int needed = width * static_cast<int>(channelRanges_.size());
  auto fits = [&](const cv::Mat& m) { return n >= 0 && height <= m.rows && needed <= m.cols; };
  bool shaped = numPols > 0 && fits(batchWeights);
  for (const auto& rowsOfPol : iqRows) shaped = shaped && fits(rowsOfPol);
  if (!shaped) {
    throw std::runtime_error(fmt::format(
        "DEVELOPER ERROR: a batch of {} rows x {} columns in {} polarisations does not fit the IQ rows",
        n, needed, numPols));
  }
  const int64_t firstChannel = channelRanges_.begin()->first;
  const int64_t lastChannel = channelRanges_.rbegin()->first;
  for (const auto& [channel, range] : channelRanges_) {
    // Position of the channel within the batch's columns, lowest frequency first. With channels 4
    // to 7 descending and nfft 1024, channel 4 has k = 3 and starts at column 3072.
    const int64_t k = ascending_ ? channel - firstChannel : lastChannel - channel;
    const cv::Rect rect(width * static_cast<int>(k), 0, width, height);
    auto& views = channelViews_[channel];
    views.resize(numPols);
    // A view shares the batch's memory and copies no samples, so the batch must not change until
    // the pool is done.
    for (size_t p = 0; p < numPols; ++p) views[p] = iqRows[p](rect);
    weightViews_[channel] = batchWeights(rect);
  }

  // Tiles are found or made channel by channel, then filled on the pool.
  const bool trace = trace_enabled(*logger_);
  reached_.clear();
  fresh_.clear();
  for (const auto& [channel, range] : channelRanges_) {
    const auto [lo, hi] = range;
    if (trace) logger_->trace("Channel {}-{} Hz", lo, hi);
    const double channelSpan = span == 0.0 ? hi - lo : span;
    auto& tiles = channelTiles_[channel];
    // With a span of 100 Hz and gridF 30, the tiles start at 0, 30, 60 and 90 Hz above the
    // channel's lower edge.
    for (int64_t freqInd = 0; static_cast<double>(freqInd) * gridF_ < channelSpan; ++freqInd) {
      // A span wider than the channel could ask for further tiles; the cap stops it at the
      // channel's own last index.
      if (freqInd > maxFreqInd_) {
        logger_->debug("freqInd {} > maxFreqInd {}", freqInd, maxFreqInd_);
        break;
      }
      if (lo + static_cast<double>(freqInd) * gridF_ > activeFreqRange_.second ||
          lo + static_cast<double>(freqInd + 1) * gridF_ < activeFreqRange_.first) {
        if (trace) logger_->trace("freqInd {} does not overlap activeFreqRange", freqInd);
        continue;
      }
      if (trace) logger_->trace("freqInd {} overlaps activeFreqRange", freqInd);
      auto found = tiles.find(freqInd);
      const bool fresh = found == tiles.end();
      if (fresh) {
        std::shared_ptr<IQTile> tile;
        if (!tilePool_.empty()) {
          tile = tilePool_.front();
          tilePool_.pop_front();
        } else {
          tile = std::make_shared<IQTile>(gridT_, gridF_, rows_, cols_, numPols, logger_);
        }
        // Only indices and bounds change here. A pooled tile keeps its old sums until its pool
        // task clears it.
        tile->describeRegion(timeIndex_, freqInd, fes_, static_cast<uint64_t>(channel), tOrigin_, lo);
        found = tiles.emplace(freqInd, std::move(tile)).first;
      }
      IQTile& tile = *found->second;
      if (tile.fi != freqInd) {
        throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile.fi, freqInd));
      }
      if (tile.ci != static_cast<uint64_t>(channel)) {
        throw std::runtime_error(fmt::format("Tile channel ind mismatch! {} vs {}", tile.ci, channel));
      }
      reached_.push_back({&tile, channel});
      fresh_.push_back(fresh);
    }
  }
  if (reached_.empty()) return PlacementCode::placed;
  // Set before the pool runs, so the tiles count as unsaved even if a task throws.
  unsaved_ = true;
  std::vector<int> codes(reached_.size(), PlacementCode::placed);
  warpScratch_.resize(static_cast<size_t>(tile_workers(reached_.size())));
  // Tiles new to this row are cleared on the pool too (most of a row's first batch).
  run_tile_tasks(reached_.size(), [&](size_t i, int worker) {
    auto& [tileIQ, weightScratch] = warpScratch_[static_cast<size_t>(worker)];
    const auto [tile, channel] = reached_[i];
    // Clearing must come first within the same task, or the batch would be added to old sums and
    // then wiped. Each tile is in reached_ once, so no two tasks share one.
    if (fresh_[i]) tile->clear();
    const auto [lo, hi] = channelRanges_.at(channel);
    // Each task writes its own element of codes, so no lock is needed. The width passed is the
    // channel's own, whatever span was asked for.
    codes[i] = tile->addSpectrum(channelViews_.at(channel), weightViews_.at(channel), tileIQ, weightScratch, t0, lo,
                                 duration, hi - lo);
  });
  int result = PlacementCode::placed;
  for (const int code : codes) result |= code;
  return result;
}

void IQPlane::saveFilledTiles() {
  std::vector<std::shared_ptr<IQTile>> row;
  for (const auto& [channel, tiles] : channelTiles_) {
    if (tiles.empty()) continue;
    logger_->debug("Channel {}: Saving tiles {} to {}", channel, tiles.begin()->first,
                   tiles.rbegin()->first);
    for (const auto& [freqInd, tile] : tiles) row.push_back(tile);
  }
  writer_->saveTilesToDisk(row);
  // Reached only when the writer returns normally; if it throws, the tiles stay marked unsaved.
  unsaved_ = false;
}

// Sums not yet saved are given up here, since a reused tile is cleared before it is filled.
void IQPlane::recycleTiles() {
  for (auto& [channel, tiles] : channelTiles_) {
    for (auto& [freqInd, tile] : tiles) tilePool_.push_back(std::move(tile));
  }
  // The entries hold moved-from pointers by now. Channel keys go too, and addSpectrum makes them
  // again on demand.
  channelTiles_.clear();
  unsaved_ = false;
}
