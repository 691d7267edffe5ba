// Stage 3 on 1, 2, 3 and all threads leaves the same files byte for byte: tiles
// are decoded, reduced and encoded on OpenCV's pool and appended in one order.

#include "pyramid_helpers.h"

#include "common/stage_progress.h"
#include "records/sdc_metadata.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tiler_n.h"
#include "support/cv_threads.h"
#include "support/fragment_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ThreadsCase {
  const char* name;
  PyramidFixtureSpec spec;
  float budgetGb;
  bool severalWorkers = false;  // the budget allows more than one task at once
};

TEST(TilerNThreads, EveryThreadCountWritesTheSameFiles) {
  ensure_loggers();
  const ThreadsCase cases[] = {
      // One pile: every level's tiles at once.
      {.name = "one pile",
       .spec = {.timeTiles = 13, .freqTiles = 11, .holes = {{3, 4}, {12, 0}}},
       .budgetGb = 1.0f,
       .severalWorkers = true},
      // Odd tile sides reduce on canvases.
      {.name = "odd tiles",
       .spec = {.rows = 15, .cols = 17, .timeTiles = 9, .freqTiles = 7, .holes = {}},
       .budgetGb = 1.0f,
       .severalWorkers = true},
      // Many piles, children of earlier piles decoded from their records.
      {.name = "small piles", .spec = {.timeTiles = 9, .freqTiles = 9, .holes = {}}, .budgetGb = overrideForTiles(9, 16, 16)},
      // Several piles of a pass worked at once, sharing the decoded-tile buffers.
      {.name = "piles at once",
       .spec = {.rows = 128, .cols = 128, .timeTiles = 16, .freqTiles = 16, .holes = {{5, 9}}},
       .budgetGb = 0.03f,
       .severalWorkers = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.severalWorkers) {
      EXPECT_GT(planStage3Memory(c.budgetGb, c.spec.rows, c.spec.cols, cv::getNumberOfCPUs()).workers, 1);
    }
    TempDir merged;
    const auto sdc = mergedCollection(merged.path().string(), c.spec);
    std::vector<std::unique_ptr<TempDir>> dirs;  // each run on its own copy
    expect_same_files_on_every_thread_count([&] {
      dirs.push_back(std::make_unique<TempDir>());
      const std::string prep = dirs.back()->path().string();
      fs::copy(merged.path(), prep, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      StageProgress progress;
      TilerN tiler(loadFixtureDescriptor(prep, *sdc), prep, c.budgetGb);
      tiler.process(progress);
      return snapshot(prep);
    });
  }
}

}  // namespace
