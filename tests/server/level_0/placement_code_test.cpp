/*
 * Runs tables of batch positions through plane_time_code and tile_bounds_code and compares the
 * placement code each returns with the expected one. Both functions take a logger, so the two
 * tests share one that discards its output.
 */
#include "server/level_0/placement_code.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace {

// The static local is built on the first call and then shared; its null sink drops whatever the
// checks log.
spdlog::logger& quiet_logger() {
  static spdlog::logger logger("placement_code_test", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

}  // namespace

TEST(PlacementCodes, PlaneTimeRow) {
  struct Case {
    const char* name;
    double c, d;  // batch start and end in grid rows
    int64_t row;
    int code;
  };
  // Row 5 spans [5, 6) grid rows.
  const Case cases[] = {
      {"inside the row", 5.2, 5.6, 5, PlacementCode::placed},
      {"into the next row", 5.9, 6.3, 5, PlacementCode::placed},
      {"starting a rounding error into row 6", 6.000001, 6.4, 5, PlacementCode::nextTimeRow},
      {"starting inside row 6", 6.01, 6.4, 5, PlacementCode::tooLate},
      {"ending before the row", 3.1, 4.9, 5, PlacementCode::tooEarly},
      {"ending at the row's start", 4.5, 5.0, 5, PlacementCode::placed},
  };
  // The start decides lateness: 5.9 to 6.3 is still placed in row 5 although it runs into row 6.
  for (const auto& c : cases) EXPECT_EQ(plane_time_code(c.c, c.d, c.row, quiet_logger()), c.code) << c.name;
}

// A time mismatch wins over a frequency one: row 8 with 0 to 50 Hz is both late and left of the
// tile, and the answer is tooLate. Both band edges count as touching, so a batch ending at 50 + 50
// = 100 Hz is placed.
TEST(PlacementCodes, TileBounds) {
  struct Case {
    const char* name;
    int64_t startIdx, endIdx;
    double f0, bandwidth;
    int code;
  };
  // A tile of row 7 over [100, 200] Hz.
  const Case cases[] = {
      {"inside", 7, 7, 120.0, 50.0, PlacementCode::placed},
      {"reaching the next row", 7, 8, 120.0, 50.0, PlacementCode::nextTimeRow},
      {"starting in an earlier row", 6, 7, 120.0, 50.0, PlacementCode::placed},
      {"touching the left edge", 7, 7, 50.0, 50.0, PlacementCode::placed},
      {"touching the right edge", 7, 7, 200.0, 50.0, PlacementCode::placed},
      {"left of the tile", 7, 7, 40.0, 50.0, PlacementCode::tooFarLeft},
      {"right of the tile", 7, 7, 201.0, 50.0, PlacementCode::tooFarRight},
      {"a later row", 8, 8, 120.0, 50.0, PlacementCode::tooLate},
      {"an earlier row", 5, 6, 120.0, 50.0, PlacementCode::tooEarly},
      {"a later row, also left", 8, 8, 0.0, 50.0, PlacementCode::tooLate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tile_bounds_code(c.startIdx, c.endIdx, 7, 100.0, 200.0, c.f0, c.bandwidth, quiet_logger()), c.code)
        << c.name;
  }
}
