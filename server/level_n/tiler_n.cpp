/*
 * Builds the zoomed-out tiles of a prep directory from its level-0 tiles. The constructor indexes
 * the stored tiles, derives the largest zooms and turns a memory budget into a pile size and a
 * worker count. process lists the tiles to make and works in passes: it picks a zoom range, plans
 * the pile under each top tile as a flat list of items and hands batches of them to generateTiles.
 * There the workers decode, reduce and encode side by side, while records and checkpoints are
 * written in list order. Once a batch has ended, its tiles move from remaining to tileIndex, from
 * which the next batch is planned.
 */
#include "server/level_n/tiler_n.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "common/ordered_tasks.h"
#include "common/utilities.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_n/inflated_sds.h"
#include "server/level_n/level_n_checkpoint.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tile_reducer.h"

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <span>
#include <stdexcept>

namespace {

// As tile indices, these two bracket a whole zoom level in a SkyMetadataSet. The range scans below
// depend on the set keeping the tiles of one (tz, fz) next to each other.
constexpr int64_t kMinIndex = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();

std::shared_ptr<SkyMetadatum> key(int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
  return std::make_shared<SkyMetadatum>(ti, fi, tz, fz);
}

// Holds for zooms 0 to 62; a shift by 63 would leave the positive range.
int64_t pow2(int64_t zoom) { return int64_t{1} << zoom; }

// An absent image becomes an empty span, which the reducer rejects with the tile's name. The span
// points into the record's bytes, so these must outlive it.
std::span<const uint8_t> bytesOf(const flatbuffers::Vector<uint8_t>* v) {
  return v ? std::span<const uint8_t>(v->data(), v->size()) : std::span<const uint8_t>();
}

}  // namespace

TilerN::TilerN(std::shared_ptr<SDCMetadata> sdc, const std::string& dir, float memoryOverrideGb)
    : TilerN(std::move(sdc), dir, memoryOverrideGb, Options{}) {}

TilerN::TilerN(std::shared_ptr<SDCMetadata> sdc, const std::string& dir, float memoryOverrideGb, Options options)
    : sdcMetadata(std::move(sdc)), prepDir(dir) {
  collectionId = sdcMetadata->basename;
  // Clamped before the conversion, so that a negative side becomes 0 and meets the size test below
  // instead of wrapping to a huge unsigned number.
  tileRows = static_cast<uint64_t>(std::max(sdcMetadata->tileSize.height, 0));
  tileCols = static_cast<uint64_t>(std::max(sdcMetadata->tileSize.width, 0));
  logger = named_logger("Stage3");

  // An unusable directory is logged and leaves the object without a writer; process tests for that
  // and throws.
  std::error_code ec;
  const auto status = std::filesystem::status(prepDir, ec);
  if (ec || !std::filesystem::exists(status)) {
    logger->error("Output path {} does not exist", prepDir);
    return;
  }
  if (!std::filesystem::is_directory(status)) {
    logger->error("Input path {} is not a directory", prepDir);
    return;
  }
  if (tileRows == 0 || tileCols == 0)
    throw std::runtime_error(fmt::format("Invalid tile size {} x {}", tileRows, tileCols));

  TileNWriter::Options writerOptions;
  writerOptions.dataFileLimit = options.dataFileLimit;
  writerOptions.availableMemoryGb = options.availableMemoryGb;
  writer = std::make_shared<TileNWriter>(prepDir, sdcMetadata, writerOptions);
  // The order matters from here: the index gives the level-0 ranges, and these give the largest
  // zooms.
  tileIndex = writer->prepare();

  findLevel0Ranges();
  maxTimeZoom = calculateMaxTimeZoom();
  maxFreqZoom = calculateMaxFreqZoom();
  logger->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom, maxFreqZoom);

  float budget = memoryOverrideGb;
  // A positive override is taken as it is, and neither the settings nor the free memory are read.
  // Written as a negation, the test also sends NaN down the measuring path.
  if (!(memoryOverrideGb > 0.0f)) {
    const auto settings = Config::config_struct();
    const double available = options.availableMemoryGb ? options.availableMemoryGb() : get_available_memory_gb();
    logger->info("Available memory: {} GB", available);
    budget = stage3MemoryBudgetGb(settings->server.engine.memory_limit_method, settings->server.engine.memory_limit,
                                  static_cast<float>(available), logger);
  }
  const Stage3MemoryPlan plan = planStage3Memory(budget, tileRows, tileCols, cv::getNumberOfCPUs());
  maxTilesPerChunk = plan.tilesPerChunk;
  // The plan of a batch of piles takes about a hundredth of the budget.
  maxBatchItems = std::max<uint64_t>(4096, static_cast<uint64_t>(budget * 1e9 / 100.0 / sizeof(PileTile)));
  logger->debug("Max tiles per chunk: {}", maxTilesPerChunk);
  logger->debug("Up to {} tiles decoded, reduced and encoded at once", plan.workers);
  plannedWorkers = static_cast<size_t>(plan.workers);
  addWorkers(plannedWorkers);
}

