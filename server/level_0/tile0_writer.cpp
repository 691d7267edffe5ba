/*
 * Scales level-0 tiles to 8 bits, packs image and weights as PNGs into a FlatBuffers record, and
 * appends that record and its metadata to the fragment files. saveTileToDisk and saveTilesToDisk
 * take a tile through convertTile, pack and store in one call; convertTiles and storeConverted
 * split the same path, so that the tile is free once its pixels and weights are handed over.
 * Conversion and packing work in the scratch and slot passed to them, which lets several workers
 * run at once, while store changes the files and the index bounds and therefore runs for one tile
 * at a time, in order.
 */
#include "server/level_0/tile0_writer.h"

#include "common/trace_enabled.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sky_metadatum.h"
#include "server/level_0/tile0.h"
#include "server/level_0/tile_tasks.h"
#include "records/tile_encoding.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cfloat>
#include <limits>

namespace {

// Clipping limits fall on bin edges, so over a range of 40 dB they move in steps of 0.02 dB.
constexpr int kHistogramBins = 2000;

// Copies the grid cell and the row placement; scale, offset and the matrices keep their defaults
// until a conversion fills them.
Tile0Writer::Converted cell_of(const Tile0& tile) {
  Tile0Writer::Converted cell;
  cell.ti = tile.ti;
  cell.fi = tile.fi;
  cell.tz = tile.tz;
  cell.fz = tile.fz;
  cell.rowBase = tile.rowBase();
  cell.tileRows = static_cast<int>(tile.rows);
  return cell;
}

} // namespace

// The finished record stays inside the builder until store reads it, so a slot must not be packed
// again before its tile is stored.
struct Tile0Writer::Encoded {
  flatbuffers::FlatBufferBuilder builder{1024};
  uint8_t digest[kBlake3DigestSize] = {};
  double minDb = 0.0;
  double maxDb = 0.0;
};

// The index bounds start inverted, so the first tile replaces all four. One scratch exists from
// the start because convertTo8Bit, saveTileToDisk and getImage8 use the first one without
// checking.
Tile0Writer::Tile0Writer(const std::string& directory, uint64_t dataFileIndex,
                         const std::string& collectionId, double lowerFraction,
                         double upperFraction, uint64_t dataFileLimit)
    : logger_(named_logger("Stage1Writer")),
      lowerFraction_(lowerFraction),
      upperFraction_(upperFraction),
      tiMin_(std::numeric_limits<int64_t>::max()),
      tiMax_(std::numeric_limits<int64_t>::min()),
      fiMin_(std::numeric_limits<int64_t>::max()),
      fiMax_(std::numeric_limits<int64_t>::min()),
      files_(FragmentKind::Sky, directory, collectionId, dataFileIndex, dataFileLimit),
      scratch_(1) {}

// Defined here, where Encoded is a complete type, because the unique_ptrs in encoded_ have to
// delete it.
Tile0Writer::~Tile0Writer() = default;

// For whole tiles of 100 x 100 a PNG counts 10100 + 10 + 1024 = 11134 bytes, the scratch 20000 +
// 22268 = 42268 and a record 34426; with two waiting records that makes 111120.
uint64_t Tile0Writer::workerBytes(uint64_t rows, uint64_t cols, uint64_t heldRows) {
  const uint64_t png = png_bytes_bound(rows, cols, 1);
  uint64_t scratch = 2 * rows * cols + 2 * png; // 8-bit image, coverage mask, image and weight PNGs
  if (heldRows != 0 && heldRows < rows) {
    // The 8-bit image and the mask of the held rows, their copy, and both images whole.
    scratch = 2 * (heldRows + 1) * cols + (heldRows + 1) * cols * (sizeof(float) + 1) + 2 * rows * cols + 2 * png;
  }
  const uint64_t record = 3 * png + 1024;             // image, aux and weight PNGs
  return scratch + kEncodedPerWorker * record;
}

