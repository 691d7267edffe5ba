#pragma once
// Stage one of a collection job: the downloaded GUPPI raw files become level-0
// spectrogram tiles (and, with IQ, IQ tiles) in the fragment files of the
// preparation directory, band of frequency tiles by band, with a checkpoint
// each time tiles reach disk, so a stopped or killed run resumes and ends with
// the same files as one that ran through.

#include "common/prec_time.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "server/level_0/stage1_plan.h"
#include "server/level_0/tile0_writer.h"
#include "common/stage_progress.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog { class logger; }
class GuppiBlock;
class GuppiHeader;
class GuppiReader;
class GuppiToSpectrum;
class IQPlane;
class IQTileWriter;
class Plane;
class SDCMetadata;
class StoreThread;

class Tiler0 {
 public:
  // memoryLimitGb > 0 is the budget itself; 0 or less takes it from the
  // configuration. Reads the collection's first header. Throws on bad input.
  Tiler0(const std::string& inputDir, const std::string& outputDir, std::shared_ptr<SDCMetadata> sdc,
         bool planOnly, float memoryLimitGb);
  ~Tiler0();
  Tiler0(const Tiler0&) = delete;
  Tiler0& operator=(const Tiler0&) = delete;

  // Runs stage one over every file group, resuming from the checkpoint, until
  // done or stopped. Failures throw; files and the last checkpoint stay.
  void process(StageProgress* progress);
  // Any thread: sets the stop flag and returns its previous value.
  bool requestStop();

  // Called after every checkpoint this run saves, in order, on the thread that
  // saved it (the store thread), which saves nothing more until it returns.
  using CheckpointObserver = std::function<void(const Level0CheckpointInfo&)>;
  void setCheckpointObserver(CheckpointObserver observer) { observer_ = std::move(observer); }

  // The memory plan's view of a collection whose first block header is `first`.
  static Stage1Geometry memoryGeometry(const GuppiHeader& first, const SDCMetadata& sdc);

  uint64_t getPassTileCount() const { return passTileCount; }
  const Stage1MemoryPlan& getMemoryPlan() const { return memoryPlan_; }
  double getSampleRate() const { return sampleRate; }
  // The paths of each file group, in processing order (known after process starts).
  const std::vector<std::vector<std::filesystem::path>>& getFileGroups() const { return fileGroups_; }

 private:
  // A block-loop state to replay from, and the checkpoint count when it was taken.
  struct LoopAnchor {
    ReplayAnchor at;
    uint64_t eventsBefore = 0;
  };

  void planMemory(float budgetGb);
  void fitPlanToPass(uint64_t bandTiles);
  void processFileGroup();
  int64_t firstActiveFreqIndex() const;
  bool selectActiveChannels(int64_t& firstChannel);
  bool describeChannels(int64_t firstChannel);
  void setUpPass(bool ascending);
  void intraPassResume();
  void blockLoop();
  void processBlockRows();
  void traceBlockState() const;
  bool handleTimeGap();
  // Computes `rows` spectrum rows (the converter's rowsAvailable at most).
  bool computeFftBatch(int64_t rows = 1);
  void addCompleteBatch();
  void addPartialBatch();
  // Places the batch handed over for placement beside the next transforms, if
  // one is waiting; everything that reads or moves the tiles comes after it.
  void placeWaitingBatch();
  int saveTilesForTime(int64_t rows);
  void convertRow();
  int rowStoreThreads(size_t tiles) const;
  void saveIqRow();
  void moveIqRowForward();

  void checkBlock() const;
  bool skipToBlock(int64_t file, int64_t blockIndex);
  void setIqTimeIndex(int64_t index);
  std::vector<double> channelCentresHz() const;
  bool replaying() const { return replayEvents_ > 0; }
  LoopAnchor makeAnchor(int64_t retained) const;
  void checkpointEvent(int64_t pendingRows, const LoopAnchor* anchor);
  void finishReplay(int64_t pendingRows);
  void saveCheckpoint(const Level0CheckpointInfo& record);
  void restorePendingRows(const Level0CheckpointInfo& record);