void TilerN::addWorkers(size_t count) {
  while (workers.size() < count) {
    workers.emplace_back();
    workers.back().reducer = std::make_unique<TileReducer>(static_cast<int>(tileRows), static_cast<int>(tileCols));
  }
}

// Adds workers when the batch leaves room and returns how many decoded tiles it may hold. With a
// cap of 100 tiles, a demand of 40 and a worker costing 5 tiles, 30 tiles pay for 6 workers if
// there are cores for them; they take 30 tiles, so 70 are left. Workers are never removed, so
// later batches go on paying for them.
uint64_t TilerN::workersForBatch(uint64_t demand) {
  // The plan sizes piles for tilesPerChunk decoded tiles, but a pile seldom
  // needs them all: half of what it leaves over pays for more workers (their
  // scratch and two stored children each), never more than the cores in use.
  // Only how fast it goes depends on this, never what is stored.
  const uint64_t tileBytes = tileRows * tileCols * kStage3BytesPerPixel;
  const uint64_t perWorker = stage3WorkerBytes(tileRows, tileCols) + 2 * tileBytes;
  const uint64_t cap = std::max(maxTilesPerChunk, demand);
  const size_t wanted = static_cast<size_t>(std::max(1, std::min(cv::getNumThreads(), cv::getNumberOfCPUs())));
  const uint64_t extra = (cap - demand) / 2 * tileBytes / perWorker;
  if (wanted > workers.size() && workers.size() < plannedWorkers + extra)
    addWorkers(std::min<size_t>(wanted, plannedWorkers + extra));
  // The extra workers' bytes come out of the decoded tiles; a pile always fits.
  const uint64_t extraBytes = (workers.size() - plannedWorkers) * perWorker;
  // Rounded up to whole tiles; the test in the next line keeps the unsigned difference from
  // wrapping.
  const uint64_t lent = (extraBytes + tileBytes - 1) / tileBytes;
  return std::max(demand, cap > lent ? cap - lent : 0);
}

TilerN::~TilerN() = default;

// Sets a flag that is polled between top tiles, by the task runner and at each checkpoint, so
// tiles already under way may still be appended after this returns.
void TilerN::requestStop() { stopRequested.exchange(1); }

void TilerN::setCheckpointObserver(std::function<void(uint64_t saved)> observer) {
  checkpointObserver = std::move(observer);
}

int64_t TilerN::calculateMaxZoom(int64_t minIndex, int64_t maxIndex) {
  named_logger("Stage3")->debug("calculate the max zoom between {} and {}", minIndex, maxIndex);
  return maxZoomForExtent(minIndex, maxIndex);
}

int64_t TilerN::calculateMaxTimeZoom() const { return calculateMaxZoom(l0TimeMin, l0TimeMax); }
int64_t TilerN::calculateMaxFreqZoom() const { return calculateMaxZoom(l0FreqMin, l0FreqMax); }

// Without any level-0 tile the ranges stay inverted, the minimum above the maximum.
void TilerN::findLevel0Ranges() {
  l0TimeMin = l0FreqMin = kMaxIndex;
  l0TimeMax = l0FreqMax = kMinIndex;
  for (const auto& m : *tileIndex) {
    if (m->tz != 0 || m->fz != 0) continue;
    l0TimeMin = std::min(l0TimeMin, m->ti);
    l0TimeMax = std::max(l0TimeMax, m->ti);
    l0FreqMin = std::min(l0FreqMin, m->fi);
    l0FreqMax = std::max(l0FreqMax, m->fi);
  }
  logger->debug("L0 time ind range: {} - {}", l0TimeMin, l0TimeMax);
  logger->debug("L0 freq ind range: {} - {}", l0FreqMin, l0FreqMax);
}

