#pragma once
// Rectangles of tile indices: TileRange at one zoom pair, IQTileRange within
// one raw file and channel. First and last indices are inclusive.

#include <cstdint>
#include <string>

#include "common/prec_time.h"

class TileRange {
 public:
  TileRange(uint64_t t0, uint64_t t1, uint64_t f0, uint64_t f1, uint8_t tz, uint8_t fz);

  // Extent in seconds and Hz given the level-0 spans.
  TimeFreqBox toTimeFreqBox(double gridT, double gridF) const;
  double timeStartSec(double gridT) const;  // (t0 << tz) x gridT
  double timeEndSec(double gridT) const;    // ((t1 + 1) << tz) x gridT
  double freqStartHz(double gridF) const;
  double freqEndHz(double gridF) const;
  bool contains(const TimeFreqBox& box, double gridT, double gridF) const;  // inclusive
  std::string toString() const;                                             // "Freq: {}-{} @ {}. Time: {}-{} @ {}"

  bool operator!=(const TileRange& other) const;

  uint64_t t0;
  uint64_t t1;
  uint64_t f0;
  uint64_t f1;
  uint8_t tz;
  uint8_t fz;
};

class IQTileRange {
 public:
  IQTileRange(uint64_t t0, uint64_t t1, uint64_t f0, uint64_t f1, uint64_t fes, uint64_t channel);

  // index x span + origin, inclusive on all sides.
  bool contains(const TimeFreqBox& box, double gridT, double gridF, double tOrigin, double fOrigin) const;
  std::string toString() const;  // "Freq: {}-{} @ fes {} channel {}. Time: {}-{}"

  bool operator!=(const IQTileRange& other) const;

  uint64_t t0;
  uint64_t t1;
  uint64_t f0;
  uint64_t f1;
  uint64_t fes;  // raw-file index across all file groups, as IQMetadatum's
  uint64_t channel;
};
