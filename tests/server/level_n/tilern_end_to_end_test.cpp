// Stages 1, 2 and 3 on synthetic GUPPI files: the whole pyramid of the
// collection, checked record by record.

#include "guppi_collection.h"
#include "pyramid_helpers.h"

#include "common/hash.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_n/tiler_n.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

TEST(TilerNEndToEnd, GuppiFilesToAWholePyramid) {
  ensure_loggers();
  TempDir dir;
  const GuppiCollection collection = guppiCollection(dir.path());
  const fs::path& prep = collection.prep;
  const auto& sdc = collection.sdc;
  const int tile = collection.tile;

  StageProgress one, two, three;
  runStages1And2(collection, one, two);
  const auto level0 = loadSDM(sdm_file_path(prep.string(), sdc->basename, false), false, nullptr);
  ASSERT_GE(level0->size(), 60u);
  {
    TilerN stage3(sdc, prep.string(), overrideForTiles(21, tile, tile));
    stage3.process(three);
  }
  EXPECT_DOUBLE_EQ(three.progress.load(), 100.0);

  // Keys unique (the loader refuses duplicates), digests hold (readPyramid
  // re-hashes every record), and the descriptor names the whole .sdm.
  const std::string sdmPath = sdm_file_path(prep.string(), sdc->basename, false);
  EXPECT_EQ(blake3_file_hex(sdmPath), sdc->sdmHash);
  const auto pyramid = readPyramid(prep.string(), sdc->basename);
  EXPECT_EQ(pyramid.size(), loadSDM(sdmPath, false, nullptr)->size());
  EXPECT_GT(pyramid.size(), level0->size() * 3 / 2);
  EXPECT_EQ(fs::file_size(sdmPath), pyramid.size() * 88);

  int64_t maxTz = 0, maxFz = 0;
  for (const auto& [key, t] : pyramid) {
    maxTz = std::max(maxTz, key[2]);
    maxFz = std::max(maxFz, key[3]);
  }
  EXPECT_EQ(maxTz, sdc->maxTimeZoom);
  EXPECT_EQ(maxFz, sdc->maxFreqZoom);
  EXPECT_GE(sdc->maxTimeZoom, 1);
  EXPECT_GE(sdc->maxFreqZoom, 2);

  const auto has = [&](int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
    return pyramid.count({ti, fi, tz, fz}) > 0;
  };
  for (const auto& [key, t] : pyramid) {
    const int64_t ti = key[0], fi = key[1], tz = key[2], fz = key[3];
    const std::string what = t.key.indexString();
    // Every generated tile is built from a stored child.
    if (tz > 0) {
      EXPECT_TRUE(has(2 * ti, fi, tz - 1, fz) || has(2 * ti + 1, fi, tz - 1, fz)) << what;
    } else if (fz > 0) {
      EXPECT_TRUE(has(ti, 2 * fi, 0, fz - 1) || has(ti, 2 * fi + 1, 0, fz - 1)) << what;
    }
    // And every tile has its parents up to the top of the pyramid.
    if (tz < sdc->maxTimeZoom) {
      EXPECT_TRUE(has(ti >> 1, fi, tz + 1, fz)) << what;
    }
    if (tz == 0 && fz < sdc->maxFreqZoom) {
      EXPECT_TRUE(has(ti, fi >> 1, 0, fz + 1)) << what;
    }
    EXPECT_EQ(t.mean8.rows, tile);
    EXPECT_EQ(t.weights.cols, tile);
  }
  // Nothing past the last level.
  for (const auto& [key, t] : pyramid) EXPECT_TRUE(key[2] <= maxTz && key[3] <= maxFz);
}

}  // namespace
