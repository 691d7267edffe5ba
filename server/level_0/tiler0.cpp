#include "server/level_0/tiler0.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "common/safe_name.h"
#include "common/utilities.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "server/level_0/guppi_block.h"
#include "server/level_0/guppi_reader.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "server/level_0/iq_plane.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/placement_code.h"
#include "server/level_0/plane.h"
#include "server/level_0/stage1_plan.h"
#include "common/stage_progress.h"
#include "server/level_0/store_thread.h"
#include "server/level_0/tile0_writer.h"
#include "server/level_0/tile_tasks.h"
#include "common/trace_enabled.h"

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(spdlog::logger& logger, const std::string& message) {
  logger.error("{}", message);
  throw std::runtime_error(message);
}

}  // namespace

// collectionId reads sdc_ before it is moved into sdc, and other members read sdc; members
// initialise in declaration order, so the class must declare collectionId before sdc and those
// others after it. Negative tile sizes become 0, which the geometry check refuses.
Tiler0::Tiler0(const std::string& inputDir_, const std::string& outputDir_, std::shared_ptr<SDCMetadata> sdc_,
               bool planOnly_, float memoryLimitGb)
    : inputDir(inputDir_),
      collectionId(sdc_->basename),
      outputDir(outputDir_),
      sdc(std::move(sdc_)),
      enableIQ(sdc->enableIQ),
      tileHeight(static_cast<uint64_t>(std::max(sdc->tileSize.height, 0))),
      tileWidth(static_cast<uint64_t>(std::max(sdc->tileSize.width, 0))),
      gridHz(sdc->gridHz),
      gridSec(sdc->gridSec > 0.0 ? PrecTime(sdc->gridSec) : PrecTime()),
      logger(named_logger("Stage1")),
      limitNumFFTs(sdc->limitNumFFTs),
      planOnly(planOnly_),
      nfft(sdc->nfft),
      overlap(sdc->overlap) {
  // The descriptor may come from a file: its geometry must be one the
  // converter and the planes can work with.
  if (tileHeight == 0 || tileWidth == 0 || nfft < 2 || nfft % 2 != 0 || nfft > (uint64_t{1} << 40) ||
      overlap != nfft / 2 || !(gridHz > 0.0) || !(sdc->gridSec > 0.0) || sdc->iqFiles.empty()) {
    // The overlap of exactly half a row matters later: anchors retain either 0 or nfft / 2
    // samples, and rows advance by nfft - overlap, the same half. For nfft 1024 the overlap must
    // be 512.
    fail(*logger, fmt::format("Invalid collection geometry: nfft {}, overlap {}, tile {} x {}, grid {} Hz x {} s, {} files",
                              nfft, overlap, tileWidth, tileHeight, gridHz, sdc->gridSec, sdc->iqFiles.size()));
  }
  for (const auto& file : sdc->iqFiles) check_safe_file_name(file.filename);

  // A positive memoryLimitGb is taken as given; zero, negative or NaN fails the comparison below,
  // and the budget comes from the configuration and the available memory.
  float budget = memoryLimitGb;
  if (!(memoryLimitGb > 0.0f)) {
    const auto available = static_cast<float>(get_available_memory_gb());
    logger->info("Available memory: {} GB", available);
    const auto config = Config::config_struct();
    std::string message;
    budget = configured_memory_budget_gb(config->server.engine.memory_limit_method,
                                         config->server.engine.memory_limit, available, &message);
    logger->info("{}", message);
    if (budget <= 0.0f) fail(*logger, "Not enough memory available");
  }

  GuppiReader first(fs::path(inputDir) / sdc->iqFiles.front().filename, sdc->swapIQ, sdc->invChanOrder);
  // The pointer is taken before the read because advance_block fills the reader's own block; the
  // header checks below rely on that.
  block = first.get_block_ptr();
  if (!first.advance_block(false, 0, 0)) fail(*logger, "Failed to read first header!");
  if (block->header.NPOL != 2) fail(*logger, fmt::format("npols != 2! {}", block->header.NPOL));
  sampleRate = block->header.sample_rate;
  numFileChannels = static_cast<uint64_t>(std::max<int64_t>(block->header.OBSNCHAN, 0));
  rowDuration = static_cast<double>(nfft - overlap) / sampleRate;
  planMemory(budget);
  block.reset();
}

// The pass width from every large buffer a pass holds; a budget that holds no
// pass at all is refused before anything is written.
Stage1Geometry Tiler0::memoryGeometry(const GuppiHeader& first, const SDCMetadata& sdc) {
  Stage1Geometry g;
  g.fileChannels = static_cast<uint64_t>(std::max<int64_t>(first.OBSNCHAN, 0));
  g.channelBlockBytes = first.OBSNCHAN > 0 ? static_cast<uint64_t>(std::max<int64_t>(first.BLOCSIZE / first.OBSNCHAN, 0)) : 0;
  g.samplesPerBlock = static_cast<uint64_t>(std::max<int64_t>(first.samples_per_block, 0));
  g.nfft = sdc.nfft;
  g.tileWidth = static_cast<uint64_t>(std::max(sdc.tileSize.width, 0));
  g.tileHeight = static_cast<uint64_t>(std::max(sdc.tileSize.height, 0));
  g.enableIQ = sdc.enableIQ;
  g.gridHz = sdc.gridHz;
  g.sampleRate = first.sample_rate;
  g.batchRows = kBatchRows;
  // The machine's cores rather than the threads in use: the passes, and so the
  // order of the stored records, must not depend on the thread count.
  g.cores = static_cast<uint64_t>(std::max(cv::getNumberOfCPUs(), 1));
  // A collection shorter than a tile's span reaches only some of its rows:
  // the tiles keep those, from the files' time spans the job measured.
  if (!sdc.frontEndSettings.empty() && sdc.frontEndSettings.size() == sdc.iqFiles.size() && first.sample_rate > 0.0) {
    double start = sdc.frontEndSettings.front().timeSec.min;
    double end = sdc.frontEndSettings.front().timeSec.max;
    for (const FrontEndSetting& setting : sdc.frontEndSettings) {
      start = std::min(start, setting.timeSec.min);
      end = std::max(end, setting.timeSec.max);
    }
    const double rowSec = static_cast<double>(sdc.nfft - sdc.overlap) / first.sample_rate;
    g.heldRows = stage1_held_rows(end - start, sdc.gridSec, g.tileHeight, rowSec, g.batchRows);
  }
  return g;
}

