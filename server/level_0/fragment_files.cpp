/*
 * Appends records to numbered data files and their descriptions to one metadata file, and can
 * return both to an earlier checkpoint. Data goes out before the metadata describing it; inside a
 * batch the metadata waits in memory until the data is flushed. Two BLAKE3 digests run side by
 * side, one over the bytes written and one over the bytes read back, and the second can spare the
 * final check a full reread. Loading a checkpoint or starting empty resets files and digests
 * together, so both keep describing the same bytes.
 */
#include "server/level_0/fragment_files.h"

#include "common/hash.h"
#include "records/data_files.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Everything in a checkpoint name but its file-name component is ignored.
std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Gives -1 on failure, which loadCheckpoint rejects like a short file. It needs the size because
// seeking past the end of a file succeeds.
int64_t file_size_of(FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

} // namespace

void EmptyMaskCount::add(spdlog::logger& logger) {
  logger.debug("mask all zeros");
  count_.fetch_add(1, std::memory_order_relaxed);
}

void EmptyMaskCount::report(spdlog::logger& logger, const char* tiles) {
  // Reading and zeroing in one atomic step means that a tile added by another thread meanwhile is
  // counted in this report or the next, never lost or counted twice.
  const uint64_t n = count_.exchange(0);
  if (n > 0) logger.warn("mask all zeros: {} {}", n, tiles);
}

FragmentFiles::FragmentFiles(FragmentKind kind, const std::string& directory,
                             const std::string& collectionId, uint64_t dataFileIndex,
                             uint64_t dataFileLimit)
    : kind_(kind),
      owner_(kind == FragmentKind::Sky ? "Tile0Writer" : "IQTileWriter"),
      metaKind_(kind == FragmentKind::Sky ? "sdm" : "iqm"),
      directory_(directory),
      collectionId_(collectionId),
      data_([this](uint64_t index) { return dataPathFor(index, true); }, dataFileLimit,
            {.positionFailed = "Failed to write {size} bytes to {path}",
             .nextOpenFailed = "Faied to open sds file {index} in " + owner_ + " after previous grew to the max size"}) {
  fs::create_directories(directory_);
  std::string dataPath = dataPathFor(dataFileIndex, true);
  UniqueFile dataFile = open_for_writing(dataPath, "ab");
  if (!dataFile || file_seek(dataFile.get(), 0, SEEK_END) != 0) {
    throw std::runtime_error(
        fmt::format("Failed to open sds file {} in {} constructor", dataFileIndex, owner_));
  }
  data_.attach(dataFileIndex, std::move(dataPath), std::move(dataFile));
  std::string metaPath = metaPathFor(true);
  // Readable too, for the read-back of each record appended.
  UniqueFile metaFile = open_for_writing(metaPath, "ab+");
  const int64_t metaEnd = metaFile && file_seek(metaFile.get(), 0, SEEK_END) == 0 ? file_tell(metaFile.get()) : -1;
  if (metaEnd < 0) {
    throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
  }
  meta_.attach(std::move(metaPath), std::move(metaFile), static_cast<uint64_t>(metaEnd));
  // The read-back digest starts with no bytes, so it can stand for the file only when the file is
  // empty. With older content, metaFileHolds hashes the file itself.
  verifiedValid_ = metaEnd == 0;
}

FragmentFiles::~FragmentFiles() = default;

std::string FragmentFiles::dataPathFor(uint64_t index, bool create) const {
  if (kind_ == FragmentKind::Sky) {
    return create ? sds_file_path_create(directory_, collectionId_, index, true)
                  : sds_file_path(directory_, collectionId_, index, true);
  }
  return create ? iqs_file_path_create(directory_, collectionId_, index, true)
                : iqs_file_path(directory_, collectionId_, index, true);
}

std::string FragmentFiles::metaPathFor(bool create) const {
  if (kind_ == FragmentKind::Sky) {
    return create ? sdm_file_path_create(directory_, collectionId_, true)
                  : sdm_file_path(directory_, collectionId_, true);
  }
  return create ? iqm_file_path_create(directory_, collectionId_, true)
                : iqm_file_path(directory_, collectionId_, true);
}

uint64_t FragmentFiles::beginRecord(uint64_t size) { return data_.beginRecord(size); }

