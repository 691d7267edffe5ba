#include "server/level_0/stage1_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// 16 channels of 2.9296875 MHz with 2 MiB (524288 samples) per block, as the
// 268 MB benchmark file has, on 15 cores.
Stage1Geometry wide_blocks(uint64_t nfft, uint64_t tile, bool iq) {
  Stage1Geometry g;
  g.fileChannels = 16;
  g.channelBlockBytes = 2097152;
  g.samplesPerBlock = 524288;
  g.nfft = nfft;
  g.tileWidth = g.tileHeight = tile;
  g.enableIQ = iq;
  g.sampleRate = 2929687.5;
  g.gridHz = g.sampleRate / static_cast<double>(nfft) * static_cast<double>(tile);
  g.cores = 15;
  return g;
}

// The same channels in many small blocks: `channels` of them, `samples` per block.
Stage1Geometry many_channels(uint64_t channels, uint64_t samples, uint64_t nfft, uint64_t tile, bool iq) {
  Stage1Geometry g = wide_blocks(nfft, tile, iq);
  g.fileChannels = channels;
  g.samplesPerBlock = samples;
  g.channelBlockBytes = 4 * samples;
  return g;
}

TEST(Stage1Plan, PassesFitTheBudgetWithEveryBuffer) {
  struct Case {
    const char* name;
    Stage1Geometry g;
    double budget;
    uint64_t tiles, channels;
    int workers;
    uint64_t total;
    bool storeBeside = false; // room for a converted row beside the pass: counted in total
    bool placeBeside = false; // room for a second batch of dB rows besides (never with IQ): counted in total
    bool readAhead = false;   // room for the next block's raw bytes after those: counted in total
    uint64_t widest = 0;      // of passes narrowed to even ones, the widest that fits
  };
  // raw16 at 1 GB: 64 MiB base; FFT 32 KiB window + 16 plans of 128 KiB and
  // 16 channel rows' powers of 32 KiB;
  // 15 workers of 15755464 (5 MiB warp scratch, 2 MiB images, 8 PNG bounds of
  // 1051673 and two record headers); 16 channels of 10 MiB reader blocks,
  // 8691716 converter (no complex rows without IQ) and 640 KiB checkpoint
  // bytes; 65 tiles of 5 MiB + 48. Where the budget has room beside that, each
  // tile's converted row for the store thread too (2 MiB and the record's 256 bytes),
  // and where it has room after that, 10 rows of 4096 dB per channel (160 KiB),
  // and after that the next block's raw bytes (4 per sample and channel).
  const Case cases[] = {
      {"wide blocks, 0.25 GB", wide_blocks(4096, 1024, false), 0.25e9, 10, 4, 3, 249445448, false, true},
      {"wide blocks, 1 GB: every channel", wide_blocks(4096, 1024, false), 1e9, 65, 16, 15, 966832168, false, true},
      {"wide blocks, 8 GB: no wider than every channel", wide_blocks(4096, 1024, false), 8e9, 65, 16, 15, 1136718120,
       true, true, true},
      {"wide blocks, 0.1 GB: not even one tile", wide_blocks(4096, 1024, false), 0.1e9, 0, 2, 1, 130427136},
      // Two passes of 86 rather than 97 and 160: room for the stored row and the next block.
      {"wide blocks with IQ, 0.5 GB: even passes", wide_blocks(4096, 256, true), 0.5e9, 86, 7, 15, 483965679, true,
       false, true, 97},
      {"wide blocks with IQ, 2 GB", wide_blocks(4096, 256, true), 2e9, 257, 16, 15, 963134307, true, false, true},
      {"100000 channels of one sample, 1 GB", many_channels(100000, 1, 4096, 1024, false), 1e9, 126, 33, 15, 998334724,
       false, false, true},
      {"100000 channels with IQ, 0.25 GB: refused", many_channels(100000, 1, 4096, 1024, true), 0.25e9, 0, 2, 1,
       264937388},
      {"100000 channels with IQ, 1 GB", many_channels(100000, 1, 4096, 1024, true), 1e9, 26, 8, 2, 995051704, false,
       false, true},
      {"5000 channels with IQ, small tiles, 1 GB: even passes", many_channels(5000, 1024, 1024, 64, true), 1e9, 5715,
       359, 15, 985850896, false, false, true, 5823},
  };
  for (const auto& c : cases) {
    const Stage1MemoryPlan plan = plan_stage1_memory(c.g, c.budget);
    EXPECT_EQ(plan.passTileCount, c.tiles) << c.name;
    EXPECT_EQ(plan.channels, c.channels) << c.name;
    EXPECT_EQ(plan.workers, c.workers) << c.name;
    EXPECT_EQ(plan.bytes.total(), c.total) << c.name;
    EXPECT_EQ(plan.storeBeside, c.storeBeside) << c.name;
    EXPECT_EQ(plan.placeBeside, c.placeBeside) << c.name;
    EXPECT_EQ(plan.readAhead, c.readAhead) << c.name;
    if (c.tiles == 0) {
      EXPECT_GT(static_cast<double>(plan.bytes.total()), c.budget) << c.name;
      continue;
    }
    EXPECT_LE(static_cast<double>(plan.bytes.total()), c.budget) << c.name;
    const uint64_t all = stage1_all_channel_tiles(c.g);
    const uint64_t widest = c.widest > 0 ? c.widest : c.tiles;
    if (widest < all) {
      EXPECT_LE(static_cast<double>(stage1_pass_bytes(c.g, widest, plan.workers).total()), c.budget) << c.name;
      EXPECT_GT(static_cast<double>(stage1_pass_bytes(c.g, widest + 1, plan.workers).total()), c.budget)
          << c.name << ": one tile more would fit";
    }
    // Wherever the band falls on the grid (all - 1 or all tiles), even passes
    // are no more than the widest ones take where it falls best.
    EXPECT_LE((all + c.tiles - 1) / c.tiles, (all - 1 + widest - 1) / widest) << c.name;
  }
}