// Works out the tiles still to be made: starts from a copy of the index, adds the parents of each
// level in turn, and takes the stored records out again at the end. Levels with tz = 0 come from
// frequency pairs, all others from time pairs. With tz and fz ascending, the child level is
// complete before its parents are derived from it.
std::shared_ptr<SkyMetadataSet> TilerN::buildToGenerate(const std::shared_ptr<SkyMetadataSet>& index) {
  auto set = std::make_shared<SkyMetadataSet>(*index);
  for (int64_t tz = 0; tz <= maxTimeZoom; ++tz) {
    for (int64_t fz = 0; fz <= maxFreqZoom; ++fz) {
      uint64_t count = 0;
      if (tz == 0 && fz == 0) {
        for (auto it = set->lower_bound(key(kMinIndex, kMinIndex, 0, 0));
             it != set->end() && (*it)->tz == 0 && (*it)->fz == 0; ++it)
          if ((*it)->ti >= l0TimeMin && (*it)->ti <= l0TimeMax && (*it)->fi >= l0FreqMin && (*it)->fi <= l0FreqMax)
            ++count;
      } else {
        // A tile is planned when one of its children is: walk the child level
        // rather than the whole index rectangle.
        const int64_t ctz = tz > 0 ? tz - 1 : 0;
        const int64_t cfz = tz > 0 ? fz : fz - 1;
        // Siblings name the same parent (ti 4 and 5 both give 2), and this set folds them into
        // one. The shift rounds down for negative indices too: -3 gives -2, whose children are -4
        // and -3, as planTile computes them.
        SkyMetadataSet level;
        for (auto it = set->lower_bound(key(kMinIndex, kMinIndex, ctz, cfz));
             it != set->end() && (*it)->tz == ctz && (*it)->fz == cfz; ++it) {
          const auto& c = *it;
          level.insert(tz > 0 ? key(c->ti >> 1, c->fi, tz, fz) : key(c->ti, c->fi >> 1, 0, fz));
        }
        for (const auto& tile : level) {
          if (!set->insert(tile).second) logger->warn("Tile {} already existed in to_generate!", tile->indexString());
          ++count;
        }
      }
      logger->debug("Level ({}, {}) should end up with {} tiles", tz, fz, count);
    }
  }
  // Only now, because the stored records had to be in the set as children of the first planned
  // levels.
  for (const auto& record : *index)
    if (set->erase(record) == 0) logger->warn("Tile {} not in to_generate!", record->indexString());
  return set;
}

// Sets `range` as well as returning the pile's tile count. The first remaining tile gives the
// zooms to start from, the scan over all of them the largest zooms still to be reached.
uint64_t TilerN::zoomRangeForPile(ZoomRange& range, const std::shared_ptr<SkyMetadataSet>& remaining) {
  if (remaining->empty()) throw std::runtime_error("Impossible condition");
  const auto& first = *remaining->begin();
  int64_t largestTz = first->tz;
  int64_t largestFz = first->fz;
  for (const auto& m : *remaining) {
    largestTz = std::max(largestTz, m->tz);
    largestFz = std::max(largestFz, m->fz);
  }
  const uint64_t n = planPileRange(first->tz, first->fz, largestTz, largestFz, maxTilesPerChunk, range);
  logger->debug("Using time zoom {}-{} and freq zoom {}-{} to generate up to {} tiles", range.tzMin, range.tzMax,
                range.fzMin, range.fzMax, n);
  return n;
}

// The tiles on the range's highest level that are still to be made. They are copied into a new
// set, so erasing from `remaining` during the pass does not disturb the caller's loop.
std::shared_ptr<SkyMetadataSet> TilerN::findTopTiles(const ZoomRange& range,
                                                     const std::shared_ptr<SkyMetadataSet>& remaining) {
  const auto lower = remaining->lower_bound(key(kMinIndex, kMinIndex, range.tzMax, range.fzMax));
  const auto upper = remaining->upper_bound(key(kMaxIndex, kMaxIndex, range.tzMax, range.fzMax));
  auto top = std::make_shared<SkyMetadataSet>(lower, upper);
  logger->debug("Found {} tiles in top level", top->size());
  if (lower != remaining->end()) logger->debug("Lower bound: {}", (*lower)->indexString());
  if (upper == remaining->end())
    logger->debug("Upper bound: end");
  else
    logger->debug("Upper bound: {}", (*upper)->indexString());
  return top;
}

