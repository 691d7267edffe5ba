/*
 * Describes one tile by its time and frequency indices and zooms, together with where its bytes
 * lie and their digest. Tiles convert to and from a fixed-layout binary record, map to seconds and
 * hertz through the grid size, and step to neighbours, parents and children. Those steps yield new
 * objects built from the four indices alone, which is enough for lookups because the ordering
 * compares nothing else.
 */
#include "records/sky_metadatum.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "records/le_bytes.h"

namespace {

// Shifts out to 0 instead of overflowing for zooms of 64 and more.
uint64_t shifted(int64_t index, int64_t zoom) {
  // C++ leaves a shift by a negative count or by 64 and more undefined for a 64-bit value, hence
  // the test. Index 3 at zoom 2 gives 12.
  if (zoom < 0 || zoom >= 64) return 0;
  return static_cast<uint64_t>(index) << zoom;
}

// Sorts by both zooms before the indices, so tiles of one zoom pair lie together. The tuple holds
// references into m, which must outlive it.
auto key(const SkyMetadatum& m) { return std::tie(m.tz, m.fz, m.ti, m.fi); }

}  // namespace

SkyMetadatum::SkyMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz) : ti(ti), fi(fi), tz(tz), fz(fz) {}

// stopByte is exclusive: start 100 and size 50 give 150.
SkyMetadatum::SkyMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t startBytes, uint64_t sizeBytes,
                           uint64_t fileIndex, const Blake3Digest& hash)
    : ti(ti),
      fi(fi),
      tz(tz),
      fz(fz),
      startBytes(startBytes),
      sizeBytes(sizeBytes),
      stopByte(startBytes + sizeBytes),
      fileIndex(fileIndex),
      hash(hash) {}

// The pointer must supply as many bytes as a Blake3Digest holds.
SkyMetadatum::SkyMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t startBytes, uint64_t sizeBytes,
                           uint64_t fileIndex, const uint8_t* hash)
    : SkyMetadatum(ti, fi, tz, fz, startBytes, sizeBytes, fileIndex, Blake3Digest{}) {
  std::copy_n(hash, this->hash.size(), this->hash.begin());
}

// Seven 8-byte little-endian fields fill offsets 0 to 55 and the digest follows at 56. stopByte is
// not stored, since the constructor derives it. fromRecord must keep to the same offsets.
MetadatumRecord SkyMetadatum::toRecord() const {
  MetadatumRecord record{};
  put_le64(&record[0], static_cast<uint64_t>(ti));
  put_le64(&record[8], static_cast<uint64_t>(fi));
  put_le64(&record[16], static_cast<uint64_t>(tz));
  put_le64(&record[24], static_cast<uint64_t>(fz));
  put_le64(&record[32], startBytes);
  put_le64(&record[40], sizeBytes);
  put_le64(&record[48], fileIndex);
  std::copy(hash.begin(), hash.end(), record.begin() + 56);
  return record;
}

// Takes no length, so the caller must pass a whole record.
std::shared_ptr<SkyMetadatum> SkyMetadatum::fromRecord(const uint8_t* record) {
  return std::make_shared<SkyMetadatum>(
      static_cast<int64_t>(get_le64(record)), static_cast<int64_t>(get_le64(record + 8)),
      static_cast<int64_t>(get_le64(record + 16)), static_cast<int64_t>(get_le64(record + 24)), get_le64(record + 32),
      get_le64(record + 40), get_le64(record + 48), record + 56);
}

std::string SkyMetadatum::indexString() const { return fmt::format("ti({}) fi({}) tz({}) fz({})", ti, fi, tz, fz); }

std::string SkyMetadatum::toString() const {
  return fmt::format("ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})", ti, fi, tz, fz,
                     startBytes, sizeBytes, stopByte);
}

// With ti 3, tz 2 and gridT 0.5, the start is 12 * 0.5 = 6 and the end is 16 * 0.5 = 8. The end
// uses index + 1, so it equals the start of the next tile exactly.
double SkyMetadatum::timeStartSec(double gridT) const { return static_cast<double>(shifted(ti, tz)) * gridT; }
double SkyMetadatum::timeEndSec(double gridT) const { return static_cast<double>(shifted(ti + 1, tz)) * gridT; }
double SkyMetadatum::freqStartHz(double gridF) const { return static_cast<double>(shifted(fi, fz)) * gridF; }
double SkyMetadatum::freqEndHz(double gridF) const { return static_cast<double>(shifted(fi + 1, fz)) * gridF; }

// The steps check no limits: from fi 0 this yields -1, so callers test the index themselves.
std::shared_ptr<SkyMetadatum> SkyMetadatum::freqPrev() const {
  return std::make_shared<SkyMetadatum>(ti, fi - 1, tz, fz);
}
std::shared_ptr<SkyMetadatum> SkyMetadatum::freqNext() const {
  return std::make_shared<SkyMetadatum>(ti, fi + 1, tz, fz);
}
std::shared_ptr<SkyMetadatum> SkyMetadatum::timePrev() const {
  return std::make_shared<SkyMetadatum>(ti - 1, fi, tz, fz);
}
std::shared_ptr<SkyMetadatum> SkyMetadatum::timeNext() const {
  return std::make_shared<SkyMetadatum>(ti + 1, fi, tz, fz);
}
// Halving maps both children to one parent: ti 6 and 7 give 3, one zoom level up.
std::shared_ptr<SkyMetadatum> SkyMetadatum::timeParent() const {
  return std::make_shared<SkyMetadatum>(ti / 2, fi, tz + 1, fz);
}
// Gives the earlier of the two children: ti 3 leads to 6, and timeNext of that is 7.
std::shared_ptr<SkyMetadatum> SkyMetadatum::timeChild() const {
  return std::make_shared<SkyMetadatum>(ti * 2, fi, tz - 1, fz);
}
std::shared_ptr<SkyMetadatum> SkyMetadatum::freqParent() const {
  return std::make_shared<SkyMetadatum>(ti, fi / 2, tz, fz + 1);
}
std::shared_ptr<SkyMetadatum> SkyMetadatum::freqChild() const {
  return std::make_shared<SkyMetadatum>(ti, fi * 2, tz, fz - 1);
}

// Neither pointer may be null. Tiles that differ only in bytes or digest count as equal, so a
// std::set with this order keeps just one of them.
bool SkyMetadatumPtrComp::operator()(const std::shared_ptr<SkyMetadatum>& a,
                                     const std::shared_ptr<SkyMetadatum>& b) const {
  return key(*a) < key(*b);
}

// True for equal keys, so it is no strict ordering and must not serve as the comparator of
// std::sort or std::set.
bool skyMetadatumLessEqual(const std::shared_ptr<SkyMetadatum>& a, const std::shared_ptr<SkyMetadatum>& b) {
  return key(*a) <= key(*b);
}
