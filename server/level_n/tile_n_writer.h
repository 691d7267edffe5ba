#pragma once
// The file side of stage 3. Indexes the merged level-0 tiles of the prep
// directory ("{id}-{n}.sds", "{id}.sdm"), appends every zoomed-out tile after
// them (record to the current data file, then its 88-byte record to the .sdm),
// reads stored records back with their digest checked, and saves and loads the
// level-N checkpoint.
//
// Invariant between calls: the running digest covers exactly the .sdm bytes
// before metaFilePos, where the next record goes; curFilePos is the end of the
// valid data in the current data file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/data_files.h"
#include "records/meta_file_appender.h"
#include "records/rolling_data_file.h"
#include "records/sky_metadatum.h"
#include "server/level_n/zoom_range.h"

namespace cv { class Mat; }
namespace flatbuffers { class FlatBufferBuilder; }
namespace spdlog { class logger; }
class SDCMetadata;
struct TileTable;
struct LevelNCheckpoint;
struct LevelNCheckpointTable;

class TileNWriter {
 public:
  struct Options {
    // A record never ends past this byte of its data file.
    uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes;
    // GB available to the process; the checkpoint's memory test. Empty: /proc/meminfo.
    std::function<double()> availableMemoryGb;
  };

  TileNWriter(const std::string& prepDir, std::shared_ptr<SDCMetadata> sdcMetadata);
  TileNWriter(const std::string& prepDir, std::shared_ptr<SDCMetadata> sdcMetadata, Options options);
  ~TileNWriter();
  TileNWriter(const TileNWriter&) = delete;
  TileNWriter& operator=(const TileNWriter&) = delete;

  // The level-0 records of the .sdm (tz = fz = 0) and opens the data files and
  // the .sdm for appending after them. Without any level-0 record nothing is
  // opened and the set is empty.
  std::shared_ptr<SkyMetadataSet> prepare();

  // With a usable level-N checkpoint: reopens the files at its positions, drops
  // the .sdm after them, moves every record before them from `remaining` into
  // `tileIndex` and returns it. Without one: checks the level-0 records against
  // the descriptor's digest, cuts the .sdm back to them and returns empty.
  std::shared_ptr<LevelNCheckpoint> loadCheckpoint(const std::shared_ptr<SkyMetadataSet>& remaining,
                                                   const std::shared_ptr<SkyMetadataSet>& tileIndex);

  // Encodes the three 8-bit images as PNG and appends the tile record; returns
  // its metadatum (all fields set).
  std::shared_ptr<SkyMetadatum> saveChunkToDisk(const cv::Mat& mean8, const cv::Mat& peak8, const cv::Mat& weights,
                                                int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                                                float offset);

  // The stored record, digest and structure verified; valid until the next call.
  const TileTable* getSDSDataFromFile(const std::shared_ptr<SkyMetadatum>& record);

  // The two halves of saveChunkToDisk, for tiles encoded on several threads and
  // appended in order: encodeTile touches no file and may run on any thread at
  // once; appendTile writes like saveChunkToDisk.
  struct EncodedTile {
    int64_t ti = 0, fi = 0, tz = 0, fz = 0;
    std::vector<uint8_t> bytes;  // the tile record
    Blake3Digest digest{};       // of bytes
  };
  // What one encoding thread reuses from tile to tile, so that its PNG and
  // record buffers are not fresh pages every time.
  struct EncodeScratch {
    std::vector<uint8_t> png[3];
    std::unique_ptr<flatbuffers::FlatBufferBuilder> builder;
  };
  static void encodeTile(const cv::Mat& mean8, const cv::Mat& peak8, const cv::Mat& weights, int64_t ti, int64_t fi,
                         int64_t tz, int64_t fz, float scale, float offset, EncodedTile& out,
                         EncodeScratch* scratch = nullptr);
  // The two steps of encodeTile, so that a tile's three images can be encoded
  // on different threads: encodeImage is the PNG of one of them (mean, peak,
  // weights for png[0], [1], [2]); assembleTile makes the record of the three.
  static void encodeImage(const cv::Mat& image, std::vector<uint8_t>& png);
  static void assembleTile(EncodeScratch& scratch, int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                           float offset, EncodedTile& out);
  std::shared_ptr<SkyMetadatum> appendTile(const EncodedTile& tile);
  // The two halves of getSDSDataFromFile: readRecord reads the stored bytes
  // unchecked (one thread at a time, like every file call); checkRecord checks
  // them (digest, then structure), may run on any thread at once, and returns
  // the record inside `bytes`.
  void readRecord(const SkyMetadatum& record, std::vector<uint8_t>& out);
  const TileTable* checkRecord(const std::vector<uint8_t>& bytes, const SkyMetadatum& record) const;

  // Writes the descriptor (its sdmHash now the digest of the valid .sdm) and
  // then the checkpoint, which carries the same digest.
  void saveCheckpoint(const std::shared_ptr<SkyMetadatum>& topTile, const ZoomRange& range, uint64_t pileTileCount);

  uint64_t currentFileIndex() const { return data.index(); }
  uint64_t currentFilePos() const { return curFilePos; }
  uint64_t metaFilePosition() const { return meta.position(); }

 private:
  std::shared_ptr<SkyMetadatum> saveTileToDisk(const uint8_t* data, uint64_t len, const Blake3Digest& digest,
                                               int64_t ti, int64_t fi, int64_t tz, int64_t fz);
  // Every check of a level-N checkpoint that may reject it; false after an error log.
  bool checkpointUsable(const LevelNCheckpointTable* table);
  // Back to the level-0 state after no or a rejected checkpoint. `why` ends
  // the seek error text; `alsoExpected` is a rejected checkpoint's digest.
  void restartAfterLevel0(const char* why, const std::string& alsoExpected);
  // Feeds the .sdm bytes [0, bytes) into `into`, read through the .sdm stream.
  void hashMetaPrefix(uint64_t bytes, Blake3Stream& into, const std::string& seekError);
  // Cuts the .sdm to `bytes`, where appends go on; `digest` covers those bytes.
  void cutMetaFile(uint64_t bytes, const Blake3Stream& digest);
  // The descriptor's sdmHash becomes `hex`, stored at once when it changes.
  void adoptSdmHash(const std::string& hex);
  double availableMemoryGb() const;
  // At a roll-over: data file `index` stays open, read-only, in fbFile.
  void keepFullFileReadable(uint64_t index);
  // The open data file holding records of data file `index`, or null.
  FILE* dataFileFor(uint64_t index) const;

  std::shared_ptr<spdlog::logger> logger;
  std::string prepDir;
  std::shared_ptr<SDCMetadata> sdcMetadata;
  std::string collectionId;
  int64_t tileRows;
  int64_t tileCols;
  Options options;
  RollingDataFile data;            // the current data file, read/write
  uint64_t curFilePos;             // where the next record goes in it; reads move the stream
  std::vector<UniqueFile> fbFile;  // every earlier data file, read-only
  MetaFileAppender meta;           // the .sdm; its position is where the next record goes
  uint64_t level0Count = 0;        // level-0 records at the head of the .sdm
  uint64_t level0FileInd = 0;      // data file and end of the level-0 data
  uint64_t level0FilePos = 0;
  std::vector<uint8_t> readBuffer;
};