void FragmentFiles::writeData(const void* data, size_t size) { data_.write(data, size); }

void FragmentFiles::appendMeta(const void* record, size_t size) {
  if (!batching_) {
    meta_.append(record, size);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(record);
  queuedMeta_.insert(queuedMeta_.end(), bytes, bytes + size);
}

void FragmentFiles::beginBatch() {
  // Batches do not nest: a second begin changes nothing, and the first endBatch closes the batch.
  if (batching_) return;
  data_.startBuffering();
  queuedMeta_.clear();
  batching_ = true;
}

void FragmentFiles::endBatch(bool verify) {
  if (!batching_) return;
  // Cleared first, so a failed flush leaves no batch open. Its exception skips the append, so no
  // queued metadata is written for data whose flush failed; the next beginBatch discards the
  // queue.
  batching_ = false;
  data_.flush();
  if (queuedMeta_.empty()) return;
  // One record after another, so the running digest takes the same bytes.
  meta_.append(queuedMeta_.data(), queuedMeta_.size());
  // The batch is checked as one long record: three 88-byte records are read back as the last 264
  // bytes.
  if (verify) verifyLastRecord(queuedMeta_.data(), queuedMeta_.size());
  queuedMeta_.clear();
}

std::string FragmentFiles::getMetaHash() const { return meta_.hex(); }

// Call it at most once per append, right after it: a repeat finds verifiedEnd_ already at the end
// and gives up the read-back digest, which costs metaFileHolds a full reread.
void FragmentFiles::verifyLastRecord(const void* record, size_t size) const {
  const uint64_t end = meta_.position();
  std::vector<uint8_t> back(size);
  // pread leaves the stream position alone, so the next append is not disturbed. The size test
  // comes first because the unsigned subtraction would wrap.
  const bool same = meta_.file() && end >= size &&
                    pread(fileno(meta_.file()), back.data(), size, static_cast<off_t>(end - size)) ==
                        static_cast<ssize_t>(size) &&
                    std::memcmp(back.data(), record, size) == 0;
  if (!same) {
    throw std::runtime_error(
        fmt::format("Meta file {} does not hold the record just written at {}", meta_.path(), end - size));
  }
  // The digest grows only without gaps. With 176 bytes verified, an unchecked 88-byte record and
  // then a checked one give end 352 and start 264, not 176, so the digest is dropped until
  // loadCheckpoint or startEmpty sets it anew.
  if (verifiedValid_ && verifiedEnd_ == end - size) {
    verified_.update(back.data(), size);
    verifiedEnd_ = end;
  } else {
    verifiedValid_ = false;
  }
}

bool FragmentFiles::metaFileHolds(const std::string& expectedHex) const {
  struct stat st {};
  const bool whole = verifiedValid_ && verifiedEnd_ == meta_.position() && meta_.file() &&
                     fstat(fileno(meta_.file()), &st) == 0 && static_cast<uint64_t>(st.st_size) == verifiedEnd_;
  if (whole) return verified_.hex() == expectedHex;
  return blake3_file_hex(meta_.path()) == expectedHex;
}

int64_t FragmentFiles::getDataFilePos() const { return data_.position(); }

int64_t FragmentFiles::getMetaFilePos() const { return meta_.file() ? file_tell(meta_.file()) : -1; }

// Works on local handles until the checks have passed, so a rejected checkpoint leaves the current
// files attached and uncut.
void FragmentFiles::loadCheckpoint(const std::string& metaName, const std::string& dataName,
                                   int64_t metaPos, int64_t dataPos, uint64_t dataFileIndex,
                                   const std::string& expectedHash) {
  std::string dataPath = dataPathFor(dataFileIndex, false);
  if (file_name_of(dataPath) != file_name_of(dataName)) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has sds file {} but expected {}", dataName, dataPath));
  }
  UniqueFile dataFile = open_for_writing(dataPath, "rb+");
  if (!dataFile) {
    throw std::runtime_error(
        fmt::format("Failed to open sds file {} in {} constructor", dataFileIndex, owner_));
  }
  // A data file shorter than the checkpoint lost records the metadata describes.
  if (dataPos < 0 || file_size_of(dataFile.get()) < dataPos ||
      file_seek(dataFile.get(), dataPos, SEEK_SET) != 0 || file_tell(dataFile.get()) != dataPos) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in sds file {}", dataPos, dataPath));
  }

  std::string metaPath = metaPathFor(false);
  if (file_name_of(metaPath) != file_name_of(metaName)) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has meta file {} but expected {}", metaName, metaPath));
  }
  UniqueFile metaFile = open_for_writing(metaPath, "rb+");
  if (!metaFile) {
    throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
  }
  // The first metaPos bytes, a short file padded with zeros (which then fails
  // the comparison); read in blocks so a damaged position cannot exhaust memory.
  Blake3Stream prefix;
  const uint64_t wanted = metaPos > 0 ? static_cast<uint64_t>(metaPos) : 0;
  uint64_t missing = wanted - prefix.update_from(metaFile.get(), wanted);
  // With metaPos 176 and a 100-byte file, 76 zeros are added in one pass. At most 1 MiB is
  // allocated, and a missing count above zero gives a non-empty buffer, so the loop ends.
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(missing, 1 << 20)), 0);
  for (; missing > 0; missing -= std::min<uint64_t>(missing, zeros.size())) {
    prefix.update(zeros.data(), static_cast<size_t>(std::min<uint64_t>(missing, zeros.size())));
  }
  const std::string computed = prefix.hex();
  if (computed != expectedHash) {
    throw std::runtime_error(fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}",
                                         metaPath, metaKind_, computed, expectedHash));
  }
  // Hashing moved the stream, and C requires a reposition between reading and writing on the same
  // stream, so this seek also prepares the first append.
  if (metaPos < 0 || file_seek(metaFile.get(), metaPos, SEEK_SET) != 0 ||
      file_tell(metaFile.get()) != metaPos) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in meta file {}", metaPos, metaPath));
  }

  // Everything checked: drop what was written after the checkpoint.
  data_.attach(dataFileIndex, std::move(dataPath), std::move(dataFile));
  // Copied before prefix is moved into meta_; both digests start from the same bytes.
  verified_ = prefix;
  verifiedEnd_ = wanted;
  verifiedValid_ = true;
  meta_.attach(std::move(metaPath), std::move(metaFile), static_cast<uint64_t>(metaPos), std::move(prefix));
  cutTo(data_.file(), data_.path(), dataPos);
  cutTo(meta_.file(), meta_.path(), metaPos);
  removeDataFilesAbove(dataFileIndex);
}

