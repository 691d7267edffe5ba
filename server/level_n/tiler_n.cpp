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

constexpr int64_t kMinIndex = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();

std::shared_ptr<SkyMetadatum> key(int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
  return std::make_shared<SkyMetadatum>(ti, fi, tz, fz);
}

int64_t pow2(int64_t zoom) { return int64_t{1} << zoom; }

std::span<const uint8_t> bytesOf(const flatbuffers::Vector<uint8_t>* v) {
  return v ? std::span<const uint8_t>(v->data(), v->size()) : std::span<const uint8_t>();
}

}  // namespace

TilerN::TilerN(std::shared_ptr<SDCMetadata> sdc, const std::string& dir, float memoryOverrideGb)
    : TilerN(std::move(sdc), dir, memoryOverrideGb, Options{}) {}

TilerN::TilerN(std::shared_ptr<SDCMetadata> sdc, const std::string& dir, float memoryOverrideGb, Options options)
    : sdcMetadata(std::move(sdc)), prepDir(dir) {
  collectionId = sdcMetadata->basename;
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
  tileIndex = writer->prepare();

  findLevel0Ranges();
  maxTimeZoom = calculateMaxTimeZoom();
  maxFreqZoom = calculateMaxFreqZoom();
  logger->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom, maxFreqZoom);

  float budget = memoryOverrideGb;
  if (!(memoryOverrideGb > 0.0f)) {
    const auto settings = Config::config_struct();
    const double available = options.availableMemoryGb ? options.availableMemoryGb() : get_available_memory_gb();
    logger->info("Available memory: {} GB", available);
    budget = stage3MemoryBudgetGb(settings->server.engine.memory_limit_method, settings->server.engine.memory_limit,
                                  static_cast<float>(available), logger);
  }
  const Stage3MemoryPlan plan = planStage3Memory(budget, tileRows, tileCols, cv::getNumberOfCPUs());
  maxTilesPerChunk = plan.tilesPerChunk;
  logger->debug("Max tiles per chunk: {}", maxTilesPerChunk);
  logger->debug("Up to {} tiles decoded, reduced and encoded at once", plan.workers);
  workers.resize(static_cast<size_t>(plan.workers));
  for (auto& w : workers)
    w.reducer = std::make_unique<TileReducer>(static_cast<int>(tileRows), static_cast<int>(tileCols));
}

