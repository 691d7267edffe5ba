/*
 * Appends zoomed-out tiles to the data files and the .sdm that already hold the level-0 tiles, and
 * reads stored tiles back. prepare opens the files, then loadCheckpoint either resumes after the
 * last saved pile or cuts the metadata back to level 0; appending has to wait for it, because the
 * metadata digest is empty until then. A tile is encoded in memory, written at curFilePos and then
 * listed in the .sdm, and saveCheckpoint stores the positions and digest that a later run checks.
 * Full data files move to fbFile, so file n sits at fbFile[n] while the one being written belongs
 * to data.
 */
#include "server/level_n/tile_n_writer.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "common/utilities.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/metadata_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "server/level_n/level_n_checkpoint.h"
#include "server/level_n/pyramid_plan.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace {

// Marks a file index or position not yet known; 0 cannot serve, being a valid index and a valid
// offset.
constexpr uint64_t kUnset = std::numeric_limits<uint64_t>::max();

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// An error counts as size 0, so a file that cannot be measured fails the check against any
// position above 0.
uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

void encodePng(const cv::Mat& image, std::vector<uint8_t>& out) {
  if (!cv::imencode(".png", image, out)) throw std::runtime_error("Stage3Writer failed to encode a tile image as PNG");
}

}  // namespace

TileNWriter::TileNWriter(const std::string& prepDir, std::shared_ptr<SDCMetadata> sdcMetadata)
    : TileNWriter(prepDir, std::move(sdcMetadata), Options{}) {}

// Opens no file; prepare attaches them. The parameter is moved from first, so the id and tile size
// are read through the member, which must therefore be declared before them. Files that data opens
// on its own use "wb+" rather than "wb" because tiles in the current file are also read back
// through the same stream.
TileNWriter::TileNWriter(const std::string& prepDir_, std::shared_ptr<SDCMetadata> sdcMetadata_, Options options_)
    : logger(named_logger("Stage3Writer")),
      prepDir(prepDir_),
      sdcMetadata(std::move(sdcMetadata_)),
      collectionId(sdcMetadata->basename),
      tileRows(sdcMetadata->tileSize.height),
      tileCols(sdcMetadata->tileSize.width),
      options(std::move(options_)),
      data([this](uint64_t index) { return sds_file_path_create(prepDir, collectionId, index, false); },
           options.dataFileLimit,
           {.positionFailed = "Failed to tell in Stage3Writer::saveChunkToDisk prior to writing to new file! File "
                              "{index} pos -1 vs 0",
            .nextOpenFailed = "Failed to touch sds file {index} {path}. It was opened because the previous file got "
                              "too big",
            .writeFailed = "Stage3Writer::saveChunkToDisk failed to write to sds file {index}"},
           [this](uint64_t index) { keepFullFileReadable(index); }, "wb+"),
      curFilePos(kUnset),
      meta("Stage3Writer::saveChunkToDisk failed to write to meta file") {}

TileNWriter::~TileNWriter() = default;

// Runs as a callback from inside data.beginRecord, while curFilePos still holds the end of the
// full file. Pushing exactly one handle per full file keeps fbFile.size() equal to the index of
// the file being written, which saveTileToDisk checks right after the roll.
void TileNWriter::keepFullFileReadable(uint64_t index) {
  logger->debug("File {} is full ({} vs {})", index, curFilePos, options.dataFileLimit + 1);
  UniqueFile full(std::fopen(sds_file_path(prepDir, collectionId, index, false).c_str(), "rb"));
  if (!full)
    throw std::runtime_error(
        fmt::format("Failed to open sds file {}. It was closed due to excess size, then re-opened for reading", index));
  fbFile.push_back(std::move(full));
}

// With files 0 to 2 full and file 3 being written, index 2 gives fbFile[2], index 3 the write
// stream and index 4 null, which readRecord turns into an exception.
FILE* TileNWriter::dataFileFor(uint64_t index) const {
  if (index < fbFile.size()) return fbFile[index].get();
  return index == data.index() ? data.file() : nullptr;
}

double TileNWriter::availableMemoryGb() const {
  return options.availableMemoryGb ? options.availableMemoryGb() : get_available_memory_gb();
}