void Tile0Writer::convertTo8Bit(const cv::Mat& db, const cv::Mat& weights, float& scale,
                                float& offset, double& minDb, double& maxDb) {
  convert(db, weights, scratch_.front(), scale, offset, minDb, maxDb);
}

// Leaves the pixels in scratch.image8 and the mask it scaled by in scratch.coverageMask, which
// clipToHistogram reads afterwards. The range comes from fully covered pixels where they show at
// least two levels, otherwise from all weighted ones.
void Tile0Writer::convert(const cv::Mat& db, const cv::Mat& weights, Scratch& scratch, float& scale,
                          float& offset, double& minDb, double& maxDb) const {
  cv::Mat& image8 = scratch.image8;
  cv::Mat& mask = scratch.coverageMask;
  // Every branch below writes each pixel of image8.
  scale = 1.0f;
  offset = 0.0f;

  // Weights saturate at 255, so "above 254" selects just the fully covered pixels.
  cv::threshold(weights, mask, 254, 255, cv::THRESH_BINARY);
  double lo = 0.0;
  double hi = 0.0;
  bool spread = false;
  if (cv::countNonZero(mask) == 0) {
    // Counted here and reported once through reportEmptyMasks, instead of one warning per tile.
    emptyMasks_.add(*logger_);
  } else {
    cv::minMaxIdx(db, &lo, &hi, nullptr, nullptr, mask);
    if (lo >= hi) {
      logger_->warn("minDB >= maxDB: {} vs {}", lo, hi);
    } else {
      spread = true;
    }
  }
  if (!spread) {
    // Scale over every pixel with any weight, so partly covered pixels keep
    // their levels instead of reading back as 128 dB; one level is stored as
    // 128 and decodes to itself.
    cv::threshold(weights, mask, 0, 255, cv::THRESH_BINARY);
    if (!encodeLevels8Bit(db, mask, image8, scale, offset, minDb, maxDb)) {
      minDb = std::numeric_limits<double>::max();
      maxDb = std::numeric_limits<double>::lowest();
    }
    return;
  }
  if (lowerFraction_ <= 0.0 && upperFraction_ >= 1.0) {
    minDb = lo;
    maxDb = hi;
    encodeLevels8BitInRange(db, lo, hi, image8, scale, offset);
    return;
  }
  minDb = lo;
  maxDb = hi;
  clipToHistogram(db, scratch, scale, offset, minDb, maxDb);
}

// A partly held tile is converted with one spare row at index `held`, which pack later copies into
// the rows the tile does not hold.
void Tile0Writer::convertTile(const Tile0& tile, Scratch& scratch, float& scale, float& offset, double& minDb,
                              double& maxDb) const {
  const int held = tile.dbSum.rows;
  if (held >= static_cast<int>(tile.rows)) {
    convert(tile.dbSum, tile.weights, scratch, scale, offset, minDb, maxDb);
    return;
  }
  scratch.heldDb.create(held + 1, tile.dbSum.cols, CV_32FC1);
  scratch.heldWeights.create(held + 1, tile.weights.cols, CV_8UC1);
  tile.dbSum.copyTo(scratch.heldDb.rowRange(0, held));
  tile.weights.copyTo(scratch.heldWeights.rowRange(0, held));
  // Both buffers are reused, so the spare row must be zeroed each time. Its weight of 0 keeps it
  // out of the masks and so out of the range; its 0 dB becomes the offset, for example 50 with
  // scale 5 and offset 50.
  scratch.heldDb.row(held).setTo(0);
  scratch.heldWeights.row(held).setTo(0);
  convert(scratch.heldDb, scratch.heldWeights, scratch, scale, offset, minDb, maxDb);
}

