/*
 * Spreads a stream of records over numbered files without splitting a record. For each record the
 * owner calls beginRecord, which may switch files, and then write with the same size. Positions
 * are asked of the file, or counted here between startBuffering and flush, when write checks are
 * deferred to the flush.
 */
#include "records/rolling_data_file.h"

#include <fmt/format.h>

#include <stdexcept>

RollingDataFile::RollingDataFile(PathFor pathFor, uint64_t limit, Texts texts, OnFull onFull, const char* nextMode)
    : pathFor_(std::move(pathFor)),
      limit_(limit),
      texts_(std::move(texts)),
      onFull_(std::move(onFull)),
      nextMode_(nextMode) {}

void RollingDataFile::attach(uint64_t index, std::string path, UniqueFile file) {
  index_ = index;
  path_ = std::move(path);
  file_ = std::move(file);
  buffering_ = false;
}

int64_t RollingDataFile::position() const { return file_ ? file_tell(file_.get()) : -1; }

void RollingDataFile::fail(const std::string& text, uint64_t size) const {
  throw std::runtime_error(fmt::format(fmt::runtime(text), fmt::arg("index", index_), fmt::arg("size", size),
                                       fmt::arg("path", path_)));
}

uint64_t RollingDataFile::checkedPosition(uint64_t size) const {
  if (buffering_ && file_) return position_;
  const int64_t position = this->position();
  if (position < 0) fail(texts_.positionFailed, size);
  return static_cast<uint64_t>(position);
}

uint64_t RollingDataFile::beginRecord(uint64_t size) {
  const uint64_t position = checkedPosition(size);
  // With limit 100 and position 60, a record of 40 ends exactly at 100 and stays; one of 41 rolls
  // over. The second test catches a sum that wrapped past 2^64 - 1.
  if (position + size <= limit_ && position + size >= position) return position;

  // Runs before the close and the increment, so the callback sees the full file's index while that
  // file is still open.
  if (onFull_) onFull_(index_);
  close_checked(file_, path_);
  ++index_;
  path_ = pathFor_(index_);
  file_ = open_for_writing(path_, nextMode_);
  if (!file_) fail(texts_.nextOpenFailed, size);
  // The full file was flushed by its close; the new one starts empty.
  position_ = 0;
  unflushed_ = 0;
  return checkedPosition(size);
}

void RollingDataFile::write(const void* data, size_t size) {
  if (!buffering_) {
    if (!write_checked(file_.get(), data, size)) fail(texts_.writeFailed, size);
    return;
  }
  if (!file_ || !write_in_pieces(file_.get(), data, size)) fail(texts_.writeFailed, size);
  position_ += size;
  unflushed_ += size;
}

void RollingDataFile::startBuffering() {
  if (buffering_) return;
  const int64_t position = this->position();
  if (position < 0) fail(texts_.positionFailed, 0);
  position_ = static_cast<uint64_t>(position);
  unflushed_ = 0;
  buffering_ = true;
}

void RollingDataFile::flush() {
  if (!buffering_) return;
  // Cleared before the checks, so buffering ends even when they throw.
  buffering_ = false;
  if (!file_ || std::fflush(file_.get()) != 0 || file_tell(file_.get()) != static_cast<int64_t>(position_)) {
    fail(texts_.writeFailed, unflushed_);
  }
}

void RollingDataFile::close() {
  buffering_ = false;
  close_checked(file_, path_);
}
