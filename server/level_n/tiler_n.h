#pragma once
// Stage 3: builds every zoomed-out level of a collection's tile pyramid from
// its merged level-0 tiles, pile by pile within a memory budget, saving a
// level-N checkpoint after every completed top tile.
//
// A tile (ti, fi, tz, fz) covers level-0 time indices [ti 2^tz, (ti+1) 2^tz)
// and frequency indices [fi 2^fz, (fi+1) 2^fz). Children: (2ti+k, fi, tz-1, fz)
// for tz > 0, (ti, 2fi+k, 0, fz-1) for tz = 0 < fz; so frequency zooming only
// happens at time zoom 0.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/sky_metadatum.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tile_index_box.h"
#include "server/level_n/tile_n_writer.h"
#include "server/level_n/zoom_range.h"

namespace spdlog { class logger; }
class SDCMetadata;
class TileReducer;
struct InflatedSDS;
struct StageProgress;

class TilerN {
 public:
  struct Options {
    // GB available to the process. Empty: /proc/meminfo.
    std::function<double()> availableMemoryGb;
    uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes;
  };

  // memoryOverrideGb <= 0 takes the budget from the configuration. A missing or
  // non-directory prep directory is only logged; process then throws.
  TilerN(std::shared_ptr<SDCMetadata> sdcMetadata, const std::string& prepDir, float memoryOverrideGb);
  TilerN(std::shared_ptr<SDCMetadata> sdcMetadata, const std::string& prepDir, float memoryOverrideGb,
         Options options);
  ~TilerN();
  TilerN(const TilerN&) = delete;
  TilerN& operator=(const TilerN&) = delete;

  // Runs the stage to completion or to a stop request; failures are thrown.
  // Writes the zoom limits into the descriptor at the end, also after a stop.
  void process(StageProgress& progress);
  // Callable from any thread.
  void requestStop();
  // Called after each saved checkpoint with the number saved in this run; lets
  // tests and tools stop at an exact pile.
  void setCheckpointObserver(std::function<void(uint64_t saved)> observer);

  // Highest zoom at which [min, max] still spans three tile indices (0..62).
  static int64_t calculateMaxZoom(int64_t minIndex, int64_t maxIndex);
  int64_t calculateMaxTimeZoom() const;
  int64_t calculateMaxFreqZoom() const;
  void findLevel0Ranges();
  // Every tile of the planned pyramid that is not in `index`.
  std::shared_ptr<SkyMetadataSet> buildToGenerate(const std::shared_ptr<SkyMetadataSet>& index);
  // Range of the next pile from the remaining tiles; returns its pile tile count.
  uint64_t zoomRangeForPile(ZoomRange& range, const std::shared_ptr<SkyMetadataSet>& remaining);
  // The remaining tiles at the range's top level, as a new set.
  std::shared_ptr<SkyMetadataSet> findTopTiles(const ZoomRange& range, const std::shared_ptr<SkyMetadataSet>& remaining);

  // The stored and indexed new tile, or empty when it has no child with content.
  std::shared_ptr<SkyMetadatum> generateTile(const std::shared_ptr<SkyMetadatum>& key);

  uint64_t getMaxTilesPerChunk() const { return maxTilesPerChunk; }
  int64_t getMaxTimeZoom() const { return maxTimeZoom; }
  int64_t getMaxFreqZoom() const { return maxFreqZoom; }
  const std::shared_ptr<SkyMetadataSet>& getTileIndex() const { return tileIndex; }

