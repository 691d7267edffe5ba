#include "server/level_0/stage1_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Stage1Plan, ConfiguredMemoryBudget) {
  // Expected budgets and texts follow the method table, in 32-bit floats.
  struct Case {
    int32_t method;
    float limit;
    float available;
    float budget;
    const char* message;
  };
  const Case cases[] = {
      {.method = 0, .limit = 80, .available = 10, .budget = 8, .message = "Using 80% of available memory: 8 GB"},
      {.method = 0, .limit = 50, .available = 10, .budget = 5, .message = "Using 50% of available memory: 5 GB"},
      {.method = 1, .limit = 70, .available = 10, .budget = 3, .message = "Using 30% of available memory: 3 GB"},
      {.method = 1, .limit = 0, .available = 10, .budget = 8, .message = "Using 100% of available memory: 8 GB"},
      {.method = 2, .limit = 16, .available = 10, .budget = 8, .message = "Using 16 GB of available memory: 8 GB"},
      {.method = 2, .limit = 2, .available = 10, .budget = 2, .message = "Using 2 GB of available memory: 2 GB"},
      {.method = 3, .limit = 1, .available = 10, .budget = 8, .message = "Using 1 GB of available memory: 8 GB"},
      {.method = 3, .limit = 12, .available = 10, .budget = -2, .message = "Using 12 GB of available memory: -2 GB"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_FLOAT_EQ(configured_memory_budget_gb(c.method, c.limit, c.available, &message), c.budget)
        << "method " << c.method << " limit " << c.limit;
    EXPECT_EQ(message, c.message);
  }
  for (int32_t method : {-1, 4}) {
    EXPECT_THROW(
        {
          try {
            configured_memory_budget_gb(method, 80, 10, nullptr);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid memory limit method");
            throw;
          }
        },
        std::runtime_error);
  }
}

TEST(Stage1Plan, PassTileCount) {
  struct Case {
    float budget;
    uint64_t height, width;
    bool iq;
    uint64_t tiles;
  };
  const Case cases[] = {
      {8.0f, 1024, 1024, false, 1525},  // 8e9 / 5242880 = 1525.88
      {8.0f, 1024, 1024, true, 346},    // 8e9 / 23068672 = 346.8
      {0.5f, 1024, 1024, true, 21},     // 0.5e9 / 23068672 = 21.67
      {1e-9f, 1024, 1024, false, 1},    // below one tile: still one
      {0.0f, 16, 16, false, 1},
      {2e-5f, 16, 16, false, 15},       // 2e4 / 1280 = 15.6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pass_tile_count(c.budget, c.height, c.width, c.iq), c.tiles)
        << c.budget << " GB, " << c.height << " x " << c.width << (c.iq ? " with IQ" : "");
  }
}

TEST(Stage1Plan, FileGroupsFollowObsfreqInListOrder) {
  using Groups = std::vector<std::vector<size_t>>;
  EXPECT_EQ(group_files_by_obsfreq({1500, 1500, 1200, 1500}), (Groups{{0, 1}, {2}, {3}}));
  EXPECT_EQ(group_files_by_obsfreq({1500}), (Groups{{0}}));
  EXPECT_EQ(group_files_by_obsfreq({}), Groups{});
  EXPECT_EQ(group_files_by_obsfreq({1, 1 + 1e-12, 1 + 1e-12}), (Groups{{0}, {1, 2}})); // exact comparison
}

TEST(Stage1Plan, ActiveChannelsTouchingTheBandCount) {
  // Channels of 1 MHz centred on 10.5 .. 13.5 MHz: edges at 10, 11, 12, 13, 14 MHz.
  const std::vector<double> ascending = {10.5e6, 11.5e6, 12.5e6, 13.5e6};
  const std::vector<double> descending = {13.5e6, 12.5e6, 11.5e6, 10.5e6};
  struct Case {
    const std::vector<double>* centres;
    double low, high;
    int64_t first, count;
  };
  const Case cases[] = {
      {&ascending, 11.2e6, 11.8e6, 1, 1},
      {&ascending, 11.0e6, 11.8e6, 0, 2}, // channel 0's upper edge equals the band's low edge
      {&ascending, 11.2e6, 13.0e6, 1, 3}, // channel 3's lower edge equals the band's high edge
      {&ascending, 14.5e6, 15.0e6, 0, 0},
      {&descending, 11.2e6, 12.5e6, 1, 2},
  };
  for (const auto& c : cases) {
    const ActiveChannels active = select_active_channels(*c.centres, 1e6, c.low, c.high);
    EXPECT_EQ(active.first, c.first) << c.low << " - " << c.high;
    EXPECT_EQ(active.count, c.count) << c.low << " - " << c.high;
  }
}

TEST(Stage1Plan, DescribeChannels) {
  const std::vector<double> centres = {10.5e6, 11.5e6, 12.5e6};
  ChannelSpan span = describe_channels(centres, 1e6, 0, 3);
  EXPECT_DOUBLE_EQ(span.lowHz, 10e6);
  EXPECT_DOUBLE_EQ(span.highHz, 13e6);
  EXPECT_TRUE(span.ascending);
  span = describe_channels(centres, 1e6, 1, 1);
  EXPECT_DOUBLE_EQ(span.lowHz, 11e6);
  EXPECT_DOUBLE_EQ(span.highHz, 12e6);
  EXPECT_FALSE(span.ascending); // a single channel counts as descending
  span = describe_channels({12.5e6, 11.5e6}, 1e6, 0, 2);
  EXPECT_FALSE(span.ascending);
  EXPECT_DOUBLE_EQ(span.lowHz, 11e6);
}

TEST(Stage1Plan, ProgressCountsOnlyTheBandInsideTheChannels) {
  struct Case {
    double bandLow, bandHigh, low, high, overlap;
  };
  const Case cases[] = {
      {0, 10, 2, 8, 6},   // band wider than the channels
      {3, 5, 2, 8, 2},    // inside
      {6, 12, 2, 8, 2},   // the last band reaches past the channels
      {9, 12, 2, 8, 0},   // apart
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(band_overlap_hz(c.bandLow, c.bandHigh, c.low, c.high), c.overlap) << c.bandLow << " - " << c.bandHigh;
  }
}

TEST(Stage1Plan, IqRowAlignmentSkipsLessThanOneHop) {
  struct Case {
    int64_t offset, hop, skip;
  };
  const Case cases[] = {{0, 32, 0}, {64, 32, 0}, {65, 32, 31}, {95, 32, 1}, {-5, 32, 5}, {-32, 32, 0}};
  for (const auto& c : cases) {
    const int64_t skip = iq_row_alignment_skip(c.offset, c.hop);
    EXPECT_EQ(skip, c.skip) << c.offset;
    EXPECT_EQ((c.offset + skip) % c.hop, 0) << c.offset;
  }
}

}  // namespace
