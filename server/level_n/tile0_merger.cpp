/*
 * Merges the fragments of a collection into one record per tile, for sky data and, when enabled,
 * IQ data. process() drives it: it reads the checkpoint, loads the fragment metadata against its
 * digests, lets mergeSDS and mergeIQ walk the sets in order, and checks the written metadata
 * before marking the stage complete. A sky tile with one fragment is copied byte for byte; several
 * are decoded, blended in level_ and weight_ and encoded anew. recordBuffer_ and recordDigest_ are
 * shared by all reads, so a record must be used up before the next one is read.
 */
#include "server/level_n/tile0_merger.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/iq_metadatum.h"
#include "records/metadata_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "records/tile_encoding.h"
#include "server/level_n/fragment_merge.h"
#include "server/level_n/merged_files.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const kSdsCopyChanged =
    ".sds changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to delete "
    "the current state.";
const char* const kSdsDataChanged =
    ".sds data changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
    "delete the current state.";
const char* const kIqsChanged =
    ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to delete "
    "the current state.";
const char* const kCheckpointInvalid =
    "Stage 2 checkpoint is invalid. You must re-process with Force Clean enabled to delete the current state.";

// Compares the tile key only, not file position or digest. mergeSDS tests a fragment against its
// predecessor alone, so grouping relies on the set delivering equal keys next to each other.
bool sameTile(const SkyMetadatum& a, const SkyMetadatum& b) {
  return a.ti == b.ti && a.fi == b.fi && a.tz == b.tz && a.fz == b.fz;
}

bool sameIQTile(const IQMetadatum& a, const IQMetadatum& b) {
  return a.ti == b.ti && a.fi == b.fi && a.fes == b.fes && a.ci == b.ci;
}

// Wraps the PNG bytes in a one-row matrix without copying them; the const_cast is there because
// that constructor takes a non-const pointer, and imdecode only reads. Bytes that are no valid
// image give an empty matrix, which the caller has to test for.
cv::Mat decodePng(const flatbuffers::Vector<uint8_t>& png) {
  const cv::Mat bytes(1, static_cast<int>(png.size()), CV_8U, const_cast<uint8_t*>(png.data()));
  return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
}

} // namespace

// The fragment digests start out as the descriptor's, and loadCheckpoint may replace them.
// Negative tile sizes are raised to 0 before the cast, since -1 would otherwise wrap to 2^64 - 1.
// A missing input directory is only logged here and does not stop construction.
Tile0Merger::Tile0Merger(const std::string& inputDirectory, const std::string& outputDirectory,
                         std::shared_ptr<SDCMetadata> collection, uint64_t dataFileLimit)
    : inputDirectory_(inputDirectory),
      outputDirectory_(outputDirectory),
      collection_(std::move(collection)),
      collectionId_(collection_->basename),
      enableIQ_(collection_->enableIQ),
      fragmentSdmHash_(collection_->sdmHash),
      fragmentIqmHash_(collection_->iqmHash),
      logger_(named_logger("Stage2")),
      dataFileLimit_(dataFileLimit),
      tileHeight_(static_cast<uint64_t>(std::max<int32_t>(collection_->tileSize.height, 0))),
      tileWidth_(static_cast<uint64_t>(std::max<int32_t>(collection_->tileSize.width, 0))),
      timeSpan_(collection_->gridSec),
      freqSpan_(collection_->gridHz) {
  logger_->debug("Constructor start");
  std::error_code ec;
  if (!fs::exists(inputDirectory_, ec)) {
    logger_->error("Input path {} does not exist", inputDirectory_);
  } else if (!fs::is_directory(inputDirectory_, ec)) {
    logger_->error("Input path {} is not a directory", inputDirectory_);
  } else {
    logger_->debug("Plane specs: {} x {} pixels = {}s x {}Hz", tileHeight_, tileWidth_, timeSpan_, freqSpan_);
  }
  level_ = cv::Mat::zeros(static_cast<int>(tileHeight_), static_cast<int>(tileWidth_), CV_32FC1);
  weight_ = cv::Mat::zeros(static_cast<int>(tileHeight_), static_cast<int>(tileWidth_), CV_8UC1);
}

