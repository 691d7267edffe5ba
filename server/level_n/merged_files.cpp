/*
 * Writes tile records and their metadata into one merged pair of files whose names follow from the
 * fragment kind. The constructor opens both files, so a constructed object is ready to write;
 * after that the methods forward to the rolling data file, which picks file and offset, and to the
 * metadata appender, which keeps the digest.
 */
#include "server/level_n/merged_files.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

// The message templates for data_ are built from dataExt_, so dataExt_ must stay declared ahead of
// data_. Both lambdas capture this, which works because the class can be neither copied nor moved.
MergedFiles::MergedFiles(FragmentKind kind, const std::string& directory,
                         const std::string& collectionId, std::shared_ptr<spdlog::logger> logger,
                         uint64_t dataFileLimit)
    : kind_(kind),
      dataExt_(kind == FragmentKind::Sky ? "sds" : "iqs"),
      directory_(directory),
      collectionId_(collectionId),
      logger_(std::move(logger)),
      data_([this](uint64_t index) { return dataPathFor(index); }, dataFileLimit,
            {.positionFailed = "Failed to get current position in " + dataExt_ + " file {index}",
             .nextOpenFailed = "Failed to open " + dataExt_ + " file {index} after previous grew to the max size"},
            [this](uint64_t index) { logger_->info("{} file {} grew to the max size", dataExt_, index); }) {
  const std::string metaExt = kind_ == FragmentKind::Sky ? "sdm" : "iqm";
  std::string dataPath = dataPathFor(0);
  UniqueFile dataFile = open_for_writing(dataPath, "wb");
  if (!dataFile) throw std::runtime_error(fmt::format("Unable to open .{} file {}", dataExt_, 0));
  data_.attach(0, std::move(dataPath), std::move(dataFile));
  std::string metaPath = kind_ == FragmentKind::Sky ? sdm_file_path_create(directory_, collectionId_, false)
                                                    : iqm_file_path_create(directory_, collectionId_, false);
  UniqueFile metaFile = open_for_writing(metaPath, "wb");
  if (!metaFile) throw std::runtime_error(fmt::format("Unable to open .{} file {}", metaExt, 0));
  // Written from empty: record k ends at 88 x (k + 1), which every append checks.
  meta_.attach(std::move(metaPath), std::move(metaFile), 0);
}

MergedFiles::~MergedFiles() = default;

// Used for file 0 by the constructor and, through the lambda given to data_, for the files that
// follow, so the naming stays the same across a roll.
std::string MergedFiles::dataPathFor(uint64_t index) const {
  return kind_ == FragmentKind::Sky ? sds_file_path_create(directory_, collectionId_, index, false)
                                    : iqs_file_path_create(directory_, collectionId_, index, false);
}

uint64_t MergedFiles::beginRecord(uint64_t size) { return data_.beginRecord(size); }

void MergedFiles::writeData(const void* data, size_t size) { data_.write(data, size); }

// The count rises only once append has returned, so a throwing append leaves records_ at the
// number that succeeded.
void MergedFiles::appendMeta(const MetadatumRecord& record) {
  meta_.append(record.data(), record.size());
  ++records_;
}

void MergedFiles::close() {
  data_.close();
  meta_.close();
}

std::string MergedFiles::getMetaHash() const { return meta_.hex(); }