// Returns the level-0 records alone and leaves the data stream at the end of their data. An empty
// result opens no file, and loadCheckpoint recognises that case by the missing metadata stream.
std::shared_ptr<SkyMetadataSet> TileNWriter::prepare() {
  const std::string sdmPath = sdm_file_path(prepDir, collectionId, false);
  auto set = loadSDM(sdmPath, false, logger);
  logger->debug("Loaded {} tiles from {}", set->size(), sdmPath);

  uint64_t curFileInd = kUnset;
  std::map<std::pair<int64_t, int64_t>, uint64_t> counts;
  std::map<std::pair<int64_t, int64_t>, std::set<uint64_t>> files;
  for (auto it = set->begin(); it != set->end();) {
    const auto& m = *it;
    counts[{m->tz, m->fz}] += 1;
    files[{m->tz, m->fz}].insert(m->fileIndex);
    // Tiles of higher levels come from an earlier run. They are counted for the log but dropped
    // here; loadCheckpoint brings back those that its checkpoint covers, and the others are
    // generated again.
    if (m->tz != 0 || m->fz != 0) {
      it = set->erase(it);
      continue;
    }
    logger->trace("Tile {} {} {} {}", m->ti, m->fi, m->tz, m->fz);
    if (curFileInd == kUnset) {
      logger->debug("First level 0 tile: {}", m->toString());
      curFileInd = m->fileIndex;
    }
    curFileInd = std::max(curFileInd, m->fileIndex);
    ++it;
  }
  logger->debug("Tile counts:");
  for (const auto& [zoom, count] : counts) logger->debug("tz={} fz={} count={}", zoom.first, zoom.second, count);
  logger->debug("Tile files:");
  for (const auto& [zoom, indices] : files) {
    std::string joined;
    for (const uint64_t n : indices) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(std::to_string(n));
    }
    logger->debug("tz={} fz={} files={}", zoom.first, zoom.second, joined);
  }
  logger->debug("Now have {} tiles", set->size());

  // Nothing to zoom out: open nothing rather than probing file indices.
  if (set->empty()) return set;

  // The append position is the furthest end of a level-0 record in the last level-0 file, not the
  // file's size, since data of an earlier run may follow. Records at 0 with 500 bytes and at 500
  // with 300 bytes give 800, even in a file of 2000 bytes.
  curFilePos = 0;
  for (const auto& m : *set)
    if (m->fileIndex == curFileInd) curFilePos = std::max(curFilePos, m->startBytes + m->sizeBytes);
  logger->debug("curFileInd = {}, curFilePos = {}", curFileInd, curFilePos);

  // Ascending order puts file n at fbFile[n]. A missing file stops the stage even if no level-0
  // tile refers to it.
  for (uint64_t n = 0; n < curFileInd; ++n) {
    UniqueFile f(std::fopen(sds_file_path_create(prepDir, collectionId, n, false).c_str(), "rb"));
    if (!f) throw std::runtime_error(fmt::format("Failed to open sds file {} in read mode in Stage3Writer prepare", n));
    fbFile.push_back(std::move(f));
  }
  std::string currentPath = sds_file_path_create(prepDir, collectionId, curFileInd, false);
  // "rb+" keeps the contents; a "w" mode would truncate the level-0 data. The same holds for the
  // .sdm below.
  UniqueFile current = open_for_writing(currentPath, "rb+");
  if (!current)
    throw std::runtime_error(
        fmt::format("Failed to open sds file {} in read/write mode in Stage3Writer prepare", curFileInd));
  if (fbFile.size() != curFileInd) throw std::runtime_error("Error in file indexing in Stage3Writer.prepare()");
  data.attach(curFileInd, std::move(currentPath), std::move(current));

  file_seek(data.file(), static_cast<int64_t>(curFilePos), SEEK_SET);
  logger->debug("Have {} existing level 0 files", fbFile.size() + 1);
  if (std::ferror(data.file())) throw std::runtime_error("Failed to move put pointer to end of stage 1 in sds!");

  UniqueFile metaFile = open_for_writing(sdmPath, "rb+");
  if (!metaFile)
    throw std::runtime_error(fmt::format("Failed to open sdm file {} for appending in Stage3Writer prepare", sdmPath));
  // These three mark the end of level 0: checkpointUsable rejects positions before it, and
  // restartAfterLevel0 cuts the metadata back to it. Counting in records relies on the level-0
  // ones coming first in the .sdm with none dropped on loading; 1000 tiles at 88 bytes each end at
  // 88000.
  level0Count = set->size();
  level0FileInd = curFileInd;
  level0FilePos = curFilePos;
  // The digest is empty until loadCheckpoint has checked the prefix.
  meta.attach(sdmPath, std::move(metaFile), kMetadatumRecordSize * level0Count);
  return set;
}

