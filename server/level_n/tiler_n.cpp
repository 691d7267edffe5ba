/*
 * Builds the zoomed-out tiles of a pyramid by halving pairs of stored tiles, and appends the
 * results through a TileNWriter. The constructor opens the writer and derives the zoom limits from
 * the level 0 tiles. process then picks a zoom range, cuts it into piles under one top tile each,
 * has planPile list a pile's work with children before parents, and passes batches of piles to
 * generateTiles. There several threads decode, reduce and encode under one state mutex, while
 * commits append records and save checkpoints. tileIndex gains the new tiles once a batch's
 * threads have ended, so the next batch can plan on them.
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
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <span>
#include <stdexcept>

namespace {

// As ti and fi of a search key, these two enclose a whole (tz, fz) level in lower_bound and
// upper_bound, which relies on the set keeping a level's tiles next to each other. They also start
// the searches for the level 0 minimum and maximum.
constexpr int64_t kMinIndex = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();

std::shared_ptr<SkyMetadatum> key(int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
  return std::make_shared<SkyMetadatum>(ti, fi, tz, fz);
}

// The zoom must lie in 0..62 for the result to be a positive int64_t.
int64_t pow2(int64_t zoom) { return int64_t{1} << zoom; }

// Stored children are decoded into buffers of their own, so this count comes on top of the one
// buffer that holds the item itself.
template <typename Item>
int64_t storedCount(const Item& item) {
  return (item.storedChildren[0] ? 1 : 0) + (item.storedChildren[1] ? 1 : 0);
}

// A field absent from the record is a null vector; it becomes an empty span, which inflate can
// report as a missing image instead of dereferencing null.
std::span<const uint8_t> bytesOf(const flatbuffers::Vector<uint8_t>* v) {
  return v ? std::span<const uint8_t>(v->data(), v->size()) : std::span<const uint8_t>();
}

}  // namespace

// What encoding one tile needs once the reducer has given up its images. The weights are not kept
// here: they are read from the tile's own buffer, so that buffer must stay held until the encoding
// is done.
struct TilerN::Encoder {
  cv::Mat images[2];  // mean and peak, 8-bit, as the reduce left them
  TileNWriter::EncodeScratch scratch;
};

TilerN::TilerN(std::shared_ptr<SDCMetadata> sdc, const std::string& dir, float memoryOverrideGb)
    : TilerN(std::move(sdc), dir, memoryOverrideGb, Options{}) {}

// An unusable directory is logged and leaves writer null, so construction succeeds and process
// throws instead. A tile size of zero throws here.
TilerN::TilerN(std::shared_ptr<SDCMetadata> sdc, const std::string& dir, float memoryOverrideGb, Options options)
    : sdcMetadata(std::move(sdc)), prepDir(dir) {
  collectionId = sdcMetadata->basename;
  // A negative size would wrap to a huge unsigned value; clamped to 0 it is caught by the size
  // check below.
  tileRows = static_cast<uint64_t>(std::max(sdcMetadata->tileSize.height, 0));
  tileCols = static_cast<uint64_t>(std::max(sdcMetadata->tileSize.width, 0));
  logger = named_logger("Stage3");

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
  // The order matters from here on: the level 0 ranges are read from this index, and both zoom
  // limits are computed from those ranges.
  tileIndex = writer->prepare();

  findLevel0Ranges();
  maxTimeZoom = calculateMaxTimeZoom();
  maxFreqZoom = calculateMaxFreqZoom();
  logger->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom, maxFreqZoom);

  float budget = memoryOverrideGb;
  // Written as a negated comparison so that NaN, like zero and negative values, selects the
  // configured budget.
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
}

// Brings the pool to exactly count workers. It must not run during a batch, because generateTiles
// keeps raw pointers to the pool's elements.
void TilerN::addWorkers(std::deque<Worker>& pool, size_t count) {
  while (pool.size() < count) {
    pool.emplace_back();
    pool.back().reducer = std::make_unique<TileReducer>(static_cast<int>(tileRows), static_cast<int>(tileCols));
  }
  // What a smaller crew does not use would stay resident beside it.
  pool.resize(count);
}

Stage3Crew TilerN::crewForBatch(uint64_t demand, uint64_t need) {
  // A pile resumed from a checkpoint keeps the size it was planned with, which can exceed the
  // present limit. With 200 tiles per chunk and a pile needing 300 buffers, the cap becomes 300.
  const uint64_t cap = std::max(maxTilesPerChunk, demand);
  const Stage3Crew crew =
      planStage3Crew(tileRows, tileCols, static_cast<int>(plannedWorkers), cap, need, activeThreads());
  addWorkers(workers, static_cast<size_t>(crew.reducers));
  addWorkers(decoders, static_cast<size_t>(crew.decoders));
  encoders.resize(static_cast<size_t>(crew.encoders));
  for (auto& encoder : encoders)
    if (!encoder) encoder = std::make_unique<Encoder>();
  // This only trims what is beyond the new limit; missing buffers are made one by one in
  // generateTiles as items are admitted.
  if (decodedBuffers.size() > crew.buffers) decodedBuffers.resize(crew.buffers);
  return crew;
}

// Peak number of buffers if the items ran one at a time in list order, found by marking where
// buffers are taken and given back and then summing. Two inputs followed by their parent give
// running counts of 1, 2 and 3, so the result is 3.
uint64_t TilerN::heldAtOnce(const std::vector<PileTile>& items) {
  std::vector<size_t> lastUse(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    lastUse[i] = i;
    for (const int64_t child : items[i].children)
      if (child >= 0) lastUse[static_cast<size_t>(child)] = i;  // parents come after their children
  }
  // One entry more than there are items, since a buffer last used by the final item is given back
  // at index items.size().
  std::vector<int64_t> delta(items.size() + 1, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].content) continue;
    ++delta[i];
    --delta[lastUse[i] + 1];
    // Buffers of stored children are in use during this one item, hence taken at i and given back
    // at i + 1.
    const int64_t stored = storedCount(items[i]);
    delta[i] += stored;
    delta[i + 1] -= stored;
  }
  int64_t held = 0, most = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    held += delta[i];
    most = std::max(most, held);
  }
  return static_cast<uint64_t>(most);
}

TilerN::~TilerN() {
  // Their images go back to the decoder's keep first.
  decodedBuffers.clear();
  workers.clear();
  decoders.clear();
  TileReducer::releaseKeptImages();
}

// Sets the flag and returns without waiting for running work. Tiles and checkpoints already
// written stay, and a later run can resume from them.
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

// Without a level 0 tile the minimum stays above the maximum, an empty range that matches no tile
// in buildToGenerate.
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

// Copies the index, adds the parents level by level, then takes the index away again, so what is
// left is the tiles still to be made. The loop order puts a level's child level before it: (tz -
// 1, fz) comes from an earlier outer round, (0, fz - 1) from an earlier inner one.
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
        // The same pairing as in planTile: level (2, 3) is built from (1, 3) by halving time, and
        // level (0, 3) from (0, 2) by halving frequency.
        const int64_t cfz = tz > 0 ? fz : fz - 1;
        SkyMetadataSet level;
        for (auto it = set->lower_bound(key(kMinIndex, kMinIndex, ctz, cfz));
             it != set->end() && (*it)->tz == ctz && (*it)->fz == cfz; ++it) {
          const auto& c = *it;
          // The shift rounds down for negative indices too, which matches the children 2 * i and 2
          // * i + 1: -3 and -4 both give -2, whereas a division would turn -3 into -1. The set
          // merges the two siblings into one parent.
          level.insert(tz > 0 ? key(c->ti >> 1, c->fi, tz, fz) : key(c->ti, c->fi >> 1, 0, fz));
        }
        for (const auto& tile : level) {
          // When the index already holds this parent, the insert changes nothing and the
          // subtraction at the end removes the tile again.
          if (!set->insert(tile).second) logger->warn("Tile {} already existed in to_generate!", tile->indexString());
          ++count;
        }
      }
      logger->debug("Level ({}, {}) should end up with {} tiles", tz, fz, count);
    }
  }
  for (const auto& record : *index)
    if (set->erase(record) == 0) logger->warn("Tile {} not in to_generate!", record->indexString());
  return set;
}

// Chooses the zoom range of the next pass, starting at the first remaining tile's level, and
// returns the planned pile size, which is also saved in the checkpoints. The maxima are taken
// separately: tiles at (0, 2) and (3, 1) give the upper limits 3 and 2.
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

std::shared_ptr<SkyMetadataSet> TilerN::findTopTiles(const ZoomRange& range,
                                                     const std::shared_ptr<SkyMetadataSet>& remaining) {
  const auto lower = remaining->lower_bound(key(kMinIndex, kMinIndex, range.tzMax, range.fzMax));
  const auto upper = remaining->upper_bound(key(kMaxIndex, kMaxIndex, range.tzMax, range.fzMax));
  // A copy rather than a view of remaining: planPile and generateTiles erase from remaining while
  // process still walks the top tiles.
  auto top = std::make_shared<SkyMetadataSet>(lower, upper);
  logger->debug("Found {} tiles in top level", top->size());
  if (lower != remaining->end()) logger->debug("Lower bound: {}", (*lower)->indexString());
  if (upper == remaining->end())
    logger->debug("Upper bound: end");
  else
    logger->debug("Upper bound: {}", (*upper)->indexString());
  return top;
}

// Repeats passes until nothing remains or a stop is asked for. A pass takes one zoom range, plans
// a pile for each top tile of that range and runs the piles in batches. An empty index returns
// early and leaves the metadata's zoom limits as they were.
void TilerN::process(StageProgress& progress) {
  if (!writer)
    throw std::runtime_error(fmt::format("Stage 3 cannot run: prep directory {} is not usable", prepDir));
  logger->debug("{} tiles already generated", tileIndex->size());
  if (tileIndex->empty()) return;

  const auto toGenerate = buildToGenerate(tileIndex);
  const double total = static_cast<double>(toGenerate->size());
  auto remaining = std::make_shared<SkyMetadataSet>(*toGenerate);
  logger->debug("{} tiles to generate", remaining->size());

  auto checkpoint = writer->loadCheckpoint(remaining, tileIndex);
  ZoomRange range;
  if (checkpoint) {
    logger->debug("Loaded checkpoint");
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
  // Percentage finished: with 200 tiles planned and 50 remaining it gives 75. If nothing was
  // planned the loop does not start, so the division by a zero total is not reached.
  const auto done = [&] { return (1.0 - static_cast<double>(remaining->size()) / total) * 100.0; };
  while (!remaining->empty()) {
    if (stopped()) {
      logger->info("Stop requested");
      break;
    }
    const size_t before = remaining->size();
    // A pass that merely gets past the checkpoint counts as progress, because the next pass is
    // then planned with a range of its own.
    bool droppedCheckpoint = false;
    logger->debug("{} tiles remaining to generate. {}% left", remaining->size(),
                  static_cast<double>(remaining->size()) * 100.0 / total);
    progress.progress.store(done());

    // With a checkpoint the saved range and pile size are used again, so that the top tiles are
    // the same kind of tiles as the saved top tile and can be compared with it.
    const uint64_t pileTileCount = checkpoint ? checkpoint->maxPileSize : zoomRangeForPile(range, remaining);
    logger->debug("Next bounds: {}", range.toString());

    const auto top = findTopTiles(range, remaining);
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
        // The set is walked in the order in which piles are planned, so the tiles up to and
        // including the saved one have had their turn. The first tile beyond it drops the
        // checkpoint, after which nothing more is skipped.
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
        // The limit is tested after a whole pile has been added, so a batch can exceed it by part
        // of one pile but a pile is not split. The last top tile flushes whatever has gathered.
        if (items.size() >= maxBatchItems || std::next(it) == top->end()) {
          generateTiles(items, crewForBatch(demand, heldAtOnce(items)), remaining);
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
  // Also set after a stop: the limits follow from the extent of level 0, not from how many tiles
  // were made.
  sdcMetadata->maxTimeZoom = maxTimeZoom;
  sdcMetadata->maxFreqZoom = maxFreqZoom;
}

int TilerN::activeThreads() const { return std::max(1, std::min(cv::getNumThreads(), cv::getNumberOfCPUs())); }

// Reads a record, checks it against its index entry and decodes its images into out. The table is
// a view into worker.recordBytes, so the worker must not be used for another record until inflate
// has returned.
void TilerN::decodeRecord(const SkyMetadatum& record, Worker& worker, InflatedSDS& out) {
  {
    // Commits append to the files under the same mutex. Checking and decoding come after the lock
    // is released, so they can run on several threads at once.
    const std::lock_guard lock(fileMutex);
    writer->readRecord(record, worker.recordBytes);
  }
  const TileTable* r = writer->checkRecord(worker.recordBytes, record);
  // The position stored in the record must agree with the index entry, or the pixels of another
  // tile would be reduced into the parent unnoticed.
  if (static_cast<int64_t>(r->ti()) != record.ti) throw std::runtime_error("Wrong tile time");
  if (static_cast<int64_t>(r->fi()) != record.fi) throw std::runtime_error("Wrong tile freq");
  if (r->tz() != record.tz) throw std::runtime_error("Wrong tile time zoom");
  if (r->fz() != record.fz) throw std::runtime_error("Wrong tile freq zoom");
  worker.reducer->inflate(bytesOf(r->dbPng()), bytesOf(r->auxPng()), bytesOf(r->weightPng()), r->scale(),
                          r->offset(), record.indexString(), out);
}

// Appends one pile to items: its stored inputs, then its tiles from the lowest level up, then a
// checkpoint. Returns how many of them have content, or 0 for an empty pile, which process uses as
// the pile's demand for buffers.
uint64_t TilerN::planPile(const std::shared_ptr<SkyMetadatum>& top, const ZoomRange& range, uint64_t pileTileCount,
                          const std::shared_ptr<SkyMetadataSet>& remaining, std::vector<PileTile>& items) {
  logger->debug("Generating pile from tile: {}", top->indexString());
  TileIndexBox box0, boxN;
  box0.timeStart = top->ti * pow2(top->tz);
  box0.timeEnd = box0.timeStart + pow2(top->tz);
  box0.freqStart = top->fi * pow2(top->fz);
  box0.freqEnd = box0.freqStart + pow2(top->fz);
  // These divisions are exact, since the range starts at or below the top tile's zoom. A top tile
  // with ti 3 at tz 4 covers 48 up to but not including 64 on level 0, and 12 up to 16 when tzMin
  // is 2.
  boxN.timeStart = box0.timeStart / pow2(range.tzMin);
  boxN.timeEnd = box0.timeEnd / pow2(range.tzMin);
  boxN.freqStart = box0.freqStart / pow2(range.fzMin);
  boxN.freqEnd = box0.freqEnd / pow2(range.fzMin);
  logger->debug("Inflating top tile {} with level 0={} --> level nm={}", top->indexString(), box0.toString(),
                boxN.toString());
  const size_t first = items.size();
  // Has no content and so takes no buffer or worker; it acts in commit. Being last in its pile, it
  // follows the tiles it vouches for. An empty pile gets one too, so that a resumed run skips it.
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
      // The index's own entry is kept, not the lookup key, because the key holds just the
      // coordinates while this entry is what readRecord is given later.
      input.key = *it;
      input.content = true;
      // Positions are stored instead of pointers, because items reallocates as it grows.
      planned[*it] = items.size();
      items.push_back(std::move(input));
    }
  }
  if (planned.empty()) {
    logger->debug("Pile is empty. Nothing to generate.");
    checkpointItem();
    return 0;
  }
  // Lower levels first: planTile finds children in planned, and both heldAtOnce and the start
  // order in generateTiles need a parent to come after its children.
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
            // A tile without content is still listed but not entered in planned, so its parent
            // treats that half as absent.
            items.push_back(planTile(lookup, items, planned));
            if (items.back().content) planned[lookup] = items.size() - 1;
          } else if (tz == range.tzMin && fz == range.fzMin) {
            if (remaining->erase(lookup) != 0)
              logger->warn("min zoom {} was listed as remaining?", lookup->indexString());
            else
              logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)", lookup->indexString());
          } else {
            logger->trace("non-min zoom {} was already generated from a prior iteration", lookup->indexString());
            // Taking it off remaining keeps later passes from planning it again. It is not entered
            // in planned, so a parent in this pile finds it through tileIndex as a stored child.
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
  // Starts at first because items may already hold earlier piles of the same batch.
  for (size_t i = first; i < items.size(); ++i) buffers += items[i].content ? 1 : 0;
  return buffers;
}

// Links a tile to its two children and marks it as having content when at least one exists. At (2,
// 1) the tile ti 5, fi 7 has the children ti 10 and 11 at (1, 1); at (0, 1) it has fi 14 and 15 at
// (0, 0).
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
      // Counted rather than flagged, since a tile at tz 0 can have two parents in one pile, (1,
      // fz) and (0, fz + 1). The child's buffer is kept until all of them are reduced.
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

// Runs the items through run_ordered_tasks: admit gives an item its buffers, work carries out its
// steps and commit writes its result. The crew must come from crewForBatch for these same items,
// because the pools are indexed by its counts. tileIndex and remaining are changed after the
// threads have ended, so they need no lock.
void TilerN::generateTiles(std::vector<PileTile>& items, const Stage3Crew& crew,
                           const std::shared_ptr<SkyMetadataSet>& remaining) {
  // Items take their buffers as they start, in list order, so a later pile
  // never holds buffers that an earlier one waits for; a child's buffer is
  // free again once its parent is reduced and its own encoding is done.
  appendedTiles = 0;
  // One hold for each parent, and one more for a tile's own encoding, which reads the weights,
  // scale and offset from the buffer. With two parents a tile starts at 3 holds and an input at 2.
  for (auto& item : items)
    if (item.content) item.holds = item.consumers + (item.kind == PileTile::Kind::Tile ? 1 : 0);
  // Each item's parents, which may start once it is ready.
  std::vector<size_t> parentsAt(items.size() + 1, 0);
  // Running sums of the consumer counts: the parents of item i lie at parentsAt[i] up to
  // parentsAt[i + 1]. Two inputs sharing one parent at index 2 give starts 0, 1, 2, 2 and the
  // parents list 2, 2.
  for (size_t i = 0; i < items.size(); ++i) parentsAt[i + 1] = parentsAt[i] + static_cast<size_t>(items[i].consumers);
  std::vector<size_t> parents(parentsAt.back());
  {
    std::vector<size_t> fill(parentsAt.begin(), parentsAt.end() - 1);
    for (size_t i = 0; i < items.size(); ++i)
      for (const int64_t child : items[i].children)
        if (child >= 0) parents[fill[static_cast<size_t>(child)]++] = i;
  }

  // Everything below is under stateMutex. A started item's steps are queued
  // as they become possible: 0 decodes an input or reduces a tile, 1..3 encode
  // a tile's mean, peak and weights PNGs. Each thread of the run keeps the
  // item it started and, until that is done, takes the earliest step of any
  // started item that it can pay for, so that the oldest items finish first.
  std::mutex stateMutex;
  std::vector<InflatedSDS*> freeBuffers;
  for (auto& b : decodedBuffers) freeBuffers.push_back(b.get());
  std::vector<Worker*> freeReducers, freeDecoders;
  for (size_t r = 0; r < static_cast<size_t>(crew.reducers); ++r) freeReducers.push_back(&workers[r]);
  for (size_t d = 0; d < static_cast<size_t>(crew.decoders); ++d) freeDecoders.push_back(&decoders[d]);
  std::vector<Encoder*> freeEncoders;
  for (size_t e = 0; e < static_cast<size_t>(crew.encoders); ++e) freeEncoders.push_back(encoders[e].get());
  // Record buffers of appended tiles, for the next records: fresh ones each
  // time leave the allocator holding freed memory on every thread.
  std::vector<std::vector<uint8_t>> spareRecords;
  // Ordered by item and then by step, so walking it from the start offers the oldest item's work
  // first.
  std::set<std::pair<size_t, int>> steps;
  std::vector<int> missingChildren(items.size(), -1);  // of a started tile; -1 before it starts
  std::vector<char> ready(items.size(), 0);            // decoded or reduced
  std::vector<char> finished(items.size(), 0);         // every step done
  std::vector<int> encodesLeft(items.size(), 0);
  std::vector<Encoder*> encoderOf(items.size(), nullptr);
  std::vector<int> ownerOf(items.size(), 0);  // the slot that started it waits for it
  struct Slot {
    std::condition_variable wake;
    bool idle = false;
  };
  // More threads than steps that can run together would just sleep. Two reducers, one decoder and
  // two encoders with three images each allow 2 + 1 + 6 = 9 steps.
  const int threads = std::max(
      1, std::min(activeThreads(), crew.reducers + crew.decoders + 3 * crew.encoders));
  std::vector<Slot> slots(static_cast<size_t>(threads));
  bool failed = false;
  std::exception_ptr firstFailure;  // not the waits it ended

  const auto wakeIdle = [&] {
    for (auto& slot : slots)
      if (slot.idle) {
        // Cleared by the waker, not the sleeper: a second step queued before this thread runs then
        // wakes a different one.
        slot.idle = false;
        slot.wake.notify_one();
        return;
      }
  };
  const auto addStep = [&](size_t i, int step) {
    steps.emplace(i, step);
    wakeIdle();
  };
  // Call with stateMutex held. The last hold returns the buffer to the free list, where another
  // item may take it at once.
  const auto release = [&](PileTile& item) {
    if (--item.holds == 0) {
      freeBuffers.push_back(item.sds);
      item.sds = nullptr;
    }
  };
  const auto markReady = [&](size_t i) {
    // A parent that has not started still has -1 missing children and is passed over below; it
    // reads this flag when it starts. Since both happen under the mutex, a child is neither missed
    // nor counted twice.
    ready[i] = 1;
    for (size_t p = parentsAt[i]; p < parentsAt[i + 1]; ++p)
      if (missingChildren[parents[p]] > 0 && --missingChildren[parents[p]] == 0) addStep(parents[p], 0);
  };
  const auto finish = [&](size_t i) {
    finished[i] = 1;
    Slot& owner = slots[static_cast<size_t>(ownerOf[i])];
    if (owner.idle) {
      owner.idle = false;
      owner.wake.notify_one();
    }
  };
  struct Taken {
    size_t item = 0;
    int step = 0;
    Worker* worker = nullptr;
    bool decoder = false;  // worker is one of the decoders
    Encoder* encoder = nullptr;
  };
  // Finds the earliest step whose worker and encoder are free and claims them together with the
  // step. A step that cannot be paid for stays queued and the search goes on, so a shortage of
  // reducers does not hold up encoding.
  const auto take = [&](Taken& t) {
    for (auto it = steps.begin(); it != steps.end(); ++it) {
      t = Taken{.item = it->first, .step = it->second};
      if (t.step > 0) {
        t.encoder = encoderOf[t.item];
      } else if (items[t.item].kind == PileTile::Kind::Input) {
        // Inputs prefer the decoders and borrow a reducer when none is free. Which pool was used
        // is remembered so that giveBack returns the worker to the right one.
        auto& pool = freeDecoders.empty() ? freeReducers : freeDecoders;
        if (pool.empty()) continue;
        t.decoder = &pool == &freeDecoders;
        t.worker = pool.back();
        pool.pop_back();
      } else {
        // Without split encodes one thread reduces and encodes the tile in a single step, so both
        // a reducer and an encoder must be at hand before it starts.
        if (freeReducers.empty() || (!crew.splitEncodes && freeEncoders.empty())) continue;
        t.worker = freeReducers.back();
        freeReducers.pop_back();
        if (!crew.splitEncodes) {
          t.encoder = freeEncoders.back();
          freeEncoders.pop_back();
        }
      }
      steps.erase(it);
      return true;
    }
    return false;
  };
  const auto giveBack = [&](const Taken& t) { (t.decoder ? freeDecoders : freeReducers).push_back(t.worker); };
  // A reduced tile's images go to an encoder as soon as one is free; until
  // then its reducer keeps them and takes no other tile.
  std::deque<std::pair<size_t, Worker*>> parked;
  const auto handOver = [&](size_t i, Worker* reducer, Encoder* encoder) {
    // The swap has to come before the reducer is listed as free, or its next tile would overwrite
    // these images.
    reducer->reducer->takeImages(encoder->images[0], encoder->images[1]);
    freeReducers.push_back(reducer);
    encoderOf[i] = encoder;
    encodesLeft[i] = 3;
    for (int step = 1; step <= 3; ++step) addStep(i, step);
  };
  const auto takeSpareRecord = [&](PileTile& item) {
    // With no spare the record starts with the item's own empty vector, which is how the first
    // spares come about.
    if (spareRecords.empty()) return;
    item.encoded.bytes = std::move(spareRecords.back());
    spareRecords.pop_back();
  };
  const auto assemble = [](PileTile& item, Encoder& encoder) {  // without the lock
    const auto& tile = item.key;
    TileNWriter::assembleTile(encoder.scratch, tile->ti, tile->fi, tile->tz, tile->fz,
                              static_cast<float>(item.sds->scale), static_cast<float>(item.sds->offset),
                              item.encoded);
  };
  // Runs a taken step with the lock released; returns with it held.
  const auto run = [&](const Taken& t, std::unique_lock<std::mutex>& lock) {
    // An exception from decoding or encoding leaves this function without the lock, which is why
    // the handler in work tests for ownership.
    lock.unlock();
    const size_t i = t.item;
    PileTile& item = items[i];
    if (t.step == 0 && item.kind == PileTile::Kind::Input) {
      logger->trace("Attempting to inflate tile {}-{}", item.key->ti, item.key->fi);
      decodeRecord(*item.key, *t.worker, *item.sds);
      lock.lock();
      giveBack(t);
      // No hold at this point means the input has no parent, so no later release would return its
      // buffer.
      if (item.holds == 0) freeBuffers.push_back(item.sds);
      markReady(i);
      finish(i);
      return;
    }
    const auto& tile = item.key;
    if (t.step == 0) {
      const InflatedSDS* children[2] = {nullptr, nullptr};
      // The children's buffers can be read without the lock: they are ready, and this item's holds
      // on them last until the releases after the reduce.
      for (int k = 0; k < 2; ++k)
        if (item.children[k] >= 0) children[k] = items[static_cast<size_t>(item.children[k])].sds;
      for (int k = 0; k < 2; ++k) {
        if (!item.storedChildren[k]) continue;
        decodeRecord(*item.storedChildren[k], *t.worker, *item.storedSds[k]);
        children[k] = item.storedSds[k];
      }
      t.worker->reducer->reduce(tile->tz, tile->fz, children[0], children[1], *item.sds);
      if (!crew.splitEncodes) {
        Encoder& encoder = *t.encoder;
        t.worker->reducer->takeImages(encoder.images[0], encoder.images[1]);
        for (int image = 0; image < 3; ++image)
          TileNWriter::encodeImage(image < 2 ? encoder.images[image] : item.sds->weights, encoder.scratch.png[image]);
        lock.lock();
        takeSpareRecord(item);
        lock.unlock();
        assemble(item, encoder);
      }
      lock.lock();
      // The parent can go on while this tile is encoded.
      for (int k = 0; k < 2; ++k) {
        if (item.children[k] >= 0) release(items[static_cast<size_t>(item.children[k])]);
        if (item.storedSds[k]) freeBuffers.push_back(std::exchange(item.storedSds[k], nullptr));
      }
      markReady(i);
      if (!crew.splitEncodes) {
        giveBack(t);
        freeEncoders.push_back(t.encoder);
        release(item);
        finish(i);
        return;
      }
      if (freeEncoders.empty()) {
        parked.emplace_back(i, t.worker);
      } else {
        handOver(i, t.worker, freeEncoders.back());
        freeEncoders.pop_back();
      }
      return;
    }
    Encoder& encoder = *t.encoder;
    const int image = t.step - 1;
    // The three steps of a tile write to different png entries, so they can run at the same time
    // on different threads.
    TileNWriter::encodeImage(image < 2 ? encoder.images[image] : item.sds->weights, encoder.scratch.png[image]);
    lock.lock();
    // Counted down under the lock, so exactly one thread sees zero and assembles the record from
    // the three images.
    if (--encodesLeft[i] > 0) return;
    takeSpareRecord(item);
    lock.unlock();
    assemble(item, encoder);
    lock.lock();
    if (parked.empty()) {
      freeEncoders.push_back(&encoder);
    } else {
      // The encoder passes straight to the tile that has waited longest, which also frees the
      // reducer that was holding that tile's images.
      handOver(parked.front().first, parked.front().second, &encoder);
      parked.pop_front();
    }
    release(item);
    finish(i);
  };

  OrderedTasks tasks;
  tasks.work = [&](size_t i, int w) {
    PileTile& item = items[i];
    if (!item.content) return;
    std::unique_lock lock(stateMutex);
    Slot& me = slots[static_cast<size_t>(w)];
    ownerOf[i] = w;
    // A step this thread can take at once wakes no other.
    if (item.kind == PileTile::Kind::Input) {
      steps.emplace(i, 0);
    } else {
      int missing = 0;
      // Children that are ready have already announced it, so just the others are counted. If one
      // of two inputs is decoded, missing is 1 and the second one queues the reduction through
      // markReady.
      for (const int64_t child : item.children)
        if (child >= 0 && !ready[static_cast<size_t>(child)]) ++missing;
      missingChildren[i] = missing;
      if (missing == 0) steps.emplace(i, 0);
    }
    try {
      // Until this item is done, work on whatever step is possible.
      for (;;) {
        // Ends the other threads after a failure. Their exceptions are not recorded, because
        // firstFailure is set once.
        if (failed) throw std::runtime_error("Stage 3 stopped after a failed tile");
        if (finished[i]) break;
        Taken t;
        if (take(t)) {
          run(t, lock);
          continue;
        }
        me.idle = true;
        // Covers three reasons to go on: a step was queued, another thread failed, or someone else
        // completed this thread's item.
        me.wake.wait(lock, [&] { return !me.idle || failed || finished[i]; });
        me.idle = false;
      }
      // This thread leaves for its next item: another may take what is left.
      if (!steps.empty()) wakeIdle();
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      if (!failed) firstFailure = std::current_exception();
      failed = true;
      // All slots are woken, since some may wait for a child that will not become ready any more.
      for (auto& slot : slots) {
        slot.idle = false;
        slot.wake.notify_one();
      }
      throw;
    }
  };
  // Tiles taken on whose records are not yet appended, at most, as the crew
  // counts them. Inputs and checkpoints hold none, so a pile's inputs may
  // start well before the end of the pile before it.
  const size_t maxWaiting = static_cast<size_t>(std::max(crew.records, 1));
  const uint64_t buffers = crew.buffers;
  size_t encodedWaiting = 0;  // under stateMutex
  tasks.window = items.size();
  // An item gets all its buffers here or none, and a refusal changes nothing. A started item
  // therefore does not wait for a buffer while holding others, which could lock up the batch.
  tasks.admit = [&](size_t i) {
    PileTile& item = items[i];
    if (!item.content) return true;
    const std::lock_guard lock(stateMutex);
    const bool encodes = item.kind == PileTile::Kind::Tile;
    if (encodes && encodedWaiting >= maxWaiting) return false;
    // Its own buffer and one for each stored child.
    const size_t wanted = 1 + static_cast<size_t>(storedCount(item));
    // Counts free buffers plus those that may still be made; the min keeps the unsigned
    // subtraction from wrapping. With a limit of 10, 8 made and 1 free, 3 are available, enough
    // for a tile with two stored children.
    if (freeBuffers.size() + (buffers - std::min<uint64_t>(buffers, decodedBuffers.size())) < wanted) return false;
    while (freeBuffers.size() < wanted) {
      decodedBuffers.push_back(std::make_unique<InflatedSDS>());
      freeBuffers.push_back(decodedBuffers.back().get());
    }
    const auto takeBuffer = [&] {
      InflatedSDS* b = freeBuffers.back();
      freeBuffers.pop_back();
      return b;
    };
    item.sds = takeBuffer();
    for (int k = 0; k < 2; ++k)
      if (item.storedChildren[k]) item.storedSds[k] = takeBuffer();
    if (encodes) ++encodedWaiting;
    return true;
  };
  tasks.commit = [&](size_t i) {
    PileTile& item = items[i];
    if (item.kind == PileTile::Kind::Tile && item.content) {
      const std::lock_guard lock(stateMutex);
      // Done before the test of halted, so that a tile finishing after a stop still gives up its
      // place.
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
        // Appended tiles are not erased from remaining until the batch ends, so they are
        // subtracted here. With 100 planned, 40 remaining and 10 appended, 30 are left and the
        // progress is 70 percent.
        const double left = static_cast<double>(remaining->size() - std::min<uint64_t>(appendedTiles, remaining->size()));
        progress_->progress.store((1.0 - left / progressTotal) * 100.0);
      }
      writer->saveCheckpoint(item.key, item.range, item.pileTileCount);
      if (progress_) progress_->count.fetch_add(1);
      ++savedCheckpoints;
      if (checkpointObserver) checkpointObserver(savedCheckpoints);
      // Tested again because a stop may have been asked for while the checkpoint was saved, for
      // instance by the observer.
      if (stopped()) halted = true;
      return;
    }
    if (item.kind != PileTile::Kind::Tile || !item.content) return;
    {
      // Guards against decodeRecord reading on other threads. stateMutex is not held here, so
      // decoding and encoding steps can change state during the write.
      const std::lock_guard lock(fileMutex);
      item.record = writer->appendTile(item.encoded);
    }
    ++appendedTiles;
    const std::lock_guard lock(stateMutex);
    spareRecords.push_back(std::move(item.encoded.bytes));
  };
  tasks.stopRequested = [this] { return stopped(); };
  size_t done = 0;
  try {
    done = run_ordered_tasks(items.size(), threads, tasks);
  } catch (...) {
    // What run_ordered_tasks throws may be one of the follow-up errors, so the original cause is
    // preferred when there is one.
    if (firstFailure) std::rethrow_exception(firstFailure);
    throw;
  }
  std::map<std::pair<int64_t, int64_t>, uint64_t> perLevel;
  for (size_t i = 0; i < done; ++i) {
    PileTile& item = items[i];
    if (item.kind != PileTile::Kind::Tile) continue;
    // Items that were empty or came after a halt have no record; such tiles stay in remaining.
    if (!item.record) {
      if (!item.content) logger->trace("No content for {}", item.key->indexString());
      continue;
    }
    // From here on planPile can find the tile as an input or a stored child of later piles.
    tileIndex->insert(item.record);
    if (remaining->erase(item.record) == 0)
      logger->warn("Generated {}, but it wasn't remaining??", item.record->indexString());
    ++perLevel[{item.key->tz, item.key->fz}];
  }
  for (const auto& [level, generated] : perLevel)
    logger->debug("Generated {} tiles at level ({}, {})", generated, level.first, level.second);
}

// Makes a single tile outside a pass and returns its new index entry, or null when neither child
// exists. With nothing planned, both children come from stored records, so up to three buffers are
// needed. The throwaway remaining set holds just this tile, to satisfy the bookkeeping at the end
// of generateTiles.
std::shared_ptr<SkyMetadatum> TilerN::generateTile(const std::shared_ptr<SkyMetadatum>& tile) {
  std::vector<PileTile> one;
  one.push_back(planTile(tile, one, {}));
  auto remaining = std::make_shared<SkyMetadataSet>();
  remaining->insert(tile);
  generateTiles(one, crewForBatch(one.front().content ? 1 : 0, heldAtOnce(one)), remaining);
  return one.front().record;
}
