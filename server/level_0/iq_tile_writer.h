#pragma once
// Stores IQ tiles: log-magnitude and phase of both polarisations as one 8-bit
// four-channel PNG plus the coverage weights as a PNG, in one IQTileTable record
// appended to "fragmented/{id}-{n}.iqs", and the tile's 88-byte IQMetadatum
// appended to "fragmented/{id}.iqm" after it. The writer keeps a running BLAKE3
// of the metadata file instead of re-reading it.

#include "server/level_0/fragment_files.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog { class logger; }
class IQTile;

class IQTileWriter {
 public:
  // 255 / 2 pi: phase (radians, 0 .. 2 pi) to 8-bit pixels.
  static constexpr double phaseScale = 40.58451048843331;

  // The limit is injectable so tests can roll over without 2 GB.
  IQTileWriter(const std::string& directory, uint64_t dataFileIndex, const std::string& collectionId,
               uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes);
  ~IQTileWriter();
  IQTileWriter(const IQTileWriter&) = delete;

  // Bytes one pool worker's encoding of rows x cols tiles holds at most: its
  // scratch images and PNGs, and the records waiting for their turn to be stored.
  static uint64_t workerBytes(uint64_t rows, uint64_t cols);
  IQTileWriter& operator=(const IQTileWriter&) = delete;

  void saveTileToDisk(const std::shared_ptr<IQTile>& tile);
  // The same for each tile in order: encoded on the pool, stored in the given
  // order, so the files hold the bytes of one saveTileToDisk after another. A
  // failure leaves the tiles before the failing one stored and no later one.
  void saveTilesToDisk(const std::vector<std::shared_ptr<IQTile>>& tiles);
  // Fills the image: channels 0, 1 log-magnitude of pols 0, 1 (pixel =
  // ln(|z| + 1e-10) x scale + offset over one range spanning 0 and every fully
  // covered pixel of both), channels 2, 3 their phase x phaseScale.
  void encodeTile(const std::vector<cv::Mat>& iqSum, const cv::Mat& weights, float& scale,
                  float& offset);
  // Continues where a checkpoint left the files (see FragmentFiles::loadCheckpoint).
  void loadCheckpoint(const std::string& metaName, const std::string& dataName, int64_t metaPos,
                      int64_t dataPos, uint64_t dataFileIndex, const std::string& expectedHash);
  // For a run without checkpoint: empties the fragment files first, so the
  // running hash describes the metadata file.
  void startEmpty();
  // The stage's one warning for the tiles stored with no fully covered pixel.
  void reportEmptyMasks() { emptyMasks_.report(*logger_, "IQ tiles"); }

  uint64_t getDataFileIndex() const { return files_.getDataFileIndex(); }
  int64_t getDataFilePos() const { return files_.getDataFilePos(); }
  int64_t getMetaFilePos() const { return files_.getMetaFilePos(); }
  std::string getDataFilePath() const { return files_.getDataFilePath(); }
  std::string getMetaFilePath() const { return files_.getMetaFilePath(); }
  std::string getMetaHash() const { return files_.getMetaHash(); }
  const cv::Mat& getIQImage() const { return scratch_.front().iqImage; }

 private:
  // One worker's buffers for encoding a tile.
  struct Scratch {
    cv::Mat iqImage;               // rows x cols CV_8UC4
    std::array<cv::Mat, 2> parts;  // real, imaginary of one polarisation
    std::array<cv::Mat, 2> magnitude;
    std::array<cv::Mat, 2> logMag; // CV_32F per polarisation
    std::array<cv::Mat, 2> phase;  // CV_32F radians per polarisation
    std::array<cv::Mat, 4> planes; // the four 8-bit channels of iqImage
    cv::Mat coverageMask;
    std::vector<uint8_t> iqPng;
    std::vector<uint8_t> weightPng;
  };
  struct Encoded; // a tile's record and digest, ready to store

  void encodeImage(const std::vector<cv::Mat>& iqSum, const cv::Mat& weights, Scratch& scratch, float& scale,
                   float& offset) const;
  void encode(const IQTile& tile, Scratch& scratch, Encoded& out) const;
  void store(const IQTile& tile, const Encoded& encoded);

  std::shared_ptr<spdlog::logger> logger_;
  FragmentFiles files_;
  mutable EmptyMaskCount emptyMasks_;
  std::vector<Scratch> scratch_;                  // per pool worker; the first for single tiles
  std::vector<std::unique_ptr<Encoded>> encoded_; // records waiting for their turn to be stored
};