  std::atomic<uint8_t> stopRequested{0};
  std::string inputDir;
  std::string collectionId;
  std::string outputDir;
  std::shared_ptr<SDCMetadata> sdc;
  uint64_t dataFileStart = 0;
  bool enableIQ = false;
  uint64_t tileHeight = 0;
  uint64_t tileWidth = 0;
  double gridHz = 0.0;
  PrecTime gridSec;
  std::shared_ptr<spdlog::logger> logger;
  uint64_t limitNumFFTs = 0;
  bool planOnly = false;
  double sampleRate = -1.0;
  double rowDuration = 0.0;
  uint64_t numFileChannels = 0;
  uint64_t fftRowsThisPass = 0;
  uint64_t nfft = 0;
  uint64_t overlap = 0;
  uint64_t passTileCount = 1;
  Stage1MemoryPlan memoryPlan_;
  Stage1Geometry planGeometry_; // what memoryPlan_ was made from
  double planBudget_ = 0.0;
  uint64_t groupIndex = 0;
  std::shared_ptr<Level0CheckpointInfo> checkpoint;
  std::vector<uint8_t> checkpointBytes;
  std::vector<std::vector<uint8_t>> checkpointIqBytes;
  std::shared_ptr<Tile0Writer> tile0Writer;
  std::shared_ptr<IQTileWriter> iqTileWriter;
  std::shared_ptr<GuppiReader> reader;
  std::shared_ptr<GuppiBlock> block;
  uint64_t fileIndexBase = 0;
  int64_t samplePos = 0;
  PrecTime expectedTime;
  std::shared_ptr<GuppiToSpectrum> g2s;
  std::shared_ptr<Plane> tf;
  std::shared_ptr<IQPlane> iq;
  static constexpr uint64_t kBatchRows = 10;
  uint64_t batchRows = kBatchRows;
  int64_t firstActiveFreqInd = 0;
  double channelsLowHz = 0.0;
  double channelsHighHz = 0.0;
  uint64_t numActiveChannels = 0;
  int64_t currentTimeIndex = 0;
  StageProgress* progress = nullptr;

  // The pass in progress.
  uint64_t bandTiles_ = 0;       // tiles of this pass's band
  int64_t firstChannel_ = 0;
  double bandProgressHz_ = 0.0;  // band width inside the channels' range
  double groupObsFreq_ = 0.0;    // MHz
  PrecTime iqOrigin_;            // start of the group's first block
  int64_t alignSkip_ = 0;        // samples still to drop for the IQ row grid
  int64_t lastBlockFile_ = -1;   // reader file of the previous block
  bool resumeAtAnchor_ = false;  // the current block was placed by a resume
  uint64_t passEvents_ = 0;      // checkpoint saves of the pass (replayed ones too)
  LoopAnchor candidate_;         // the latest state a replay can start from
  LoopAnchor iqAnchor_;          // such a state at or before the IQ row in progress
  uint64_t replayEvents_ = 0;    // checkpoint saves still to replay without writing
  std::shared_ptr<Level0CheckpointInfo> replayTarget_;

  std::vector<std::vector<std::filesystem::path>> fileGroups_;
  std::vector<double> groupObsFreqs_;
  bool savedThisRun_ = false;
  StageProgress unusedProgress_; // when the caller passes none
  CheckpointObserver observer_;

  // A complete batch inside the current time row, placed among the next
  // rows' transforms (without IQ: those tiles are placed as before).
  struct WaitingBatch {
    cv::Mat rows;
    int64_t count = 0;
    PrecTime start;
  };
  std::optional<WaitingBatch> waiting_;

  // The row converted last, stored on the store thread with the next checkpoint.
  std::vector<Tile0Writer::Converted> convertedRow_;
  size_t convertedCount_ = 0;
  double powerMin_ = 0.0; // sdc bounds as of the rows converted so far
  double powerMax_ = 0.0;
  int storeThreads_ = 1;
  // Last: gone (its job done) before anything a job uses.
  std::unique_ptr<StoreThread> storer_;
};
