#pragma once
// The descriptor of one collection: input files, processing options, tile
// geometry, extent, metadata digests and the collection's AES key and IV.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/prec_time.h"
#include "records/backend_kind.h"

namespace flatbuffers {
class FlatBufferBuilder;
}
namespace spdlog {
class logger;
}
class AttributeValue;
using AttributeMap = std::map<std::string, AttributeValue>;  // the database item form

// One input raw file: its name in the download directory and its MD5 text.
class IQFile {
 public:
  // The name becomes a local path, so it must be a plain file name
  // (is_safe_file_name); anything else throws std::runtime_error.
  IQFile(std::string filename, std::string md5Sum);

  std::string filename;
  std::string md5Sum;  // 32 hex digits as the archive lists them
};

struct ObjectLocation {
  static ObjectLocation fromDynamo(const AttributeMap& map);

  BackendKind provider = BackendKind::MOCK;
  std::string bucket;
  std::string key;
};

struct DoubleRange {
  double min = 0.0;
  double max = 0.0;
};

// Pixels: width along frequency, height along time.
struct TileSize {
  int32_t width = 0;
  int32_t height = 0;
};

// One raw file's front end: its time span (Unix s), band and channel bands (Hz).
struct FrontEndSetting {
  FrontEndSetting(DoubleRange timeSec, DoubleRange freqHz, std::vector<DoubleRange> channelsHz);

  DoubleRange timeSec;
  DoubleRange freqHz;
  std::vector<DoubleRange> channelsHz;
};

inline constexpr const char* kSdcVersion = "2.4.0";

// MD5 hex of the files' MD5 texts in order, then nfft, overlap (u64), tile
// height, width (i32), the three options (one byte each) and limitNumFFTs (u64),
// all little-endian. File names do not enter it.
std::string compute_collection_id(const std::vector<IQFile>& iqFiles, const bool& enableIQ, const bool& swapIQ,
                                  const bool& invChanOrder, const uint64_t& limitNumFFTs, const uint64_t& nfft,
                                  const uint64_t& overlap, const TileSize& tileSize);

class SDCMetadata {
 public:
  // Everything else empty or zero; basename := compute_collection_id(...).
  SDCMetadata(std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder, uint64_t limitNumFFTs,
              double gridHz, double gridSec, uint64_t nfft, uint64_t overlap, TileSize tileSize);
  // Copies provider through status; hashes, version and uuid stay empty and
  // the key and IV zero, so a copy never carries the collection's secrets.
  SDCMetadata(const SDCMetadata& other);
  SDCMetadata& operator=(const SDCMetadata&) = delete;

  double hzPerPixel() const;  // gridHz / tile width

  // A finished buffer holding one SDCMetadataTable (never the key or IV); the
  // same descriptor always gives the same bytes.
  flatbuffers::FlatBufferBuilder toFlatBuffer() const;
  // Null, after the warning "Could not verify SDCMetadata", when the bytes do
  // not verify or lack a field every writer stores. Key and IV stay zero.
  static std::shared_ptr<SDCMetadata> fromFlatBuffer(const std::vector<uint8_t>& bytes,
                                                     const std::shared_ptr<spdlog::logger>& logger);

  // Database form; defined with the other database records.
  void toDynamo(AttributeMap& map) const;
  static std::shared_ptr<SDCMetadata> fromDynamo(const AttributeMap& map);

  // False while the key or the IV is all zero bytes: no key was given, or it
  // could not be parsed. Encrypted files are neither written nor read then.
  bool hasEncryptionKey() const;

  BackendKind provider = BackendKind::MOCK;  // -1 until the job fixes the geometry
  std::string basename;                      // the collection id, names every file
  std::string description;
  ObjectLocation descriptionImage;
  std::vector<IQFile> iqFiles;
  bool enableIQ = false;
  bool swapIQ = false;
  bool invChanOrder = false;
  uint64_t limitNumFFTs = 0;
  uint64_t nfft = 0;      // samples
  uint64_t overlap = 0;   // samples
  int64_t timestamp = 0;  // Unix seconds
  TagBounds bounds;       // s, Hz, dB
  // Derived from bounds by the readers only.
  std::string startDateText;
  std::string startTimeText;
  std::string startUtcText;
  std::string bandwidthText;
  int64_t maxTimeZoom = 0;
  std::vector<FrontEndSetting> frontEndSettings;  // one per input file
  int64_t maxFreqZoom = 0;
  TileSize tileSize;
  double gridHz = 0.0;   // frequency span of a level-0 tile
  double gridSec = 0.0;  // time span of a level-0 tile
  DoubleRange uiFreqSpanHz;
  DoubleRange uiTimeSpanSec;
  std::string status;
  std::string sdmHash;  // BLAKE3 hex of the ".sdm" file, empty until known
  std::string iqmHash;
  std::string version;
  std::string uuid;
  std::array<uint8_t, 32> encryptionKey{};
  std::array<uint8_t, 16> encryptionIv{};
};