void Tiler0::planMemory(float budgetGb) {
  const Stage1Geometry g = memoryGeometry(block->header, *sdc);
  const double budget = static_cast<double>(budgetGb) * 1e9;
  planGeometry_ = g;
  planBudget_ = budget;
  memoryPlan_ = plan_stage1_memory(g, budget);
  const Stage1PassBytes& b = memoryPlan_.bytes;
  const auto mb = [](uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  if (memoryPlan_.passTileCount == 0) {
    fail(*logger, fmt::format("Memory budget of {} GB is too small: a pass of one frequency tile ({} channels of {} "
                              "samples per block, nfft {}, tiles of {} x {}{}) needs {:.3f} GB",
                              budgetGb, memoryPlan_.channels, g.samplesPerBlock, nfft, tileWidth, tileHeight,
                              enableIQ ? " with IQ" : "", static_cast<double>(b.total()) / 1e9));
  }
  passTileCount = memoryPlan_.passTileCount;
  logger->info("Memory plan: {} tiles per pass of {} held rows each, at most {} channels and {} IQ tiles, {} tile "
               "workers: {:.1f} MB of {:.1f} MB (base {:.1f}, FFT {:.1f}, workers {:.1f}, reader {:.1f}, converter "
               "{:.1f}, checkpoint {:.1f}, tiles {:.1f}, IQ tiles {:.1f}, stored row {:.1f}, placed batch {:.1f})",
               passTileCount, memoryPlan_.heldRows, memoryPlan_.channels, memoryPlan_.iqTiles, memoryPlan_.workers,
               mb(b.total()),
               budget / 1e6, mb(b.base), mb(b.fft), mb(b.workers), mb(b.reader), mb(b.converter), mb(b.checkpoint),
               mb(b.tiles), mb(b.iqTiles), mb(b.storedRow), mb(b.placedBatch));
}

// A resumed pass wider than the plan's holds more tiles than it counted: the
// rest of the run does beside the passes only what fits beside that one.
void Tiler0::fitPlanToPass(uint64_t bandTiles) {
  const Stage1MemoryPlan wider = stage1_plan_for_pass(planGeometry_, planBudget_, memoryPlan_, bandTiles);
  memoryPlan_.storeBeside = wider.storeBeside;
  memoryPlan_.placeBeside = wider.placeBeside;
  memoryPlan_.readAhead = wider.readAhead;
  memoryPlan_.bytes = wider.bytes;
  logger->info("The resumed pass of {} tiles holds {:.1f} MB: rows stored {} the next row's work, batches placed {} "
               "the next batch's transforms, blocks read {}",
               bandTiles, static_cast<double>(wider.bytes.total()) / 1e6, wider.storeBeside ? "beside" : "before",
               wider.placeBeside ? "beside" : "before", wider.readAhead ? "ahead" : "when needed");
}

Tiler0::~Tiler0() { logger->debug("Tiler0 destructor"); }

// Returns whether a stop was already requested. The loops poll the flag between groups, passes and
// blocks, so the rows of the block in hand are still computed.
bool Tiler0::requestStop() { return stopRequested.exchange(1) != 0; }

void Tiler0::process(StageProgress* progress_) {
  progress = progress_ ? progress_ : &unusedProgress_;
  // The tile work holds the buffers of as many workers as the plan counted.
  const TileWorkerCap workerCap(memoryPlan_.workers);
  // Buffers of 4 MiB and more get pages of their own, given back when freed.
  // Left to itself the allocator raises that bound up to 32 MiB as large
  // buffers are freed and carves later ones from the heaps of whichever pool
  // thread asks: over the 26 passes of a 1 GiB file under 0.25 GB, 70 MB of
  // freed pages stayed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  savedThisRun_ = false;

  fileGroups_.clear();
  groupObsFreqs_.clear();
  std::vector<fs::path> paths;
  std::vector<double> obsfreqs;
  for (const auto& file : sdc->iqFiles) {
    check_safe_file_name(file.filename);
    paths.push_back(fs::path(inputDir) / file.filename);
    GuppiReader probe(paths.back(), sdc->swapIQ, sdc->invChanOrder);
    if (!probe.advance_block(false, 0, 0)) {
      logger->error("No header in {}", paths.back().string());
      fail(*logger, "Failed to read first header!");
    }
    obsfreqs.push_back(probe.get_block_ptr()->header.OBSFREQ);
  }
  for (const auto& group : group_files_by_obsfreq(obsfreqs)) {
    fileGroups_.emplace_back();
    for (size_t i : group) fileGroups_.back().push_back(paths[i]);
    groupObsFreqs_.push_back(obsfreqs[group.front()]);
  }

  // Encoding threads beside the pool: as many as the plan counted workers for.
  storeThreads_ = std::max(1, std::min(cv::getNumThreads(), memoryPlan_.workers));
  storer_ = std::make_unique<StoreThread>();
  // However the run ends, nothing is written after it returns.
  struct StoreDrain {
    StoreThread& storer;
    ~StoreDrain() { storer.waitQuietly(); }
  } storeDrain{*storer_};
  tile0Writer = std::make_shared<Tile0Writer>(outputDir, dataFileStart, collectionId, -1.0, 2.0);
  if (enableIQ) iqTileWriter = std::make_shared<IQTileWriter>(outputDir, dataFileStart, collectionId);
  // However the run ends, its empty-mask tiles are one warning per kind.
  struct EmptyMaskReport {
    Tile0Writer& tiles;
    IQTileWriter* iqTiles;
    ~EmptyMaskReport() {
      tiles.reportEmptyMasks();
      if (iqTiles) iqTiles->reportEmptyMasks();
    }
  } emptyMaskReport{*tile0Writer, iqTileWriter.get()};

  checkpoint = loadLevel0Checkpoint(sdc, fileGroups_, reader, *tile0Writer, iqTileWriter.get(), logger);
  if (!checkpoint) {
    // Nothing to continue from: fragments of an earlier run must not stay in front.
    tile0Writer->startEmpty();
    if (iqTileWriter) iqTileWriter->startEmpty();
    groupIndex = 0;
  } else if (checkpoint->groupComplete) {
    groupIndex = checkpoint->groupIndex + 1;
    progress->progress.store(checkpoint->progress);
    checkpoint.reset();
  } else {
    groupIndex = checkpoint->groupIndex;
  }
  fileIndexBase = 0;
  for (uint64_t g = 0; g < groupIndex && g < fileGroups_.size(); ++g) fileIndexBase += fileGroups_[g].size();
  powerMin_ = sdc->bounds.power_min;
  powerMax_ = sdc->bounds.power_max;

  while (groupIndex < fileGroups_.size()) {
    if (stopRequested.load()) {
      logger->info("Stop requested");
      break;
    }
    if (!checkpoint) {
      reader = std::make_shared<GuppiReader>(fileGroups_[groupIndex], sdc->swapIQ, sdc->invChanOrder);
    }
    // The converter takes 8-bit samples as read: no unpacked copy of each block.
    reader->keep_8bit_bytes(true);
    reader->rewind();
    if (!reader->advance_block(false, 0, 0)) fail(*logger, "Failed to read first header!");
    block = reader->get_block_ptr();
    groupObsFreq_ = groupObsFreqs_[groupIndex];
    processFileGroup();
    fileIndexBase += fileGroups_[groupIndex].size();
    groupIndex += 1;
  }

  storer_->wait();
  if (!savedThisRun_) {
    // Nothing was written this run, so there is nothing new to prove; the
    // writers checked the files against the checkpoint when they reloaded.
    logger->debug("No checkpoint saved in this run");
  } else {
    const std::string h = blake3_file_hex(sdm_file_path(outputDir, collectionId, true));
    if (h != sdc->sdmHash) {
      logger->error("sdm hash mismatch: {} != {}", h, sdc->sdmHash);
      throw std::runtime_error("sdm hash mismatch");
    }
  }
}

void Tiler0::processFileGroup() {
  reader->rewind();
  if (checkpoint) progress->progress.store(checkpoint->progress);
  firstActiveFreqInd = firstActiveFreqIndex();
  logger->debug("First active tile({}) = {} MHz", firstActiveFreqInd,
                static_cast<double>(firstActiveFreqInd) * gridHz * 1e-6);

  for (;;) {
    fftRowsThisPass = 0;
    if (stopRequested.load()) {
      logger->info("Stop requested");
      logger->info("Done");
      return;
    }
    bandTiles_ = passTileCount;
    bool intraPass = false;
    if (checkpoint) {
      logger->info("Found checkpoint");
      firstActiveFreqInd = checkpoint->firstActiveFreqInd;
      passTileCount = std::min(checkpoint->passTileCount, passTileCount);
      if (checkpoint->passComplete) {
        logger->debug("pass-level checkpoint, advance firstActiveFreqInd");
        firstActiveFreqInd += static_cast<int64_t>(checkpoint->passTileCount);
        logger->debug("Pass-level checkpoint. Can delete it now");
        checkpoint.reset();
        bandTiles_ = passTileCount;
      } else {
        // The pass in progress keeps its band whatever the budget is now; a
        // smaller budget narrows the passes after it.
        bandTiles_ = checkpoint->passTileCount;
        intraPass = true;
        if (bandTiles_ > passTileCount) fitPlanToPass(bandTiles_);
      }
    }
    const double bandLow = static_cast<double>(firstActiveFreqInd) * gridHz;
    const double bandHigh = static_cast<double>(firstActiveFreqInd + static_cast<int64_t>(bandTiles_)) * gridHz;
    logger->debug("Using tiles [{}, {}) --> {}-{} MHz", firstActiveFreqInd,
                  firstActiveFreqInd + static_cast<int64_t>(bandTiles_), bandLow * 1e-6, bandHigh * 1e-6);

    if (!selectActiveChannels(firstChannel_)) {
      if (intraPass) fail(*logger, "Checkpoint file has a pass that reads no channel");
      logger->info("Unable to find channel containing frequency range of interest. We're done!");
      break;
    }
    const bool ascending = describeChannels(firstChannel_);
    logger->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}%% of {} MHz", bandLow * 1e-6, bandHigh * 1e-6,
                  channelsLowHz * 1e-6, channelsHighHz * 1e-6,
                  (bandHigh - bandLow) * 100 / (channelsHighHz - channelsLowHz),
                  (channelsHighHz - channelsLowHz) * 1e-6);
    if (planOnly) {
      checkpoint.reset();
      firstActiveFreqInd += static_cast<int64_t>(bandTiles_);
      continue;
    }
    bandProgressHz_ = band_overlap_hz(bandLow, bandHigh, channelsLowHz, channelsHighHz);

    setUpPass(ascending);
    if (intraPass) intraPassResume();
    blockLoop();
    placeWaitingBatch();

    if (stopRequested.load()) {
      logger->info("Stop requested");
      logger->info("Done");
      return;
    }
    if (g2s->rowsInBatch() != 0) addPartialBatch();
    if (replaying()) fail(*logger, "Failed to replay the pass up to its checkpoint: the input ended first");
    if (iq && iq->hasUnsavedTiles()) {
      logger->debug("Save last iq tiles to disk");
      storer_->wait();
      iq->saveFilledTiles();
      iq->recycleTiles();
    }
    if (tf->hasUnsavedTiles()) {
      logger->debug("Save last tiles to disk");
      convertRow();
      saveCheckpoint(Level0CheckpointInfo{.groupIndex = groupIndex,
                                          .firstActiveFreqInd = firstActiveFreqInd,
                                          .passTileCount = bandTiles_,
                                          .passComplete = true,
                                          .currentTimeIndex = currentTimeIndex,
                                          .progress = progress->progress.load()});
      tf->recycleTiles();
    }
    firstActiveFreqInd += static_cast<int64_t>(bandTiles_);
  }

  if (!stopRequested.load()) {
    saveCheckpoint(Level0CheckpointInfo{.groupComplete = true,
                                        .groupIndex = groupIndex,
                                        .passComplete = true,
                                        .progress = progress->progress.load()});
  }
  logger->info("Done");
}