TEST(Stage1Plan, ChannelsAndIqTilesOfABand) {
  // 1 MHz channels, 250 kHz tiles: 4 tiles of each channel, a band of k tiles
  // touches k / 4 channels and one at each edge.
  Stage1Geometry g = many_channels(10, 200, 64, 16, true);
  g.sampleRate = 1e6;
  g.gridHz = 250e3;
  struct Case {
    uint64_t band, channels, iqTiles;
  };
  const Case cases[] = {{1, 2, 5}, {3, 2, 7}, {4, 3, 10}, {8, 4, 16}, {100, 10, 40}};
  for (const auto& c : cases) {
    EXPECT_EQ(stage1_pass_channels(g, c.band), c.channels) << c.band;
    EXPECT_EQ(stage1_pass_iq_tiles(g, c.band), c.iqTiles) << c.band;
  }
  EXPECT_EQ(stage1_all_channel_tiles(g), 41u);
  // A tile of three channels touches five, one IQ tile each.
  g.gridHz = 3e6;
  EXPECT_EQ(stage1_pass_iq_tiles(g, 1), 5u);
}

TEST(Stage1Plan, BudgetForAPassPlansThatPass) {
  const Stage1Geometry geometries[] = {wide_blocks(4096, 1024, false), wide_blocks(4096, 256, true),
                                       many_channels(4, 200, 64, 16, false), many_channels(8, 2048, 1024, 16, true)};
  for (const auto& g : geometries) {
    const uint64_t all = stage1_all_channel_tiles(g);
    for (const uint64_t tiles : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{7}, all / 2, all}) {
      const double budget = stage1_budget_for_pass(g, tiles);
      // Through the float GB a run receives.
      const double received = static_cast<double>(static_cast<float>(budget / 1e9)) * 1e9;
      EXPECT_EQ(plan_stage1_memory(g, received).passTileCount, std::min(tiles, all))
          << g.fileChannels << " channels, " << g.tileWidth << " tiles, " << tiles;
    }
    EXPECT_EQ(plan_stage1_memory(g, stage1_budget_for_pass(g, all + 5)).passTileCount, all);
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