void FragmentFiles::startEmpty() {
  cutTo(data_.file(), data_.path(), 0);
  cutTo(meta_.file(), meta_.path(), 0);
  removeDataFilesAbove(data_.index());
  // Both digests restart with the file, or they would go on covering bytes just cut off.
  meta_.restart(0, Blake3Stream());
  verified_ = Blake3Stream();
  verifiedEnd_ = 0;
  verifiedValid_ = true;
}

void FragmentFiles::cutTo(FILE* file, const std::string& path, int64_t position) {
  if (!truncate_stream(file, position)) {
    throw std::runtime_error(fmt::format("Failed to truncate {} to {} bytes", path, position));
  }
}

void FragmentFiles::removeDataFilesAbove(uint64_t index) {
  const fs::path dir = fs::path(dataPathFor(index, false)).parent_path();
  const std::string prefix = collectionId_ + "-";
  const std::string suffix = kind_ == FragmentKind::Sky ? ".sds" : ".iqs";
  std::error_code ec;
  // Gathered first and removed after the listing, because whether a directory iterator notices
  // changes made during the walk is unspecified.
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test keeps prefix and suffix from overlapping and leaves at least one character
    // for the number: with id abc, abc-12.sds leaves 12.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
    uint64_t n = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be a number that fits: 12x stops early and an overlong one reports an
    // error, so such files stay.
    if (err != std::errc() || end != digits.data() + digits.size() || n <= index) continue;
    // Formatting the number again must give the same name, so a file that spells it differently is
    // left alone.
    if (file_name_of(dataPathFor(n, false)) == name) stale.push_back(entry.path());
  }
  if (ec) throw std::runtime_error(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
  for (const auto& path : stale) {
    if (!fs::remove(path, ec) && ec) {
      throw std::runtime_error(fmt::format("Failed to remove {}: {}", path.string(), ec.message()));
    }
  }
}