std::vector<double> Tiler0::channelCentresHz() const {
  std::vector<double> centres(numFileChannels);
  for (uint64_t c = 0; c < numFileChannels; ++c) {
    centres[c] = block->get_channel_frequency(static_cast<int64_t>(c)) * 1e6;
  }
  return centres;
}

// File channels can run up or down in frequency, so the lower of the two ends is used, less half a
// channel. A lowest centre of 100 MHz, a sample rate of 2 MHz and a grid of 0.5 MHz give index
// 198.
int64_t Tiler0::firstActiveFreqIndex() const {
  const double lowest = std::min(block->get_channel_frequency(static_cast<int64_t>(numFileChannels) - 1),
                                 block->get_channel_frequency(0));
  return static_cast<int64_t>(std::trunc((lowest * 1e6 - sampleRate / 2) / gridHz));
}

// Writes the first channel to the argument and the count to numActiveChannels, which
// describeChannels and setUpPass read afterwards. The trace loop just logs; select_active_channels
// makes the choice. False means that no channel reaches the band.
bool Tiler0::selectActiveChannels(int64_t& firstChannel) {
  const double bandLow = static_cast<double>(firstActiveFreqInd) * gridHz;
  const double bandHigh = static_cast<double>(firstActiveFreqInd + static_cast<int64_t>(bandTiles_)) * gridHz;
  const std::vector<double> centres = channelCentresHz();
  if (trace_enabled(*logger)) {
    for (size_t c = 0; c < centres.size(); ++c) {
      const double lo = centres[c] - sampleRate / 2;
      const double hi = centres[c] + sampleRate / 2;
      logger->trace("Channel {} frequency: {} - {} MHz", c, lo * 1e-6, hi * 1e-6);
      if (bandLow <= hi && lo <= bandHigh) logger->trace("Using channel {}: frequency {}-{} MHz", c, lo * 1e-6, hi * 1e-6);
    }
  }
  const ActiveChannels active = select_active_channels(centres, sampleRate, bandLow, bandHigh);
  firstChannel = active.first;
  numActiveChannels = static_cast<uint64_t>(active.count);
  logger->info("active channels: [{}, {})", active.first, active.first + active.count);
  return active.count > 0;
}

