// Stage 2 on what stage 1 leaves of synthetic GUPPI files, its output checked
// on its own: tile order, cumulative offsets, copied fragments with their
// digests, merged fragments by weight, the descriptor's digest against b3sum
// and the complete merge checkpoint.

#include "guppi_collection.h"
#include "merge_test_util.h"

#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "support/fragment_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <map>
#include <utility>
#include <vector>

using namespace merge_test;

TEST(Tile0MergerFromStage1, MergesTheFragmentsOfARealStage1Run) {
  ensure_loggers();
  TempDir dir;
  // Two file groups whose bands overlap: the shared tiles come in two
  // fragments, the others in one.
  const GuppiCollection c = guppiCollection(dir.path(), true);
  const std::string prep = c.prep.string();
  const std::string& id = c.sdc->basename;
  StageProgress one, two;
  runStages1And2(c, one, two);

  // Fragments by tile, in the order stage 1 saved them.
  std::map<std::pair<int64_t, int64_t>, std::vector<SkyMetadatum>> fragments;
  for (const auto& m : readSdm(sdm_file_path(prep, id, true))) fragments[{m.ti, m.fi}].push_back(m);
  const auto merged = readSdm(sdm_file_path(prep, id, false));
  ASSERT_EQ(merged.size(), fragments.size());

  uint64_t copies = 0, merges = 0;
  uint64_t fileIndex = 0, offset = 0;
  auto group = fragments.begin();
  for (const auto& m : merged) {
    SCOPED_TRACE(m.toString());
    // One record per tile, in (ti, fi) order.
    ASSERT_EQ(std::make_pair(m.ti, m.fi), group->first);
    EXPECT_EQ(m.tz, 0);
    EXPECT_EQ(m.fz, 0);
    // Records follow one another in one data file (this one never rolls over).
    EXPECT_EQ(m.fileIndex, fileIndex);
    EXPECT_EQ(m.startBytes, offset);
    offset += m.sizeBytes;
    const auto bytes = recordOf(prep, id, m.fileIndex, m.startBytes, m.sizeBytes, false);
    EXPECT_EQ(blake3_hex(bytes.data(), bytes.size()), blake3_to_hex(m.hash.data()));

    const auto& parts = group->second;
    if (parts.size() == 1) {
      // Copied byte for byte, digest kept.
      ++copies;
      EXPECT_EQ(m.hash, parts[0].hash);
      EXPECT_EQ(bytes, recordOf(prep, id, parts[0].fileIndex, parts[0].startBytes, parts[0].sizeBytes, true));
    } else {
      // Merged: the weights add up, saturating at full weight.
      ++merges;
      const DecodedTile tile = decodeRecord(bytes);
      EXPECT_EQ(tile.ti, static_cast<uint64_t>(m.ti));
      EXPECT_EQ(tile.fi, static_cast<uint64_t>(m.fi));
      EXPECT_TRUE(tile.auxEqualsDb);
      cv::Mat sum = cv::Mat::zeros(c.tile, c.tile, CV_32S);
      for (const auto& part : parts) {
        cv::Mat weight;
        decodeRecord(recordOf(prep, id, part.fileIndex, part.startBytes, part.sizeBytes, true))
            .weight.convertTo(weight, CV_32S);
        sum += weight;
      }
      cv::Mat expected;
      cv::min(sum, 255, sum);
      sum.convertTo(expected, CV_8U);
      EXPECT_EQ(cv::countNonZero(expected != tile.weight), 0);
    }
    ++group;
  }
  EXPECT_GT(copies, 0u);
  EXPECT_GT(merges, 0u);
  EXPECT_EQ(fs::file_size(sds_file_path(prep, id, 0, false)), offset);
  EXPECT_FALSE(fs::exists(sds_file_path(prep, id, 1, false)));

  // The descriptor, in memory and as stored, names the merged .sdm.
  const std::string oracle = b3sum(sdm_file_path(prep, id, false));
  EXPECT_EQ(c.sdc->sdmHash, oracle);
  EXPECT_EQ(loadFixtureDescriptor(prep, *c.sdc)->sdmHash, oracle);

  const auto state = readCheckpoint(prep, c.sdc);
  EXPECT_EQ(state.stage, 1);
  EXPECT_TRUE(state.hasMerge);
  EXPECT_TRUE(state.complete);
  EXPECT_EQ(state.fragmentSdm, b3sum(sdm_file_path(prep, id, true)));
  EXPECT_DOUBLE_EQ(two.progress.load(), 100.0);
}