// Feeds the first `bytes` bytes of the .sdm into the digest and leaves the stream exactly behind
// them, where restartAfterLevel0 reads on. A file shorter than that throws with the caller's
// message. `into` should be fresh, or the result is not the digest of the prefix alone.
void TileNWriter::hashMetaPrefix(uint64_t bytes, Blake3Stream& into, const std::string& seekError) {
  FILE* f = meta.file();
  if (file_seek(f, 0, SEEK_SET) != 0 || std::ferror(f)) throw std::runtime_error(seekError);
  if (into.update_from(f, bytes) != bytes || file_tell(f) != static_cast<int64_t>(bytes))
    throw std::runtime_error(seekError);
}

// The digest passed in must cover exactly the bytes that are kept. The file is cut first and the
// appender restarted after it, so a failed cut leaves the appender's position and digest as they
// were.
void TileNWriter::cutMetaFile(uint64_t bytes, const Blake3Stream& digest) {
  if (!truncate_stream(meta.file(), static_cast<int64_t>(bytes)))
    throw std::runtime_error(fmt::format("Failed to cut meta file {} back to {} bytes in Stage3Writer",
                                         sdm_file_path(prepDir, collectionId, false), bytes));
  meta.restart(bytes, digest);
}

void TileNWriter::restartAfterLevel0(const char* why, const std::string& alsoExpected) {
  // Records after the level-0 ones are leftovers of a run that never reached
  // (or lost) its checkpoint; they are generated again, so they must go rather
  // than become duplicates. The level-0 part is checked before anything is cut.
  FILE* f = meta.file();
  const std::string seekError =
      fmt::format("Failed to seek to position end in meta file in Stage3Writer::loadCheckpoint - {}", why);
  if (file_seek(f, 0, SEEK_END) != 0 || std::ferror(f)) throw std::runtime_error(seekError);
  const int64_t end = file_tell(f);
  const uint64_t level0Bytes = kMetadatumRecordSize * level0Count;
  const std::string sdmPath = sdm_file_path(prepDir, collectionId, false);
  const std::string& expected = sdcMetadata->sdmHash;

  Blake3Stream level0;
  std::string level0Hex;
  bool verified = false;
  // A .sdm too short for the level-0 records is never hashed; verified stays false and the error
  // below is raised with an empty hash in the log.
  if (end >= static_cast<int64_t>(level0Bytes)) {
    hashMetaPrefix(level0Bytes, level0, seekError);
    level0Hex = level0.hex();
    verified = level0Hex == expected || (!alsoExpected.empty() && level0Hex == alsoExpected);
    // A descriptor saved by a stage-3 checkpoint names a longer valid prefix.
    Blake3Stream longer = level0;
    MetadatumRecord record;
    // Extends the digest one record at a time until it equals an expected one. If level 0 has 1000
    // records and the descriptor was saved at 1300, the match comes with the 300th extra record,
    // and it vouches for the level-0 part too, which is the start of the same bytes. A partial
    // record at the end is ignored.
    for (uint64_t pos = level0Bytes; !verified && pos + kMetadatumRecordSize <= static_cast<uint64_t>(end);
         pos += kMetadatumRecordSize) {
      if (std::fread(record.data(), 1, record.size(), f) != record.size()) break;
      longer.update(record.data(), record.size());
      const std::string hex = longer.hex();
      verified = hex == expected || (!alsoExpected.empty() && hex == alsoExpected);
    }
  }
  if (!verified) {
    logger->error("Level 0 records of {} hash to {}, expected {}", sdmPath, level0Hex, expected);
    throw std::runtime_error(fmt::format(
        "Level 0 metadata {} does not match the collection's sdm hash. You must re-process with Force Clean enabled "
        "to delete the current state.",
        sdmPath));
  }
  adoptSdmHash(level0Hex);
  // Only the metadata needs cutting. The data stream and curFilePos still stand where prepare left
  // them, at the end of level 0, so new tiles overwrite whatever follows there.
  cutMetaFile(level0Bytes, level0);
  logger->debug("Appending after {} level 0 records", level0Count);
}