// Needs the count left by selectActiveChannels. It stores the edges of the chosen channels, which
// go into the progress share, the converter and the checkpoints.
bool Tiler0::describeChannels(int64_t firstChannel) {
  const ChannelSpan span = describe_channels(channelCentresHz(), sampleRate, firstChannel,
                                             static_cast<int64_t>(numActiveChannels));
  channelsLowHz = span.lowHz;
  channelsHighHz = span.highHz;
  logger->debug("Channels occupy {}-{} MHz. They are {} in frequency", channelsLowHz * 1e-6, channelsHighHz * 1e-6,
                span.ascending ? "ascending" : "descending");
  return span.ascending;
}

void Tiler0::setUpPass(bool ascending) {
  reader->rewind();
  if (!reader->advance_block(false, 0, 0)) fail(*logger, "Failed to read first header!");
  const GuppiHeader firstHeader = block->header;
  reader->rewind();
  const double bandLow = static_cast<double>(firstActiveFreqInd) * gridHz;
  const double bandHigh = static_cast<double>(firstActiveFreqInd + static_cast<int64_t>(bandTiles_)) * gridHz;

  // The last pass's tiles and converter go before this pass's are made, so
  // that the two never take memory at once, and the allocator hands their
  // pages back: the new pass's buffers have other sizes and would not fit in
  // all of the holes. The tiles alone, all of one size, go on in the new
  // pass: freeing and touching them again would cost more than their work.
  // A batch of a pass that stopped is not placed in this one.
  waiting_.reset();
  const bool earlierPass = tf != nullptr;
  std::deque<std::shared_ptr<Tile0>> tiles;
  if (tf) tiles = tf->releaseTiles();
  if (tiles.size() > bandTiles_) tiles.resize(bandTiles_);
  tf.reset();
  iq.reset();
  g2s.reset();
  if (earlierPass) malloc_trim(0);
  g2s = std::make_shared<GuppiToSpectrum>(nfft, overlap, numActiveChannels, batchRows, ascending, rowDuration,
                                          channelsLowHz, static_cast<double>(numActiveChannels) * sampleRate, logger,
                                          0, enableIQ);
  tf = std::make_shared<Plane>(tile0Writer, gridSec, tileHeight, tileWidth, gridHz);
  tf->setHeldRows(memoryPlan_.heldRows);
  tf->adoptTiles(std::move(tiles));
  tf->setActiveFreqRange(firstActiveFreqInd, bandTiles_);
  iqOrigin_ = firstHeader.block_start_time;
  if (enableIQ) {
    iq = std::make_shared<IQPlane>(iqTileWriter, gridSec, tileHeight, tileWidth, nfft, gridHz, ascending);
    iq->setActiveChannels(iqOrigin_, firstChannel_, static_cast<int64_t>(numActiveChannels), sampleRate,
                          channelsLowHz, {bandLow, bandHigh});
    iq->setFes(fileIndexBase);
  }
  expectedTime = firstHeader.block_start_time;
  g2s->startBatchAt(firstHeader, reader->get_file_index());
  currentTimeIndex = static_cast<int64_t>(std::trunc((g2s->getStartTime() / gridSec).to_double()));
  tf->setTimeIndex(currentTimeIndex);
  if (iq) iq->setTimeIndexFromTime(g2s->getStartTime());

  samplePos = 0;
  lastBlockFile_ = -1;
  alignSkip_ = 0;
  resumeAtAnchor_ = false;
  passEvents_ = 0;
  candidate_ = {};
  iqAnchor_ = {};
  replayEvents_ = 0;
  replayTarget_.reset();
}

// The block loop of a pass.
void Tiler0::blockLoop() {
  for (;;) {
    if (limitNumFFTs != 0 && fftRowsThisPass >= limitNumFFTs) {
      logger->info("Limiting number of FFTs to {}", limitNumFFTs);
      break;
    }
    if (resumeAtAnchor_) {
      // The resume already read this block and handed it to the converter.
      resumeAtAnchor_ = false;
    } else {
      samplePos = 0;
      if (!reader->advance_block(true, firstChannel_, static_cast<int64_t>(numActiveChannels))) {
        logger->debug("Completed reading input");
        break;
      }
      checkBlock();
      if (iq) iq->setFes(fileIndexBase + static_cast<uint64_t>(reader->get_file_index()));
      const PrecTime t = block->header.get_sample_time(samplePos);
      if (t == expectedTime) {
        logger->debug("WITHIN: block start at {}, timeStamp = {}", block->header.block_start_time.to_string(),
                      expectedTime.to_string());
      } else {
        const bool drop = handleTimeGap();
        logger->debug("Handled time gap. g2s->StartTime = {}", g2s->getStartTime().to_string());
        if (drop) continue;
      }
      g2s->addBlock(*block, reader->get_file_index());
      if (alignSkip_ > 0) {
        // Rows after an unbridged gap start on the IQ row grid.
        const int64_t skip = std::min(alignSkip_, block->header.samples_per_block);
        samplePos = skip;
        g2s->skipBlockSamples(skip);
        alignSkip_ -= skip;
      }
      if (g2s->samplesHeld() == 0 && g2s->rowsInBatch() == 0 && alignSkip_ == 0) {
        candidate_ = makeAnchor(0);
        if (!iq || !iq->hasUnsavedTiles()) iqAnchor_ = candidate_;
      }
      traceBlockState();
    }
    // The converter holds this block now; the next is read beside its rows.
    if (memoryPlan_.readAhead) reader->read_ahead();
    processBlockRows();
    // Progress counts the data time read (band x seconds), so a pass adds its
    // share of the preparation's total exactly, the last half row included.
    if (!replaying()) {
      progress->progress.fetch_add(bandProgressHz_ * static_cast<double>(block->header.samples_per_block) / sampleRate);
    }
    lastBlockFile_ = reader->get_file_index();
    expectedTime = block->header.get_sample_time(block->header.samples_per_block);
    if (stopRequested.load()) break;
  }
}

