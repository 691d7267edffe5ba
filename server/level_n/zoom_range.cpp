/*
 * Formats a pile's zoom bounds and counts its tiles as the product of two per-axis sums.
 */
#include "server/level_n/zoom_range.h"

#include <fmt/format.h>

#include <limits>

namespace {

// 2^(span + 1) - 1, saturating; 0 for a negative span.
uint64_t levelsTileFactor(int64_t span) {
  if (span < 0) return 0;
  // From span 63 on, the shift below would reach the full 64 bits, which is undefined.
  if (span >= 63) return std::numeric_limits<uint64_t>::max();
  return (uint64_t{1} << (span + 1)) - 1;
}

}  // namespace

std::string ZoomRange::toString() const {
  return fmt::format("tz=[{}, {}] fz=[{}, {}]", tzMin, tzMax, fzMin, fzMax);
}

uint64_t ZoomRange::pileTileCount() const {
  const uint64_t a = levelsTileFactor(tzMax - tzMin);
  const uint64_t b = levelsTileFactor(fzMax - fzMin);
  if (a == 0 || b == 0) return 0;
  // Spans 1 and 2 give 3 * 7 = 21.
  if (a > std::numeric_limits<uint64_t>::max() / b) return std::numeric_limits<uint64_t>::max();
  return a * b;
}
