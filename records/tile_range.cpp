/*
 * Turns index rectangles into extents in seconds and hertz and tests whether a box lies within
 * them. TileRange shifts its indices up to level 0 before applying the span; IQTileRange has no
 * zoom and adds an origin instead. Both take the end edge from the last index plus one, because
 * that tile is included.
 */
#include "records/tile_range.h"

#include <fmt/format.h>

namespace {

// Shifting a 64-bit value by 64 or more is undefined in C++, so such a zoom yields 0.
uint64_t shifted(uint64_t index, uint8_t zoom) { return zoom >= 64 ? 0 : index << zoom; }

}  // namespace

TileRange::TileRange(uint64_t t0, uint64_t t1, uint64_t f0, uint64_t f1, uint8_t tz, uint8_t fz)
    : t0(t0), t1(t1), f0(f0), f1(f1), tz(tz), fz(fz) {}

double TileRange::timeStartSec(double gridT) const { return static_cast<double>(shifted(t0, tz)) * gridT; }
// Example: t1 = 3, tz = 2 and gridT = 0.5 give (4 << 2) x 0.5 = 8 s.
double TileRange::timeEndSec(double gridT) const { return static_cast<double>(shifted(t1 + 1, tz)) * gridT; }
double TileRange::freqStartHz(double gridF) const { return static_cast<double>(shifted(f0, fz)) * gridF; }
double TileRange::freqEndHz(double gridF) const { return static_cast<double>(shifted(f1 + 1, fz)) * gridF; }

TimeFreqBox TileRange::toTimeFreqBox(double gridT, double gridF) const {
  return TimeFreqBox(timeStartSec(gridT), timeEndSec(gridT), freqStartHz(gridF), freqEndHz(gridF));
}

// Uses the same edges as toTimeFreqBox, so the range's own box counts as contained.
bool TileRange::contains(const TimeFreqBox& box, double gridT, double gridF) const {
  return box.time_min >= timeStartSec(gridT) && box.time_max <= timeEndSec(gridT) &&
         box.freq_min >= freqStartHz(gridF) && box.freq_max <= freqEndHz(gridF);
}

std::string TileRange::toString() const {
  return fmt::format("Freq: {}-{} @ {}. Time: {}-{} @ {}", f0, f1, fz, t0, t1, tz);
}

bool TileRange::operator!=(const TileRange& other) const {
  return t0 != other.t0 || t1 != other.t1 || f0 != other.f0 || f1 != other.f1 || tz != other.tz || fz != other.fz;
}

IQTileRange::IQTileRange(uint64_t t0, uint64_t t1, uint64_t f0, uint64_t f1, uint64_t fes, uint64_t channel)
    : t0(t0), t1(t1), f0(f0), f1(f1), fes(fes), channel(channel) {}

// Example: t0 = 2, t1 = 3, gridT = 0.5 and tOrigin = 10 accept times from 11 to 12. fes and
// channel play no part, so the caller must match those itself.
bool IQTileRange::contains(const TimeFreqBox& box, double gridT, double gridF, double tOrigin, double fOrigin) const {
  return box.time_min >= static_cast<double>(t0) * gridT + tOrigin &&
         box.time_max <= static_cast<double>(t1 + 1) * gridT + tOrigin &&
         box.freq_min >= static_cast<double>(f0) * gridF + fOrigin &&
         box.freq_max <= static_cast<double>(f1 + 1) * gridF + fOrigin;
}

std::string IQTileRange::toString() const {
  return fmt::format("Freq: {}-{} @ fes {} channel {}. Time: {}-{}", f0, f1, fes, channel, t0, t1);
}

bool IQTileRange::operator!=(const IQTileRange& other) const {
  return t0 != other.t0 || t1 != other.t1 || f0 != other.f0 || f1 != other.f1 || fes != other.fes ||
         channel != other.channel;
}
