#pragma once
// Stores level-0 tiles: an 8-bit dB image and the coverage weights as PNGs in
// one TileTable record appended to "fragmented/{id}-{n}.sds", and the tile's
// 88-byte SkyMetadatum appended to "fragmented/{id}.sdm" after it.

#include "server/level_0/fragment_files.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace spdlog { class logger; }
class Tile0;

class Tile0Writer {
 public:
  // Fractions <= 0 and >= 1 (stage 1 passes -1 and 2) select plain
  // minimum-to-maximum scaling; others clip that share of covered pixels.
  Tile0Writer(const std::string& directory, uint64_t dataFileIndex, const std::string& collectionId,
              double lowerFraction, double upperFraction,
              uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes);
  ~Tile0Writer();
  Tile0Writer(const Tile0Writer&) = delete;

  // Bytes one pool worker's encoding of rows x cols tiles holds at most: its
  // scratch images and PNGs, and the records waiting for their turn to be
  // stored; heldRows as Tile0 takes it.
  static uint64_t workerBytes(uint64_t rows, uint64_t cols, uint64_t heldRows = 0);
  Tile0Writer& operator=(const Tile0Writer&) = delete;

  // Writes one tile and returns the dB range of its 8-bit conversion. A tile
  // without any weighted pixel holds no data and returns the empty range
  // (largest finite double, lowest finite double), which widens no range.
  void saveTileToDisk(const std::shared_ptr<Tile0>& tile, double& minDb, double& maxDb);
  // The same for each tile in order, returning their (minDb, maxDb): the tiles
  // are converted and encoded on the pool and stored in the given order, so the
  // files hold the bytes of one saveTileToDisk after another. A failure leaves
  // the tiles before the failing one stored and no later one.
  std::vector<std::pair<double, double>> saveTilesToDisk(const std::vector<std::shared_ptr<Tile0>>& tiles);
  // A tile converted to 8 bits, apart from the tile: what storing it needs, so
  // the tile can take the next time row's data while this is encoded.
  struct Converted {
    int64_t ti = 0;
    int64_t fi = 0;
    uint64_t tz = 0;
    uint64_t fz = 0;
    float scale = 1.0f;
    float offset = 0.0f;
    double minDb = 0.0;
    double maxDb = 0.0;
    // Of a tile that holds only some rows: its rows from rowBase on, and
    // image8 has one more, the value of every row without data.
    int rowBase = 0;
    int tileRows = 0;
    cv::Mat image8;  // CV_8U
    cv::Mat weights; // CV_8U, the tile's
  };
  // Bytes one converted tile of rows x cols holds.
  static uint64_t convertedBytes(uint64_t rows, uint64_t cols, uint64_t heldRows = 0) {
    const uint64_t held = heldRows == 0 || heldRows >= rows ? rows : heldRows;
    return (held < rows ? 2 * held + 1 : 2 * rows) * cols + sizeof(Converted);
  }
  // Converts each tile into out[i] on the pool (out grows to the tiles'
  // count; its buffers are kept for the next row). Each tile's weights move
  // into out[i]: the tile holds no data until it is cleared again.
  void convertTiles(const std::vector<std::shared_ptr<Tile0>>& tiles, std::vector<Converted>& out);
  // Encodes the first `count` converted tiles on `threads` threads of their own
  // (beside the pool) and stores them in order as one batch: the files hold the
  // bytes saveTilesToDisk would have stored for the tiles they came from. Not at
  // the same time as any other store or convert of this writer's.
  void storeConverted(const std::vector<Converted>& tiles, size_t count, int threads);
  // Fills the 8-bit image: stored pixel = dB x scale + offset, rounded and saturated.
  void convertTo8Bit(const cv::Mat& db, const cv::Mat& weights, float& scale, float& offset,
                     double& minDb, double& maxDb);
  // Continues where a checkpoint left the files (see FragmentFiles::loadCheckpoint).
  void loadCheckpoint(const std::string& metaName, const std::string& dataName, int64_t metaPos,
                      int64_t dataPos, uint64_t dataFileIndex, const std::string& expectedHash);
  // For a run without checkpoint: empties the fragment files first.
  void startEmpty();
  // The stage's one warning for the tiles stored with no fully covered pixel.
  void reportEmptyMasks() { emptyMasks_.report(*logger_, "tiles"); }
  void updateIndexBounds(const Tile0& tile);

  uint64_t getDataFileIndex() const { return files_.getDataFileIndex(); }
  int64_t getDataFilePos() const { return files_.getDataFilePos(); }
  int64_t getMetaFilePos() const { return files_.getMetaFilePos(); }
  std::string getDataFilePath() const { return files_.getDataFilePath(); }
  std::string getMetaFilePath() const { return files_.getMetaFilePath(); }
  std::string getDirectory() const { return files_.getDirectory(); }
  std::string getCollectionId() const { return files_.getCollectionId(); }
  std::string getMetaHash() const { return files_.getMetaHash(); }
  bool metaFileHolds(const std::string& expectedHex) const { return files_.metaFileHolds(expectedHex); }
  // Smallest and largest ti and fi written: {tiMin, tiMax, fiMin, fiMax}.
  std::vector<int64_t> getIndexBounds() const { return {tiMin_, tiMax_, fiMin_, fiMax_}; }
  const cv::Mat& getImage8() const { return scratch_.front().image8; }

 private:
  // One worker's buffers for converting and encoding a tile.
  struct Scratch {
    cv::Mat image8;
    cv::Mat coverageMask;
    cv::Mat heldDb, heldWeights;       // a tile's held rows and one without data
    cv::Mat wholeImage8, wholeWeights; // such a tile's images at full height
    std::vector<uint8_t> imagePng;
    std::vector<uint8_t> weightPng;
  };
  struct Encoded; // a tile's record, digest and range, ready to store

  void convert(const cv::Mat& db, const cv::Mat& weights, Scratch& scratch, float& scale, float& offset,
               double& minDb, double& maxDb) const;
  // convert of a tile. Every step of the conversion works pixel by pixel or
  // over weighted pixels alone, so a tile holding some of its rows is
  // converted as those rows and one row without data, which gives the value
  // of every other row.
  void convertTile(const Tile0& tile, Scratch& scratch, float& scale, float& offset, double& minDb,
                   double& maxDb) const;
  void clipToHistogram(const cv::Mat& db, Scratch& scratch, float& scale, float& offset, double& minDb,
                       double& maxDb) const;
  void encode(const Tile0& tile, Scratch& scratch, Encoded& out) const;
  // The record of an 8-bit image and its weights, with the tile's cell and scaling.
  void pack(const Converted& cell, const cv::Mat& image8, const cv::Mat& weights, Scratch& scratch,
            Encoded& out) const;
  void store(const Converted& cell, const Encoded& encoded);
  void widenIndexBounds(int64_t ti, int64_t fi);

  std::shared_ptr<spdlog::logger> logger_;
  double lowerFraction_;
  double upperFraction_;
  int64_t tiMin_;
  int64_t tiMax_;
  int64_t fiMin_;
  int64_t fiMax_;
  FragmentFiles files_;
  mutable EmptyMaskCount emptyMasks_;
  std::vector<Scratch> scratch_;                 // per pool worker; the first for single tiles
  std::vector<Scratch> storeScratch_;            // per thread of storeConverted
  std::vector<std::unique_ptr<Encoded>> encoded_; // records waiting for their turn to be stored
};