void TilerN::process(StageProgress& progress) {
  if (!writer)
    throw std::runtime_error(fmt::format("Stage 3 cannot run: prep directory {} is not usable", prepDir));
  logger->debug("{} tiles already generated", tileIndex->size());
  if (tileIndex->empty()) return;

  const auto toGenerate = buildToGenerate(tileIndex);
  const double total = static_cast<double>(toGenerate->size());
  // A second set, because this one shrinks while the total stays the base of the percentages. If
  // the total is 0 the loop below does not run, so nothing is divided by it.
  auto remaining = std::make_shared<SkyMetadataSet>(*toGenerate);
  logger->debug("{} tiles to generate", remaining->size());

  auto checkpoint = writer->loadCheckpoint(remaining, tileIndex);
  ZoomRange range;
  if (checkpoint) {
    logger->debug("Loaded checkpoint");
    // The interrupted pass goes on with its own range; its top tile can only be compared with
    // tiles of that same level.
    range = checkpoint->zoomRange;
    logger->debug("Next bounds: {}", range.toString());
  } else {
    logger->debug("No checkpoint found");
  }
  logger->debug("{} tiles remaining to generate", remaining->size());

  progress_ = &progress;
  progressTotal = total;
  savedCheckpoints = 0;
  halted = false;
  // With 200 tiles in total and 50 remaining this gives 75.
  const auto done = [&] { return (1.0 - static_cast<double>(remaining->size()) / total) * 100.0; };
  while (!remaining->empty()) {
    if (stopped()) {
      logger->info("Stop requested");
      break;
    }
    const size_t before = remaining->size();
    bool droppedCheckpoint = false;
    logger->debug("{} tiles remaining to generate. {}% left", remaining->size(),
                  static_cast<double>(remaining->size()) * 100.0 / total);
    progress.progress.store(done());

    const uint64_t pileTileCount = checkpoint ? checkpoint->maxPileSize : zoomRangeForPile(range, remaining);
    logger->debug("Next bounds: {}", range.toString());

    const auto top = findTopTiles(range, remaining);
    // With a checkpoint, an empty top level means that its pass was complete. Dropping it lets the
    // next pass choose a new range, and the flag exempts this pass from the no-progress test.
    if (top->empty()) {
      logger->debug("No top tiles found");
      if (checkpoint) {
        logger->debug("skipped to head of checkpoint");
        checkpoint.reset();
        droppedCheckpoint = true;
      }
    } else {
      // The piles of a pass share no tile, so several are planned at once and
      // a pile starts while the one before it ends; a pile fits the buffers
      // alone, so the oldest one can always go on.
      std::vector<PileTile> items;
      uint64_t demand = 0;  // buffers the largest pile of the batch needs
      size_t position = 0;
      for (auto it = top->begin(); it != top->end() && !stopped(); ++it, ++position) {
        const auto& tile = *it;
        // Piles up to and including the checkpoint's top tile were finished earlier. The first
        // tile after it ends the skipping for good.
        if (checkpoint && skyMetadatumLessEqual(tile, checkpoint->topTile)) {
          logger->debug("Skipping tile {} because of checkpoint {}", tile->indexString(),
                        checkpoint->topTile->indexString());
          continue;
        }
        if (checkpoint) {
          logger->debug("skipped to head of checkpoint");
          checkpoint.reset();
          droppedCheckpoint = true;
        }
        logger->debug("Gen pile from top tile {} of {}", position, top->size());
        demand = std::max(demand, planPile(tile, range, pileTileCount, remaining, items));
        // The last top tile has to flush, since nothing after the loop does. Piles planned but not
        // flushed when a stop ends the loop are simply dropped; their tiles are still in
        // `remaining`.
        if (items.size() >= maxBatchItems || std::next(it) == top->end()) {
          generateTiles(items, workersForBatch(demand), remaining);
          items.clear();
          demand = 0;
          if (halted) break;
        }
      }
    }
    if (stopped()) continue;  // the loop head logs and leaves
    // Planning the same pass again would loop for ever.
    if (remaining->size() == before && !droppedCheckpoint) {
      logger->error("No tile produced in a pass; {} planned tiles remain", remaining->size());
      throw std::runtime_error(
          fmt::format("Stage 3 made no progress: {} planned tiles were not generated", remaining->size()));
    }
  }
  progress_ = nullptr;

  logger->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom, maxFreqZoom);
  sdcMetadata->maxTimeZoom = maxTimeZoom;
  sdcMetadata->maxFreqZoom = maxFreqZoom;
}

// Workers may outnumber the threads OpenCV is set to use, so the smaller count applies, but at
// least one.
int TilerN::activeWorkers() const {
  return std::max(1, std::min(static_cast<int>(workers.size()), cv::getNumThreads()));
}

