/*
 * Pins the stage-3 planning arithmetic with tables of worked cases: how far an index extent can be
 * zoomed out, how many tiles a range of zoom levels holds, and which range fits a tile limit. The
 * later tests follow memory the same way: a limit setting becomes a budget in GB, the budget a
 * number of tiles per chunk, and a buffer cap the make-up of a crew. The tests share no state and
 * call the planners directly with literal inputs, so a change in rounding, capping or tie-breaking
 * shows up as a changed number.
 */
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tile_index_box.h"
#include "server/level_n/zoom_range.h"

#include "common/loggers.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The expected zoom is the highest level at which the extent still covers three indices, or 0 if
// there is none. Each level halves an index, rounding down: 1000 to 1008 becomes 250 to 252 at
// level 2, still three, while 1000 to 1003 is already 500 to 501 at level 1. The widest extent
// shifts to -2 to 1 at level 62.
TEST(PyramidPlan, MaxZoomForExtent) {
  struct Case {
    int64_t lo, hi, zoom;
  } cases[] = {
      {1000, 1003, 0},  // four indices: never three at level 1
      {1000, 1008, 2},  // nine indices
      {0, 8, 2},
      {0, 2, 0},
      {0, 4, 1},
      {5, 5, 0},
      {kMax, kMin, 0},  // no level-0 tile: the extents keep their sentinels
      {kMin, kMax, 62}, // widest extent: the search stops below 63
  };
  for (const auto& c : cases)
    EXPECT_EQ(maxZoomForExtent(c.lo, c.hi), c.zoom) << c.lo << " .. " << c.hi;
}

// An axis with n levels contributes 2^n - 1 tiles and the two axes multiply, so three time levels
// and two frequency levels give 7 x 3 = 21. Counts too large for 64 bits saturate at the maximum,
// and a range whose last level lies below its first counts as 0.
TEST(PyramidPlan, PileTileCountAndTexts) {
  struct Case {
    ZoomRange range;
    uint64_t count;
  } cases[] = {
      {{0, 0, 0, 0}, 1},
      {{0, 1, 0, 1}, 9},
      {{0, 2, 0, 1}, 21},
      {{3, 5, 2, 2}, 7},
      {{0, 63, 0, 0}, std::numeric_limits<uint64_t>::max()},
      {{0, 40, 0, 40}, std::numeric_limits<uint64_t>::max()},
      {{1, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.range.pileTileCount(), c.count) << c.range.toString();
  EXPECT_EQ((ZoomRange{1, 2, 3, 4}).toString(), "tz=[1, 2] fz=[3, 4]");
  // The box's fields alternate between the axes, both lower bounds first, whereas ZoomRange keeps
  // each axis's pair together.
  EXPECT_EQ((TileIndexBox{1, 2, 3, 4}).toString(), "time(1, 3) x freq(2, 4)");
}

// The range starts one level below the first zoom given, but not below 0, and ends at the largest.
// While it holds too many tiles, the axis with more levels loses its top one, frequency on a tie.
// With limit 9, 7 x 7 = 49 drops to 7 x 3 = 21 and then to 3 x 3 = 9.
TEST(PyramidPlan, PileRange) {
  struct Case {
    const char* why;
    int64_t firstTz, firstFz, largestTz, largestFz;
    uint64_t maxTiles;
    ZoomRange range;
    uint64_t count;
  } cases[] = {
      {"time span wider: time shrinks", 0, 1, 3, 1, 21, {0, 2, 0, 1}, 21},
      {"equal spans: frequency shrinks first", 0, 1, 2, 2, 21, {0, 2, 0, 1}, 21},
      {"the floor of 9 still zooms both ways", 0, 1, 2, 2, 9, {0, 1, 0, 1}, 9},
      {"inputs one level below the first tile", 2, 3, 3, 3, 9, {1, 2, 2, 3}, 9},
      {"only time left to zoom", 1, 0, 4, 0, 9, {0, 2, 0, 0}, 7},
      {"everything fits", 0, 1, 2, 2, 1000, {0, 2, 0, 2}, 49},
  };
  for (const auto& c : cases) {
    ZoomRange r;
    EXPECT_EQ(planPileRange(c.firstTz, c.firstFz, c.largestTz, c.largestFz, c.maxTiles, r), c.count) << c.why;
    EXPECT_EQ(r, c.range) << c.why << ": " << r.toString();
  }
  // A limit of 0 cannot be met even by a single tile, so shrinking has to end in an exception.
  ZoomRange r;
  try {
    planPileRange(0, 1, 2, 2, 0, r);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Impossible condition");
  }
}

// Methods 0 and 1 read the limit as a percentage to use or to leave free; 2 and 3 read it as GB to
// use or to leave free. The result is capped at 80% of what is available: leaving 1 of 16 GB free
// would give 15, so the budget is 12.8.
TEST(PyramidPlan, MemoryBudgetByMethod) {
  ensure_loggers();
  struct Case {
    int32_t method;
    float limit, available, budget;
    const char* log;
  } cases[] = {
      {0, 80, 16, 12.8f, "Using 80% of available memory: 12.8 GB"},  // 0.8 cap
      {0, 50, 16, 8.0f, "Using 50% of available memory: 8 GB"},
      {1, 10, 16, 12.8f, "Using 90% of available memory: 12.8 GB"},  // 0.9 capped at 0.8
      {1, 75, 16, 4.0f, "Using 25% of available memory: 4 GB"},
      {2, 4, 16, 4.0f, "Using 4 GB of available memory: 4 GB"},
      {2, 20, 16, 12.8f, "Using 20 GB of available memory: 12.8 GB"},
      {3, 4, 16, 12.0f, "Using 4 GB of available memory: 12 GB"},
      {3, 1, 16, 12.8f, "Using 1 GB of available memory: 12.8 GB"},
  };
  auto logger = named_logger("Stage3");
  for (const auto& c : cases) {
    LogCapture log({"Stage3"});
    EXPECT_FLOAT_EQ(stage3MemoryBudgetGb(c.method, c.limit, c.available, logger), c.budget) << c.log;
    EXPECT_TRUE(log.has(c.log)) << log.dump();
  }

  struct Bad {
    int32_t method;
    float limit, available;
    const char* text;
  } bad[] = {
      {3, 16, 16, "Not enough memory available"},  // v >= A
      {3, 20, 16, "Not enough memory available"},
      {0, 0, 16, "Not enough memory available"},
      {2, 4, 0, "Not enough memory available"},    // nothing available
      {4, 10, 16, "Invalid memory limit method"},
      {-1, 10, 16, "Invalid memory limit method"},
  };
  // The logger argument is omitted here, and a missing throw is a non-fatal failure, so the
  // remaining cases still run.
  for (const auto& b : bad) {
    try {
      stage3MemoryBudgetGb(b.method, b.limit, b.available);
      ADD_FAILURE() << "expected a throw for method " << b.method;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), b.text) << "method " << b.method;
    }
  }
}