void TileNWriter::adoptSdmHash(const std::string& hex) {
  if (sdcMetadata->sdmHash == hex) return;
  // Written before the .sdm is cut, so the stored descriptor always names a
  // prefix that the .sdm still holds, whenever the process ends.
  sdcMetadata->sdmHash = hex;
  if (!write_collection_details(prepDir, sdcMetadata, logger, true))
    throw std::runtime_error("Failed to save sdc metadata");
}

// Looks without changing anything. False makes loadCheckpoint start over after level 0, whereas a
// digest mismatch found later throws.
bool TileNWriter::checkpointUsable(const LevelNCheckpointTable* table) {
  if (!table || !table->last_top_tile() || !table->zoom_range()) {
    logger->error("Checkpoint invalid: level N checkpoint lacks its top tile or zoom range");
    return false;
  }
  const uint64_t ind = table->cur_file_ind();
  const uint64_t pos = table->cur_file_pos();
  const uint64_t metaPos = table->meta_file_pos();
  const std::string dataPath = sds_file_path(prepDir, collectionId, ind, false);
  if (!isRegularFile(dataPath)) {
    logger->error("Checkpoint invalid: {} does not exist", dataPath);
    return false;
  }
  if (fileSize(dataPath) < pos) {
    logger->error("Checkpoint invalid: {} is too small to have offset {}", dataPath, pos);
    return false;
  }
  // Files below data.index() were already opened by prepare, so only those from there up to the
  // checkpoint's file are looked for.
  for (uint64_t n = data.index(); n < ind; ++n) {
    const std::string path = sds_file_path(prepDir, collectionId, n, false);
    if (!isRegularFile(path)) {
      logger->error("Checkpoint invalid: {} doesn't exist", path);
      return false;
    }
  }
  // Appending before the end of the level-0 data would overwrite it.
  if (ind < level0FileInd || (ind == level0FileInd && pos < level0FilePos)) {
    // If level 0 ends in file 2 at 800, then file 1 at any position and file 2 at 700 are refused,
    // while file 2 at 800 and file 3 at 0 pass.
    logger->error("Checkpoint invalid: position {} in data file {} lies before the end of the level 0 data", pos, ind);
    return false;
  }
  const std::string sdmPath = sdm_file_path(prepDir, collectionId, false);
  if (!isRegularFile(sdmPath)) {
    logger->error("Checkpoint invalid: {} does not exist", sdmPath);
    return false;
  }
  if (fileSize(sdmPath) < metaPos) {
    logger->error("Checkpoint invalid: {} is too small to have offset {}", sdmPath, metaPos);
    return false;
  }
  // With 1000 level-0 tiles at 88 bytes a record, 88000 and 88088 pass while 88040 would cut a
  // record in two.
  if (metaPos < kMetadatumRecordSize * level0Count || metaPos % kMetadatumRecordSize != 0) {
    logger->error("Checkpoint invalid: meta position {} is not a record boundary after the level 0 records", metaPos);
    return false;
  }
  // The interrupted run's pile size must still fit in memory. A tile of 1024 x 1024 pixels counts
  // as 9437184 bytes, so 8 GB holds about 847.7 tiles: a stored pile of 847 passes and one of 900
  // does not.
  const double m = tilesForMemory(availableMemoryGb(), static_cast<uint64_t>(tileRows), static_cast<uint64_t>(tileCols));
  // A field absent from the buffer gives no pile size to compare, so in that case only a negative
  // tile count rejects the checkpoint.
  const bool stored = flatbuffers::IsFieldPresent(table, LevelNCheckpointTable::VT_MAX_PILE_SIZE);
  if ((stored && static_cast<double>(table->max_pile_size()) > m) || (!stored && m < 0)) {
    logger->error("Checkpoint insatiable: max pile size {} is too large for available memory {}",
                  table->max_pile_size(), m);
    return false;
  }
  return true;
}

