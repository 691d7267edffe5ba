#pragma once
// The metadata file of a record stream ("{id}.sdm", ".iqm"): records appended
// one after another at a tracked position, with a running BLAKE3 of what was
// appended. After attach or restart the digest covers the bytes before the
// position when the caller's digest does; each record then extends both.

#include "common/hash.h"
#include "records/data_files.h"

#include <cstdint>
#include <cstdio>
#include <string>

class MetaFileAppender {
 public:
  // The text thrown when a record does not reach the file; it takes the named
  // arguments {size} (record bytes) and {path}.
  explicit MetaFileAppender(std::string writeFailed = "Failed to write {size} bytes to {path}");

  // Records go to `file` at `path` from `position` on; `digest` is where the
  // running digest starts.
  void attach(std::string path, UniqueFile file, uint64_t position, Blake3Stream digest = {});
  // Writes the record at position() (seeking first, as a stream that was read
  // needs), flushes, checks it ended at position() + size, then feeds it to the
  // digest.
  void append(const void* record, size_t size);
  // The next record goes at `position`; the digest starts again from `digest`.
  void restart(uint64_t position, Blake3Stream digest);
  // Flushes and closes ("Failed to close {}"); later calls do nothing.
  void close();

  uint64_t position() const { return position_; }
  FILE* file() const { return file_.get(); }
  const std::string& path() const { return path_; }
  const Blake3Stream& digest() const { return digest_; }
  // 64 lower-case hex digits of the running digest; the digest goes on afterwards.
  std::string hex() const { return digest_.hex(); }

 private:
  std::string writeFailed_;
  std::string path_;
  UniqueFile file_;
  uint64_t position_ = 0;
  Blake3Stream digest_;
};