// Computes the rows that the block completes and keeps the rest for the next block; the loop
// relies on computeFftBatch moving samplePos on. With nfft 1024 and nothing held, 4096 samples
// give 7 rows: the first takes 1024, each later one 512.
void Tiler0::processBlockRows() {
  const int64_t samplesPerBlock = block->header.samples_per_block;
  const int64_t half = static_cast<int64_t>(nfft / 2);
  bool limited = limitNumFFTs != 0 && fftRowsThisPass >= limitNumFFTs;
  while (!limited && g2s->samplesNeeded() + samplePos <= samplesPerBlock) {
    const int64_t needed = g2s->samplesNeeded();
    // The rows up to the batch's end that the block holds, at once.
    int64_t rows = g2s->rowsAvailable(samplePos);
    if (limitNumFFTs != 0) rows = std::min<int64_t>(rows, static_cast<int64_t>(limitNumFFTs - fftRowsThisPass));
    const bool done = computeFftBatch(std::max<int64_t>(rows, 1));
    // The row took its last half from this block: a replay can rebuild the
    // converter here from the block alone.
    if (done && (needed >= half || rows > 1)) {
      // The half row before samplePos is the overlap the next row needs, so the anchor retains it;
      // the batch has just been placed, so no rows are pending.
      candidate_ = makeAnchor(half);
      if (!iq || !iq->hasUnsavedTiles()) iqAnchor_ = candidate_;
    }
    if (limitNumFFTs != 0 && fftRowsThisPass >= limitNumFFTs) {
      logger->info("Limiting number of FFTs to {}", limitNumFFTs);
      limited = true;
    }
  }
  const int64_t rest = samplesPerBlock - samplePos;
  if (rest > 0) {
    if (trace_enabled(*logger)) logger->trace("Handle {} unprocessed samples", rest);
    // Normally the rest is less than a row needs and fits whole. After the FFT limit stops the
    // loop it can be longer, and the bound keeps the converter at one row of samples.
    const int64_t n = std::min(rest, static_cast<int64_t>(nfft) - g2s->samplesHeld());
    g2s->appendSamples(samplePos, n);
  }
}

void Tiler0::traceBlockState() const {
  if (!trace_enabled(*logger)) return;
  logger->trace("Expected Current Time: {}", expectedTime.to_string());
  logger->trace("    Successfully read block {}", reader->get_block_index());
  logger->trace("    samples/chan/pol: {}", block->header.samples_per_block);
  logger->trace("    File pos: {}", reader->get_file_position());
  logger->trace("    FFT batch row ({} total): {}", batchRows, g2s->rowsInBatch());
  logger->trace("    Samples needed for this FFT row: {}", g2s->samplesNeeded());
  logger->trace("    Start time for this FFT batch: {}", g2s->getStartTime().to_string());
}

// Every block, not only the first header, must have the shape the pass was
// planned for; the file is outside input.
void Tiler0::checkBlock() const {
  // Call this after a read of the active channels, since the block's shape is compared too.
  const GuppiHeader& h = block->header;
  auto mismatch = [&](const char* what, auto value, auto expected) {
    fail(*logger, fmt::format("Block {} of {} has {} {}, expected {}", reader->get_block_index(),
                              reader->get_current_filename(), what, value, expected));
  };
  if (h.NPOL != 2) mismatch("NPOL", h.NPOL, 2);
  if (h.OBSNCHAN != static_cast<int64_t>(numFileChannels)) mismatch("OBSNCHAN", h.OBSNCHAN, numFileChannels);
  if (h.samples_per_block <= 0 || block->shape[1] != h.samples_per_block) {
    mismatch("samples per block", h.samples_per_block, block->shape[1]);
  }
  if (block->shape[0] != static_cast<int64_t>(numActiveChannels)) mismatch("channels read", block->shape[0], numActiveChannels);
  if (h.sample_rate != sampleRate) mismatch("sample rate", h.sample_rate, sampleRate);
  if (h.OBSFREQ != groupObsFreq_) mismatch("OBSFREQ", h.OBSFREQ, groupObsFreq_);
}

