#pragma once
// The fragment file pair of a stage-1 writer, in the "fragmented" sub-directory:
// numbered data files of concatenated records ("{id}-{n}.sds" or ".iqs") and
// one metadata file of 88-byte records ("{id}.sdm" or ".iqm"), with a running
// BLAKE3 of every metadata byte written through this object.
//
// Order per record: beginRecord, writeData, then appendMeta, so a metadata
// record is appended only after its data bytes are on disk.

#include "common/hash.h"
#include "records/meta_file_appender.h"
#include "records/rolling_data_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace spdlog { class logger; }

enum class FragmentKind {
  Sky, // ".sds" / ".sdm", written by Tile0Writer
  IQ,  // ".iqs" / ".iqm", written by IQTileWriter
};

// Tiles stored without a fully covered pixel ("mask all zeros"): one debug
// line each and one warning with their count per stage, so that a sparse band
// (thousands of such tiles in a small job) does not flood the log. Any thread.
class EmptyMaskCount {
 public:
  void add(spdlog::logger& logger);
  // Warns once with the count since the last report, if any, and starts again.
  void report(spdlog::logger& logger, const char* tiles);

 private:
  std::atomic<uint64_t> count_{0};
};

class FragmentFiles {
 public:
  // Creates the directory and opens data file n and the metadata file for
  // appending. The limit is injectable so tests can roll over without 2 GB.
  FragmentFiles(FragmentKind kind, const std::string& directory, const std::string& collectionId,
                uint64_t dataFileIndex, uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes);
  ~FragmentFiles();
  FragmentFiles(const FragmentFiles&) = delete;
  FragmentFiles& operator=(const FragmentFiles&) = delete;

  // Offset at which a record of `size` bytes will start; rolls over to a new,
  // empty data file first when the record would end past the limit (the full
  // one is closed with its errors checked: "Failed to close {}").
  uint64_t beginRecord(uint64_t size);
  // Writes and flushes the record; throws "Failed to write {} bytes to {}"
  // unless every byte reached the file.
  void writeData(const void* data, size_t size);
  // Appends one metadata record (checked like writeData) and then feeds it to
  // the running hash.
  void appendMeta(const void* record, size_t size);
  // Reads back the metadata record appended last (`size` bytes) and throws
  // "Meta file {} does not hold the record just written at {}" unless it
  // equals `record`: the per-record check, at a cost that does not grow with
  // the file.
  void verifyLastRecord(const void* record, size_t size) const;

  // Stores the records of one row with one flush of the data and one of the
  // metadata: after beginBatch, writeData only buffers and appendMeta only
  // queues the record; endBatch flushes the data, then appends the queued
  // records at once and, with `verify`, reads all of them back. The files end
  // up with the bytes of the same calls made one at a time.
  void beginBatch();
  void endBatch(bool verify);
  bool inBatch() const { return batching_; }

  // Reopens both files at the positions a checkpoint recorded (names compared
  // by file name only), checks the metadata prefix against expectedHash, then
  // cuts both files back to those positions and removes data files numbered
  // above dataFileIndex, so bytes written after the checkpoint are gone.
  void loadCheckpoint(const std::string& metaName, const std::string& dataName, int64_t metaPos,
                      int64_t dataPos, uint64_t dataFileIndex, const std::string& expectedHash);
  // Empties the metadata file and the current data file and removes data files
  // numbered above it: the start of a run that has no checkpoint.
  void startEmpty();

  uint64_t getDataFileIndex() const { return data_.index(); }
  int64_t getDataFilePos() const; // -1 when no data file is open
  int64_t getMetaFilePos() const;
  const std::string& getDataFilePath() const { return data_.path(); }
  const std::string& getMetaFilePath() const { return meta_.path(); }
  const std::string& getDirectory() const { return directory_; }
  const std::string& getCollectionId() const { return collectionId_; }
  // 64 lower-case hex digits of the running digest; the hash goes on afterwards.
  std::string getMetaHash() const;
  // Whether the metadata file on disk is `expectedHex` (its BLAKE3): the file
  // ends at the write position and the bytes read back as each record was
  // appended (or, for a checkpoint's prefix, as it was loaded) hash to it.
  // Where a record was not read back the whole file is hashed instead.
  bool metaFileHolds(const std::string& expectedHex) const;

 private:
  std::string dataPathFor(uint64_t index, bool create) const;
  std::string metaPathFor(bool create) const;
  void cutTo(FILE* file, const std::string& path, int64_t position);
  void removeDataFilesAbove(uint64_t index);

  FragmentKind kind_;
  std::string owner_;    // writer named in open failures
  std::string metaKind_; // "sdm" / "iqm" in the checkpoint hash text
  std::string directory_;
  std::string collectionId_;
  RollingDataFile data_;
  MetaFileAppender meta_;
  bool batching_ = false;
  // BLAKE3 of the metadata bytes [0, verifiedEnd_) as read back from the file,
  // while verifiedValid_ (no record since its start went unread).
  mutable Blake3Stream verified_;
  mutable uint64_t verifiedEnd_ = 0;
  mutable bool verifiedValid_ = false;
  std::vector<uint8_t> queuedMeta_; // metadata records waiting for their data's flush
};

// Runs `storeAll` as one batch of `files`. When it throws (a tile that failed
// to encode, say), the records stored before are still flushed and appended,
// then its exception goes on.
template <class StoreAll>
void store_as_batch(FragmentFiles& files, bool verify, StoreAll storeAll) {
  files.beginBatch();
  try {
    storeAll();
  } catch (...) {
    try {
      files.endBatch(verify);
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  files.endBatch(verify);
}
