// Stage one on 1, 2, 3 and all threads leaves the same files byte for byte:
// the spectrum transforms (and any tile work) run on OpenCV's pool, records
// are written in one order.

#include "stage1_fixture.h"

#include "records/sdc_metadata.h"
#include "support/cv_threads.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ThreadsCase {
  const char* name;
  GuppiFileParams params;
  Stage1Options options;
  float budgetGb;
};

GuppiFileParams wide_params() {
  // Enough channels and bins that a row's transforms are split into parts.
  GuppiFileParams p = stage1_params(19);
  p.obsnchan = 8;
  p.samples_per_block = 4096;
  p.blocks_per_file = 3;
  p.channels.clear();
  for (uint64_t c = 0; c < 8; ++c) p.channels.push_back(GuppiSignal::noise(20.0, 100 + c));
  return p;
}

TEST(Stage1Threads, EveryThreadCountWritesTheSameFiles) {
  ensure_loggers();
  const ThreadsCase cases[] = {
      // The default two-file collection, IQ on, read in several passes.
      {.name = "passes with IQ", .params = stage1_params(5), .options = {.enableIQ = true},
       .budgetGb = 7.5f * 16 * 16 * 22 / 1e9f},
      {.name = "wide rows", .params = wide_params(), .options = {.nfft = 1024, .tileWidth = 64, .tileHeight = 16},
       .budgetGb = 1.0f},
      {.name = "wide rows with IQ, descending",
       .params = wide_params(),
       .options = {.nfft = 1024, .tileWidth = 64, .tileHeight = 16, .enableIQ = true, .invChanOrder = true},
       .budgetGb = 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage1Fixture fx;
    fx.addFiles("t", c.params);
    const auto sdc = fx.descriptor(c.options);
    int run = 0;
    expect_same_files_on_every_thread_count([&] {
      const auto dir = fx.prepDir("threads-" + std::to_string(run++));
      run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), c.budgetGb);
      // The fragment store: data files and their metadata.
      return tree_bytes(dir / "fragmented");
    });
  }
}

}  // namespace