bool Tiler0::handleTimeGap() {
  const GuppiHeader& h = block->header;
  const double gapSec = (h.block_start_time - expectedTime).to_double();
  const auto gap = static_cast<int64_t>(std::llround(gapSec * sampleRate));
  const auto newTimeIndex = static_cast<int64_t>(std::trunc((h.block_start_time / gridSec).to_double()));
  logger->debug("Handle time gap: {} vs {} = {} secs = {} samples", h.block_start_time.to_string(),
                expectedTime.to_string(), gapSec, gap);
  if (gap < 0) {
    logger->warn("Negative sample gap: {} samples. Dropping block", gap);
    return true;
  }
  // A gap inside a file is part of the file's time span; one between files is not.
  if (!replaying() && reader->get_file_index() == lastBlockFile_) progress->progress.fetch_add(bandProgressHz_ * gapSec);
  if (gap < g2s->samplesNeeded()) {
    logger->warn("Adding {} zeros to rawSplitBlock", gap);
    g2s->addZeros(gap);
    samplePos = 0;
    expectedTime = h.block_start_time;
    return false;
  }
  logger->warn("sample gap big enough to fill current FFT row");
  const int64_t zeros = g2s->samplesNeeded();
  g2s->addZeros(zeros);
  computeFftBatch();
  // Not bridged: samples of the gap were left out, so with IQ the new block's
  // rows must be moved onto the IQ row grid (the level-0 grid takes any time).
  if (enableIQ && zeros != gap) {
    const auto offset = static_cast<int64_t>(std::llround((h.block_start_time - iqOrigin_).to_double() * sampleRate));
    alignSkip_ = iq_row_alignment_skip(offset, static_cast<int64_t>(nfft - overlap));
  }
  if (g2s->samplesNeeded() == gap) {
    logger->warn("sample gap == fftSampNeeded");
    if (iq && zeros != gap) moveIqRowForward();
    return false;
  }
  const int64_t rowGap = gap / static_cast<int64_t>(nfft - overlap);
  if (rowGap != 0) {
    logger->warn("row gap: {} rows. fftSampNeeded = {}", rowGap, g2s->samplesNeeded());
    if (g2s->rowsInBatch() != 0) {
      logger->warn("currentRow != 0, so we need to complete the current batch");
      addPartialBatch();
      g2s->startBatchAt(h, reader->get_file_index());
    }
  }
  if (currentTimeIndex < newTimeIndex) {
    logger->warn("currentTimeIndex < newTimeIndex: {} < {}", currentTimeIndex, newTimeIndex);
    // The rows before the jump belong to the row in progress, a replay's too.
    placeWaitingBatch();
    // The rows of the unfinished batch belong before the jump; the reset
    // below would otherwise drop them.
    if (g2s->rowsInBatch() != 0) addPartialBatch();
    // IQ tiles before the checkpoint, which describes a state where they are on disk.
    if (iq) {
      saveIqRow();
      iq->setTimeIndexFromTime(h.get_sample_time(alignSkip_));
    }
    if (!replaying()) {
      convertRow();
    }
    currentTimeIndex = newTimeIndex;
    // The pass continues from this block with a fresh converter: a resume
    // starts right there and needs no replay.
    LoopAnchor fresh;
    fresh.at = {reader->get_file_index(), reader->get_block_index(), alignSkip_, 0, fftRowsThisPass,
                currentTimeIndex, iq ? iq->getTimeIndex() : 0, 0};
    fresh.eventsBefore = passEvents_ + 1;
    checkpointEvent(0, &fresh);
    tf->recycleTiles();
    tf->setTimeIndex(currentTimeIndex);
    g2s->resetBatch();
    g2s->startBatchAt(h, reader->get_file_index());
  }
  if (iq && zeros != gap) moveIqRowForward();
  return false;
}

// After a gap the IQ grid, which is not the level-0 grid, may have moved on by
// more than a row without a level-0 jump: the IQ row in progress is complete
// then, and the next batch starts a later one.
void Tiler0::moveIqRowForward() {
  const int64_t hop = static_cast<int64_t>(nfft - overlap);
  // This is the start of the batch's first row: with 2 rows of hop 512 in the batch, 512 samples
  // held and no skip it is sample -1536, before the block begins.
  const PrecTime next = block->header.get_sample_time(alignSkip_ - g2s->rowsInBatch() * hop - g2s->samplesHeld());
  const auto index = static_cast<int64_t>(std::trunc(((next - iqOrigin_) / gridSec).to_double()));
  if (index <= iq->getTimeIndex()) return;
  saveIqRow();
  iq->setTimeIndexFromTime(next);
}

bool Tiler0::computeFftBatch(int64_t rows) {
  if (trace_enabled(*logger)) {
    logger->trace("FFTs for samps {}", samplePos);
    logger->trace("    row {}, time = {}", g2s->rowsInBatch(), expectedTime.to_string());
  }
  bool done = false;
  if (waiting_) {
    // The waiting batch's tiles are placed among these rows' transforms.
    int code = PlacementCode::placed;
    const size_t tiles = tf->beginPlacement(waiting_->rows, g2s->batchWeights, waiting_->start, g2s->rowDuration,
                                            g2s->lowFreq, g2s->bandwidth, waiting_->count, 0, code);
    std::vector<std::exception_ptr> failures(tiles);
    GuppiToSpectrum::SideTasks side{tiles, [&](size_t i) {
                                      try {
                                        tf->placeTile(i);
                                      } catch (...) {
                                        failures[i] = std::current_exception();
                                      }
                                    }};
    waiting_.reset();
    g2s->computeSpectrumRows(samplePos, rows, done, &side);
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    if (tiles > 0) code = tf->endPlacement();
    if (code != PlacementCode::placed) fail(*logger, fmt::format("tf.addSpectrum: unexpected return value {}", code));
  } else {
    g2s->computeSpectrumRows(samplePos, rows, done);
  }
  // Only the last of the rows can end the batch.
  fftRowsThisPass += static_cast<uint64_t>(rows - 1);
  if (done) addCompleteBatch();
  fftRowsThisPass += 1;
  return done;
}

void Tiler0::placeWaitingBatch() {
  if (!waiting_) return;
  const WaitingBatch batch = std::move(*waiting_);
  waiting_.reset();
  const int r = tf->addSpectrum(batch.rows, g2s->batchWeights, batch.start, g2s->rowDuration, g2s->lowFreq,
                                g2s->bandwidth, batch.count, 0);
  if (r != PlacementCode::placed) fail(*logger, fmt::format("tf.addSpectrum: unexpected return value {}", r));
}

void Tiler0::addCompleteBatch() {
  const PrecTime start = g2s->getStartTime();
  logger->debug("Adding complete batch of spectrum to tiles at time {}", start.to_string());
  const auto rows = static_cast<int64_t>(batchRows);
  placeWaitingBatch();
  if (memoryPlan_.placeBeside && !iq && tf->withinTimeRow(start, static_cast<double>(rows) * g2s->rowDuration)) {
    // Placed among the next rows' transforms, from the buffer handed over.
    waiting_ = WaitingBatch{g2s->takeBatch(), rows, start};
    g2s->nextBatchAt(samplePos);
    return;
  }
  int r = tf->addSpectrum(*g2s, rows, 0);
  if (r == PlacementCode::nextTimeRow) {
    logger->debug("tf.addCompleteBatch: saveFilledTiles");
    r = saveTilesForTime(rows);
  }
  if (r != PlacementCode::placed) fail(*logger, fmt::format("tf.addSpectrum: unexpected return value {}", r));
  if (iq) {
    logger->debug("Adding complete batch of iq to tiles at time {}", start.to_string());
    r = iq->addSpectrum(*g2s, rows, 0);
    if (r == PlacementCode::nextTimeRow) {
      logger->debug("iq.addCompleteBatch: saveFilledTiles");
      saveIqRow();
      iq->advanceTimeIndex();
      iqAnchor_ = candidate_;
      r = iq->addSpectrum(*g2s, rows, 0);
    }
    if (r != PlacementCode::placed) fail(*logger, fmt::format("iq.addSpectrum: unexpected return value {}", r));
  }
  g2s->nextBatchAt(samplePos);
}