// Call after prepare. Null means that zooming starts from level 0 and both sets are left as they
// were. Otherwise tiles already stored leave `remaining` and enter `tileIndex`, and the returned
// checkpoint names the last completed pile.
std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(const std::shared_ptr<SkyMetadataSet>& remaining,
                                                              const std::shared_ptr<SkyMetadataSet>& tileIndex) {
  if (!meta.file()) {
    logger->debug("No checkpoint found");
    return nullptr;  // nothing was prepared: no level-0 tile
  }
  // The tables read below point into this buffer, so it has to outlive every use of them.
  std::vector<uint8_t> bytes;
  const CheckpointTable* root = load_checkpoint_file(prepDir, sdcMetadata, bytes, logger);
  if (!root) {
    logger->debug("No checkpoint found");
    restartAfterLevel0("checkpoint not found", "");
    return nullptr;
  }
  if (root->stage() != CheckpointStage::LevelN) {
    logger->debug("Checkpoint is not level N");
    restartAfterLevel0("checkpoint not stage 3", "");
    return nullptr;
  }
  const LevelNCheckpointTable* table = root->levelN();
  // The checkpoint's own digest of the .sdm prefix, or empty when it has none. It is also handed
  // to restartAfterLevel0 as a second acceptable digest, in case the descriptor's no longer
  // matches.
  const std::string stored = table && table->unused_text() ? table->unused_text()->str() : std::string();
  if (!checkpointUsable(table)) {
    restartAfterLevel0("checkpoint rejected", stored);
    return nullptr;
  }
  logger->debug("Checkpoint appears valid");
  const uint64_t ind = table->cur_file_ind();
  const uint64_t metaPos = table->meta_file_pos();

  // The checkpoint's own digest: the descriptor may already name a later
  // state when the process ended between writing it and the checkpoint.
  const std::string expected = stored.empty() ? sdcMetadata->sdmHash : stored;
  const std::string metaSeekError =
      fmt::format("Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", metaPos);
  Blake3Stream prefix;
  hashMetaPrefix(metaPos, prefix, metaSeekError);
  const std::string hex = prefix.hex();
  // Checked before any file is switched or cut, so a mismatch leaves the stored state untouched.
  if (hex != expected)
    throw std::runtime_error(fmt::format("Checkpoint invalid: meta hash {} does not match expected {}", hex, expected));

  // Starts at data.index() because the file that prepare opened for writing may be a full one by
  // now. If level 0 ended in file 1 and the checkpoint lies in file 3, files 1 and 2 are added to
  // fbFile for reading and file 3 becomes the current one.
  for (uint64_t n = data.index(); n < ind; ++n) {
    const std::string path = sds_file_path(prepDir, collectionId, n, false);
    UniqueFile f(std::fopen(path.c_str(), "rb"));
    if (!f)
      throw std::runtime_error(fmt::format(
          "Failed to touch sds file {} {}. It was opened because the previous file got too big", n, path));
    if (fbFile.size() != n)
      throw std::runtime_error(fmt::format(
          "Unexpected condition in Stage3Writer::loadCheckpoint! fbFile.size() != n. {} vs {}", fbFile.size(), n));
    logger->debug("Opening file {} for reading, index {}", n, fbFile.size());
    fbFile.push_back(std::move(f));
  }
  logger->debug("Opening file {} for read/write, index {}", ind, fbFile.size());
  std::string dataPath = sds_file_path(prepDir, collectionId, ind, false);
  UniqueFile current = open_for_writing(dataPath, "rb+");
  if (!current)
    throw std::runtime_error(fmt::format("Failed to open sds file {} for read/write during loadCheckpoint", dataPath));
  data.attach(ind, std::move(dataPath), std::move(current));
  // The data file is not cut here: bytes past this position belong to the interrupted pile and are
  // overwritten as it is generated again.
  curFilePos = table->cur_file_pos();
  if (file_seek(data.file(), static_cast<int64_t>(curFilePos), SEEK_SET) != 0 || std::ferror(data.file()))
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in file {} in Stage3Writer::loadCheckpoint", curFilePos, ind));

  // Records after the checkpoint belong to the pile that was interrupted; it is
  // generated again from the same place.
  adoptSdmHash(hex);
  cutMetaFile(metaPos, prefix);

  auto stored_records = loadSDM(sdm_file_path(prepDir, collectionId, false), false, logger,
                                static_cast<int64_t>(metaPos));
  // The loaded set holds the level-0 records as well as the zoomed ones. Erasing a key that
  // `remaining` does not hold has no effect, so no filter is needed.
  for (const auto& record : *stored_records) {
    remaining->erase(record);
    tileIndex->insert(record);
  }

  auto checkpoint = std::make_shared<LevelNCheckpoint>();
  const TileKeyStruct* top = table->last_top_tile();
  checkpoint->topTile = std::make_shared<SkyMetadatum>(static_cast<int64_t>(top->ti()), static_cast<int64_t>(top->fi()),
                                                       top->tz(), top->fz());
  const ZoomRangeStruct* zr = table->zoom_range();
  checkpoint->zoomRange = ZoomRange{zr->tzMin(), zr->tzMax(), zr->fzMin(), zr->fzMax()};
  checkpoint->maxPileSize = table->max_pile_size();
  return checkpoint;
}

