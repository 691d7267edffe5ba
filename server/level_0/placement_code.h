#pragma once
// Result bits of every addSpectrum of stage 1 (tiles and planes). A plane ORs
// the bits of its tiles; the driver accepts only placed and nextTimeRow.

#include <cstdint>

namespace spdlog { class logger; }

struct PlacementCode {
  static constexpr int placed = 0;
  static constexpr int nextTimeRow = 1; // the batch also reaches the next time row
  static constexpr int tooLate = 2;
  static constexpr int tooFarLeft = 4;
  static constexpr int tooFarRight = 8;
  static constexpr int tooEarly = 16;
};

// A batch against a plane's time row `timeIndex`; c and d are the batch's start
// and end in grid rows from the plane's origin. A start within 1e-5 of a later
// row's beginning is nextTimeRow (the row is complete), a later one tooLate, a
// batch ending before the row tooEarly; placed otherwise. Rejections are logged
// as errors.
int plane_time_code(double c, double d, int64_t timeIndex, spdlog::logger& logger);

// A batch over grid rows [startIdx, endIdx] and [f0, f0 + bandwidth] Hz against
// a tile of row ti over [fStart, fEnd] Hz: tooLate, tooFarLeft, tooFarRight or
// tooEarly (logged) when they do not meet; otherwise what the batch means for
// the time row, whether or not it adds pixels to the tile: nextTimeRow when it
// reaches past row ti, placed when it does not.
int tile_bounds_code(int64_t startIdx, int64_t endIdx, int64_t ti, double fStart, double fEnd, double f0,
                     double bandwidth, spdlog::logger& logger);
