#pragma once
// One level-0 spectrogram tile: the cell (ti, fi) of the global grid anchored at
// Unix time 0 and 0 Hz, covering [ti x gridT, (ti + 1) x gridT) seconds by
// [fi x gridF, (fi + 1) x gridF) Hz. Rows are time, columns frequency.

#include "common/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>

namespace spdlog { class logger; }

class Tile0 {
 public:
  // Throws "gridT <= 0! {}", "gridF <= 0! {}" or "impossible condition: tzfz != 0".
  // heldRows (0 or rows: all) is how many consecutive rows the tile keeps in
  // memory: what a collection shorter than a tile's span can reach of it.
  Tile0(uint64_t tz, uint64_t fz, PrecTime gridT, double gridF, uint64_t rows, uint64_t cols,
        std::shared_ptr<spdlog::logger> logger, uint64_t heldRows = 0);
  ~Tile0();
  Tile0(const Tile0&) = delete;

  // Bytes of a tile's matrices: the float sum and the weight byte per pixel.
  static uint64_t bytes(uint64_t rows, uint64_t cols) { return rows * cols * (sizeof(float) + 1) + 6 * sizeof(double); }
  Tile0& operator=(const Tile0&) = delete;

  // Gives the tile its grid cell and clears dbSum, weights and affine.
  void reset(int64_t ti, int64_t fi);
  // reset in two steps: the cell alone, and the clearing (the bulk of the
  // work, which a caller may run on another thread).
  void setCell(int64_t ti, int64_t fi);
  // Zeroes the rows that batches reached since the last clear (all of them for
  // a new tile), and all of the weights once weightsReplaced was called.
  void clear();
  // The weights matrix was swapped for another buffer of unknown content.
  void weightsReplaced() { weightsWhole_ = true; }
  // dbSum and weights hold the tile's rows [rowBase(), rowBase() + dbSum.rows);
  // every other row holds no data (0 dB, weight 0).
  int rowBase() const { return rowBase_; }
  uint64_t heldRows() const { return heldRows_; }

  // Warps a batch (spectrum: 32-bit float dB rows ascending in frequency,
  // weightRows: 8-bit coverage of the same shape) into the tile and accumulates
  // it. t0: time of the first row; f0: frequency of column 0; duration and
  // bandwidth: what the whole batch spans. The scratch matrices belong to the
  // caller and are reused. Returns a PlacementCode.
  int addSpectrum(const cv::Mat& spectrum, const cv::Mat& weightRows, cv::Mat& dbScratch,
                  cv::Mat& weightScratch, const PrecTime& t0, double f0, double duration,
                  double bandwidth);

  int64_t ti;
  int64_t fi;
  uint64_t tz;
  uint64_t fz;
  PrecTime gridT;
  double gridF;
  uint64_t rows;
  uint64_t cols;
  PrecTime tStart;
  double fStart;
  PrecTime tEnd;
  double fEnd;
  std::shared_ptr<spdlog::logger> logger;
  cv::Mat dbSum;   // held rows x cols CV_32F: sum of the warped dB of every batch since reset
  cv::Mat weights; // held rows x cols CV_8U: saturating sum of the warped coverage (255 = full)
  cv::Mat affine;  // 2 x 3 CV_64F: spectrum (column, row) -> tile (x, y) of the last batch

 private:
  // Places the held rows where a batch reaching `first` .. `last` begins a
  // tile's data, or holds all rows when the data reaches past them.
  void holdRows(int first, int last);

  uint64_t heldRows_;
  int rowBase_ = 0;
  // Held rows [touchedFirst_, touchedEnd_) may be non-zero. At a high nfft a short
  // file reaches a few rows of each tile, and zeroing the whole of every tile
  // before each pass cost as much as a tenth of the stage.
  int touchedFirst_ = 0;
  int touchedEnd_ = 0;
  bool weightsWhole_ = true;
};