// Clips the given share of covered pixels at both ends. minDb and maxDb come
// in as the range over the coverage mask and leave as the range the image spans.
void Tile0Writer::clipToHistogram(const cv::Mat& db, Scratch& scratch, float& scale, float& offset,
                                  double& minDb, double& maxDb) const {
  const cv::Mat& mask = scratch.coverageMask;
  const double lo = lowerFraction_ > 0.0 ? lowerFraction_ : 0.0;
  const double hi = std::min(upperFraction_, 1.0);
  // calcHist excludes the upper limit, so the range ends half a bin above maxDb; otherwise the
  // loudest pixels would be in no bin and the shares would not add up to 1.
  const float range[] = {static_cast<float>(minDb),
                         static_cast<float>(maxDb + 0.5 * (maxDb - minDb) / kHistogramBins)};
  const float* ranges[] = {range};
  const int channels[] = {0};
  const int histSize[] = {kHistogramBins};
  cv::Mat hist;
  cv::calcHist(&db, 1, channels, mask, hist, 1, histSize, ranges, true, false);
  const double n = cv::countNonZero(mask);
  auto share = [&](int bin) { return hist.at<float>(bin) / n; };

  // An end that is not clipped keeps an index one step outside the bins, -1 or kHistogramBins + 1,
  // which puts its limit one bin width beyond the plain range.
  int lowerInd = -1;
  if (lo != 0.0) {
    double sum = 0.0;
    // Stops at the bin where the running share reaches lo. The limit is that bin's lower edge, so
    // the share clipped below it stays under lo.
    for (lowerInd = 0; lowerInd < kHistogramBins - 1; ++lowerInd) {
      sum += share(lowerInd);
      if (sum >= lo) break;
    }
  }
  int upperInd = kHistogramBins + 1;
  if (hi != 1.0) {
    upperInd = kHistogramBins;
    // `rest` is the share below bin upperInd - 1. With hi = 0.99 and 0.004 in each of the top
    // three bins it goes 0.996, 0.992, 0.988 and upperInd ends at 1998: two bins holding 0.008 are
    // clipped.
    double rest = 1.0 - share(upperInd - 1);
    while (rest > hi && upperInd - 1 > 0) {
      --upperInd;
      rest -= share(upperInd - 1);
    }
  }
  double low = minDb;
  double high = maxDb;
  if (lowerInd >= upperInd) {
    // Clipping would leave nothing; keep the plain range rather than no data.
    logger_->warn("lowerInd >= upperInd");
  } else {
    const double binWidth = (maxDb - minDb) / kHistogramBins;
    low = lowerInd * binWidth + minDb;
    high = upperInd * binWidth + minDb;
  }
  scale = static_cast<float>(255.0 / (high - low));
  // Maps low to 0 and high to 255: for -100 to -49 dB the scale is 5 and the offset 500, so -80 dB
  // is stored as 100. Pixels beyond the limits saturate in convertTo.
  offset = static_cast<float>(-low * static_cast<double>(scale));
  db.convertTo(scratch.image8, CV_8U, scale, offset);
  minDb = low;
  maxDb = high;
}

// Uses the first scratch and the first slot, so getImage8 shows this tile's image afterwards.
void Tile0Writer::saveTileToDisk(const std::shared_ptr<Tile0>& tile, double& minDb, double& maxDb) {
  if (encoded_.empty()) encoded_.push_back(std::make_unique<Encoded>());
  Encoded& encoded = *encoded_.front();
  encode(*tile, scratch_.front(), encoded);
  store(cell_of(*tile), encoded);
  minDb = encoded.minDb;
  maxDb = encoded.maxDb;
}

std::vector<std::pair<double, double>> Tile0Writer::saveTilesToDisk(const std::vector<std::shared_ptr<Tile0>>& tiles) {
  std::vector<std::pair<double, double>> ranges(tiles.size());
  if (tiles.empty()) return ranges;
  const auto encodeTile = [this](const Tile0& tile, Scratch& scratch, Encoded& out) { encode(tile, scratch, out); };
  store_as_batch(files_, true, [&] {
    encode_then_store(tiles, scratch_, encoded_, encodeTile, [&](size_t i, const Tile0& tile, const Encoded& encoded) {
      store(cell_of(tile), encoded);
      // The range has to be copied at the tile's turn, since a later tile reuses the slot.
      ranges[i] = {encoded.minDb, encoded.maxDb};
    });
  });
  return ranges;
}

