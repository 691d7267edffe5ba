#pragma once
// The IQ tiles of one pass: per active channel and frequency index within the
// channel, the tiles of the current time row. Batches of complex rows are cut
// into per-channel views (nfft columns each), placed into the channel's tiles,
// and whole rows handed to the writer when the stream reaches the next row.

#include "common/prec_time.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace spdlog { class logger; }
class GuppiToSpectrum;
class IQTile;
class IQTileWriter;

class IQPlane {
 public:
  using TileMap = std::map<int64_t, std::shared_ptr<IQTile>>; // by frequency index

  // ascending: channel frequencies rise with the channel index.
  // Throws "gridT <= 0! {}" or "gridF <= 0! {}".
  IQPlane(std::shared_ptr<IQTileWriter> writer, PrecTime gridT, uint64_t rows, uint64_t cols,
          uint64_t nfft, double gridF, bool ascending);
  ~IQPlane();
  IQPlane(const IQPlane&) = delete;

  // Bytes of one pool worker's warp scratch: a tile-sized complex image per
  // polarisation and a weight image.
  static uint64_t workerBytes(uint64_t rows, uint64_t cols, uint64_t numPols) {
    return rows * cols * (numPols * 2 * sizeof(float) + 1);
  }
  IQPlane& operator=(const IQPlane&) = delete;

  // Channels firstChannel .. firstChannel + channelCount - 1, each channelWidth
  // Hz wide, together spanning from lowEdge up; tiles only where they overlap
  // passBand (low, high) in Hz. originTime is the time grid's origin. Throws
  // "Cannot change active channels with unsaved data" and then changes nothing.
  void setActiveChannels(const PrecTime& originTime, int64_t firstChannel, int64_t channelCount,
                         double channelWidth, double lowEdge, std::pair<double, double> passBand);
  void setTimeIndexFromTime(const PrecTime& t);
  void advanceTimeIndex() { ++timeIndex_; }
  // Raw-file index given to tiles placed from now on.
  void setFes(uint64_t index) { fes_ = index; }

  // Places the first n rows of the source's batch. span: the frequency width
  // each channel covers, 0 meaning its own width. Returns the OR of the
  // PlacementCode of every tile reached.
  int addSpectrum(const GuppiToSpectrum& source, int64_t n, double span);
  // The same on a batch given by its parts: iqRows (one CV_32FC2 matrix per
  // polarisation, channels side by side, nfft columns each), batchWeights
  // (CV_8U, same layout), the time of row 0 and seconds per row.
  int addSpectrum(std::span<const cv::Mat> iqRows, const cv::Mat& batchWeights,
                  const PrecTime& startTime, double rowDuration, int64_t n, double span);

  // Writes every tile, channels and frequency indices ascending.
  void saveFilledTiles();
  // Moves every tile to the back of the pool; tiles are reused from its front.
  void recycleTiles();
  bool hasUnsavedTiles() const { return unsaved_; }

  // For inspection.
  const std::map<int64_t, TileMap>& getChannelTiles() const { return channelTiles_; }
  const std::deque<std::shared_ptr<IQTile>>& getTilePool() const { return tilePool_; }
  const std::map<int64_t, std::pair<double, double>>& getChannelRanges() const { return channelRanges_; }
  int64_t getTimeIndex() const { return timeIndex_; }
  int64_t getMaxFreqInd() const { return maxFreqInd_; }

 private:
  std::shared_ptr<IQTileWriter> writer_;
  PrecTime gridT_;
  double gridF_;
  uint64_t rows_;
  uint64_t cols_;
  uint64_t nfft_;
  bool ascending_;
  std::shared_ptr<spdlog::logger> logger_;
  std::map<int64_t, TileMap> channelTiles_; // all of the current time row
  std::deque<std::shared_ptr<IQTile>> tilePool_;
  struct WarpScratch {
    std::vector<cv::Mat> tileIQ; // per polarisation
    cv::Mat weights;
  };
  std::vector<WarpScratch> warpScratch_; // per pool worker
  std::vector<std::pair<IQTile*, int64_t>> reached_; // tiles of the batch being placed, with their channel
  std::vector<char> fresh_;                          // per reached tile: still to be cleared
  PrecTime tOrigin_;
  std::map<int64_t, std::pair<double, double>> channelRanges_; // (low, high) Hz
  std::map<int64_t, std::vector<cv::Mat>> channelViews_; // valid while a batch is placed
  std::map<int64_t, cv::Mat> weightViews_;
  int64_t timeIndex_ = 0;
  uint64_t fes_ = 0;
  int64_t maxFreqInd_ = 0;
  std::pair<double, double> activeFreqRange_{0.0, 0.0};
  bool unsaved_ = false;
};