Tile0Merger::~Tile0Merger() = default;

// Only sets a flag, which the merge loops poll between records. No method here clears it, so a
// later process() call on the same object also stops before it writes.
void Tile0Merger::requestStop() { stop_.exchange(true); }

// The observer runs inside stopRequested, on the thread that merges, so the merge waits for it to
// return.
void Tile0Merger::setRecordObserver(std::function<void(uint64_t walked)> observer) {
  recordObserver_ = std::move(observer);
}

void Tile0Merger::process(StageProgress& progress) {
  // Must come before the digests are used: for an unfinished merge it replaces them with those
  // kept in the checkpoint. The descriptor may by then describe the merged files, and its digests
  // would no longer match the fragments.
  if (loadCheckpoint()) {
    logger_->info("Checkpoint indicates that merge is complete");
    return;
  }
  // Without the fragment digests nothing below could tell a changed fragment file.
  if (fragmentSdmHash_.empty()) {
    logger_->error("Fragmented sdm hash is empty");
    throw std::runtime_error("Fragmented sdm hash is empty");
  }
  if (enableIQ_ && fragmentIqmHash_.empty()) {
    logger_->error("Fragmented iqm hash is empty");
    throw std::runtime_error("Fragmented iqm hash is empty");
  }
  // Every input is checked before the first write, so a start that fails
  // leaves the checkpoint, the descriptor and the merged files as they were.
  const auto sdmFragments =
      loadFragmentedSDM(sdm_file_path(inputDirectory_, collectionId_, true), logger_, fragmentSdmHash_);
  if (!sdmFragments || sdmFragments->empty()) throw std::runtime_error("Unable to read anything from file sdm");
  std::shared_ptr<IQMetadataMultiset> iqmFragments;
  if (enableIQ_) {
    iqmFragments = loadFragmentedIQM(iqm_file_path(inputDirectory_, collectionId_, true), logger_, fragmentIqmHash_);
    if (!iqmFragments || iqmFragments->empty()) throw std::runtime_error("Unable to read anything from file iqm");
  }
  walked_ = 0;
  // Last exit that leaves the disk as it was; from the next line on, the checkpoint and the
  // descriptor are rewritten.
  if (stopBeforeWriting()) return;
  saveCheckpoint(false);
  progress.count.fetch_add(1);
  logger_->debug("process start");

  mergeSDS(progress, *sdmFragments);
  if (enableIQ_ && !stop_.load(std::memory_order_relaxed)) mergeIQ(progress, *iqmFragments);
  // A stopped run returns with the checkpoint still marked incomplete, so the next run merges
  // again from the first fragment.
  if (stop_.load(std::memory_order_relaxed)) return;

  // The stage is complete only over merged files that hold every record written.
  const std::string sdmHash = runningSdmHash();
  // Rereads the whole metadata file and compares it with the digest gathered while writing, which
  // shows whether the bytes on disk are the ones that were appended. A mismatch throws before
  // saveCheckpoint(true), so the stage stays incomplete.
  const std::string sdmOnDisk = blake3_file_hex(sdm_file_path(outputDirectory_, collectionId_, false));
  if (sdmOnDisk != sdmHash) {
    logger_->error("sdm hash mismatch: {} != {}", sdmOnDisk, sdmHash);
    throw std::runtime_error("sdm hash mismatch");
  }
  if (enableIQ_) {
    const std::string iqmHash = runningIqmHash();
    const std::string iqmOnDisk = blake3_file_hex(iqm_file_path(outputDirectory_, collectionId_, false));
    if (iqmOnDisk != iqmHash) {
      logger_->error("iqm hash mismatch: {} != {}", iqmOnDisk, iqmHash);
      throw std::runtime_error("iqm hash mismatch");
    }
  }
  saveCheckpoint(true);
  progress.count.fetch_add(1);
}

