#pragma once
// Metadata of one stored IQ tile and its 88-byte ".iqm" record.

#include <memory>
#include <set>
#include <string>

#include "records/sky_metadatum.h"

class IQMetadatum {
 public:
  IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci);
  IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint64_t startByte, uint64_t sizeBytes,
              uint64_t fileIndex, const Blake3Digest& hash);
  IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint64_t startByte, uint64_t sizeBytes,
              uint64_t fileIndex, const uint8_t* hash);

  // Little-endian: ti, fi, fes, ci, startByte, sizeBytes, fileIndex (u64 each),
  // then the 32 digest bytes.
  MetadatumRecord toRecord() const;
  static std::shared_ptr<IQMetadatum> fromRecord(const uint8_t* record);

  std::string indexString() const;  // "ti({}) fi({}) fes({}) ci({})"
  std::string toString() const;

  // index x span + origin; no zoom.
  double timeStartSec(double gridT, double tOrigin) const;
  double timeEndSec(double gridT, double tOrigin) const;
  double freqStartHz(double gridF, double fOrigin) const;
  double freqEndHz(double gridF, double fOrigin) const;

  int64_t ti;
  int64_t fi;
  int64_t fes;  // raw-file index in the descriptor's file list
  int64_t ci;   // channel index
  uint64_t startByte = 0;
  uint64_t sizeBytes = 0;
  uint64_t stopByte = 0;   // startByte + sizeBytes, never stored
  uint64_t fileIndex = 0;  // n of "{}-{}.iqs"
  Blake3Digest hash{};
};

// Strict order of (fes, ci, ti, fi), signed.
struct IQMetadatumPtrComp {
  bool operator()(const std::shared_ptr<IQMetadatum>& a, const std::shared_ptr<IQMetadatum>& b) const;
};
bool iqMetadatumLessEqual(const std::shared_ptr<IQMetadatum>& a, const std::shared_ptr<IQMetadatum>& b);

using IQMetadataSet = std::set<std::shared_ptr<IQMetadatum>, IQMetadatumPtrComp>;
using IQMetadataMultiset = std::multiset<std::shared_ptr<IQMetadatum>, IQMetadatumPtrComp>;