void Tile0Writer::encode(const Tile0& tile, Scratch& scratch, Encoded& out) const {
  Converted cell = cell_of(tile);
  // Scale and offset go into the cell, for the record; the dB range goes into `out`, for the
  // caller.
  convertTile(tile, scratch, cell.scale, cell.offset, out.minDb, out.maxDb);
  pack(cell, scratch.image8, tile.weights, scratch, out);
}

void Tile0Writer::pack(const Converted& cell, const cv::Mat& image8, const cv::Mat& weights, Scratch& scratch,
                       Encoded& out) const {
  if (weights.rows < cell.tileRows) {
    // The held rows in place, the row without data everywhere else.
    const int held = weights.rows;
    const cv::Range inside(cell.rowBase, cell.rowBase + held);
    scratch.wholeImage8.create(cell.tileRows, image8.cols, CV_8UC1);
    scratch.wholeWeights.create(cell.tileRows, weights.cols, CV_8UC1);
    // With 8 tile rows, rowBase 2 and 3 held rows, rows 2 to 4 come from the image and rows 0, 1
    // and 5 to 7 repeat its spare row 3.
    for (int r = 0; r < cell.tileRows; ++r) {
      if (r < inside.start || r >= inside.end) image8.row(held).copyTo(scratch.wholeImage8.row(r));
    }
    image8.rowRange(0, held).copyTo(scratch.wholeImage8.rowRange(inside));
    scratch.wholeWeights.setTo(0);
    weights.copyTo(scratch.wholeWeights.rowRange(inside));
    cv::imencode("image.png", scratch.wholeImage8, scratch.imagePng);
    cv::imencode("image.png", scratch.wholeWeights, scratch.weightPng);
  } else {
    cv::imencode("image.png", image8, scratch.imagePng);
    cv::imencode("image.png", weights, scratch.weightPng);
  }

  flatbuffers::FlatBufferBuilder& builder = out.builder;
  // The slot still contains an earlier tile's record; clearing drops it but keeps the memory for
  // this one.
  builder.Clear();
  const auto dbPng = builder.CreateVector(scratch.imagePng);
  // The aux field gets the same PNG as the image, which is why workerBytes counts three PNGs per
  // record.
  const auto auxPng = builder.CreateVector(scratch.imagePng);
  const auto weightPng = builder.CreateVector(scratch.weightPng);
  // A negative ti or fi wraps to its unsigned 64-bit pattern: -1 becomes 2^64 - 1.
  const auto root = CreateTileTable(builder, 0, static_cast<uint64_t>(cell.ti), static_cast<uint64_t>(cell.fi),
                                    static_cast<int32_t>(cell.tz), static_cast<int32_t>(cell.fz), cell.scale,
                                    cell.offset, dbPng, auxPng, weightPng);
  builder.Finish(root);
  // Taken over the finished buffer, the very bytes that store writes.
  blake3_digest(builder.GetBufferPointer(), builder.GetSize(), out.digest);
}