// Returns true only when the merge needs no more work. A missing file or one from an earlier stage
// gives false and a fresh start, while a checkpoint that cannot be decrypted or verified, or that
// no longer matches the fragment files, throws. For a merge checkpoint it also sets the fragment
// digests that process() uses afterwards.
bool Tile0Merger::loadCheckpoint() {
  const std::string path = chk_file_path(outputDirectory_, collectionId_);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;

  std::vector<uint8_t> encrypted;
  {
    UniqueFile file(std::fopen(path.c_str(), "rb"));
    bool readable = static_cast<bool>(file);
    if (readable) {
      uint8_t block[65536];
      size_t got = 0;
      while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) encrypted.insert(encrypted.end(), block, block + got);
      // fread returns 0 both at the end of the file and on an error, so only ferror tells a
      // complete read from a broken one.
      readable = !std::ferror(file.get());
    }
    if (!readable) {
      logger_->error("Failed to open checkpoint file {} for reading", path);
      return false;
    }
  }

  std::vector<uint8_t> plain;
  if (!collection_->hasEncryptionKey() ||
      !decrypt_aes256_cbc(encrypted, collection_->encryptionKey.data(), collection_->encryptionIv.data(), plain,
                          logger_)) {
    throw std::runtime_error("Failed to decrypt stage 2 checkpoint");
  }
  // The verifier checks that the offsets stay inside the buffer before any field is followed. The
  // root pointer taken below points into plain, which therefore has to outlive its use.
  flatbuffers::Verifier verifier(plain.data(), plain.size());
  if (!VerifyCheckpointTableBuffer(verifier)) {
    logger_->error("Failed to verify checkpoint file {}", path);
    throw std::runtime_error(kCheckpointInvalid);
  }
  const CheckpointTable* root = GetCheckpointTable(plain.data());
  // A later stage has consumed the fragment digests: the merge is done, and
  // starting it again would replace the later stage's files.
  if (root->stage() == CheckpointStage::LevelN || root->stage() == CheckpointStage::Finalize) {
    logger_->info("Checkpoint is at stage {}: stage 2 has nothing to do", static_cast<int>(root->stage()) + 1);
    return true;
  }
  if (root->stage() != CheckpointStage::Merge) return false;
  const MergeCheckpointTable* merge = root->merge();
  // Both digests must be present even when IQ is disabled: saveCheckpoint writes the IQ one in
  // either case, if need be as an empty string.
  if (!merge || !merge->fragment_sdm_hash() || !merge->fragment_iqm_hash()) {
    logger_->error("Stage 2 checkpoint {} lacks its merge state", path);
    throw std::runtime_error(kCheckpointInvalid);
  }
  fragmentSdmHash_ = merge->fragment_sdm_hash()->str();
  fragmentIqmHash_ = merge->fragment_iqm_hash()->str();

  // The fragment file is hashed again so that a resumed or finished merge is accepted only over
  // the same fragments it was started with.
  const std::string sdmOnDisk = blake3_file_hex(sdm_file_path(inputDirectory_, collectionId_, true));
  if (sdmOnDisk != fragmentSdmHash_) {
    logger_->error("Fragmented sdm hash mismatch: {} != {}", fragmentSdmHash_, sdmOnDisk);
    throw std::runtime_error("Fragmented sdm hash mismatch");
  }
  if (enableIQ_) {
    if (fragmentIqmHash_.empty()) {
      logger_->error("Fragmented iqm hash is empty");
      throw std::runtime_error("Fragmented iqm hash is empty");
    }
    const std::string iqmOnDisk = blake3_file_hex(iqm_file_path(inputDirectory_, collectionId_, true));
    if (iqmOnDisk != fragmentIqmHash_) {
      logger_->error("Fragmented iqm hash mismatch: {} != {}", fragmentIqmHash_, iqmOnDisk);
      throw std::runtime_error("Fragmented iqm hash mismatch");
    }
  }
  return merge->merge_complete();
}

