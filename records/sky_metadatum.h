#pragma once
// Metadata of one stored spectrogram tile and its 88-byte ".sdm" record.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

inline constexpr size_t kMetadatumRecordSize = 88;
using MetadatumRecord = std::array<uint8_t, kMetadatumRecordSize>;
using Blake3Digest = std::array<uint8_t, 32>;

class SkyMetadatum {
 public:
  // A lookup key: offsets, sizes and digest are zero.
  SkyMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz);
  SkyMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t startBytes, uint64_t sizeBytes,
               uint64_t fileIndex, const Blake3Digest& hash);
  SkyMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t startBytes, uint64_t sizeBytes,
               uint64_t fileIndex, const uint8_t* hash);

  // Little-endian: ti, fi, tz, fz, startBytes, sizeBytes, fileIndex (u64 each),
  // then the 32 digest bytes.
  MetadatumRecord toRecord() const;
  static std::shared_ptr<SkyMetadatum> fromRecord(const uint8_t* record);

  std::string indexString() const;  // "ti({}) fi({}) tz({}) fz({})"
  std::string toString() const;

  // Extent of the tile given the level-0 spans (s, Hz): index << zoom times span.
  double timeStartSec(double gridT) const;
  double timeEndSec(double gridT) const;
  double freqStartHz(double gridF) const;
  double freqEndHz(double gridF) const;

  // Neighbour keys (index constructor).
  std::shared_ptr<SkyMetadatum> freqPrev() const;
  std::shared_ptr<SkyMetadatum> freqNext() const;
  std::shared_ptr<SkyMetadatum> timePrev() const;
  std::shared_ptr<SkyMetadatum> timeNext() const;
  std::shared_ptr<SkyMetadatum> timeParent() const;
  std::shared_ptr<SkyMetadatum> timeChild() const;
  std::shared_ptr<SkyMetadatum> freqParent() const;
  std::shared_ptr<SkyMetadatum> freqChild() const;

  int64_t ti;
  int64_t fi;
  int64_t tz;  // 0 at level 0; a tile covers 2^tz level-0 time cells
  int64_t fz;
  uint64_t startBytes = 0;  // offset of the tile record in its data file
  uint64_t sizeBytes = 0;
  uint64_t stopByte = 0;   // startBytes + sizeBytes, never stored
  uint64_t fileIndex = 0;  // n of "{}-{}.sds"
  Blake3Digest hash{};     // BLAKE3 of the tile record's bytes
};

// Strict order of (tz, fz, ti, fi), signed: level 0 first, then by time, frequency.
struct SkyMetadatumPtrComp {
  bool operator()(const std::shared_ptr<SkyMetadatum>& a, const std::shared_ptr<SkyMetadatum>& b) const;
};
// True when a is at or before b in that order.
bool skyMetadatumLessEqual(const std::shared_ptr<SkyMetadatum>& a, const std::shared_ptr<SkyMetadatum>& b);

// One record per key.
using SkyMetadataSet = std::set<std::shared_ptr<SkyMetadatum>, SkyMetadatumPtrComp>;
// Fragments: equal keys allowed, kept in insertion (file) order.
using SkyMetadataMultiset = std::multiset<std::shared_ptr<SkyMetadatum>, SkyMetadatumPtrComp>;