// A GB is 10^9 bytes here and the quotient is rounded down: 0.2 GB / 9437184 bytes is 21.19, so 21
// tiles. Below 9 tiles the call throws; 0.08 GB would hold just 8.
TEST(PyramidPlan, TilesPerChunk) {
  // 1024 x 1024 tiles at 9 bytes per pixel: 9437184 bytes each.
  struct Case {
    double budget;
    uint64_t tiles;
  } cases[] = {
      {0.2, 21},
      {2.0, 211},
      {0.084934656, 9},  // exactly 9 tiles: the floor
      {12.8, 1356},
  };
  for (const auto& c : cases) EXPECT_EQ(tilesPerChunkForBudget(c.budget, 1024, 1024), c.tiles) << c.budget;
  for (double budget : {0.08, 0.02, 0.0}) {
    try {
      tilesPerChunkForBudget(budget, 1024, 1024);
      ADD_FAILURE() << "expected a throw for " << budget;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not enough memory available");
    }
  }
  // Unlike the chunk count, this conversion has no floor of 9, so one tile's bytes give 1.
  EXPECT_DOUBLE_EQ(tilesForMemory(9437184e-9, 1024, 1024), 1.0);
}

TEST(PyramidPlan, CrewNeverHoldsFewerBuffersThanABatchNeeds) {
  // 1024 x 1024 tiles; `need` above `cap` comes from stored children's buffers.
  struct Case {
    const char* name;
    int planned;
    uint64_t cap, need;
    int threads;
    bool serial;  // nothing left over: one reducer, one encoder, no decoder
  } cases[] = {
      {.name = "no room", .planned = 1, .cap = 26, .need = 26, .threads = 15, .serial = true},
      {.name = "need past cap", .planned = 1, .cap = 26, .need = 28, .threads = 15, .serial = true},
      {.name = "one thread", .planned = 2, .cap = 50, .need = 29, .threads = 1, .serial = true},
      {.name = "half a pile spare", .planned = 2, .cap = 50, .need = 29, .threads = 15, .serial = false},
      {.name = "large budget", .planned = 15, .cap = 193, .need = 29, .threads = 15, .serial = false},
  };
  for (const auto& c : cases) {
    const Stage3Crew crew = planStage3Crew(1024, 1024, c.planned, c.cap, c.need, c.threads);
    // The need wins over the cap: with need 28 and cap 26 both bounds meet at 28.
    EXPECT_GE(crew.buffers, c.need) << c.name;
    EXPECT_LE(crew.buffers, std::max(c.cap, c.need)) << c.name;
    EXPECT_GE(crew.records, 2) << c.name;
    // Compared in both directions, so a crew with room and threads to spare must not fall back to
    // the minimal one.
    EXPECT_EQ(crew.reducers == 1 && crew.encoders == 1 && crew.decoders == 0, c.serial) << c.name;
    if (c.need >= c.cap) {
      EXPECT_EQ(crew.buffers, c.need) << c.name;
    }
  }
}

}  // namespace