// Stores the fragment digests, not the merged ones, so that a later start can still recognise its
// inputs. The strings are created before the tables because FlatBuffers does not allow nested
// objects to be built while a table is open.
void Tile0Merger::saveCheckpoint(bool complete) {
  logger_->debug("saveCheckpoint start");
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto sdm = builder.CreateString(fragmentSdmHash_);
  const auto iqm = builder.CreateString(fragmentIqmHash_);
  const auto merge = CreateMergeCheckpointTable(builder, complete, sdm, iqm);
  const auto root = CreateCheckpointTable(builder, CheckpointStage::Merge, 0, merge);
  builder.Finish(root);

  auto writeDescriptor = [&] {
    // At the first save of a run on a new object no output is open yet, so the descriptor gets the
    // digest of zero bytes; at the final save it gets the digests of the merged metadata.
    collection_->sdmHash = runningSdmHash();
    if (enableIQ_) collection_->iqmHash = runningIqmHash();
    if (!write_collection_details(outputDirectory_, collection_, logger_, true)) {
      throw std::runtime_error("Failed to save sdc metadata during save checkpoint");
    }
  };
  // The descriptor's digests switch from the fragment files to the merged ones
  // here. Until a stage-2 checkpoint holds the fragment digests, the descriptor
  // must keep them, or a crash between the two files strands the collection;
  // the final descriptor must be on disk before a checkpoint calls it complete.
  if (complete) {
    writeDescriptor();
    save_checkpoint_file(outputDirectory_, collection_, builder, logger_);
  } else {
    save_checkpoint_file(outputDirectory_, collection_, builder, logger_);
    writeDescriptor();
  }
}

// Walks the fragments once, keeping only the current group open. For keys A, A, B the first A
// opens a group, the second makes the first be decoded and is blended into it, B causes the merged
// A to be encoded and opens a new group, and the end of the loop copies B unchanged.
void Tile0Merger::mergeSDS(StageProgress& progress, const SkyMetadataMultiset& fragments) {
  inputs_.clear();
  const uint64_t n = fragments.size();
  logger_->debug("Read metadata of {} tiles", n);
  for (const auto& m : fragments) {
    // Many fragments can share one data file; each file is opened once and stays open, because key
    // order may jump between files.
    if (inputs_.count(m->fileIndex)) continue;
    const std::string path = sds_file_path(inputDirectory_, collectionId_, m->fileIndex, true);
    logger_->debug("Opening sds file {}", path);
    openInput(m->fileIndex, path);
  }

  // Opening the merged files truncates them.
  if (stopBeforeWriting()) return;
  logger_->debug("Opening output sds file {}", 0);
  // The old writer is destroyed first; otherwise the new one would open the same paths while the
  // old one still held them.
  sdsOut_.reset();
  sdsOut_ = std::make_unique<MergedFiles>(FragmentKind::Sky, outputDirectory_, collectionId_, logger_, dataFileLimit_);
  // Sky data fills the whole progress scale, or its first half when IQ data follows.
  const double span = enableIQ_ ? 50.0 : 100.0;

  // A group is the run of fragments of one tile; it is written when the next
  // tile starts, so a stop never writes a tile with fragments missing.
  std::shared_ptr<SkyMetadatum> first;
  std::shared_ptr<SkyMetadatum> last;
  uint64_t groupSize = 0;
  auto finishGroup = [&] {
    if (groupSize == 1) {
      outputSkyFromInput(first);
    } else {
      encodeMergedTile(last);
    }
  };
  uint64_t k = 0;
  bool stopped = false;
  for (const auto& m : fragments) {
    if (stopRequested()) {
      stopped = true;
      break;
    }
    if (groupSize > 0 && sameTile(*m, *last)) {
      logger_->debug("merge tiles ti({}) fi({}) together", m->ti, m->fi);
      // The first fragment is decoded only once a second one turns up, so a tile with a single
      // fragment is never decoded. It has to happen before mergeTile, which blends into the
      // running matrices and reuses the record buffer.
      if (groupSize == 1) decodeTile(first);
      mergeTile(m);
      ++groupSize;
      last = m;
    } else {
      if (groupSize > 0) finishGroup();
      first = m;
      last = m;
      groupSize = 1;
    }
    ++k;
    progress.progress.store(span * static_cast<double>(k) / static_cast<double>(n));
  }
  // The last group has no following tile to trigger its output, so it is written here. After a
  // stop it is dropped instead, since more of its fragments might have followed.
  if (!stopped && groupSize > 0) finishGroup();
  sdsOut_->close();
}