// Reads, checks and inflates one stored record. The lock covers the read alone, because the file
// streams are shared with the appends; checking and decoding run in parallel. The table points
// into worker.recordBytes, which must stay unchanged until inflate returns.
void TilerN::decodeRecord(const SkyMetadatum& record, Worker& worker, InflatedSDS& out) {
  {
    const std::lock_guard lock(fileMutex);
    writer->readRecord(record, worker.recordBytes);
  }
  const TileTable* r = writer->checkRecord(worker.recordBytes, record);
  // The digest shows that the bytes are intact; these tests show that they belong to the tile
  // asked for.
  if (static_cast<int64_t>(r->ti()) != record.ti) throw std::runtime_error("Wrong tile time");
  if (static_cast<int64_t>(r->fi()) != record.fi) throw std::runtime_error("Wrong tile freq");
  if (r->tz() != record.tz) throw std::runtime_error("Wrong tile time zoom");
  if (r->fz() != record.fz) throw std::runtime_error("Wrong tile freq zoom");
  worker.reducer->inflate(bytesOf(r->dbPng()), bytesOf(r->auxPng()), bytesOf(r->weightPng()), r->scale(),
                          r->offset(), record.indexString(), out);
}

// Appends the items of one pile to the list and returns how many buffers they need. The box is the
// area of the top tile in level-0 indices, from which each level's indices follow by division: a
// top tile with ti 3 at tz 2 covers times 12 to 16 (end excluded), which is 6 to 8 at tz 1. The
// divisions are exact, since the box is aligned to the top zoom.
uint64_t TilerN::planPile(const std::shared_ptr<SkyMetadatum>& top, const ZoomRange& range, uint64_t pileTileCount,
                          const std::shared_ptr<SkyMetadataSet>& remaining, std::vector<PileTile>& items) {
  logger->debug("Generating pile from tile: {}", top->indexString());
  TileIndexBox box0, boxN;
  box0.timeStart = top->ti * pow2(top->tz);
  box0.timeEnd = box0.timeStart + pow2(top->tz);
  box0.freqStart = top->fi * pow2(top->fz);
  box0.freqEnd = box0.freqStart + pow2(top->fz);
  boxN.timeStart = box0.timeStart / pow2(range.tzMin);
  boxN.timeEnd = box0.timeEnd / pow2(range.tzMin);
  boxN.freqStart = box0.freqStart / pow2(range.fzMin);
  boxN.freqEnd = box0.freqEnd / pow2(range.fzMin);
  logger->debug("Inflating top tile {} with level 0={} --> level nm={}", top->indexString(), box0.toString(),
                boxN.toString());
  const size_t first = items.size();
  // Comes last in its pile, so that it is committed after the pile's tiles. It carries the range
  // and pile size that a later run needs to go on from here.
  const auto checkpointItem = [&] {
    PileTile item;
    item.kind = PileTile::Kind::Checkpoint;
    item.key = top;
    item.range = range;
    item.pileTileCount = pileTileCount;
    items.push_back(std::move(item));
  };

  // Every level of the pile is planned at once: a tile's children are inputs,
  // tiles planned on the level below, or records of earlier passes.
  PlannedTiles planned;  // items of this pile with content
  for (int64_t t = boxN.timeStart; t < boxN.timeEnd; ++t) {
    for (int64_t f = boxN.freqStart; f < boxN.freqEnd; ++f) {
      const auto lookup = key(t, f, range.tzMin, range.fzMin);
      const auto it = tileIndex->find(lookup);
      if (it == tileIndex->end()) {
        logger->trace("No content for {}", lookup->indexString());
        continue;
      }
      PileTile input;
      input.kind = PileTile::Kind::Input;
      // The stored metadatum, not the lookup key, since the record is read through it.
      input.key = *it;
      input.content = true;
      planned[*it] = items.size();
      items.push_back(std::move(input));
    }
  }
  // Nothing is planned without an input on the lowest level. The checkpoint still marks the pile
  // as done, and it needs no buffer.
  if (planned.empty()) {
    logger->debug("Pile is empty. Nothing to generate.");
    checkpointItem();
    return 0;
  }
  // Ascending zooms put children ahead of their parents in the list, which generateTiles relies on
  // when a parent waits.
  for (int64_t tz = range.tzMin; tz <= range.tzMax; ++tz) {
    for (int64_t fz = range.fzMin; fz <= range.fzMax; ++fz) {
      const int64_t t0 = box0.timeStart / pow2(tz), t1 = box0.timeEnd / pow2(tz);
      const int64_t f0 = box0.freqStart / pow2(fz), f1 = box0.freqEnd / pow2(fz);
      logger->debug("Generating level ({}, {}) for inds {}-{} x {}-{} = {}-{}x{}-{}@level0", tz, fz, t0, t1, f0, f1,
                    box0.timeStart, box0.timeEnd, box0.freqStart, box0.freqEnd);
      for (int64_t t = t0; t < t1; ++t) {
        for (int64_t f = f0; f < f1; ++f) {
          const auto lookup = key(t, f, tz, fz);
          if (tileIndex->find(lookup) == tileIndex->end()) {
            logger->trace("Attempting to generate {}", lookup->indexString());
            // Children are named by position, not by pointer, because the list moves its items
            // when it grows. A tile without content is left out of `planned`, so its parent treats
            // it as absent.
            items.push_back(planTile(lookup, items, planned));
            if (items.back().content) planned[lookup] = items.size() - 1;
          } else if (tz == range.tzMin && fz == range.fzMin) {
            if (remaining->erase(lookup) != 0)
              logger->warn("min zoom {} was listed as remaining?", lookup->indexString());
            else
              logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)", lookup->indexString());
          } else {
            logger->trace("non-min zoom {} was already generated from a prior iteration", lookup->indexString());
            // An earlier pass has stored this tile; it must not stay listed as work.
            if (remaining->erase(lookup) != 0)
              logger->debug("Already generated {} which was remaining, but not at min zoom", lookup->indexString());
            else
              logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)", lookup->indexString());
          }
        }
      }
    }
  }
  checkpointItem();
  uint64_t buffers = 0;
  // One for each input and each tile to build, enough to hold the whole pile even if no buffer
  // came back early.
  for (size_t i = first; i < items.size(); ++i) buffers += items[i].content ? 1 : 0;
  return buffers;
}

