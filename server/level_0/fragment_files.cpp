#include "server/level_0/fragment_files.h"

#include "common/hash.h"
#include "records/data_files.h"

#include <fmt/format.h>

extern "C" {
#include <blake3.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

struct FragmentFiles::Hasher {
  blake3_hasher state;
  Hasher() { blake3_hasher_init(&state); }
};

namespace {

// Everything in a checkpoint name but its file-name component is ignored.
std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

int64_t file_size_of(FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

} // namespace

FragmentFiles::FragmentFiles(FragmentKind kind, const std::string& directory,
                             const std::string& collectionId, uint64_t dataFileIndex,
                             uint64_t dataFileLimit)
    : kind_(kind),
      owner_(kind == FragmentKind::Sky ? "Tile0Writer" : "IQTileWriter"),
      metaKind_(kind == FragmentKind::Sky ? "sdm" : "iqm"),
      directory_(directory),
      collectionId_(collectionId),
      dataFileLimit_(dataFileLimit),
      dataFileIndex_(dataFileIndex),
      metaHasher_(std::make_unique<Hasher>()) {
  fs::create_directories(directory_);
  dataPath_ = dataPathFor(dataFileIndex_, true);
  dataFile_.reset(std::fopen(dataPath_.c_str(), "ab"));
  if (!dataFile_ || file_seek(dataFile_.get(), 0, SEEK_END) != 0) {
    throw std::runtime_error(
        fmt::format("Failed to open sds file {} in {} constructor", dataFileIndex_, owner_));
  }
  metaPath_ = metaPathFor(true);
  metaFile_.reset(std::fopen(metaPath_.c_str(), "ab"));
  if (!metaFile_ || file_seek(metaFile_.get(), 0, SEEK_END) != 0) {
    throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
  }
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

uint64_t FragmentFiles::beginRecord(uint64_t size) {
  const int64_t position = getDataFilePos();
  if (position < 0) {
    throw std::runtime_error(fmt::format("Failed to write {} bytes to {}", size, dataPath_));
  }
  if (static_cast<uint64_t>(position) + size <= dataFileLimit_) return static_cast<uint64_t>(position);

  dataFile_.reset();
  ++dataFileIndex_;
  dataPath_ = dataPathFor(dataFileIndex_, true);
  dataFile_.reset(std::fopen(dataPath_.c_str(), "wb"));
  if (!dataFile_) {
    throw std::runtime_error(fmt::format(
        "Faied to open sds file {} in {} after previous grew to the max size", dataFileIndex_, owner_));
  }
  return static_cast<uint64_t>(getDataFilePos());
}

void FragmentFiles::writeChecked(FILE* file, const std::string& path, const void* data, size_t size) {
  const int64_t before = file ? file_tell(file) : -1;
  const bool ok = before >= 0 && std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0 &&
                  file_tell(file) == before + static_cast<int64_t>(size);
  if (!ok) throw std::runtime_error(fmt::format("Failed to write {} bytes to {}", size, path));
}

void FragmentFiles::writeData(const void* data, size_t size) {
  writeChecked(dataFile_.get(), dataPath_, data, size);
}

void FragmentFiles::appendMeta(const void* record, size_t size) {
  writeChecked(metaFile_.get(), metaPath_, record, size);
  blake3_hasher_update(&metaHasher_->state, record, size);
}

std::string FragmentFiles::getMetaHash() const {
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&metaHasher_->state, digest, BLAKE3_OUT_LEN);
  return blake3_to_hex(digest);
}

void FragmentFiles::verifyMetaFile() const {
  const std::string expected = getMetaHash();
  const std::string onDisk = blake3_file_hex(metaPath_);
  if (onDisk != expected) {
    throw std::runtime_error(
        fmt::format("Meta file {} has hash {} but expected {}", metaPath_, onDisk, expected));
  }
}

int64_t FragmentFiles::getDataFilePos() const { return dataFile_ ? file_tell(dataFile_.get()) : -1; }

int64_t FragmentFiles::getMetaFilePos() const { return metaFile_ ? file_tell(metaFile_.get()) : -1; }

void FragmentFiles::loadCheckpoint(const std::string& metaName, const std::string& dataName,
                                   int64_t metaPos, int64_t dataPos, uint64_t dataFileIndex,
                                   const std::string& expectedHash) {
  dataFileIndex_ = dataFileIndex;
  dataPath_ = dataPathFor(dataFileIndex_, false);
  if (file_name_of(dataPath_) != file_name_of(dataName)) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has sds file {} but expected {}", dataName, dataPath_));
  }
  dataFile_.reset(std::fopen(dataPath_.c_str(), "rb+"));
  if (!dataFile_) {
    throw std::runtime_error(
        fmt::format("Failed to open sds file {} in {} constructor", dataFileIndex_, owner_));
  }
  // A data file shorter than the checkpoint lost records the metadata describes.
  if (dataPos < 0 || file_size_of(dataFile_.get()) < dataPos ||
      file_seek(dataFile_.get(), dataPos, SEEK_SET) != 0 || file_tell(dataFile_.get()) != dataPos) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in sds file {}", dataPos, dataPath_));
  }

  metaPath_ = metaPathFor(false);
  if (file_name_of(metaPath_) != file_name_of(metaName)) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has meta file {} but expected {}", metaName, metaPath_));
  }
  metaFile_.reset(std::fopen(metaPath_.c_str(), "rb+"));
  if (!metaFile_) {
    throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
  }
  // The first metaPos bytes, a short file padded with zeros (which then fails
  // the comparison); read in blocks so a damaged position cannot exhaust memory.
  auto hasher = std::make_unique<Hasher>();
  std::vector<uint8_t> block(1 << 20);
  int64_t remaining = metaPos > 0 ? metaPos : 0;
  bool atEnd = false;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(block.size())));
    size_t got = atEnd ? 0 : std::fread(block.data(), 1, want, metaFile_.get());
    if (got < want) {
      atEnd = true;
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.begin() + static_cast<std::ptrdiff_t>(want), 0);
    }
    blake3_hasher_update(&hasher->state, block.data(), want);
    remaining -= static_cast<int64_t>(want);
  }
  metaHasher_ = std::move(hasher);
  const std::string computed = getMetaHash();
  if (computed != expectedHash) {
    throw std::runtime_error(fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}",
                                         metaPath_, metaKind_, computed, expectedHash));
  }
  if (metaPos < 0 || file_seek(metaFile_.get(), metaPos, SEEK_SET) != 0 ||
      file_tell(metaFile_.get()) != metaPos) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in meta file {}", metaPos, metaPath_));
  }

  // Everything checked: drop what was written after the checkpoint.
  cutTo(dataFile_.get(), dataPath_, dataPos);
  cutTo(metaFile_.get(), metaPath_, metaPos);
  removeDataFilesAbove(dataFileIndex_);
}