// Copies the first record of each key and skips its duplicates, with no blending. Needs a
// non-empty set, because the first element is dereferenced before the loop; process() checks this.
void Tile0Merger::mergeIQ(StageProgress& progress, const IQMetadataMultiset& fragments) {
  const uint64_t n = fragments.size();
  logger_->debug("Read metadata of {} tiles", n);
  // The sky inputs must go first: both kinds are keyed by file index, so a leftover sky file 0
  // would make the test below skip opening IQ file 0.
  inputs_.clear();
  for (const auto& m : fragments) {
    if (inputs_.count(m->fileIndex)) continue;
    const std::string path = iqs_file_path(inputDirectory_, collectionId_, m->fileIndex, true);
    logger_->debug("Opening iq file {}", path);
    openInput(m->fileIndex, path);
  }

  logger_->debug("Opening output iq file {}", 0);
  iqsOut_.reset();
  iqsOut_ = std::make_unique<MergedFiles>(FragmentKind::IQ, outputDirectory_, collectionId_, logger_, dataFileLimit_);
  std::shared_ptr<IQMetadatum> previous = *fragments.begin();
  outputIQFromInput(previous);
  uint64_t k = 0;
  for (const auto& m : fragments) {
    if (stopRequested()) break;
    // Of records with equal keys only the first is kept; the first record of
    // the set counts as equal to itself and was copied above.
    if (!sameIQTile(*m, *previous)) outputIQFromInput(m);
    // Moving on over a skipped duplicate is harmless, as its key equals the one before. Keys A, A,
    // B therefore write A once and then B.
    previous = m;
    ++k;
    progress.progress.store(50.0 + 50.0 * static_cast<double>(k) / static_cast<double>(n));
  }
  iqsOut_->close();
}

// Unlike stopRequested, this neither calls the observer nor counts a record, so the walked numbers
// match the loop passes alone.
bool Tile0Merger::stopBeforeWriting() {
  if (!stop_.load(std::memory_order_relaxed)) return false;
  logger_->info("Stop requested");
  return true;
}

// Called once at the top of each loop pass, before the record is handled. The count is reset in
// process() and runs on from sky to IQ: with three sky fragments the observer gets 0, 1 and 2, and
// the first IQ pass reports 3.
bool Tile0Merger::stopRequested() {
  if (recordObserver_) recordObserver_(walked_);
  ++walked_;
  if (!stop_.load(std::memory_order_relaxed)) return false;
  logger_->info("Stop requested");
  return true;
}

// The size is taken once, at opening, and readRecord checks its ranges against it. fstat runs only
// if the open succeeded, and the entry is added only after both worked.
void Tile0Merger::openInput(uint64_t fileIndex, const std::string& path) {
  InputFile input;
  input.file.reset(std::fopen(path.c_str(), "rb"));
  struct stat st {};
  if (!input.file || fstat(fileno(input.file.get()), &st) != 0) {
    throw std::runtime_error(fmt::format("Unable to open {}", path));
  }
  input.size = static_cast<uint64_t>(st.st_size);
  inputs_[fileIndex] = std::move(input);
}

// Leaves the record in recordBuffer_, replacing the previous one. The range test subtracts instead
// of adding, so a huge start or size cannot wrap around: in a file of 100 bytes, start 90 and size
// 20 fail because 20 > 10.
bool Tile0Merger::readRecord(uint64_t fileIndex, uint64_t start, uint64_t size) {
  const auto it = inputs_.find(fileIndex);
  if (it == inputs_.end()) return false;
  InputFile& input = it->second;
  // A record that ends past its file is not the one stage 1 wrote; refusing it
  // here also keeps a damaged size from allocating the buffer.
  if (start > input.size || size > input.size - start) return false;
  recordBuffer_.resize(size);
  if (file_seek(input.file.get(), static_cast<int64_t>(start), SEEK_SET) != 0) return false;
  // A short read counts as failure, so stale or partial bytes are not passed on.
  return std::fread(recordBuffer_.data(), 1, size, input.file.get()) == size;
}