// Finds the two children of a tile without decoding anything: ti 3 at tz 2 has the time children 6
// and 7 at tz 1. A child from this pile is linked by position, an older one by its record. Level-0
// tiles have no children and come back without content.
TilerN::PileTile TilerN::planTile(const std::shared_ptr<SkyMetadatum>& tile, std::vector<PileTile>& items,
                                  const PlannedTiles& planned) {
  logger->trace("Attempting to generate ti({}) fi({}) tz({}) fz({})", tile->ti, tile->fi, tile->tz, tile->fz);
  PileTile job;
  job.key = tile;
  if (tile->tz == 0 && tile->fz == 0) return job;
  const bool timePair = tile->tz > 0;
  for (int k = 0; k < 2; ++k) {
    const auto child = timePair ? key(2 * tile->ti + k, tile->fi, tile->tz - 1, tile->fz)
                                : key(tile->ti, 2 * tile->fi + k, 0, tile->fz - 1);
    const auto below = planned.find(child);
    if (below != planned.end()) {
      logger->trace("Attempting to use {}", child->indexString());
      job.children[k] = static_cast<int64_t>(below->second);
      // Counted here so that generateTiles knows how many parents must be reduced before the
      // child's buffer is free.
      ++items[below->second].consumers;
      continue;
    }
    // A child that an earlier pass stored is not in memory: the task decodes
    // it from its record and uses it once.
    const auto stored = tileIndex->find(child);
    if (stored != tileIndex->end()) {
      logger->trace("Decoding stored child {}", child->indexString());
      job.storedChildren[k] = *stored;
    }
  }
  const int count = (job.children[0] >= 0 || job.storedChildren[0]) + (job.children[1] >= 0 || job.storedChildren[1]);
  logger->trace("Found {} tiles with content for {} {} {} {}", count, tile->ti, tile->fi, tile->tz, tile->fz);
  job.content = count > 0;
  return job;
}