 private:
  // What one decode or reduce holds while it runs; a decoder's reducer only
  // inflates, so it never makes the reduce scratch.
  struct Worker {
    std::unique_ptr<TileReducer> reducer;
    std::vector<uint8_t> recordBytes;  // the record being decoded
  };
  // A reduced tile's 8-bit images and PNGs, from its reduce to its record.
  struct Encoder;
  // One item of a batch of piles, planned on the stage's thread: a stored tile
  // of a pile's lowest level to decode, a tile to generate, or the pile's
  // checkpoint, which is saved once every record before it is appended.
  struct PileTile {
    enum class Kind { Input, Tile, Checkpoint };
    Kind kind = Kind::Tile;
    std::shared_ptr<SkyMetadatum> key;                // an input's record; a checkpoint's top tile
    int64_t children[2] = {-1, -1};                   // earlier items of the batch
    std::shared_ptr<SkyMetadatum> storedChildren[2];  // to decode from their records
    InflatedSDS* storedSds[2] = {nullptr, nullptr};   // their buffers, from the start to the reduce
    bool content = false;                             // an input, or a tile with a child with content
    int consumers = 0;                                // later items using it as a child
    InflatedSDS* sds = nullptr;                       // while in use
    int holds = 0;                                    // uses of sds still to come
    TileNWriter::EncodedTile encoded;
    std::shared_ptr<SkyMetadatum> record;             // once appended
    ZoomRange range;                                  // a checkpoint's
    uint64_t pileTileCount = 0;
  };
  using PlannedTiles = std::map<std::shared_ptr<SkyMetadatum>, size_t, SkyMetadatumPtrComp>;

  bool stopped() const { return stopRequested.load(std::memory_order_relaxed) != 0; }
  int activeThreads() const;
  void addWorkers(std::deque<Worker>& pool, size_t count);
  // The crew of a batch whose largest pile has `demand` tiles with content and
  // whose items hold `need` decoded tiles at once when worked one by one; makes
  // its workers and encoders.
  Stage3Crew crewForBatch(uint64_t demand, uint64_t need);
  // The most decoded tiles the items hold at once when worked in order, one
  // after another: each from its start until its last parent is reduced, and
  // a tile's stored children while it is reduced.
  static uint64_t heldAtOnce(const std::vector<PileTile>& items);
  // A stored tile decoded from its record, its keys checked against the index;
  // callable from any task (the read takes the file lock).
  void decodeRecord(const SkyMetadatum& record, Worker& worker, InflatedSDS& out);
  // Appends the items of the pile under `top` (inputs, tiles level by level,
  // its checkpoint); returns the decoded-tile buffers it needs at most.
  uint64_t planPile(const std::shared_ptr<SkyMetadatum>& top, const ZoomRange& range, uint64_t pileTileCount,
                    const std::shared_ptr<SkyMetadataSet>& remaining, std::vector<PileTile>& items);
  // `planned`: items of the pile with content, whose tiles may be children.
  PileTile planTile(const std::shared_ptr<SkyMetadatum>& key, std::vector<PileTile>& items,
                    const PlannedTiles& planned);
  // Works the planned items on the pool, each tile as soon as its children
  // are reduced, its decodes, reduces and PNG encodes as separate steps within
  // the crew; appends the records and saves the checkpoints in list order and
  // indexes the tiles.
  void generateTiles(std::vector<PileTile>& items, const Stage3Crew& crew,
                     const std::shared_ptr<SkyMetadataSet>& remaining);

  std::atomic<uint8_t> stopRequested{0};
  std::shared_ptr<SDCMetadata> sdcMetadata;
  std::shared_ptr<TileNWriter> writer;
  std::string collectionId;
  std::string prepDir;
  uint64_t tileRows = 0;  // time
  uint64_t tileCols = 0;  // frequency
  std::shared_ptr<spdlog::logger> logger;
  int64_t l0TimeMax = 0, l0TimeMin = 0, l0FreqMax = 0, l0FreqMin = 0;
  int64_t maxTimeZoom = 0, maxFreqZoom = 0;
  std::shared_ptr<SkyMetadataSet> tileIndex;
  std::deque<Worker> workers;   // reducers, as many as the running batch's crew
  std::deque<Worker> decoders;  // decode lowest-level tiles beside them
  std::vector<std::unique_ptr<Encoder>> encoders;
  size_t plannedWorkers = 0;
  std::mutex fileMutex;         // the writer's files, read and appended one call at a time
  uint64_t maxTilesPerChunk = 0;
  uint64_t maxBatchItems = 0;   // items planned at once
  std::vector<std::unique_ptr<InflatedSDS>> decodedBuffers;  // reused from batch to batch
  std::function<void(uint64_t)> checkpointObserver;
  StageProgress* progress_ = nullptr;  // while process runs
  uint64_t savedCheckpoints = 0;
  uint64_t appendedTiles = 0;  // in the running batch
  double progressTotal = 1.0;
  bool halted = false;  // a stop was seen at a checkpoint: nothing more is written
};