// Encodes and appends in one call. The two halves are also callable on their own: encodeTile uses
// only its arguments and no member of the writer, while appendTile moves curFilePos and both
// files, so appends must run one at a time and in the order the tiles are to be stored.
std::shared_ptr<SkyMetadatum> TileNWriter::saveChunkToDisk(const cv::Mat& mean8, const cv::Mat& peak8,
                                                           const cv::Mat& weights, int64_t ti, int64_t fi, int64_t tz,
                                                           int64_t fz, float scale, float offset) {
  EncodedTile tile;
  encodeTile(mean8, peak8, weights, ti, fi, tz, fz, scale, offset, tile);
  return appendTile(tile);
}

// A scratch that is passed in keeps its PNG buffers and builder for the next tile; it must not be
// shared by calls running at once. Without one, a local scratch is used and released on return.
void TileNWriter::encodeTile(const cv::Mat& mean8, const cv::Mat& peak8, const cv::Mat& weights, int64_t ti,
                             int64_t fi, int64_t tz, int64_t fz, float scale, float offset, EncodedTile& out,
                             EncodeScratch* scratch) {
  EncodeScratch local;
  EncodeScratch& s = scratch ? *scratch : local;
  encodeImage(mean8, s.png[0]);
  encodeImage(peak8, s.png[1]);
  encodeImage(weights, s.png[2]);
  assembleTile(s, ti, fi, tz, fz, scale, offset, out);
}

void TileNWriter::encodeImage(const cv::Mat& image, std::vector<uint8_t>& png) { encodePng(image, png); }

// Expects the PNGs in the order mean, peak, weights. Callers that fill the scratch through
// encodeImage must keep to it, since nothing here can tell the images apart.
void TileNWriter::assembleTile(EncodeScratch& s, int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                               float offset, EncodedTile& out) {
  const std::vector<uint8_t>& meanPng = s.png[0];
  const std::vector<uint8_t>& peakPng = s.png[1];
  const std::vector<uint8_t>& weightsPng = s.png[2];
  // Only a starting size, the PNGs plus 1024 bytes for the table around them; the builder grows if
  // that is too little. Clear keeps the memory it already has.
  const size_t needed = meanPng.size() + peakPng.size() + weightsPng.size() + 1024;
  if (!s.builder)
    s.builder = std::make_unique<flatbuffers::FlatBufferBuilder>(needed);
  else
    s.builder->Clear();
  flatbuffers::FlatBufferBuilder& fbb = *s.builder;
  const auto db = fbb.CreateVector(meanPng);
  const auto aux = fbb.CreateVector(peakPng);
  const auto weight = fbb.CreateVector(weightsPng);
  fbb.Finish(CreateTileTable(fbb, 0, static_cast<uint64_t>(ti), static_cast<uint64_t>(fi), static_cast<int32_t>(tz),
                             static_cast<int32_t>(fz), scale, offset, db, aux, weight));
  out.ti = ti;
  out.fi = fi;
  out.tz = tz;
  out.fz = fz;
  // Copied out because the next tile built with this scratch overwrites the builder's buffer. The
  // digest covers these exact bytes and goes into the metadata record, against which checkRecord
  // compares them on reading.
  out.bytes.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  blake3_digest(out.bytes.data(), out.bytes.size(), out.digest.data());
}

