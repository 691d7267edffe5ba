#pragma once
// ".sdm" and ".iqm" files: plain concatenations of 88-byte records, no header.
//
// File loaders throw std::runtime_error with the formatted text; byte-buffer
// loaders log an error and return an empty handle. A trailing partial record is
// ignored. A byte limit > 0 stops before the first record starting at or past
// it; an empty expected hash skips the BLAKE3 check of the whole input.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/iq_metadatum.h"
#include "records/sky_metadatum.h"

namespace spdlog {
class logger;
}

using LoggerPtr = std::shared_ptr<spdlog::logger>;

// skipDuplicates: a second record with a stored key is dropped; otherwise it
// throws "Duplicate metadatum in {}: {} vs {}" (new record, stored record).
std::shared_ptr<SkyMetadataSet> loadSDM(const std::string& path, bool skipDuplicates, const LoggerPtr& logger,
                                        int64_t byteLimit = 0, const std::string& expectedHash = "");
std::shared_ptr<SkyMetadataSet> loadSDM(const std::vector<uint8_t>& bytes, bool skipDuplicates, const LoggerPtr& logger,
                                        int64_t byteLimit = 0, const std::string& expectedHash = "");
// Every record, equal keys in file order.
std::shared_ptr<SkyMetadataMultiset> loadFragmentedSDM(const std::string& path, const LoggerPtr& logger,
                                                       const std::string& expectedHash = "");

std::shared_ptr<IQMetadataSet> loadIQM(const std::string& path, bool skipDuplicates, const LoggerPtr& logger,
                                       int64_t byteLimit = 0, const std::string& expectedHash = "");
std::shared_ptr<IQMetadataSet> loadIQM(const std::vector<uint8_t>& bytes, bool skipDuplicates, const LoggerPtr& logger,
                                       int64_t byteLimit = 0, const std::string& expectedHash = "");
std::shared_ptr<IQMetadataMultiset> loadFragmentedIQM(const std::string& path, const LoggerPtr& logger,
                                                      const std::string& expectedHash = "");

// Replaces the file atomically with the set's records in set order. On success
// outHash (when given) receives the BLAKE3 hex of the new file. Failures are
// logged at error level; they return false, leave outHash and any earlier file
// untouched.
bool writeSDM(const std::string& path, const SkyMetadataSet& set, const LoggerPtr& logger,
              std::string* outHash = nullptr);
bool writeIQM(const std::string& path, const IQMetadataSet& set, const LoggerPtr& logger,
              std::string* outHash = nullptr);
