#pragma once
// Stage 2: gives every level-0 tile exactly one record in the merged files of
// the preparation directory. Stage 1 leaves one fragment record per tile and
// pass in "fragmented/"; a tile with one fragment is copied byte for byte, a
// tile with several is decoded, merged pixel by pixel by weight and encoded
// again. With IQ the IQ tiles are consolidated too (first of equal keys kept).
//
// The stage resumes at stage granularity through its checkpoint (stage byte 1):
// an interrupted merge starts over, a complete one is not repeated.

#include "records/iq_metadatum.h"
#include "records/sky_metadatum.h"
#include "records/data_files.h"
#include "records/rolling_data_file.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace spdlog { class logger; }
class MergedFiles;
class SDCMetadata;
struct StageProgress;
struct TileTable;

class Tile0Merger {
 public:
  // The engine passes the preparation directory as both directories. A bad
  // input directory is only logged; the stage then fails when it reads.
  Tile0Merger(const std::string& inputDirectory, const std::string& outputDirectory,
              std::shared_ptr<SDCMetadata> collection, uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes);
  ~Tile0Merger();
  Tile0Merger(const Tile0Merger&) = delete;
  Tile0Merger& operator=(const Tile0Merger&) = delete;

  // Runs the whole stage on the calling thread, writing progress (percent).
  // Returns when complete, when the checkpoint shows it complete, or on a stop.
  void process(StageProgress& progress);
  // Callable from any thread; the walks stop before their next record.
  void requestStop();

  // Called before the stop flag is read for each record, with the number of
  // records walked so far in this run (spectrogram walk, then IQ walk); lets
  // tests and tools stop at an exact record.
  void setRecordObserver(std::function<void(uint64_t walked)> observer);

 private:
  bool loadCheckpoint();
  void saveCheckpoint(bool complete);
  void mergeSDS(StageProgress& progress, const SkyMetadataMultiset& fragments);
  void mergeIQ(StageProgress& progress, const IQMetadataMultiset& fragments);
  const TileTable* getSDSData(const std::shared_ptr<SkyMetadatum>& m);
  void decodeTile(const std::shared_ptr<SkyMetadatum>& m);
  void mergeTile(const std::shared_ptr<SkyMetadatum>& m);
  void encodeMergedTile(const std::shared_ptr<SkyMetadatum>& m);
  void outputSkyFromInput(const std::shared_ptr<SkyMetadatum>& m);
  void outputIQFromInput(const std::shared_ptr<IQMetadatum>& m);
  // `digest` is the BLAKE3 of the `length` bytes, stored in the merged record.
  void writeSDSRecord(const std::shared_ptr<SkyMetadatum>& m, const uint8_t* bytes, uint64_t length,
                      const Blake3Digest& digest);
  void writeIQSRecord(const std::shared_ptr<IQMetadatum>& m, const uint8_t* bytes, uint64_t length,
                      const Blake3Digest& digest);

  bool stopRequested();
  // The stop flag alone, where no record is walked.
  bool stopBeforeWriting();
  void openInput(uint64_t fileIndex, const std::string& path);
  bool readRecord(uint64_t fileIndex, uint64_t start, uint64_t size);
  // readRecord, then true only when the bytes hash to `hash`; their digest is
  // left in recordDigest_.
  bool readVerifiedRecord(uint64_t fileIndex, uint64_t start, uint64_t size, const Blake3Digest& hash);
  void decodeFragment(const std::shared_ptr<SkyMetadatum>& m, const TileTable& r, cv::Mat& level,
                      cv::Mat& weight);
  std::string runningSdmHash() const;
  std::string runningIqmHash() const;

  struct InputFile {
    UniqueFile file;
    uint64_t size = 0;
  };

  std::atomic<bool> stop_{false};
  std::string inputDirectory_;
  std::string outputDirectory_;
  std::shared_ptr<SDCMetadata> collection_;
  std::string collectionId_;
  bool enableIQ_;
  std::string fragmentSdmHash_;
  std::string fragmentIqmHash_;
  std::shared_ptr<spdlog::logger> logger_;
  uint64_t dataFileLimit_;
  std::map<uint64_t, InputFile> inputs_;
  // The two merged file pairs; each keeps its running metadata digest after
  // closing, for the checkpoints that follow.
  std::unique_ptr<MergedFiles> sdsOut_;
  std::unique_ptr<MergedFiles> iqsOut_;
  std::vector<uint8_t> recordBuffer_;
  cv::Mat level_;        // CV_32F dB of the tile being merged
  cv::Mat weight_;       // CV_8U 0..255 of the tile being merged
  cv::Mat image8_;       // decoded or encoded 8-bit level image
  cv::Mat level2_;       // CV_32F dB of the fragment being merged
  cv::Mat weight2_;      // CV_8U weight of the fragment being merged
  cv::Mat mask_;         // pixels with any weight
  std::vector<uint8_t> levelPng_;
  std::vector<uint8_t> weightPng_;
  uint64_t tileHeight_;  // rows: time
  uint64_t tileWidth_;   // columns: frequency
  double timeSpan_;      // s covered by one level-0 tile
  double freqSpan_;      // Hz covered by one level-0 tile
  Blake3Digest recordDigest_{};
  std::function<void(uint64_t)> recordObserver_;
  uint64_t walked_ = 0; // records of both walks of this run, for the observer
};
