// Stages 1, 2 and 3 on synthetic GUPPI files: the whole pyramid of the
// collection, checked record by record.

#include "pyramid_helpers.h"

#include "common/hash.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/sdc_metadata.h"
#include "server/level_0/stage_progress.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"
#include "support/guppi_writer.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

TEST(TilerNEndToEnd, GuppiFilesToAWholePyramid) {
  ensure_loggers();
  TempDir dir;
  const fs::path downloads = dir / "downloads";
  const fs::path prep = dir / "prep";
  fs::create_directories(downloads);
  fs::create_directories(prep);

  // 4 channels of 1 MHz, 3200 samples each: 16 frequency tiles by 7 time tiles.
  GuppiFileParams p;
  p.obsnchan = 4;
  p.samples_per_block = 200;
  p.blocks_per_file = 8;
  p.files = 2;
  p.obsfreq = 1000.1;
  p.chan_bw = 1.0;
  p.stt_smjd = 100;
  p.pktsize = 16;
  for (int64_t c = 0; c < p.obsnchan; ++c) p.channels.push_back(GuppiSignal::noise(12.0, 40 + static_cast<uint64_t>(c)));
  p.channels[2] = GuppiSignal::tone(5.0, 64, 40.0);
  std::vector<IQFile> files;
  for (const auto& path : write_guppi_files(downloads, "e2e", p))
    files.emplace_back(path.filename().string(), md5_hex(path.filename().string()));

  const int64_t nfft = 64;
  const int tile = 16;
  const double fs_ = 1e6;
  auto sdc = std::make_shared<SDCMetadata>(files, false, false, false, 0, fs_ / nfft * tile,
                                           static_cast<double>(nfft / 2) / fs_ * tile, nfft, nfft / 2,
                                           TileSize{tile, tile});
  ASSERT_TRUE(generate_key_and_iv(sdc->encryptionKey.data(), sdc->encryptionIv.data()));
  sdc->provider = BackendKind::LOCAL;
  sdc->bounds.power_min = DBL_MAX;
  sdc->bounds.power_max = DBL_MIN;

  StageProgress one, two, three;
  {
    Tiler0 stage1(downloads.string(), prep.string(), sdc, false, 0.01f);
    stage1.process(&one);
  }
  {
    Tile0Merger stage2(prep.string(), prep.string(), sdc);
    stage2.process(two);
  }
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