std::shared_ptr<SkyMetadatum> TileNWriter::appendTile(const EncodedTile& tile) {
  return saveTileToDisk(tile.bytes.data(), tile.bytes.size(), tile.digest, tile.ti, tile.fi, tile.tz, tile.fz);
}

// The data bytes go out before the metadata record, so a run that ends in between leaves
// unreferenced bytes rather than a record pointing at a tile that was never written.
std::shared_ptr<SkyMetadatum> TileNWriter::saveTileToDisk(const uint8_t* bytes, uint64_t len,
                                                          const Blake3Digest& digest, int64_t ti, int64_t fi,
                                                          int64_t tz, int64_t fz) {
  // A read-back may have moved the stream since the last append.
  FILE* current = data.file();
  // Needed even when the position already matches: C requires a repositioning between a read and a
  // following write on a stream opened for update.
  if (file_seek(current, static_cast<int64_t>(curFilePos), SEEK_SET) != 0 || std::ferror(current))
    throw std::runtime_error(fmt::format("Failed to seek to position {} in file {} in Stage3Writer::saveChunkToDisk",
                                         curFilePos, data.index()));
  const int64_t tell = file_tell(current);
  if (tell != static_cast<int64_t>(curFilePos))
    throw std::runtime_error(fmt::format(
        "Failed to tell in Stage3Writer::saveChunkToDisk prior to checking max sds file size! File {} pos {} vs {}",
        data.index(), tell, curFilePos));

  const uint64_t before = data.index();
  // Rolls to the next file when the record would pass the limit. With a limit of 1000 and
  // curFilePos at 900, a record of 200 bytes goes to offset 0 of the next file and curFilePos ends
  // at 200; one of 100 bytes still fits.
  const uint64_t pos = data.beginRecord(len);
  if (data.index() != before) {
    // The full file went to fbFile, read-only, so its tiles stay readable.
    if (fbFile.size() != data.index())
      throw std::runtime_error(
          fmt::format("Unexpected condition in Stage3Writer::saveChunkToDisk! fbFile.size() != curFileInd. {} vs {}",
                      fbFile.size(), data.index()));
    if (pos != 0)
      throw std::runtime_error(fmt::format(
          "Failed to tell in Stage3Writer::saveChunkToDisk prior to writing to new file! File {} pos {} vs {}",
          data.index(), pos, 0));
    curFilePos = 0;
  }
  logger->trace("saveTileToDisk writing tile {} {} {} {} to file {} at {}", ti, fi, tz, fz, data.index(), pos);
  data.write(bytes, len);
  // Advanced only after the write has returned, so after a failed write it still names the start
  // of that record.
  curFilePos += len;
  const int64_t after = data.position();
  if (after != static_cast<int64_t>(curFilePos))
    throw std::runtime_error(
        fmt::format("Stage3Writer::saveChunkToDisk failed to ftell after fwrite! {} vs {}", curFilePos, after));

  // Uses pos and the index after a possible roll, which is where the bytes really went.
  auto record = std::make_shared<SkyMetadatum>(ti, fi, tz, fz, pos, len, data.index(), digest);
  const MetadatumRecord packed = record->toRecord();
  meta.append(packed.data(), packed.size());
  return record;
}

// The returned table points into readBuffer and is valid only until the next call.
const TileTable* TileNWriter::getSDSDataFromFile(const std::shared_ptr<SkyMetadatum>& record) {
  readRecord(*record, readBuffer);
  return checkRecord(readBuffer, *record);
}

