#pragma once
// The merged file pair of a collection in its preparation directory: numbered
// data files "{id}-{n}.sds" (".iqs") of concatenated tile records and one
// metadata file "{id}.sdm" (".iqm") of 88-byte records, written strictly
// sequentially from empty, with a running BLAKE3 of every metadata byte.
//
// Order per record: beginRecord, writeData, then appendMeta, so a metadata
// record is appended only after its data bytes are on disk. Every write is
// flushed and its end position checked; a short file always throws.

#include "records/meta_file_appender.h"
#include "records/rolling_data_file.h"
#include "records/sky_metadatum.h"
#include "server/level_0/fragment_files.h"

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog { class logger; }

class MergedFiles {
 public:
  // Opens data file 0 and the metadata file, truncating both; throws
  // "Unable to open .sds file {}" / "Unable to open .sdm file {}" (".iqs",
  // ".iqm" for IQ) with the data-file index. Higher-numbered data files left by
  // an earlier run are not touched. The limit is injectable for tests.
  MergedFiles(FragmentKind kind, const std::string& directory, const std::string& collectionId,
              std::shared_ptr<spdlog::logger> logger, uint64_t dataFileLimit = RollingDataFile::maxDataFileBytes);
  ~MergedFiles();
  MergedFiles(const MergedFiles&) = delete;
  MergedFiles& operator=(const MergedFiles&) = delete;

  // Offset at which a record of `size` bytes will start. A record that would
  // end past the limit goes to offset 0 of the next data file, opened truncated.
  uint64_t beginRecord(uint64_t size);
  // Writes and flushes; throws "Failed to write {} bytes to {}" unless every
  // byte reached the file and the position moved by exactly `size`.
  void writeData(const void* data, size_t size);
  // Appends one metadata record (checked like writeData, and the file must then
  // hold exactly one record per call), then feeds it to the running digest.
  void appendMeta(const MetadatumRecord& record);
  // Flushes and closes both files; throws "Failed to close {}" when a close
  // reports an error. Later calls do nothing.
  void close();

  uint64_t getDataFileIndex() const { return data_.index(); }
  const std::string& getMetaFilePath() const { return meta_.path(); }
  uint64_t getRecordCount() const { return records_; }
  // 64 lower-case hex digits of the running digest; the digest goes on afterwards.
  std::string getMetaHash() const;

 private:
  std::string dataPathFor(uint64_t index) const;

  FragmentKind kind_;
  std::string dataExt_; // "sds" / "iqs" in messages
  std::string directory_;
  std::string collectionId_;
  std::shared_ptr<spdlog::logger> logger_;
  RollingDataFile data_;
  MetaFileAppender meta_;
  uint64_t records_ = 0;
};