void TilerN::generateTiles(std::vector<PileTile>& items, uint64_t buffers,
                           const std::shared_ptr<SkyMetadataSet>& remaining) {
  // Items take their buffers as they start, in list order, so a later pile
  // never holds buffers that an earlier one waits for; a child's buffer is
  // free again once its parent is reduced and its own encoding is done.
  appendedTiles = 0;
  // A planned tile with one parent in the pile has 2 holds, one for that parent and one for its
  // own encoding; an input with one parent has 1. The counts must be final before the first task
  // starts.
  for (auto& item : items)
    if (item.content) item.holds = item.consumers + (item.kind == PileTile::Kind::Tile ? 1 : 0);
  std::vector<InflatedSDS*> freeBuffers;
  for (auto& b : decodedBuffers) freeBuffers.push_back(b.get());
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  int waiting = 0;  // tasks waiting for children
  std::vector<char> ready(items.size(), 0);
  bool failed = false;
  std::exception_ptr firstFailure;  // not the waits it ended

  const auto release = [&](PileTile& item) {  // under stateMutex
    if (--item.holds == 0) {
      freeBuffers.push_back(item.sds);
      // Cleared, because the next item to start may take the buffer at once.
      item.sds = nullptr;
    }
  };
  const auto markReady = [&](size_t i) {  // under stateMutex
    ready[i] = 1;
    if (waiting > 0) stateChanged.notify_all();
  };
  OrderedTasks tasks;
  tasks.work = [&](size_t i, int w) {
    PileTile& item = items[i];
    if (!item.content) return;
    Worker& worker = workers[static_cast<size_t>(w)];
    try {
      if (item.kind == PileTile::Kind::Input) {
        logger->trace("Attempting to inflate tile {}-{}", item.key->ti, item.key->fi);
        decodeRecord(*item.key, worker, *item.sds);
        const std::lock_guard lock(stateMutex);
        // An input that no planned tile uses would never be released by a parent, so its buffer
        // goes back here.
        if (item.holds == 0) freeBuffers.push_back(item.sds);
        markReady(i);
        return;
      }
      const InflatedSDS* children[2] = {nullptr, nullptr};
      {
        std::unique_lock lock(stateMutex);
        const auto go = [&] {
          return failed || ((item.children[0] < 0 || ready[static_cast<size_t>(item.children[0])]) &&
                            (item.children[1] < 0 || ready[static_cast<size_t>(item.children[1])]));
        };
        // This wait ends: items start in list order and children stand before their parents, so
        // the children are already running or done. A failure elsewhere ends it too.
        if (!go()) {
          ++waiting;
          stateChanged.wait(lock, go);
          --waiting;
        }
        if (failed) throw std::runtime_error("Stage 3 stopped after a failed tile");
        // The pointers stay valid outside the lock, because this tile's hold on each child is not
        // given up until after the reduction.
        for (int k = 0; k < 2; ++k)
          if (item.children[k] >= 0) children[k] = items[static_cast<size_t>(item.children[k])].sds;
      }
      for (int k = 0; k < 2; ++k) {
        if (!item.storedChildren[k]) continue;
        // Stored children use the worker's own two buffers, kept from tile to tile, and take none
        // from the shared ones.
        auto& buffer = worker.storedChildren[static_cast<size_t>(k)];
        if (!buffer) buffer = std::make_unique<InflatedSDS>();
        decodeRecord(*item.storedChildren[k], worker, *buffer);
        children[k] = buffer.get();
      }
      const auto& tile = item.key;
      // The result needs no test: a tile with content has at least one child and is not at level
      // 0.
      worker.reducer->reduce(tile->tz, tile->fz, children[0], children[1], *item.sds);
      {
        // The parent can go on while this tile is encoded.
        const std::lock_guard lock(stateMutex);
        for (int k = 0; k < 2; ++k)
          if (item.children[k] >= 0) release(items[static_cast<size_t>(item.children[k])]);
        markReady(i);
      }
      // The reducer's images belong to this worker and last until its next tile. The tile's own
      // hold keeps its weights in place, even if its parent has already been reduced.
      TileNWriter::encodeTile(worker.reducer->mean8(), worker.reducer->peak8(), item.sds->weights, tile->ti,
                              tile->fi, tile->tz, tile->fz, static_cast<float>(item.sds->scale),
                              static_cast<float>(item.sds->offset), item.encoded, &worker.encodeScratch);
      const std::lock_guard lock(stateMutex);
      release(item);
    } catch (...) {
      // Waking everyone matters: a parent of the failed tile would otherwise wait for a child that
      // never becomes ready.
      const std::lock_guard lock(stateMutex);
      if (!failed) firstFailure = std::current_exception();
      failed = true;
      stateChanged.notify_all();
      throw;
    }
  };
  // Records encoded and not yet appended, at most: two per worker, as the
  // memory plan counts them. Inputs and checkpoints hold none, so a pile's
  // inputs may start well before the end of the pile before it.
  const size_t maxWaiting = 2 * static_cast<size_t>(activeWorkers());
  size_t encodedWaiting = 0;  // under stateMutex
  // The window spans the whole list, so admit alone limits how far ahead items start.
  tasks.window = items.size();
  tasks.admit = [&](size_t i) {
    PileTile& item = items[i];
    if (!item.content) return true;
    const std::lock_guard lock(stateMutex);
    const bool encodes = item.kind == PileTile::Kind::Tile;
    if (encodes && encodedWaiting >= maxWaiting) return false;
    // Buffers are made on demand up to the batch's limit and kept for later batches. Both limits
    // are tested before anything is taken, so a refused item holds nothing.
    if (freeBuffers.empty()) {
      if (decodedBuffers.size() >= buffers) return false;
      decodedBuffers.push_back(std::make_unique<InflatedSDS>());
      freeBuffers.push_back(decodedBuffers.back().get());
    }
    item.sds = freeBuffers.back();
    freeBuffers.pop_back();
    if (encodes) ++encodedWaiting;
    return true;
  };
  tasks.commit = [&](size_t i) {
    PileTile& item = items[i];
    if (item.kind == PileTile::Kind::Tile && item.content) {
      const std::lock_guard lock(stateMutex);
      // Comes before the halted test, so that the place is given back even when the record is not
      // written.
      --encodedWaiting;
    }
    if (halted) return;
    if (item.kind == PileTile::Kind::Checkpoint) {
      // A pile finished after a stop request keeps no checkpoint, and after a
      // stop nothing more is written, as when piles ran one at a time.
      if (stopped()) {
        halted = true;
        return;
      }
      if (progress_) {
        // `remaining` shrinks only after the batch, so tiles appended meanwhile are subtracted
        // here: 50 remaining, 10 appended and 200 in total make 80 percent. The minimum keeps the
        // unsigned difference from wrapping.
        const double left = static_cast<double>(remaining->size() - std::min<uint64_t>(appendedTiles, remaining->size()));
        progress_->progress.store((1.0 - left / progressTotal) * 100.0);
      }
      writer->saveCheckpoint(item.key, item.range, item.pileTileCount);
      if (progress_) progress_->count.fetch_add(1);
      ++savedCheckpoints;
      if (checkpointObserver) checkpointObserver(savedCheckpoints);
      // Tested again because the observer may itself have asked for the stop.
      if (stopped()) halted = true;
      return;
    }
    if (item.kind != PileTile::Kind::Tile || !item.content) return;
    {
      // A worker may be reading a stored child through the same streams.
      const std::lock_guard lock(fileMutex);
      item.record = writer->appendTile(item.encoded);
    }
    ++appendedTiles;
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<uint8_t>().swap(item.encoded.bytes);
  };
  tasks.stopRequested = [this] { return stopped(); };
  size_t done = 0;
  try {
    done = run_ordered_tasks(items.size(), activeWorkers(), tasks);
  } catch (...) {
    // The runner may hand over the exception of a task that merely stopped waiting; the one
    // recorded first names the cause.
    if (firstFailure) std::rethrow_exception(firstFailure);
    throw;
  }
  // The index and `remaining` are updated here, after the tasks have ended, so neither changes
  // under a running batch. Items without a record had no content or were cut off by a stop.
  std::map<std::pair<int64_t, int64_t>, uint64_t> perLevel;
  for (size_t i = 0; i < done; ++i) {
    PileTile& item = items[i];
    if (item.kind != PileTile::Kind::Tile) continue;
    if (!item.record) {
      if (!item.content) logger->trace("No content for {}", item.key->indexString());
      continue;
    }
    tileIndex->insert(item.record);
    if (remaining->erase(item.record) == 0)
      logger->warn("Generated {}, but it wasn't remaining??", item.record->indexString());
    ++perLevel[{item.key->tz, item.key->fz}];
  }
  for (const auto& [level, generated] : perLevel)
    logger->debug("Generated {} tiles at level ({}, {})", generated, level.first, level.second);
}

// Builds one tile outside the passes, as a list of a single item without a checkpoint. No planned
// tiles are passed in, so its children come from stored records. The set of its own lets the
// bookkeeping in generateTiles find the tile. Returns null when neither child is stored.
std::shared_ptr<SkyMetadatum> TilerN::generateTile(const std::shared_ptr<SkyMetadatum>& tile) {
  std::vector<PileTile> one;
  one.push_back(planTile(tile, one, {}));
  auto remaining = std::make_shared<SkyMetadataSet>();
  remaining->insert(tile);
  generateTiles(one, workersForBatch(one.front().content ? 1 : 0), remaining);
  return one.front().record;
}