void Tiler0::addPartialBatch() {
  placeWaitingBatch();
  const int64_t n = g2s->rowsInBatch();
  const PrecTime start = g2s->getStartTime();
  logger->debug("adding partial batch at time {} with only {} of {} rows", start.to_string(), n, batchRows);
  int r = tf->addSpectrum(*g2s, n, 0);
  if (r == PlacementCode::nextTimeRow) {
    logger->debug("tf.addPartialBatch: saveFilledTiles");
    r = saveTilesForTime(n);
  }
  if (r != PlacementCode::placed) {
    fail(*logger, fmt::format("tf.addSpectrum final pass: unexpected return value: {}", r));
  }
  if (iq) {
    r = iq->addSpectrum(*g2s, n, 0);
    if (r == PlacementCode::nextTimeRow) {
      logger->debug("iq.addPartialBatch: saveFilledTiles");
      saveIqRow();
      iq->advanceTimeIndex();
      iqAnchor_ = candidate_;
      r = iq->addSpectrum(*g2s, n, 0);
    }
    if (r != PlacementCode::placed) {
      fail(*logger, fmt::format("iq.addSpectrum final pass: unexpected return value: {}", r));
    }
  }
  g2s->resetBatch();
}

int Tiler0::saveTilesForTime(int64_t rows) {
  logger->debug("save tiles to disk for time {} = index {}", g2s->getStartTime().to_string(), currentTimeIndex);
  if (!replaying()) {
    convertRow();
  }
  currentTimeIndex += 1;
  checkpointEvent(rows, nullptr);
  tf->recycleTiles();
  tf->setTimeIndex(currentTimeIndex);
  return tf->addSpectrum(*g2s, rows, 0);
}

// The row's tiles converted on the pool, to be stored with the checkpoint that
// follows; the row before it must be stored first, as its buffers take this one.
// Where the plan has no room for the copy, the row is stored right away.
void Tiler0::convertRow() {
  placeWaitingBatch();
  storer_->wait();
  if (memoryPlan_.storeBeside) {
    convertedCount_ = tf->convertFilledTiles(convertedRow_);
  } else {
    // No room for a converted copy: the row is stored here and now.
    tf->saveFilledTiles();
  }
  const auto [lo, hi] = tf->getDbRange();
  powerMin_ = std::min(powerMin_, lo);
  powerMax_ = std::max(powerMax_, hi);
}

// A replay only rebuilds IQ rows that an earlier save already wrote.
void Tiler0::saveIqRow() {
  if (!replaying()) {
    // Its records and the level-0 rows before it go out in the order of a run
    // that stores every row at once.
    storer_->wait();
    iq->saveFilledTiles();
  }
  iq->recycleTiles();
}

// Notes where the reader, the converter and both time rows stand. The last field, the number of
// events to replay, stays 0 until checkpointEvent fills it in from eventsBefore.
Tiler0::LoopAnchor Tiler0::makeAnchor(int64_t retained) const {
  LoopAnchor anchor;
  anchor.at = {reader->get_file_index(), reader->get_block_index(), samplePos, retained, fftRowsThisPass,
               currentTimeIndex, iq ? iq->getTimeIndex() : 0, 0};
  anchor.eventsBefore = passEvents_;
  return anchor;
}

// An intra-pass checkpoint point: written, or during a replay counted off.
void Tiler0::checkpointEvent(int64_t pendingRows, const LoopAnchor* anchor) {
  ++passEvents_;
  if (replaying()) {
    // At the last event to replay the state must equal the checkpoint's, which finishReplay tests;
    // no record is written for replayed events.
    if (--replayEvents_ == 0) finishReplay(pendingRows);
    return;
  }
  Level0CheckpointInfo record{.groupIndex = groupIndex,
                              .firstActiveFreqInd = firstActiveFreqInd,
                              .passTileCount = bandTiles_,
                              .currentTimeIndex = currentTimeIndex,
                              .progress = progress->progress.load(),
                              .samplePos = static_cast<uint64_t>(samplePos),
                              .g2sFileIndex = g2s->blockFile(),
                              .g2sBlockIndex = g2s->blockHeader().block_in_file,
                              .batchStartSample = g2s->batchStart(),
                              .lowFreq = channelsLowHz,
                              .numChannels = numActiveChannels};
  if (pendingRows > 0) {
    // Views of the batch: the record is saved (and observed) before it moves on.
    record.spectrumRows = g2s->batchSpectrumRows(pendingRows);
    if (iq) record.iqRows = g2s->batchIqRows(pendingRows);
  }
  // With IQ the anchor may be an older one, since unsaved IQ tiles can hold rows from before
  // candidate_.
  const LoopAnchor& from = anchor ? *anchor : (enableIQ ? iqAnchor_ : candidate_);
  record.hasAnchor = true;
  record.anchor = from.at;
  // Events a replay meets from the anchor, this one included: an anchor made after 2 events and a
  // checkpoint that is the 5th give 3.
  record.anchor.events = passEvents_ - from.eventsBefore;
  saveCheckpoint(record);
}

// Threads for storing a row of `tiles`: starting one costs about as much as
// encoding a 512 x 512 tile, so rows of few small tiles take fewer (a row of
// 32 tiles of 32 x 32 is one thread's work).
int Tiler0::rowStoreThreads(size_t tiles) const {
  const uint64_t pixels = static_cast<uint64_t>(tiles) * tileHeight * tileWidth;
  return static_cast<int>(std::clamp<uint64_t>(pixels >> 18, 1, static_cast<uint64_t>(storeThreads_)));
}

