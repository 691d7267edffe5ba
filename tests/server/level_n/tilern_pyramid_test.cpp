// A 9 x 9 level-0 collection through stage 3: the whole pyramid, its arithmetic
// against the stored children, and the stage's edge cases.

#include "pyramid_helpers.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tiler_n.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 16;
constexpr int kCols = 16;

// Hashes with the external b3sum program, which has to be on the PATH, so the digest does not come
// from the project's own hashing code.
std::string b3sum(const std::string& path) {
  // The single quotes let the path hold spaces. The output's trailing newline must go, or the
  // comparison with sdmHash would fail.
  std::string out = run_command("b3sum --no-names '" + path + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

double powerDb(double a, double b) { return 10.0 * std::log10((std::pow(10.0, a / 10) + std::pow(10.0, b / 10)) / 2); }

// Checks a stored parent against its stored children: mean = area mean of
// the children's linear powers, peak = their maximum, weights = rounded mean,
// range = union of the children's 8-bit ranges. Returns the pixels checked.
int checkParent(const StoredTile& p, const StoredTile* child[2]) {
  // A tile with tz > 0 pairs two children along time, even when fz > 0 too; frequency pairs occur
  // only at tz 0. The caller picks the children by the same rule.
  const bool timePair = p.key.tz > 0;
  // Start values that any real range replaces. At least one child must be present, which the
  // caller asserts before the call.
  double lo = 1e300, hi = -1e300;
  for (int k = 0; k < 2; ++k)
    if (child[k]) {
      // A pixel is offset + scale * dB, so pixels 0 and 255 decode to the ends of the child's
      // range. Scale 5 and offset 50 cover -10 dB to 41 dB.
      lo = std::min(lo, -static_cast<double>(child[k]->offset) / child[k]->scale);
      hi = std::max(hi, (255.0 - child[k]->offset) / child[k]->scale);
    }
  const std::string what = p.key.indexString();
  // The parent's 8 bits are spread over the joint range. Children covering -10..41 and -20..31 dB
  // give -20..41, so scale 255 / 61 = 4.18 and offset 83.6.
  EXPECT_NEAR(p.scale, 255.0 / (hi - lo), 1e-4 * p.scale) << what;
  EXPECT_NEAR(p.offset, -lo * 255.0 / (hi - lo), 1e-3) << what;
  // Rounding to 8 bits costs up to half a step, 0.5 / scale in dB. It happens once in the parent
  // and once in the child, so the parent's half step and that of the coarser child add up.
  double tol = 0.5 / p.scale + 1e-3;
  double childTol = 0;
  for (int k = 0; k < 2; ++k)
    if (child[k]) childTol = std::max(childTol, 0.5 / child[k]->scale);
  tol += childTol;

  int checked = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      // Picks the child and the first of its two source pixels. For a time pair, parent row 10
      // gives k = 20 / 16 = 1 and rr = 20 % 16 = 4, so it is built from rows 4 and 5 of the second
      // child. rr is even, so rr + 1 stays inside the tile.
      const int k = timePair ? (2 * r) / kRows : (2 * c) / kCols;
      const int rr = timePair ? (2 * r) % kRows : r, cc = timePair ? c : (2 * c) % kCols;
      const int r2 = timePair ? rr + 1 : rr, c2 = timePair ? cc : cc + 1;
      const StoredTile* s = child[k];
      if (!s) {
        // The half of a parent whose child does not exist must be stored as zeros with zero
        // weight. These pixels are not counted as checked.
        EXPECT_EQ(p.weights.at<uint8_t>(r, c), 0) << what;
        EXPECT_EQ(p.mean8.at<uint8_t>(r, c), 0) << what;
        EXPECT_EQ(p.peak8.at<uint8_t>(r, c), 0) << what;
        continue;
      }
      const int wa = s->weights.at<uint8_t>(rr, cc), wb = s->weights.at<uint8_t>(r2, c2);
      // A tolerance of 0.5 accepts a half rounded either way: weights 3 and 4 may be stored as 3
      // or 4.
      EXPECT_NEAR(p.weights.at<uint8_t>(r, c), (wa + wb) / 2.0, 0.5) << what << " " << r << "," << c;
      // Pixel 0 may stand for zero power (no data); its decoded dB is only a bound.
      if (s->mean8.at<uint8_t>(rr, cc) == 0 || s->mean8.at<uint8_t>(r2, c2) == 0) continue;
      const double mean = powerDb(s->meanDb.at<double>(rr, cc), s->meanDb.at<double>(r2, c2));
      EXPECT_NEAR(p.meanDb.at<double>(r, c), mean, tol) << what << " " << r << "," << c;
      const double peak = std::max(s->peakDb.at<double>(rr, cc), s->peakDb.at<double>(r2, c2));
      EXPECT_NEAR(p.peakDb.at<double>(r, c), peak, tol) << what << " " << r << "," << c;
      // Counts only pixels whose decibel values were compared, so the caller can tell that the
      // test was not passing on empty tiles.
      ++checked;
    }
  }
  return checked;
}