// On success recordDigest_ holds the record's digest, which the copying methods hand on to the
// writer. A failed read and a differing digest both give false, so callers report either one as
// changed data.
bool Tile0Merger::readVerifiedRecord(uint64_t fileIndex, uint64_t start, uint64_t size, const Blake3Digest& hash) {
  if (!readRecord(fileIndex, start, size)) return false;
  blake3_digest(recordBuffer_.data(), recordBuffer_.size(), recordDigest_.data());
  return blake3_compare(recordDigest_.data(), hash.data()) == 0;
}

// The returned table points into recordBuffer_ and becomes invalid with the next read, so it must
// be decoded first. The digest shows that the bytes match the metadata; the verifier then shows
// that they form a readable table.
const TileTable* Tile0Merger::getSDSData(const std::shared_ptr<SkyMetadatum>& m) {
  if (!readVerifiedRecord(m->fileIndex, m->startBytes, m->sizeBytes, m->hash)) {
    logger_->debug(".sds - getSDSData hashes differed for {}", m->indexString());
    logger_->error(".sds - hashes differed");
    throw std::runtime_error(kSdsDataChanged);
  }
  flatbuffers::Verifier verifier(recordBuffer_.data(), recordBuffer_.size());
  if (!VerifyTileTableBuffer(verifier)) {
    throw std::runtime_error(fmt::format("Fragment tile {} cannot be decoded", m->indexString()));
  }
  return GetTileTable(recordBuffer_.data());
}

// Checks everything mergeWeighted later asserts about size, so a bad fragment fails with its
// tile's name. Absent PNG fields come back as null pointers and are tested before use. The weight
// matrix may already be overwritten when this throws.
void Tile0Merger::decodeFragment(const std::shared_ptr<SkyMetadatum>& m, const TileTable& r, cv::Mat& level,
                                 cv::Mat& weight) {
  const auto* levelPng = r.dbPng();
  const auto* weightPng = r.weightPng();
  const float scale = r.scale();
  bool usable = levelPng && weightPng && levelPng->size() > 0 && weightPng->size() > 0 && std::isfinite(scale) &&
                scale != 0.0f && std::isfinite(r.offset());
  if (usable) {
    image8_ = decodePng(*levelPng);
    weight = decodePng(*weightPng);
    // cv::Size takes the width first, whereas the matrices in the constructor are created with
    // rows first; swapping them would refuse tiles that are not square.
    const cv::Size tile(static_cast<int>(tileWidth_), static_cast<int>(tileHeight_));
    usable = !image8_.empty() && !weight.empty() && image8_.size() == tile && weight.size() == tile;
  }
  if (!usable) throw std::runtime_error(fmt::format("Fragment tile {} cannot be decoded", m->indexString()));
  decodeLevels(image8_, scale, r.offset(), level);
}

// Starts a group by replacing both running matrices outright, so nothing from the previous tile
// needs clearing.
void Tile0Merger::decodeTile(const std::shared_ptr<SkyMetadatum>& m) {
  const TileTable* r = getSDSData(m);
  decodeFragment(m, *r, level_, weight_);
}

// Decodes into the second pair of matrices, as the first pair holds the group's result so far.
void Tile0Merger::mergeTile(const std::shared_ptr<SkyMetadatum>& m) {
  const TileTable* r = getSDSData(m);
  decodeFragment(m, *r, level2_, weight2_);
  mergeWeighted(level_, weight_, level2_, weight2_);
}

