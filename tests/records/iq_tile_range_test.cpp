#include "records/tile_range.h"

#include <gtest/gtest.h>

namespace {

// fes counts raw files across every file group: it must not wrap at 256.
TEST(IQTileRange, FileAndChannelIndicesKeepTheirFullValue) {
  const IQTileRange range(1, 2, 3, 4, 300, 70000);
  EXPECT_EQ(range.fes, 300u);
  EXPECT_EQ(range.channel, 70000u);
  EXPECT_EQ(range.toString(), "Freq: 3-4 @ fes 300 channel 70000. Time: 1-2");
  EXPECT_TRUE(range != IQTileRange(1, 2, 3, 4, 300 + 256, 70000));
  EXPECT_FALSE(range != IQTileRange(1, 2, 3, 4, 300, 70000));
}

} // namespace
