#include "server/level_n/merged_files.h"

#include "common/hash.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <blake3.h>
}

#include <stdexcept>

struct MergedFiles::Hasher {
  blake3_hasher state;
  Hasher() { blake3_hasher_init(&state); }
};

MergedFiles::MergedFiles(FragmentKind kind, const std::string& directory,
                         const std::string& collectionId, std::shared_ptr<spdlog::logger> logger,
                         uint64_t dataFileLimit)
    : kind_(kind),
      dataExt_(kind == FragmentKind::Sky ? "sds" : "iqs"),
      directory_(directory),
      collectionId_(collectionId),
      logger_(std::move(logger)),
      dataFileLimit_(dataFileLimit),
      metaHasher_(std::make_unique<Hasher>()) {
  const std::string metaExt = kind_ == FragmentKind::Sky ? "sdm" : "iqm";
  dataPath_ = dataPathFor(dataFileIndex_);
  dataFile_.reset(std::fopen(dataPath_.c_str(), "wb"));
  if (!dataFile_) throw std::runtime_error(fmt::format("Unable to open .{} file {}", dataExt_, dataFileIndex_));
  metaPath_ = kind_ == FragmentKind::Sky ? sdm_file_path_create(directory_, collectionId_, false)
                                         : iqm_file_path_create(directory_, collectionId_, false);
  metaFile_.reset(std::fopen(metaPath_.c_str(), "wb"));
  if (!metaFile_) throw std::runtime_error(fmt::format("Unable to open .{} file {}", metaExt, dataFileIndex_));
}

MergedFiles::~MergedFiles() = default;

std::string MergedFiles::dataPathFor(uint64_t index) const {
  return kind_ == FragmentKind::Sky ? sds_file_path_create(directory_, collectionId_, index, false)
                                    : iqs_file_path_create(directory_, collectionId_, index, false);
}

int64_t MergedFiles::dataPosition() const {
  const int64_t position = dataFile_ ? file_tell(dataFile_.get()) : -1;
  if (position < 0) {
    throw std::runtime_error(
        fmt::format("Failed to get current position in {} file {}", dataExt_, dataFileIndex_));
  }
  return position;
}

uint64_t MergedFiles::beginRecord(uint64_t size) {
  const auto position = static_cast<uint64_t>(dataPosition());
  // The file may end exactly at the limit; one byte more starts the next file.
  if (position + size <= dataFileLimit_ && position + size >= position) return position;

  logger_->info("{} file {} grew to the max size", dataExt_, dataFileIndex_);
  closeChecked(dataFile_, dataPath_);
  ++dataFileIndex_;
  dataPath_ = dataPathFor(dataFileIndex_);
  dataFile_.reset(std::fopen(dataPath_.c_str(), "wb"));
  if (!dataFile_) {
    throw std::runtime_error(fmt::format("Failed to open {} file {} after previous grew to the max size",
                                         dataExt_, dataFileIndex_));
  }
  return static_cast<uint64_t>(dataPosition());
}

void MergedFiles::writeChecked(FILE* file, const std::string& path, const void* data, size_t size) {
  const int64_t before = file ? file_tell(file) : -1;
  const bool ok = before >= 0 && std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0 &&
                  file_tell(file) == before + static_cast<int64_t>(size);
  if (!ok) throw std::runtime_error(fmt::format("Failed to write {} bytes to {}", size, path));
}

void MergedFiles::writeData(const void* data, size_t size) { writeChecked(dataFile_.get(), dataPath_, data, size); }

void MergedFiles::appendMeta(const MetadatumRecord& record) {
  writeChecked(metaFile_.get(), metaPath_, record.data(), record.size());
  // The metadata file is written from empty: record k ends at 88 x (k + 1).
  if (file_tell(metaFile_.get()) != static_cast<int64_t>((records_ + 1) * record.size())) {
    throw std::runtime_error(fmt::format("Failed to write {} bytes to {}", record.size(), metaPath_));
  }
  ++records_;
  blake3_hasher_update(&metaHasher_->state, record.data(), record.size());
}

void MergedFiles::closeChecked(UniqueFile& file, const std::string& path) {
  if (!file) return;
  FILE* raw = file.release();
  const bool flushed = std::fflush(raw) == 0;
  if (std::fclose(raw) != 0 || !flushed) throw std::runtime_error(fmt::format("Failed to close {}", path));
}

void MergedFiles::close() {
  closeChecked(dataFile_, dataPath_);
  closeChecked(metaFile_, metaPath_);
}

std::string MergedFiles::getMetaHash() const {
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&metaHasher_->state, digest, BLAKE3_OUT_LEN);
  return blake3_to_hex(digest);
}