// Takes only the tile key from m, which all fragments of the group share, so passing the last one
// is as good as the first. The levels are quantised again with a scale and offset found from the
// merged tile itself.
void Tile0Merger::encodeMergedTile(const std::shared_ptr<SkyMetadatum>& m) {
  // The range spans every pixel with any weight; flat and empty tiles follow
  // the same rule as level-0 tiles.
  cv::compare(weight_, 0, mask_, cv::CMP_NE);
  float scale = 1.0f;
  float offset = 0.0f;
  double lo = 0.0;
  double hi = 0.0;
  encodeLevels8Bit(level_, mask_, image8_, scale, offset, lo, hi);
  cv::imencode(".png", image8_, levelPng_);
  // PNG is lossless, so the merged 8-bit weights can be read back exactly.
  cv::imencode(".png", weight_, weightPng_);

  flatbuffers::FlatBufferBuilder builder(1024);
  const auto dbPng = builder.CreateVector(levelPng_);
  const auto auxPng = builder.CreateVector(levelPng_);
  const auto weightPng = builder.CreateVector(weightPng_);
  const auto root = CreateTileTable(builder, 0, static_cast<uint64_t>(m->ti), static_cast<uint64_t>(m->fi),
                                    static_cast<int32_t>(m->tz), static_cast<int32_t>(m->fz), scale, offset, dbPng,
                                    auxPng, weightPng);
  builder.Finish(root);
  // The digest covers the finished buffer, the same bytes that are written next. The builder owns
  // them, so it has to live until the write returns.
  blake3_digest(builder.GetBufferPointer(), builder.GetSize(), recordDigest_.data());
  writeSDSRecord(m, builder.GetBufferPointer(), builder.GetSize(), recordDigest_);
}

// Copies the stored bytes without decoding them, which spares the tile a second rounding to 8
// bits. Only the position and file index in its metadata change.
void Tile0Merger::outputSkyFromInput(const std::shared_ptr<SkyMetadatum>& m) {
  if (!readVerifiedRecord(m->fileIndex, m->startBytes, m->sizeBytes, m->hash)) {
    logger_->debug(".sds outputSkyFromInput - hashes differed for {}", m->indexString());
    logger_->error(".sds hashes differed");
    throw std::runtime_error(kSdsCopyChanged);
  }
  // A copy keeps its digest, just checked: the bytes are hashed once.
  writeSDSRecord(m, recordBuffer_.data(), recordBuffer_.size(), recordDigest_);
}

// IQ records are not parsed at all; the digest is the only check on their content.
void Tile0Merger::outputIQFromInput(const std::shared_ptr<IQMetadatum>& m) {
  if (!readVerifiedRecord(m->fileIndex, m->startByte, m->sizeBytes, m->hash)) {
    logger_->debug(".iqs - hashes differed for {}", m->indexString());
    logger_->error(".iqs hashes differed");
    throw std::runtime_error(kIqsChanged);
  }
  writeIQSRecord(m, recordBuffer_.data(), recordBuffer_.size(), recordDigest_);
}

// beginRecord has to come first and the file index must be read after it, because it may move to
// the next file. With a limit of 100, a 40-byte record due at offset 70 would end at 110, so it
// goes to offset 0 of the next file and its metadata must name that file.
void Tile0Merger::writeSDSRecord(const std::shared_ptr<SkyMetadatum>& m, const uint8_t* bytes, uint64_t length,
                                 const Blake3Digest& digest) {
  const uint64_t position = sdsOut_->beginRecord(length);
  sdsOut_->writeData(bytes, length);
  const SkyMetadatum merged(m->ti, m->fi, m->tz, m->fz, position, length, sdsOut_->getDataFileIndex(), digest);
  sdsOut_->appendMeta(merged.toRecord());
}

// Keeps the same order as writeSDSRecord, with the IQ key of ti, fi, fes and ci in place of the
// zoom levels.
void Tile0Merger::writeIQSRecord(const std::shared_ptr<IQMetadatum>& m, const uint8_t* bytes, uint64_t length,
                                 const Blake3Digest& digest) {
  const uint64_t position = iqsOut_->beginRecord(length);
  iqsOut_->writeData(bytes, length);
  const IQMetadatum merged(m->ti, m->fi, m->fes, m->ci, position, length, iqsOut_->getDataFileIndex(), digest);
  iqsOut_->appendMeta(merged.toRecord());
}

// Before any output is opened this gives the digest of zero bytes, the same as an opened metadata
// file without records would have.
std::string Tile0Merger::runningSdmHash() const {
  return sdsOut_ ? sdsOut_->getMetaHash() : blake3_hex("", 0);
}

std::string Tile0Merger::runningIqmHash() const {
  return iqsOut_ ? iqsOut_->getMetaHash() : blake3_hex("", 0);
}
