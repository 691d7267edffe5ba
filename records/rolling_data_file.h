#pragma once
// The numbered data files of a record stream ("{id}-{n}.sds", ".iqs"): records
// go to data file n until one would end past the limit; that record starts
// offset 0 of data file n + 1, opened empty. Every write is flushed and its end
// position checked.

#include "records/data_files.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class RollingDataFile {
 public:
  // No data file of any stage grows beyond this many bytes.
  static constexpr uint64_t maxDataFileBytes = 2147483647;

  // Owner-specific texts; they take the named arguments {index} (data-file
  // index), {size} (record bytes) and {path} (data-file path).
  struct Texts {
    std::string positionFailed;  // the current position cannot be read
    std::string nextOpenFailed;  // the data file after a full one does not open
    std::string writeFailed = "Failed to write {size} bytes to {path}";
  };
  // Path of data file n, its directory created.
  using PathFor = std::function<std::string(uint64_t index)>;
  // Told the index of a full data file before it is closed.
  using OnFull = std::function<void(uint64_t index)>;

  // `nextMode` opens each data file after a full one ("wb", or "wb+" for an
  // owner that reads its records back).
  RollingDataFile(PathFor pathFor, uint64_t limit, Texts texts, OnFull onFull = {}, const char* nextMode = "wb");

  // Records go to `file`, data file `index` at `path`, from its position on.
  void attach(uint64_t index, std::string path, UniqueFile file);
  // Offset at which a record of `size` bytes will start. A record that would
  // end past the limit rolls over first (a file may end exactly at it); the
  // full file is closed with its errors checked.
  uint64_t beginRecord(uint64_t size);
  // Throws the writeFailed text unless write_checked succeeds.
  void write(const void* data, size_t size);
  // From here on, write only buffers and positions are counted here instead
  // of asked of the file, until flush() (a rollover closes the full file,
  // flushing it, as before).
  void startBuffering();
  // Flushes what write buffered and checks the file ends where the records do;
  // throws the writeFailed text with the unflushed bytes otherwise. Ends buffering.
  void flush();
  // Flushes and closes the current file ("Failed to close {}"); later calls do nothing.
  void close();

  uint64_t index() const { return index_; }
  const std::string& path() const { return path_; }
  FILE* file() const { return file_.get(); }
  int64_t position() const;  // -1 when no file is open or the position cannot be read

 private:
  uint64_t checkedPosition(uint64_t size) const;
  [[noreturn]] void fail(const std::string& text, uint64_t size) const;

  PathFor pathFor_;
  uint64_t limit_;
  Texts texts_;
  OnFull onFull_;
  const char* nextMode_;
  bool buffering_ = false;
  uint64_t position_ = 0;  // while buffering: where the next record starts
  uint64_t unflushed_ = 0; // while buffering: bytes written since the file was flushed
  uint64_t index_ = 0;
  std::string path_;
  UniqueFile file_;
};