TilerN::~TilerN() = default;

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
  for (const auto& record : *index)
    if (set->erase(record) == 0) logger->warn("Tile {} not in to_generate!", record->indexString());
  return set;
}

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

  uint64_t saved = 0;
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
    if (top->empty()) {
      logger->debug("No top tiles found");
      if (checkpoint) {
        logger->debug("skipped to head of checkpoint");
        checkpoint.reset();
        droppedCheckpoint = true;
      }
    } else {
      size_t position = 0;
      for (const auto& tile : *top) {
        if (stopped()) {
          logger->info("Stop requested");
          break;
        }
        if (checkpoint && skyMetadatumLessEqual(tile, checkpoint->topTile)) {
          logger->debug("Skipping tile {} because of checkpoint {}", tile->indexString(),
                        checkpoint->topTile->indexString());
          ++position;
          continue;
        }
        if (checkpoint) {
          logger->debug("skipped to head of checkpoint");
          checkpoint.reset();
          droppedCheckpoint = true;
        }
        logger->debug("Gen pile from top tile {} of {}", position, top->size());
        generatePile(tile, range, remaining);
        if (stopped()) {
          logger->info("Stop requested");
          break;
        }
        progress.progress.store(done());
        writer->saveCheckpoint(tile, range, pileTileCount);
        progress.count.fetch_add(1);
        ++saved;
        if (checkpointObserver) checkpointObserver(saved);
        ++position;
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

  logger->debug("Max time zoom: {}. Max freq zoom: {}", maxTimeZoom, maxFreqZoom);
  sdcMetadata->maxTimeZoom = maxTimeZoom;
  sdcMetadata->maxFreqZoom = maxFreqZoom;
}

std::shared_ptr<InflatedSDS> TilerN::takeInflated() {
  if (inflatedCache.empty()) return std::make_shared<InflatedSDS>();
  auto sds = std::move(inflatedCache.front());
  inflatedCache.pop_front();
  return sds;
}

int TilerN::activeWorkers() const {
  return std::max(1, std::min(static_cast<int>(workers.size()), cv::getNumThreads()));
}

void TilerN::decodeRecord(const SkyMetadatum& record, Worker& worker, InflatedSDS& out) {
  {
    const std::lock_guard lock(fileMutex);
    writer->readRecord(record, worker.recordBytes);
  }
  const TileTable* r = writer->checkRecord(worker.recordBytes, record);
  if (static_cast<int64_t>(r->ti()) != record.ti) throw std::runtime_error("Wrong tile time");
  if (static_cast<int64_t>(r->fi()) != record.fi) throw std::runtime_error("Wrong tile freq");
  if (r->tz() != record.tz) throw std::runtime_error("Wrong tile time zoom");
  if (r->fz() != record.fz) throw std::runtime_error("Wrong tile freq zoom");
  worker.reducer->inflate(bytesOf(r->dbPng()), bytesOf(r->auxPng()), bytesOf(r->weightPng()), r->scale(),
                          r->offset(), record.indexString(), out);
}

void TilerN::inflateTiles(const std::shared_ptr<SkyMetadatum>& top, const ZoomRange& range, TileIndexBox& box0,
                          TileIndexBox& boxN) {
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
  logger->debug("Starting with cache size {}", inflatedCache.size());
  for (const auto& [tile, sds] : inflatedTiles) {
    inflatedCache.push_back(sds);
    if (inflatedCache.size() > maxTilesPerChunk) break;
  }
  logger->debug("Cache size grew to {} vs {}", inflatedCache.size(), maxTilesPerChunk);
  inflatedTiles.clear();

  logger->debug("Inflating tiles {}-{} x {}-{}", boxN.timeStart, boxN.timeEnd, boxN.freqStart, boxN.freqEnd);
  std::vector<std::shared_ptr<SkyMetadatum>> records;
  for (int64_t t = boxN.timeStart; t < boxN.timeEnd; ++t) {
    for (int64_t f = boxN.freqStart; f < boxN.freqEnd; ++f) {
      const auto lookup = key(t, f, range.tzMin, range.fzMin);
      const auto it = tileIndex->find(lookup);
      if (it == tileIndex->end()) {
        logger->trace("No content for {}", lookup->indexString());
        continue;
      }
      records.push_back(*it);
    }
  }
  std::vector<std::shared_ptr<InflatedSDS>> decoded(records.size());
  for (auto& sds : decoded) sds = takeInflated();
  // A pile's children take seconds to decode: a stop is honoured per tile.
  OrderedTasks tasks;
  tasks.work = [&](size_t i, int w) {
    logger->trace("Attempting to inflate tile {}-{}", records[i]->ti, records[i]->fi);
    decodeRecord(*records[i], workers[static_cast<size_t>(w)], *decoded[i]);
  };
  tasks.stopRequested = [this] { return stopped(); };
  const size_t done = run_ordered_tasks(records.size(), activeWorkers(), tasks);
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (i < done) {
      logger->trace("Inflated {}", records[i]->indexString());
      inflatedTiles[records[i]] = std::move(decoded[i]);
    } else {
      inflatedCache.push_back(std::move(decoded[i]));
    }
  }
  logger->debug("Inflated {} tiles", inflatedTiles.size());
}