// Every tile the 9 x 9 grid (indices 0..8) plans at zooms 0..2.
std::set<std::vector<int64_t>> expectedKeys(int64_t maxIndex, int64_t maxZoom) {
  std::set<std::vector<int64_t>> keys;
  // Each zoom step halves the indices: 0..8 becomes 0..4, then 0..2. That is 9 + 5 + 3 = 17
  // positions per axis and 17 * 17 = 289 keys.
  for (int64_t tz = 0; tz <= maxZoom; ++tz)
    for (int64_t fz = 0; fz <= maxZoom; ++fz)
      for (int64_t t = 0; t <= (maxIndex >> tz); ++t)
        for (int64_t f = 0; f <= (maxIndex >> fz); ++f) keys.insert({t, f, tz, fz});
  return keys;
}

// The budget decides how the work is cut into passes, and must not change the result: every case
// is held to the same keys, arithmetic and record count.
TEST(TilerNPyramid, NineByNineAtSeveralBudgets) {
  ensure_loggers();
  const struct {
    uint64_t tilesPerChunk;
    const char* why;
  } cases[] = {
      {9, "the floor: later piles meet children stored by earlier ones"},
      {21, "time span shrinks first"},
      {1000, "one pass builds everything"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = mergedCollection(prep, PyramidFixtureSpec{});
    // Kept as a copy because stage 3 replaces sdmHash in the shared descriptor once records are
    // added.
    const std::string level0Hash = sdc->sdmHash;
    LogCapture log({"Stage3", "Stage3Writer"});
    StageProgress progress;
    TilerN tiler(sdc, prep, overrideForTiles(c.tilesPerChunk, kRows, kCols));
    // Confirms that the override yields exactly this budget; otherwise the case would not exercise
    // the pass layout it describes.
    ASSERT_EQ(tiler.getMaxTilesPerChunk(), c.tilesPerChunk) << c.why;
    // Nine indices shrink to 5 and then 3. A third step would leave only two, so zoom 2 is the
    // last level.
    EXPECT_EQ(tiler.getMaxTimeZoom(), 2);
    EXPECT_EQ(tiler.getMaxFreqZoom(), 2);
    tiler.process(progress);
    EXPECT_TRUE(log.has("Checkpoint is not level N")) << c.why;
    EXPECT_TRUE(log.has("Level (2, 2) should end up with 9 tiles")) << c.why;
    EXPECT_EQ(sdc->maxTimeZoom, 2);
    EXPECT_EQ(sdc->maxFreqZoom, 2);
    EXPECT_DOUBLE_EQ(progress.progress.load(), 100.0);
    EXPECT_GT(progress.count.load(), 0u);
    if (c.tilesPerChunk == 9) {
      EXPECT_TRUE(log.mentions("Decoding stored child")) << c.why;
    }

    // 289 records, no duplicates, the digest the descriptor names (b3sum as oracle).
    const std::string sdmPath = sdm_file_path(prep, sdc->basename, false);
    EXPECT_EQ(fs::file_size(sdmPath), 289u * 88u) << c.why;
    EXPECT_EQ(loadSDM(sdmPath, false, nullptr)->size(), 289u);
    EXPECT_EQ(b3sum(sdmPath), sdc->sdmHash) << c.why;
    EXPECT_NE(sdc->sdmHash, level0Hash);

    const auto stored = readPyramid(prep, sdc->basename);
    std::set<std::vector<int64_t>> keys;
    for (const auto& [k, v] : stored) keys.insert(k);
    EXPECT_EQ(keys, expectedKeys(8, 2)) << c.why;  // nothing past zoom 2
    uint64_t generated = 0;
    int checked = 0;
    for (const auto& [k, p] : stored) {
      // Level-0 tiles are the input and have no children to compare with.
      if (p.key.tz == 0 && p.key.fz == 0) continue;
      ++generated;
      const StoredTile* children[2] = {nullptr, nullptr};
      for (int64_t i = 0; i < 2; ++i) {
        // Parent (4, 0, 1, 0) looks for (8, 0, 0, 0) and (9, 0, 0, 0). Index 9 lies outside the
        // grid, so its second child stays null and checkParent expects zeros there.
        const std::vector<int64_t> ck = p.key.tz > 0 ? std::vector<int64_t>{2 * p.key.ti + i, p.key.fi, p.key.tz - 1, p.key.fz}
                                                     : std::vector<int64_t>{p.key.ti, 2 * p.key.fi + i, 0, p.key.fz - 1};
        const auto it = stored.find(ck);
        if (it != stored.end()) children[i] = &it->second;
      }
      // An index p on a halved axis is at most maxIndex >> 1, so 2 * p still lies in the grid.
      // Stopping here also keeps checkParent from computing a range out of no children.
      ASSERT_TRUE(children[0]) << "every parent has its first child: " << p.key.indexString();
      checked += checkParent(p, children);
    }
    // 289 records less the 81 of level 0.
    EXPECT_EQ(generated, 208u) << c.why;
    // More than half of all generated pixels must have been compared, despite absent children and
    // zero pixels.
    EXPECT_GT(checked, 208 * kRows * kCols / 2) << c.why;
  }
}

// Nine tiles per chunk is the smallest budget accepted, as the nine-tile case above shows; with
// eight the constructor itself throws.
TEST(TilerNPyramid, TooSmallABudgetIsRefused) {
  ensure_loggers();
  TempDir dir;
  auto sdc = mergedCollection(dir.path().string(), grid(3, 3));
  try {
    TilerN tiler(sdc, dir.path().string(), overrideForTiles(8, kRows, kCols));
    FAIL() << "8 tiles per chunk starve the planner";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough memory available");
  }
}

TEST(TilerNPyramid, ConfiguredBudgetByMethod) {
  ensure_loggers();
  TempDir dir;
  auto sdc = mergedCollection(dir.path().string(), grid(3, 3));
  // The settings are shared through the Config singleton, so the instance must exist before
  // config_struct() is called, and edits made through settings reach each TilerN built below.
  Config::create_instance();
  const auto settings = Config::config_struct();
  // 16 x 16 tiles: 2304 bytes each at 9 bytes per pixel; a 12.8 GB budget also
  // pays for a worker per core.
  const uint64_t large = planStage3Memory(12.8f, 16, 16, cv::getNumberOfCPUs()).tilesPerChunk;
  const struct {
    int32_t method;
    float limit;
    double available;
    uint64_t tiles;   // 0: refused
    std::string text;  // share log line, or the error
  } cases[] = {
      {0, 80, 16, large, "Using 80% of available memory: 12.8 GB"},
      {1, 10, 16, large, "Using 90% of available memory: 12.8 GB"},
      {2, 1e-4f, 16, 43, "Using 0.0001 GB of available memory: 0.0001 GB"},
      {3, 15.99998f, 16, 0, "Not enough memory available"},  // 20 kB: 8 tiles, below the floor
      {3, 16, 16, 0, "Not enough memory available"},
      {4, 10, 16, 0, "Invalid memory limit method"},
  };
  for (const auto& c : cases) {
    // Method 0 takes a percentage, 80% of 16 GB being 12.8 GB. Method 2 takes an absolute size:
    // 0.0001 GB is 100000 bytes, and 100000 / 2304 gives 43 whole tiles. Method 3 holds the limit
    // back from what is available, so 16 of 16 GB leaves nothing.
    settings->server.engine.memory_limit_method = c.method;
    settings->server.engine.memory_limit = c.limit;
    TilerN::Options options;
    const double a = c.available;
    // Replaces the memory probe, so the expected budgets do not depend on the machine running the
    // test.
    options.availableMemoryGb = [a] { return a; };
    LogCapture log({"Stage3"});
    try {
      // The negative override leaves the budget to the configured method.
      TilerN tiler(sdc, dir.path().string(), -1.0f, options);
      EXPECT_EQ(tiler.getMaxTilesPerChunk(), c.tiles) << c.text;
      EXPECT_TRUE(log.has("Available memory: 16 GB")) << log.dump();
      EXPECT_TRUE(log.has(c.text)) << log.dump();
    } catch (const std::runtime_error& e) {
      // Fails if a case that expects tiles throws. A case that expects refusal but gets a tiler
      // fails on the tile count above.
      EXPECT_EQ(c.tiles, 0u) << e.what();
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // Drops the edited settings so that later tests do not inherit them.
  Config::reset();
}

TEST(TilerNPyramid, NarrowExtentsBuildNoLevel) {
  ensure_loggers();
  TempDir dir;
  const std::string prep = dir.path().string();
  // Indices 1000..1003 by 5..6: four and two indices, never three at level 1.
  auto sdc = mergedCollection(prep, grid(4, 2, 1000, 5));
  // Stale values, so that the zeros checked below can only have been written by the stage. The
  // level count follows the number of indices, not their size: 1000..1003 halves to 500..501, just
  // two.
  sdc->maxTimeZoom = sdc->maxFreqZoom = 7;
  const auto before = snapshot(prep);
  LogCapture log({"Stage3"});
  StageProgress progress;
  TilerN tiler(sdc, prep, overrideForTiles(100, kRows, kCols));
  tiler.process(progress);
  EXPECT_TRUE(log.has("Max time zoom: 0. Max freq zoom: 0")) << log.dump();
  EXPECT_TRUE(log.has("0 tiles to generate"));
  EXPECT_EQ(sdc->maxTimeZoom, 0);
  EXPECT_EQ(sdc->maxFreqZoom, 0);
  EXPECT_EQ(progress.count.load(), 0u);
  EXPECT_EQ(snapshot(prep), before);  // nothing written
}

TEST(TilerNPyramid, EmptyIndexEndsAtOnce) {
  ensure_loggers();
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = mergedCollection(prep, grid(2, 2));
  // An empty .sdm and no data file at all: nothing may be probed or opened.
  std::ofstream(sdm_file_path(prep, sdc->basename, false), std::ios::trunc).close();
  fs::remove(sds_file_path(prep, sdc->basename, 0, false));
  // The stage must leave these alone when the index is empty, unlike the narrow collection above,
  // where it writes zeros.
  sdc->maxTimeZoom = sdc->maxFreqZoom = 7;
  LogCapture log({"Stage3"});
  StageProgress progress;
  TilerN tiler(sdc, prep, overrideForTiles(100, kRows, kCols));
  EXPECT_EQ(tiler.getMaxTimeZoom(), 0);
  EXPECT_EQ(tiler.getMaxFreqZoom(), 0);
  tiler.process(progress);
  EXPECT_TRUE(log.has("0 tiles already generated"));
  EXPECT_FALSE(log.mentions("tiles to generate"));
  EXPECT_EQ(sdc->maxTimeZoom, 7);  // untouched
  EXPECT_FALSE(fs::exists(sds_file_path(prep, sdc->basename, 0, false)));
}

TEST(TilerNPyramid, UnusablePrepDirectory) {
  ensure_loggers();
  TempDir dir;
  auto sdc = mergedCollection(dir.path().string(), grid(2, 2));
  const std::string missing = (dir.path() / "nowhere").string();
  const std::string file = sdm_file_path(dir.path().string(), sdc->basename, false);
  const struct {
    std::string path, log;
  } cases[] = {
      {missing, "Output path " + missing + " does not exist"},
      {file, "Input path " + file + " is not a directory"},
  };
  // The constructor only logs the bad path; the failure surfaces when process() runs. The log is
  // therefore checked first.
  for (const auto& c : cases) {
    LogCapture log({"Stage3"});
    TilerN tiler(sdc, c.path, overrideForTiles(100, kRows, kCols));
    EXPECT_TRUE(log.has(c.log)) << log.dump();
    StageProgress progress;
    // Reporting success here would send an empty pyramid to finalisation.
    EXPECT_THROW(tiler.process(progress), std::runtime_error);
  }
}

TEST(TilerNPyramid, StopBeforeTheFirstPassStillWritesZoomLimits) {
  ensure_loggers();
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = mergedCollection(prep, PyramidFixtureSpec{});
  LogCapture log({"Stage3"});
  StageProgress progress;
  TilerN tiler(sdc, prep, overrideForTiles(21, kRows, kCols));
  // The request comes before process() and must still hold once it starts. The call then returns
  // normally, with no tile built.
  tiler.requestStop();
  tiler.process(progress);
  EXPECT_TRUE(log.has("Stop requested"));
  EXPECT_EQ(progress.count.load(), 0u);
  EXPECT_EQ(sdc->maxTimeZoom, 2);
  EXPECT_EQ(sdc->maxFreqZoom, 2);
  // Still just the 9 * 9 = 81 level-0 records.
  EXPECT_EQ(fs::file_size(sdm_file_path(prep, sdc->basename, false)), 81u * 88u);
}

}  // namespace