// The checkpoint goes out on the store thread after the row converted last, so
// the job thread goes on with the next rows meanwhile. What it describes of the
// reader and the batch is taken now; the files' positions and digests once the
// row is on disk, as if it had been stored right here.
void Tiler0::saveCheckpoint(const Level0CheckpointInfo& record) {
  storer_->wait();
  auto source = std::make_shared<const Level0CheckpointSource>(
      takeLevel0CheckpointSource(*reader, record, iqTileWriter != nullptr, checkpointBytes, checkpointIqBytes));
  const size_t count = std::exchange(convertedCount_, 0);
  storer_->submit([this, record, source, count, lo = powerMin_, hi = powerMax_] {
    tile0Writer->storeConverted(convertedRow_, count, rowStoreThreads(count));
    sdc->bounds.power_min = lo;
    sdc->bounds.power_max = hi;
    saveLevel0Checkpoint(sdc, *source, *tile0Writer, iqTileWriter.get(), checkpointBytes, checkpointIqBytes,
                         batchRows, record, logger);
    progress->count.fetch_add(1);
    savedThisRun_ = true;
    if (observer_) observer_(record);
  });
  // Without a row stored beside, the checkpoint is saved before the next row.
  if (!memoryPlan_.storeBeside) storer_->wait();
}

// Compares the rebuilt position with the record before the run goes back to saving tiles. A
// mismatch means that the replay took another path than the recorded run, and an exception ends
// the run.
void Tiler0::finishReplay(int64_t pendingRows) {
  const Level0CheckpointInfo& rec = *replayTarget_;
  const bool same = reader->get_file_index() == rec.readerFileIndex &&
                    reader->get_block_index() == rec.readerBlockIndex &&
                    samplePos == static_cast<int64_t>(rec.samplePos) && currentTimeIndex == rec.currentTimeIndex &&
                    pendingRows == rec.pendingRows() && g2s->batchStart() == rec.batchStartSample &&
                    g2s->blockFile() == rec.g2sFileIndex && g2s->blockHeader().block_in_file == rec.g2sBlockIndex;
  if (!same) {
    logger->error("Replay reached file {} block {} sample {} time row {} with {} rows; the checkpoint has file {} "
                  "block {} sample {} time row {} with {} rows",
                  reader->get_file_index(), reader->get_block_index(), samplePos, currentTimeIndex, pendingRows,
                  rec.readerFileIndex, rec.readerBlockIndex, rec.samplePos, rec.currentTimeIndex, rec.pendingRows());
    throw std::runtime_error("Failed to replay the pass up to its checkpoint");
  }
  // The rows recorded are the ones to place; the replay computed the same.
  restorePendingRows(rec);
  // rec refers to the object that replayTarget_ holds, so it must not be read after this reset.
  replayTarget_.reset();
  logger->info("Replayed the pass up to its checkpoint");
}

void Tiler0::restorePendingRows(const Level0CheckpointInfo& record) {
  if (record.pendingRows() == 0) return;
  g2s->restoreBatchRows(record.spectrumRows, iq ? record.iqRows : std::vector<cv::Mat>{});
}

// Block numbers start at 1. The position is compared after the skip as well, so a reader that
// stops at another block counts as a failure.
bool Tiler0::skipToBlock(int64_t file, int64_t blockIndex) {
  if (file < 0 || blockIndex < 1) return false;
  if (!reader->skip_to_block(file, blockIndex, firstChannel_, static_cast<int64_t>(numActiveChannels))) return false;
  return reader->get_file_index() == file && reader->get_block_index() == blockIndex;
}

// Index 7 with a grid of 10 s sets the time 75 s after iqOrigin_; divided by the grid that is 7.5,
// which truncates to 7.
void Tiler0::setIqTimeIndex(int64_t index) {
  if (index < 0) fail(*logger, fmt::format("Checkpoint file has IQ time row {}", index));
  // The middle of the row, so rounding cannot reach the next one.
  iq->setTimeIndexFromTime(iqOrigin_ + gridSec * index + gridSec.to_double() / 2);
}

// Puts reader, converter and planes at the record's anchor and lets the normal block loop
// recompute the rows from there; while events remain to be replayed, tiles are not saved again. A
// record that does not match the pass or the block ends the run.
void Tiler0::intraPassResume() {
  logger->info("Intra-pass checkpoint. Skip ahead");
  // This copy keeps the record alive, because checkpoint is cleared so that later passes and
  // groups do not take it up again.
  const std::shared_ptr<Level0CheckpointInfo> record = checkpoint;
  checkpoint.reset();
  const Level0CheckpointInfo& rec = *record;
  if (rec.numChannels != numActiveChannels || rec.lowFreq != channelsLowHz) {
    fail(*logger, fmt::format("Checkpoint file has {} channels from {} Hz but the pass reads {} channels from {} Hz",
                              rec.numChannels, rec.lowFreq, numActiveChannels, channelsLowHz));
  }
  const auto half = static_cast<int64_t>(nfft / 2);

  // Every intra-pass record this system writes names where to replay from;
  // one that leaves pending rows without a replay to place them cannot resume.
  const ReplayAnchor& a = rec.anchor;
  if (!rec.hasAnchor || (a.retained != 0 && a.retained != half) || (a.events == 0 && rec.pendingRows() > 0)) {
    fail(*logger, fmt::format("Checkpoint file has no usable resume point ({} retained samples, {} checkpoints)",
                              a.retained, a.events));
  }

  if (!skipToBlock(a.fileIndex, a.blockIndex)) fail(*logger, "Failed to skip to block for checkpoint");
  checkBlock();
  // The retained samples lie just before the anchor in the same block: sample 2048 with 512
  // retained needs samples 1536 to 2047, so sample must be at least retained.
  if (a.sample < a.retained || a.sample > block->header.samples_per_block) {
    fail(*logger, fmt::format("Checkpoint file has sample {} in a block of {}", a.sample,
                              block->header.samples_per_block));
  }
  if (iq) iq->setFes(fileIndexBase + static_cast<uint64_t>(a.fileIndex));
  g2s->resetBatch();
  g2s->addBlock(*block, reader->get_file_index());
  // The next batch starts where its rows do.
  g2s->resumeAt(a.sample, a.retained);
  samplePos = a.sample;
  expectedTime = block->header.get_sample_time(a.sample);
  currentTimeIndex = a.timeIndex;
  tf->setTimeIndex(currentTimeIndex);
  if (iq) setIqTimeIndex(a.iqTimeIndex);
  fftRowsThisPass = a.fftRows;
  lastBlockFile_ = a.fileIndex;
  // Events are counted from the anchor onwards now, so the anchors set below have 0 events before
  // them.
  passEvents_ = 0;
  candidate_ = makeAnchor(a.retained);
  iqAnchor_ = candidate_;
  replayEvents_ = a.events;
  // With 0 events the anchor is the checkpoint itself, and the pass goes on saving at once.
  if (replayEvents_ > 0) replayTarget_ = record;
  // Tells blockLoop to use the block read above instead of advancing past it.
  resumeAtAnchor_ = true;
}