void FragmentFiles::startEmpty() {
  cutTo(dataFile_.get(), dataPath_, 0);
  cutTo(metaFile_.get(), metaPath_, 0);
  removeDataFilesAbove(dataFileIndex_);
  metaHasher_ = std::make_unique<Hasher>();
}

void FragmentFiles::cutTo(FILE* file, const std::string& path, int64_t position) {
  if (!file || std::fflush(file) != 0 || ftruncate(fileno(file), position) != 0 ||
      file_seek(file, position, SEEK_SET) != 0) {
    throw std::runtime_error(fmt::format("Failed to truncate {} to {} bytes", path, position));
  }
}

void FragmentFiles::removeDataFilesAbove(uint64_t index) {
  const fs::path dir = fs::path(dataPathFor(index, false)).parent_path();
  const std::string prefix = collectionId_ + "-";
  const std::string suffix = kind_ == FragmentKind::Sky ? ".sds" : ".iqs";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
    uint64_t n = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (err != std::errc() || end != digits.data() + digits.size() || n <= index) continue;
    if (file_name_of(dataPathFor(n, false)) == name) stale.push_back(entry.path());
  }
  if (ec) throw std::runtime_error(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
  for (const auto& path : stale) {
    if (!fs::remove(path, ec) && ec) {
      throw std::runtime_error(fmt::format("Failed to remove {}: {}", path.string(), ec.message()));
    }
  }
}
