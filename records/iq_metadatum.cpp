/*
 * Describes a byte range in a numbered data file by four indexes, an offset, a size and a hash. An
 * entry can be turned into a fixed-size binary record and back, printed, and mapped from its
 * indexes to times and frequencies once the caller supplies grid steps and origins. The comparison
 * functions at the end order shared pointers to entries by their indexes alone.
 */
#include "records/iq_metadatum.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "records/le_bytes.h"

namespace {

// Sorts by fes first, then ci, ti and fi, unlike the ti, fi, fes, ci order of the constructors and
// the record: ti 9 with fes 0 comes before ti 1 with fes 1. The tuple holds references, so it must
// not outlive `m`.
auto key(const IQMetadatum& m) { return std::tie(m.fes, m.ci, m.ti, m.fi); }

}  // namespace

IQMetadatum::IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci) : ti(ti), fi(fi), fes(fes), ci(ci) {}

// stopByte is exclusive: startByte 100 with sizeBytes 50 gives 150, the first byte after the
// range.
IQMetadatum::IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint64_t startByte, uint64_t sizeBytes,
                         uint64_t fileIndex, const Blake3Digest& hash)
    : ti(ti),
      fi(fi),
      fes(fes),
      ci(ci),
      startByte(startByte),
      sizeBytes(sizeBytes),
      stopByte(startByte + sizeBytes),
      fileIndex(fileIndex),
      hash(hash) {}

IQMetadatum::IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint64_t startByte, uint64_t sizeBytes,
                         uint64_t fileIndex, const uint8_t* hash)
    : IQMetadatum(ti, fi, fes, ci, startByte, sizeBytes, fileIndex, Blake3Digest{}) {
  // `hash` must point to at least as many bytes as a Blake3Digest holds. The parameter hides the
  // member of the same name, hence `this->`.
  std::copy_n(hash, this->hash.size(), this->hash.begin());
}

// Seven 8-byte little-endian fields at offsets 0 to 48, then the hash from 56. fromRecord reads
// the same offsets, so both must change together. stopByte is left out because the constructor
// derives it again. Negative indexes survive the unsigned cast: -1 is stored as eight 0xFF bytes
// and read back as -1.
MetadatumRecord IQMetadatum::toRecord() const {
  MetadatumRecord record{};
  put_le64(&record[0], static_cast<uint64_t>(ti));
  put_le64(&record[8], static_cast<uint64_t>(fi));
  put_le64(&record[16], static_cast<uint64_t>(fes));
  put_le64(&record[24], static_cast<uint64_t>(ci));
  put_le64(&record[32], startByte);
  put_le64(&record[40], sizeBytes);
  put_le64(&record[48], fileIndex);
  std::copy(hash.begin(), hash.end(), record.begin() + 56);
  return record;
}

// Takes no length, so the caller must make sure that a whole record is readable at the pointer.
std::shared_ptr<IQMetadatum> IQMetadatum::fromRecord(const uint8_t* record) {
  return std::make_shared<IQMetadatum>(
      static_cast<int64_t>(get_le64(record)), static_cast<int64_t>(get_le64(record + 8)),
      static_cast<int64_t>(get_le64(record + 16)), static_cast<int64_t>(get_le64(record + 24)), get_le64(record + 32),
      get_le64(record + 40), get_le64(record + 48), record + 56);
}

std::string IQMetadatum::indexString() const { return fmt::format("ti({}) fi({}) fes({}) ci({})", ti, fi, fes, ci); }

std::string IQMetadatum::toString() const {
  return fmt::format("ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})", ti, fi, fes, ci,
                     fileIndex, startByte, sizeBytes, stopByte);
}

// An entry covers one grid step: ti 3 with gridT 0.5 and tOrigin 10 runs from 11.5 to 12.0, where
// ti 4 begins.
double IQMetadatum::timeStartSec(double gridT, double tOrigin) const {
  return static_cast<double>(ti) * gridT + tOrigin;
}
double IQMetadatum::timeEndSec(double gridT, double tOrigin) const {
  return static_cast<double>(ti + 1) * gridT + tOrigin;
}
// The same rule on the frequency axis; a negative fi lies below the origin, so fi -2 with gridF
// 100 and fOrigin 1000 runs from 800 to 900.
double IQMetadatum::freqStartHz(double gridF, double fOrigin) const {
  return static_cast<double>(fi) * gridF + fOrigin;
}
double IQMetadatum::freqEndHz(double gridF, double fOrigin) const {
  return static_cast<double>(fi + 1) * gridF + fOrigin;
}

// A strict order, as sorted containers need. Distinct objects with equal indexes count as
// equivalent even if their byte ranges differ. Both pointers are dereferenced and must not be
// null.
bool IQMetadatumPtrComp::operator()(const std::shared_ptr<IQMetadatum>& a,
                                    const std::shared_ptr<IQMetadatum>& b) const {
  return key(*a) < key(*b);
}

// True for equal keys as well, so it suits checks that neighbours are in order but cannot serve as
// the comparator of std::sort or std::set.
bool iqMetadatumLessEqual(const std::shared_ptr<IQMetadatum>& a, const std::shared_ptr<IQMetadatum>& b) {
  return key(*a) <= key(*b);
}