void TilerN::generatePile(const std::shared_ptr<SkyMetadatum>& top, const ZoomRange& range,
                          const std::shared_ptr<SkyMetadataSet>& remaining) {
  logger->debug("Generating pile from tile: {}", top->indexString());
  TileIndexBox box0, boxN;
  inflateTiles(top, range, box0, boxN);
  if (stopped()) return;
  if (inflatedTiles.empty()) {
    logger->debug("Pile is empty. Nothing to generate.");
    return;
  }
  // Every level of the pile is planned first: a tile's children are inputs,
  // tiles planned on the level below, or records of earlier piles.
  std::vector<PileTile> tiles;
  std::map<std::shared_ptr<SkyMetadatum>, size_t, SkyMetadatumPtrComp> planned;  // tiles with content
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
            tiles.push_back(planTile(lookup, tiles, planned));
            if (tiles.back().parent) planned[lookup] = tiles.size() - 1;
          } else if (tz == range.tzMin && fz == range.fzMin) {
            if (remaining->erase(lookup) != 0)
              logger->warn("min zoom {} was listed as remaining?", lookup->indexString());
            else
              logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)", lookup->indexString());
          } else {
            logger->trace("non-min zoom {} was already generated from a prior iteration", lookup->indexString());
            if (remaining->erase(lookup) != 0)
              logger->debug("Already generated {} which was remaining, but not at min zoom", lookup->indexString());
            else
              logger->trace("Already generated {}, and it wasn't remaining (as expected/needed)", lookup->indexString());
          }
        }
      }
    }
  }
  std::map<std::pair<int64_t, int64_t>, uint64_t> perLevel;
  generateTiles(tiles, remaining, perLevel);
  for (const auto& [level, generated] : perLevel)
    logger->debug("Generated {} tiles at level ({}, {})", generated, level.first, level.second);
}

TilerN::PileTile TilerN::planTile(
    const std::shared_ptr<SkyMetadatum>& tile, const std::vector<PileTile>& tiles,
    const std::map<std::shared_ptr<SkyMetadatum>, size_t, SkyMetadatumPtrComp>& planned) {
  logger->trace("Attempting to generate ti({}) fi({}) tz({}) fz({})", tile->ti, tile->fi, tile->tz, tile->fz);
  PileTile job;
  job.key = tile;
  if (tile->tz == 0 && tile->fz == 0) return job;
  const bool timePair = tile->tz > 0;
  for (int k = 0; k < 2; ++k) {
    const auto child = timePair ? key(2 * tile->ti + k, tile->fi, tile->tz - 1, tile->fz)
                                : key(tile->ti, 2 * tile->fi + k, 0, tile->fz - 1);
    const auto it = inflatedTiles.find(child);
    if (it != inflatedTiles.end()) {
      logger->trace("Attempting to use {}", child->indexString());
      job.children[k] = it->second.get();
      continue;
    }
    const auto below = planned.find(child);
    if (below != planned.end()) {
      logger->trace("Attempting to use {}", child->indexString());
      job.children[k] = tiles[below->second].parent.get();
      job.waitFor[k] = static_cast<int64_t>(below->second);
      continue;
    }
    // A child that an earlier pile stored is not in memory: the task decodes
    // it from its record and uses it once.
    const auto stored = tileIndex->find(child);
    if (stored != tileIndex->end()) {
      logger->trace("Decoding stored child {}", child->indexString());
      job.storedChildren[k] = *stored;
    }
  }
  const int count = (job.children[0] || job.storedChildren[0]) + (job.children[1] || job.storedChildren[1]);
  logger->trace("Found {} tiles with content for {} {} {} {}", count, tile->ti, tile->fi, tile->tz, tile->fz);
  if (count > 0) job.parent = takeInflated();
  return job;
}

void TilerN::reduceTile(PileTile& job, Worker& worker) {
  if (!job.parent) return;
  const InflatedSDS* children[2] = {job.children[0], job.children[1]};
  for (int k = 0; k < 2; ++k) {
    if (!job.storedChildren[k]) continue;
    auto& buffer = worker.storedChildren[static_cast<size_t>(k)];
    if (!buffer) buffer = std::make_unique<InflatedSDS>();
    decodeRecord(*job.storedChildren[k], worker, *buffer);
    children[k] = buffer.get();
  }
  const auto& tile = job.key;
  worker.reducer->reduce(tile->tz, tile->fz, children[0], children[1], *job.parent);
  TileNWriter::encodeTile(worker.reducer->mean8(), worker.reducer->peak8(), job.parent->weights, tile->ti, tile->fi,
                          tile->tz, tile->fz, static_cast<float>(job.parent->scale),
                          static_cast<float>(job.parent->offset), job.encoded);
}