void Tile0Writer::convertTiles(const std::vector<std::shared_ptr<Tile0>>& tiles, std::vector<Converted>& out) {
  // `out` never shrinks, so it can be longer than the current row; storeConverted therefore takes
  // a count.
  if (out.size() < tiles.size()) out.resize(tiles.size());
  const auto workers = static_cast<size_t>(tile_workers(tiles.size()));
  // Resized before the workers start, because growing the vector would move scratches they hold
  // references to.
  if (scratch_.size() < workers) scratch_.resize(workers);
  run_tile_tasks(tiles.size(), [&](size_t i, int worker) {
    Tile0& tile = *tiles[i];
    Scratch& scratch = scratch_[static_cast<size_t>(worker)];
    Converted& cell = out[i];
    // Copied field by field: assigning a whole Converted would release the image and weight
    // buffers the cell keeps for reuse.
    const Converted keys = cell_of(tile);
    cell.ti = keys.ti;
    cell.fi = keys.fi;
    cell.tz = keys.tz;
    cell.fz = keys.fz;
    cell.rowBase = keys.rowBase;
    cell.tileRows = keys.tileRows;
    convertTile(tile, scratch, cell.scale, cell.offset, cell.minDb, cell.maxDb);
    // The scratch and the tile take the cell's old buffers: all stay allocated
    // for the next row, and the tile clears its weights before it takes data.
    cv::swap(scratch.image8, cell.image8);
    // Must follow convertTile, which still reads the tile's weights.
    cv::swap(tile.weights, cell.weights);
    tile.weightsReplaced();
  });
}

void Tile0Writer::storeConverted(const std::vector<Converted>& tiles, size_t count, int threads) {
  if (count == 0) return;
  if (storeScratch_.size() < static_cast<size_t>(std::max(threads, 1))) storeScratch_.resize(static_cast<size_t>(std::max(threads, 1)));
  while (encoded_.size() < encoded_window_beside(count, threads)) encoded_.push_back(std::make_unique<Encoded>());
  store_as_batch(files_, true, [&] {
    encode_then_store_beside(
        count, threads,
        [&](size_t i, int worker, size_t slot) {
          // Only pack is needed, as the pixels and scaling are ready. It leaves the slot's minDb
          // and maxDb alone; the range stays in the Converted.
          pack(tiles[i], tiles[i].image8, tiles[i].weights, storeScratch_[static_cast<size_t>(worker)], *encoded_[slot]);
        },
        [&](size_t i, size_t slot) { store(tiles[i], *encoded_[slot]); });
  });
}

void Tile0Writer::store(const Converted& cell, const Encoded& encoded) {
  const uint8_t* record = encoded.builder.GetBufferPointer();
  const uint64_t size = encoded.builder.GetSize();

  const uint64_t position = files_.beginRecord(size);
  if (trace_enabled(*logger_)) {
    logger_->trace("Writing {} bytes to sds file {} at position {}", size, files_.getDataFilePath(), position);
  }
  // The data goes before the metadata, so if this write throws, no metadatum is appended for the
  // record and the index bounds stay as they were.
  files_.writeData(record, size);
  widenIndexBounds(cell.ti, cell.fi);

  const SkyMetadatum metadatum(cell.ti, cell.fi, static_cast<int64_t>(cell.tz), static_cast<int64_t>(cell.fz),
                               position, size, files_.getDataFileIndex(), encoded.digest);
  const auto bytes = metadatum.toRecord();
  files_.appendMeta(bytes.data(), bytes.size());
  // The whole file's digest is checked at every checkpoint and at the end; a
  // batch reads its records back when it ends.
  if (!files_.inBatch()) files_.verifyLastRecord(bytes.data(), bytes.size());
}

// Restores the files only; the index bounds are left as they are, and updateIndexBounds can widen
// them for tiles not stored through this writer.
void Tile0Writer::loadCheckpoint(const std::string& metaName, const std::string& dataName,
                                 int64_t metaPos, int64_t dataPos, uint64_t dataFileIndex,
                                 const std::string& expectedHash) {
  logger_->info("Loading checkpoint");
  files_.loadCheckpoint(metaName, dataName, metaPos, dataPos, dataFileIndex, expectedHash);
}

void Tile0Writer::startEmpty() { files_.startEmpty(); }

void Tile0Writer::updateIndexBounds(const Tile0& tile) { widenIndexBounds(tile.ti, tile.fi); }

void Tile0Writer::widenIndexBounds(int64_t ti, int64_t fi) {
  tiMin_ = std::min(tiMin_, ti);
  tiMax_ = std::max(tiMax_, ti);
  fiMin_ = std::min(fiMin_, fi);
  fiMax_ = std::max(fiMax_, fi);
}