// Fetches the bytes without checking them; checkRecord does that. For a tile in the current file
// this moves the very stream that appends use, so reads and appends must not overlap. The seek
// also provides the repositioning required between a write and a read.
void TileNWriter::readRecord(const SkyMetadatum& record, std::vector<uint8_t>& out) {
  const uint64_t idx = record.fileIndex;
  FILE* f = dataFileFor(idx);
  if (!f)
    throw std::runtime_error(fmt::format(
        "Stage3Writer::getSDSDataFromFile requesting from file ({}) beyond what's available ({})", idx,
        data.file() ? data.index() + 1 : fbFile.size()));
  if (file_seek(f, static_cast<int64_t>(record.startBytes), SEEK_SET) != 0)
    throw std::runtime_error("Stage3Writer::getSDSDataFromFile encountered bad state when trying to seek to chunk: status");
  if (std::ferror(f))
    throw std::runtime_error("Stage3Writer::getSDSDataFromFile encountered bad state when trying to seek to chunk: ferror");
  out.resize(record.sizeBytes);
  logger->trace("Attempting to read {}", record.toString());
  const size_t got = std::fread(out.data(), 1, out.size(), f);
  if (got != out.size()) {
    logger->debug("Failed to read {} bytes from file {} at {}. Only read {} bytes. Was attempting to read {}.",
                  record.sizeBytes, idx, record.startBytes, got, record.toString());
    throw std::runtime_error(
        "Stage3Writer::getSDSDataFromFile encountered bad state when trying to read chunk: wrong number of bytes read");
  }
}

// Touches no file, so it can run apart from the reading. The digest shows that the bytes are the
// ones recorded; the verifier then checks that the table's offsets stay inside the buffer before
// any accessor follows them. The result points into `bytes`, which must outlive it.
const TileTable* TileNWriter::checkRecord(const std::vector<uint8_t>& bytes, const SkyMetadatum& record) const {
  Blake3Digest digest{};
  blake3_digest(bytes.data(), bytes.size(), digest.data());
  if (blake3_compare(digest.data(), record.hash.data()) != 0) {
    logger->debug("getSDSDataFromFile failed to verify {}", record.toString());
    throw std::runtime_error("Stage3Writer::getSDSDataFromFile failed to verify chunk.");
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!VerifyTileTableBuffer(verifier))
    throw std::runtime_error(
        fmt::format("Stage3Writer::getSDSDataFromFile found a malformed tile record: {}", record.toString()));
  return GetTileTable(bytes.data());
}

// Call once all tiles of the pile are appended, since the positions and digest saved are those of
// this moment.
void TileNWriter::saveCheckpoint(const std::shared_ptr<SkyMetadatum>& topTile, const ZoomRange& range,
                                 uint64_t pileTileCount) {
  logger->debug("Saving checkpoint");
  // The append positions, not the streams': a read-back may have moved the
  // current data file's position since the last append.
  const std::string hex = meta.hex();
  // The descriptor is written before the checkpoint. If the process ends in between, the older
  // checkpoint is checked against its own stored digest, and loadCheckpoint sets the descriptor
  // back to it.
  sdcMetadata->sdmHash = hex;
  if (!write_collection_details(prepDir, sdcMetadata, logger, true))
    throw std::runtime_error("Failed to save sdc metadata");

  flatbuffers::FlatBufferBuilder fbb(1024);
  // FlatBuffers cannot build a string while a table is open, so the text comes before the table
  // builder; likewise the inner table is finished before the root one is started.
  const auto text = fbb.CreateString(hex);
  LevelNCheckpointTableBuilder b(fbb);
  b.add_max_pile_size(pileTileCount);
  b.add_meta_file_pos(meta.position());
  b.add_cur_file_pos(curFilePos);
  b.add_cur_file_ind(data.index());
  const ZoomRangeStruct zr(range.tzMin, range.tzMax, range.fzMin, range.fzMax);
  b.add_zoom_range(&zr);
  const TileKeyStruct key(static_cast<uint64_t>(topTile->ti), static_cast<uint64_t>(topTile->fi), topTile->tz,
                          topTile->fz);
  b.add_last_top_tile(&key);
  // Digest of the .sdm's first meta_file_pos bytes, so the checkpoint can be
  // checked on its own even when the descriptor was written and it was not.
  b.add_unused_text(text);
  const auto levelN = b.Finish();
  CheckpointTableBuilder root(fbb);
  root.add_levelN(levelN);
  root.add_stage(CheckpointStage::LevelN);
  fbb.Finish(root.Finish());
  save_checkpoint_file(prepDir, sdcMetadata, fbb, logger);
}
