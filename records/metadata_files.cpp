/*
 * Converts between record files and ordered sets of records. The exported loaders pick SkyKind or
 * IQKind and hand over to three shared templates, so sky and IQ data take the same path: compare
 * the digest if one is expected, cut the input into fixed-size records, decode them and insert
 * them. File loaders report failure by throwing, byte loaders and the writers by logging and
 * returning null or false. No state is kept between calls.
 */
#include "records/metadata_files.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/hash.h"
#include "records/data_files.h"

namespace {

// The texts of the two record kinds; the loaders are one piece of code.
struct SkyKind {
  using Record = SkyMetadatum;
  using Set = SkyMetadataSet;
  using Multiset = SkyMetadataMultiset;
  static std::string duplicate(const std::string& path, const Record& added, const Record& stored) {
    return fmt::format("Duplicate metadatum in {}: {} vs {}", path, added.toString(), stored.toString());
  }
  static constexpr const char* duplicateInBytes = "Duplicate metadatum in bytes";
  // check_file_hash fills the three placeholders in the order path, actual digest, expected
  // digest. The text reaches fmt at run time, so the compiler does not catch a placeholder that no
  // longer fits the arguments.
  static constexpr const char* loadMismatch = "Hash mismatch for {} during loadSDM. {} vs {}";
  static constexpr const char* fragmentedMismatch = "hash mismatch for {} during loadFragmentedSDM. {} vs {}";
  static constexpr const char* bytesMismatch = "hash mismatch for bytes during loadSDM";
};

struct IQKind {
  using Record = IQMetadatum;
  using Set = IQMetadataSet;
  using Multiset = IQMetadataMultiset;
  // Takes the same arguments as SkyKind's version so that load_file can call either one, although
  // this text uses only the path.
  static std::string duplicate(const std::string& path, const Record&, const Record&) {
    return fmt::format("Duplicate iq metadatum in {}", path);
  }
  static constexpr const char* duplicateInBytes = "Duplicate iq metadatum in bytes";
  static constexpr const char* loadMismatch = "Hash mismatch for {} during loadIQM. {} vs {}";
  static constexpr const char* fragmentedMismatch = "Hash mismatch for {} during loadFragmentedIQM. {} vs {}";
  static constexpr const char* bytesMismatch = "hash mismatch for bytes during loadIQM";
};

// Lets callers pass a null handle. The returned reference is valid only while the caller's handle
// or spdlog's registry keeps the logger alive.
spdlog::logger& log_on(const LoggerPtr& logger) { return logger ? *logger : *spdlog::default_logger(); }

// A file that cannot be read hashes to "" and so never matches.
void check_file_hash(const std::string& path, const std::string& expected, const char* text) {
  if (expected.empty()) return;
  const std::string actual = blake3_file_hex(path);
  if (actual != expected) throw std::runtime_error(fmt::format(fmt::runtime(text), path, actual, expected));
}

UniqueFile open_for_reading(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::runtime_error(fmt::format("Unable to open {}", path));
  return file;
}

// Reads the next whole record; false at the end of the file (a partial record
// there included). Any other short read throws.
bool read_record(FILE* file, const std::string& path, MetadatumRecord& record) {
  // With an item size of 1, fread returns a byte count, which tells a whole record from a partial
  // one. A 200-byte file gives two records; the third read gets 24 bytes, hits the end and returns
  // false. The record then holds partly overwritten data and must not be decoded.
  if (std::fread(record.data(), 1, record.size(), file) == record.size()) return true;
  if (std::feof(file) && !std::ferror(file)) return false;
  throw std::runtime_error(fmt::format("Failed to read {}", path));
}

template <typename Kind>
std::shared_ptr<typename Kind::Set> load_file(const std::string& path, bool skipDuplicates, int64_t byteLimit,
                                              const std::string& expectedHash) {
  // Runs before the file is opened for parsing and covers the whole file, even when byteLimit
  // stops the parsing early. With an expected hash, an unreadable file is therefore reported as a
  // mismatch, not as "Unable to open".
  check_file_hash(path, expectedHash, Kind::loadMismatch);
  UniqueFile file = open_for_reading(path);
  auto set = std::make_shared<typename Kind::Set>();
  MetadatumRecord record;
  // The limit is tested before each record, so one starting below it is read whole.
  while (byteLimit <= 0 || file_tell(file.get()) < byteLimit) {
    // With byteLimit 100, the records starting at 0 and 88 are read, and the loop ends at 176.
    if (!read_record(file.get(), path, record)) break;
    auto added = Kind::Record::fromRecord(record.data());
    // The set gets a copy of the handle because the duplicate text still needs the new record.
    // When nothing is inserted, stored points at the record already holding that key.
    auto [stored, inserted] = set->insert(added);
    if (!inserted && !skipDuplicates) throw std::runtime_error(Kind::duplicate(path, *added, **stored));
  }
  return set;
}

template <typename Kind>
std::shared_ptr<typename Kind::Set> load_bytes(const std::vector<uint8_t>& bytes, bool skipDuplicates,
                                               const LoggerPtr& logger, int64_t byteLimit,
                                               const std::string& expectedHash) {
  // The digest covers the whole buffer, including bytes past byteLimit and a trailing partial
  // record.
  if (!expectedHash.empty() && blake3_hex(bytes.data(), bytes.size()) != expectedHash) {
    log_on(logger).error(Kind::bytesMismatch);
    return nullptr;
  }
  auto set = std::make_shared<typename Kind::Set>();
  // Adding to the offset, not subtracting from the size, keeps a buffer shorter than one record
  // from wrapping the unsigned size; such a buffer yields an empty set, not null.
  for (size_t offset = 0; offset + kMetadatumRecordSize <= bytes.size(); offset += kMetadatumRecordSize) {
    // The sign is tested first, since a negative limit cast to unsigned would become a huge
    // number.
    if (byteLimit > 0 && offset >= static_cast<uint64_t>(byteLimit)) break;
    // A refused duplicate gives up the whole load: the records gathered so far are released with
    // the set.
    if (!set->insert(Kind::Record::fromRecord(bytes.data() + offset)).second && !skipDuplicates) {
      log_on(logger).error(Kind::duplicateInBytes);
      return nullptr;
    }
  }
  return set;
}

// Keeps records that share a key, so it has no duplicate handling, and it reads to the end of the
// file without a byte limit.
template <typename Kind>
std::shared_ptr<typename Kind::Multiset> load_fragmented(const std::string& path, const std::string& expectedHash) {
  check_file_hash(path, expectedHash, Kind::fragmentedMismatch);
  UniqueFile file = open_for_reading(path);
  auto set = std::make_shared<typename Kind::Multiset>();
  MetadatumRecord record;
  // Equal keys go after those already stored: file order.
  while (read_record(file.get(), path, record)) set->insert(Kind::Record::fromRecord(record.data()));
  return set;
}

// Builds the complete file image in memory first, so the bytes written and the bytes hashed are
// the same buffer. Needs no Kind, because the texts logged here are the same for both record
// types.
template <typename Set>
bool write_records(const std::string& path, const Set& set, const LoggerPtr& logger, std::string* outHash) {
  std::vector<uint8_t> bytes;
  bytes.reserve(set.size() * kMetadatumRecordSize);
  // Iterating in set order makes the output independent of the order of insertion: equal sets give
  // equal bytes and an equal digest.
  for (const auto& metadatum : set) {
    const MetadatumRecord record = metadatum->toRecord();
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  std::string reason;
  AtomicWriteStep step = AtomicWriteStep::None;
  if (!write_file_atomic(path, bytes.data(), bytes.size(), &reason, &step)) {
    // Logged as a plain message, not as a format string, so braces in it are not taken for
    // placeholders.
    log_on(logger).error(reason);
    // The step separates a file that could not be opened from a failure later in the atomic write.
    if (step == AtomicWriteStep::Open) {
      log_on(logger).error("Unable to open {}", path);
    } else {
      log_on(logger).error("Failed to write {}", path);
    }
    return false;
  }
  // Reached only after the write has succeeded, so a caller never receives a digest for a file
  // that was not replaced.
  if (outHash) *outHash = blake3_hex(bytes.data(), bytes.size());
  return true;
}

}  // namespace

// The logger goes unused because failures on this path are thrown; it is the byte-buffer overload
// that logs.
std::shared_ptr<SkyMetadataSet> loadSDM(const std::string& path, bool skipDuplicates, const LoggerPtr&,
                                        int64_t byteLimit, const std::string& expectedHash) {
  return load_file<SkyKind>(path, skipDuplicates, byteLimit, expectedHash);
}

std::shared_ptr<SkyMetadataSet> loadSDM(const std::vector<uint8_t>& bytes, bool skipDuplicates, const LoggerPtr& logger,
                                        int64_t byteLimit, const std::string& expectedHash) {
  return load_bytes<SkyKind>(bytes, skipDuplicates, logger, byteLimit, expectedHash);
}

std::shared_ptr<SkyMetadataMultiset> loadFragmentedSDM(const std::string& path, const LoggerPtr&,
                                                       const std::string& expectedHash) {
  return load_fragmented<SkyKind>(path, expectedHash);
}

std::shared_ptr<IQMetadataSet> loadIQM(const std::string& path, bool skipDuplicates, const LoggerPtr&,
                                       int64_t byteLimit, const std::string& expectedHash) {
  return load_file<IQKind>(path, skipDuplicates, byteLimit, expectedHash);
}

std::shared_ptr<IQMetadataSet> loadIQM(const std::vector<uint8_t>& bytes, bool skipDuplicates, const LoggerPtr& logger,
                                       int64_t byteLimit, const std::string& expectedHash) {
  return load_bytes<IQKind>(bytes, skipDuplicates, logger, byteLimit, expectedHash);
}

std::shared_ptr<IQMetadataMultiset> loadFragmentedIQM(const std::string& path, const LoggerPtr&,
                                                      const std::string& expectedHash) {
  return load_fragmented<IQKind>(path, expectedHash);
}

bool writeSDM(const std::string& path, const SkyMetadataSet& set, const LoggerPtr& logger, std::string* outHash) {
  return write_records(path, set, logger, outHash);
}

bool writeIQM(const std::string& path, const IQMetadataSet& set, const LoggerPtr& logger, std::string* outHash) {
  return write_records(path, set, logger, outHash);
}
