/*
 * Keeps a file's write position and running hash in step as records are added. attach takes over
 * the file, append extends both values, and restart resets both without touching the file's
 * contents.
 */
#include "records/meta_file_appender.h"

#include <fmt/format.h>

#include <stdexcept>

MetaFileAppender::MetaFileAppender(std::string writeFailed) : writeFailed_(std::move(writeFailed)) {}

void MetaFileAppender::attach(std::string path, UniqueFile file, uint64_t position, Blake3Stream digest) {
  path_ = std::move(path);
  file_ = std::move(file);
  restart(position, std::move(digest));
}

void MetaFileAppender::append(const void* record, size_t size) {
  FILE* f = file_.get();
  if (!f || file_seek(f, static_cast<int64_t>(position_), SEEK_SET) != 0 || !write_checked(f, record, size)) {
    throw std::runtime_error(
        fmt::format(fmt::runtime(writeFailed_), fmt::arg("size", size), fmt::arg("path", path_)));
  }
  // Position and digest move on only after a successful write, so a failed append leaves both
  // describing the records before it.
  position_ += size;
  digest_.update(record, size);
}

void MetaFileAppender::restart(uint64_t position, Blake3Stream digest) {
  position_ = position;
  digest_ = std::move(digest);
}

void MetaFileAppender::close() { close_checked(file_, path_); }