void TilerN::generateTiles(std::vector<PileTile>& tiles, const std::shared_ptr<SkyMetadataSet>& remaining,
                           std::map<std::pair<int64_t, int64_t>, uint64_t>& perLevel) {
  // Tiles are reduced and encoded on the pool as soon as their children are
  // (a tile's children always come earlier in the list, so the oldest tile
  // under way can always go on), and appended in the order of the list.
  std::mutex readyMutex;
  std::condition_variable readyChanged;
  std::vector<char> ready(tiles.size(), 0);
  bool failed = false;
  std::exception_ptr firstFailure;  // not the waits it ended
  OrderedTasks tasks;
  tasks.work = [&](size_t i, int w) {
    PileTile& job = tiles[i];
    try {
      {
        std::unique_lock lock(readyMutex);
        readyChanged.wait(lock, [&] {
          return failed || ((job.waitFor[0] < 0 || ready[static_cast<size_t>(job.waitFor[0])]) &&
                            (job.waitFor[1] < 0 || ready[static_cast<size_t>(job.waitFor[1])]));
        });
        if (failed) throw std::runtime_error("Stage 3 stopped after a failed tile");
      }
      reduceTile(job, workers[static_cast<size_t>(w)]);
    } catch (...) {
      const std::lock_guard lock(readyMutex);
      if (!failed) firstFailure = std::current_exception();
      failed = true;
      readyChanged.notify_all();
      throw;
    }
    const std::lock_guard lock(readyMutex);
    ready[i] = 1;
    readyChanged.notify_all();
  };
  tasks.commit = [&](size_t i) {
    PileTile& job = tiles[i];
    if (!job.parent) return;
    {
      const std::lock_guard lock(fileMutex);
      job.record = writer->appendTile(job.encoded);
    }
    std::vector<uint8_t>().swap(job.encoded.bytes);
  };
  tasks.stopRequested = [this] { return stopped(); };
  size_t done = 0;
  try {
    done = run_ordered_tasks(tiles.size(), activeWorkers(), tasks);
  } catch (...) {
    if (firstFailure) std::rethrow_exception(firstFailure);
    throw;
  }
  for (size_t i = 0; i < tiles.size(); ++i) {
    PileTile& job = tiles[i];
    if (i < done && job.record) {
      tileIndex->insert(job.record);
      if (remaining->erase(job.record) == 0)
        logger->warn("Generated {}, but it wasn't remaining??", job.record->indexString());
      inflatedTiles[job.record] = std::move(job.parent);
      ++perLevel[{job.key->tz, job.key->fz}];
    } else {
      if (i < done) logger->trace("No content for {}", job.key->indexString());
      // A stop leaves later tiles unmade; their children may be in memory
      // still, so parents go back to the cache only after the loop.
      if (job.parent && i < done) inflatedCache.push_back(std::move(job.parent));
    }
  }
  for (size_t i = done; i < tiles.size(); ++i)
    if (tiles[i].parent) inflatedCache.push_back(std::move(tiles[i].parent));
}

std::shared_ptr<SkyMetadatum> TilerN::generateTile(const std::shared_ptr<SkyMetadatum>& tile) {
  std::vector<PileTile> one;
  one.push_back(planTile(tile, one, {}));
  auto remaining = std::make_shared<SkyMetadataSet>();
  remaining->insert(tile);
  std::map<std::pair<int64_t, int64_t>, uint64_t> perLevel;
  generateTiles(one, remaining, perLevel);
  return one.front().record;
}
