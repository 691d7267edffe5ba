#pragma once
// The level-0 tiles of one pass: the current time row of a band of frequency
// tiles, created or recycled as batches arrive and handed to the writer when
// the batch stream reaches the next time row.

#include "common/prec_time.h"
#include "server/level_0/tile0_writer.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace spdlog { class logger; }
class GuppiToSpectrum;
class Tile0;

class Plane {
 public:
  // Throws "gridT <= 0! {}" or "gridF <= 0! {}".
  Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, uint64_t rows, uint64_t cols,
        double gridF);
  ~Plane();
  Plane(const Plane&) = delete;

  // Bytes of one pool worker's warp scratch: a dB and a weight image of the
  // rows a tile holds.
  static uint64_t workerBytes(uint64_t rows, uint64_t cols) { return rows * cols * (sizeof(float) + 1); }
  Plane& operator=(const Plane&) = delete;

  // Only frequency indices first .. first + count - 1 get tiles; count 0 allows all.
  void setActiveFreqRange(int64_t first, uint64_t count);
  // The rows each new tile keeps in memory (Tile0's heldRows; 0: all).
  void setHeldRows(uint64_t rows) { heldRows_ = rows == 0 || rows > rows_ ? rows_ : rows; }
  void setTimeIndex(int64_t index);

  // Places the first n rows of the source's batch; span is the frequency range
  // above lowFreq to cover, 0 meaning the source's bandwidth. Returns the OR of
  // the PlacementCode of every tile reached.
  int addSpectrum(const GuppiToSpectrum& source, int64_t n, double span);
  // The same on a batch given by its parts: spectrumBatch (CV_32F dB rows
  // ascending in frequency), batchWeights (CV_8U, same shape), the time of row
  // 0, seconds per row, the frequency of column 0 and the bandwidth of all columns.
  int addSpectrum(const cv::Mat& spectrumBatch, const cv::Mat& batchWeights, const PrecTime& startTime,
                  double rowDuration, double lowFreq, double bandwidth, int64_t n, double span);

  // addSpectrum in three steps, for a caller that runs the tiles' work among
  // other work on the pool: beginPlacement finds the tiles (returns how many;
  // 0 with `code` set to what addSpectrum would return when the batch reaches
  // none), placeTile(i) does tile i's work on any thread, each i once (its
  // warp scratch is the thread's own), endPlacement returns the OR of their
  // codes. The batch's matrices must stay as they are until then.
  size_t beginPlacement(const cv::Mat& spectrumBatch, const cv::Mat& batchWeights, const PrecTime& startTime,
                        double rowDuration, double lowFreq, double bandwidth, int64_t n, double span, int& code);
  void placeTile(size_t i);
  int endPlacement();
  // Whether a batch from startTime lasting `duration` s lies inside the
  // current time row for the plane and for every tile: it then places with
  // PlacementCode::placed and moves the stream on to no other row.
  bool withinTimeRow(const PrecTime& startTime, double duration) const;

  // Writes every active tile, lowest frequency first, and merges their dB ranges;
  // the tiles are encoded on the pool and stored in that order.
  void saveFilledTiles();
  // The same up to storing: every active tile converted into out (lowest
  // frequency first) on the pool, the dB ranges merged; returns the count.
  // The tiles are free for the next row once it returns.
  size_t convertFilledTiles(std::vector<Tile0Writer::Converted>& out);
  // Moves the active tiles to the back of the pool; tiles are reused from its front.
  void recycleTiles();
  // Every tile, active or pooled, handed over (for another plane of the same
  // tile size) and this plane left without any.
  std::deque<std::shared_ptr<Tile0>> releaseTiles();
  // Takes such tiles into the pool where they have this plane's size and grid;
  // the others are freed.
  void adoptTiles(std::deque<std::shared_ptr<Tile0>> tiles);
  bool hasUnsavedTiles() const { return unsaved_; }
  // (largest finite, lowest finite) until a tile with data was saved.
  std::pair<double, double> getDbRange() const { return {dbMin_, dbMax_}; }

  // For inspection: the tiles of the current row by frequency index, and the pool.
  const std::map<int64_t, std::shared_ptr<Tile0>>& getActiveTiles() const { return activeTiles_; }
  const std::deque<std::shared_ptr<Tile0>>& getTilePool() const { return tilePool_; }

 private:
  std::shared_ptr<Tile0Writer> writer_;
  PrecTime gridT_;
  double gridF_;
  uint64_t rows_;
  uint64_t cols_;
  uint64_t heldRows_;  // as Tile0::heldRows() has it
  double dbMin_;
  double dbMax_;
  std::shared_ptr<spdlog::logger> logger_;
  std::map<int64_t, std::shared_ptr<Tile0>> activeTiles_;
  std::deque<std::shared_ptr<Tile0>> tilePool_;
  std::vector<std::array<cv::Mat, 2>> warpScratch_; // per pool worker: dB warp, weight warp
  std::vector<Tile0*> reached_;                      // the tiles of the batch being placed
  std::vector<char> fresh_;                          // per reached tile: still to be cleared
  std::vector<int> codes_;                           // per reached tile: its PlacementCode
  struct Placing {                                   // the batch being placed
    cv::Mat spectrum, weights;
    PrecTime t0;
    double f0 = 0.0, duration = 0.0, bandwidth = 0.0;
  } placing_;
  void placeTileWith(size_t i, cv::Mat& dbScratch, cv::Mat& weightScratch);
  uint64_t freqWindowCount_ = 0;
  int64_t freqWindowFirst_ = 0;
  int64_t freqWindowLast_ = 0;
  int64_t timeIndex_ = 0;
  bool unsaved_ = false;
};
