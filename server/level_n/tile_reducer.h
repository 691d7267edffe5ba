#pragma once
// Image arithmetic of one zoomed-out tile: decoding stored 8-bit dB images into
// linear power, and halving two children into their parent (area mean of the
// power and of the weights, maximum of the peaks, union of the 8-bit ranges).
// Owns the scratch matrices, made by the first reduce and reused for every tile; one
// reducer per thread (several may work on different tiles at once).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <opencv2/core/mat.hpp>

struct InflatedSDS;

class TileReducer {
 public:
  // rows: tile height (time), cols: tile width (frequency).
  TileReducer(int rows, int cols);

  // Decodes the three PNG images of a stored record into `out`: mean and peak as
  // linear power 10^(dB/10) with dB = (pixel - offset) / scale, weights as stored.
  // `what` names the tile in errors. Throws when an image is missing, does not
  // decode, or is not rows x cols ("tile sizes are different!" for peak vs weights).
  void inflate(std::span<const uint8_t> meanPng, std::span<const uint8_t> peakPng,
               std::span<const uint8_t> weightPng, float scale, float offset, const std::string& what,
               InflatedSDS& out);

  // Builds the parent of a tile at zoom (tz, fz) from its children k = 0, 1
  // (null when absent): time pair for tz > 0, frequency pair for tz = 0, fz > 0.
  // Fills `parent` (linear power, scale, offset) and the 8-bit images below.
  // False, with nothing changed, when no child is given or (tz, fz) = (0, 0).
  bool reduce(int64_t tz, int64_t fz, const InflatedSDS* child0, const InflatedSDS* child1,
              InflatedSDS& parent);

  // Results of the last reduce; weights() shares the parent's weights.
  const cv::Mat& mean8() const { return mean8_; }
  const cv::Mat& peak8() const { return peak8_; }
  const cv::Mat& weights() const { return weightsOut_; }
  // Swaps the last reduce's 8-bit images with the given matrices, which the
  // next reduce fills again (reusing their memory when the size matches): the
  // images can be encoded while this reducer works on another tile.
  void takeImages(cv::Mat& mean8, cv::Mat& peak8);

  // Scratch bytes one reducer holds at most for tiles of rows x cols.
  static uint64_t scratchBytes(int rows, int cols);
  // Decoded images' memory is kept for the next decode (at most 64 MiB);
  // this frees what is kept now, for when no more decoding follows.
  static void releaseKeptImages();

 private:
  // The halves of the parent from each child; pairs that straddle the two
  // children (an odd tile side) go through 2-tile canvases instead.
  void reduceHalves(bool timePair, const InflatedSDS* const children[2], InflatedSDS& parent);
  void reduceOnCanvas(bool timePair, const InflatedSDS* const children[2], InflatedSDS& parent);
  // dB of `power` into `out8` with the parent's scale and offset; pixels without
  // positive power (no data, missing half) take pixel 0, the lowest dB of the range.
  void encodeDb(const cv::Mat& power, double scale, double offset, cv::Mat& out8);

  int rows_;
  int cols_;
  cv::Mat linear_;                               // a strip of rows, CV_32F, encodeDb's work
  cv::Mat weightsOut_;                           // the last parent's weights
  cv::Mat mean8_, peak8_;                        // rows x cols, CV_8U
  cv::Mat meanCanvas_, peakCanvas_;              // 2 rows x 2 cols, CV_32F, made when needed
  cv::Mat weightsCanvas_;                        // 2 rows x 2 cols, CV_8U, made when needed
  cv::Mat positive_, nonPositive_;               // a strip of rows, CV_8U masks
  cv::Mat decoded8_;                             // scratch of inflate
  cv::Mat gatheredLevels8_, gatheredPower_;      // a strip's distinct rows in inflate
  cv::Mat gatheredLinear_, gatheredDb8_;         // and in encodeDb
  cv::Mat halveMeanIn_, halveMeanOut_;           // a child's distinct rows and their halves
  cv::Mat halveWeightsIn_, halveWeightsOut_;
};
