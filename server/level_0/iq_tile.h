#pragma once
// One IQ tile: the complex FFT values of one coarse channel, per polarisation,
// over rows consecutive FFT rows (time) and cols consecutive FFT bins
// (frequency). Its grid is its own: time from tOrigin (the start of the file
// group), frequency from the lower edge of the channel, so the tile covers
// [tOrigin + ti x gridT, tOrigin + (ti + 1) x gridT) by
// [fOrigin + fi x gridF, fOrigin + (fi + 1) x gridF). Placement must be a
// whole-pixel shift at unit scale: one FFT bin per column, one row per row.

#include "common/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace spdlog { class logger; }

class IQTile {
 public:
  // Throws "gridT <= 0! {}" or "gridF <= 0! {}". numPols complex planes.
  IQTile(PrecTime gridT, double gridF, uint64_t rows, uint64_t cols, uint64_t numPols,
         std::shared_ptr<spdlog::logger> logger);
  ~IQTile();
  IQTile(const IQTile&) = delete;

  // Bytes of a tile's matrices: a complex float per polarisation and the
  // weight byte per pixel.
  static uint64_t bytes(uint64_t rows, uint64_t cols, uint64_t numPols) {
    return rows * cols * (numPols * 2 * sizeof(float) + 1) + 6 * sizeof(double);
  }
  IQTile& operator=(const IQTile&) = delete;

  // Gives the tile its indices and grid origin, derives its bounds and clears
  // iqSum, weights and affine.
  void setRegion(int64_t t, int64_t f, uint64_t fes, uint64_t c, const PrecTime& originTime,
                 double originFreq);
  // setRegion in two steps: the indices and bounds alone, and the clearing
  // (the bulk of the work, which a caller may run on another thread).
  void describeRegion(int64_t t, int64_t f, uint64_t fes, uint64_t c, const PrecTime& originTime,
                      double originFreq);
  void clear();

  // Warps one channel's batch into the tile and accumulates it. channelViews:
  // one CV_32FC2 view per polarisation (rows = FFT rows, columns = the
  // channel's bins, lowest frequency first); weightView: CV_8U, same shape.
  // t0: time of the batch's first row; f0: the channel's lower edge (Hz);
  // duration: the batch's span (s); bandwidth: the channel's width (Hz). The
  // scratch matrices belong to the caller. Returns a PlacementCode; throws
  // before warping anything when the placement is not exact.
  int addSpectrum(const std::vector<cv::Mat>& channelViews, const cv::Mat& weightView,
                  std::vector<cv::Mat>& tmpTileIQ, cv::Mat& weightScratch, const PrecTime& t0,
                  double f0, double duration, double bandwidth);

  int64_t ti;
  int64_t fi;
  uint64_t fes; // raw-file index of the file being read when the tile was first placed
  uint64_t ci;  // coarse channel number
  PrecTime tOrigin;
  double fOrigin;
  PrecTime tStart;
  double fStart;
  PrecTime tEnd;
  double fEnd;
  std::shared_ptr<spdlog::logger> logger;
  PrecTime gridT;
  double gridF;
  uint64_t rows;
  uint64_t cols;
  std::vector<cv::Mat> iqSum; // per polarisation rows x cols CV_32FC2: sum since setRegion
  cv::Mat weights;            // rows x cols CV_8U: saturating sum of the coverage (255 = full)
  cv::Mat affine;             // 2 x 3 CV_64F: source (column, row) -> tile (x, y) of the last batch
};
