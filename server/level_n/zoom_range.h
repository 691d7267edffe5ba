#pragma once
// Zoom bounds of one stage-3 pile: every level (tz, fz) with tzMin <= tz <= tzMax
// and fzMin <= fz <= fzMax (all inclusive). The lowest level (tzMin, fzMin) holds
// the pile's inputs; every other level is generated.

#include <cstdint>
#include <string>

struct ZoomRange {
  int64_t tzMin = 0;
  int64_t tzMax = 0;
  int64_t fzMin = 0;
  int64_t fzMax = 0;

  // "tz=[{}, {}] fz=[{}, {}]"
  std::string toString() const;

  // Tiles under one top tile over all levels, inputs included:
  // (2^(tzMax - tzMin + 1) - 1) * (2^(fzMax - fzMin + 1) - 1). Saturates at
  // UINT64_MAX for spans too wide to count; 0 for an inverted range.
  uint64_t pileTileCount() const;

  bool operator==(const ZoomRange&) const = default;
};
