// Stage one on 1, 2, 3 and every core of OpenCV's pool writes the same bytes:
// fragments, metadata, descriptor and checkpoint.

#include "stage1_fixture.h"

#include "records/sdc_metadata.h"
#include "support/cv_threads.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Stage1Threads, EveryPoolSizeWritesTheSameFiles) {
  ensure_loggers();
  Stage1Fixture fx;
  GuppiFileParams p = stage1_params(29);
  p.obsnchan = 8;
  // 8 channels of 1024 bins: enough for the converter to split each row.
  p.samples_per_block = 2048;
  p.blocks_per_file = 2;
  p.channels.clear();
  for (uint64_t c = 0; c < 8; ++c) p.channels.push_back(GuppiSignal::noise(12.0, 900 + c));
  p.channels[3] = GuppiSignal::tone(5.0, 64, 20.0);
  fx.addFiles("t", p);
  Stage1Options o;
  o.enableIQ = true;
  o.nfft = 1024;
  const auto sdc = fx.descriptor(o);
  // One directory for every run: the checkpoint names its files by path.
  const auto prep = fx.prepDir("run");
  expect_same_files_on_every_thread_count([&] {
    std::filesystem::remove_all(prep);
    std::filesystem::create_directories(prep);
    // Passes of 150 frequency tiles (of 512).
    run_stage1(fx.inputDir(), prep, Stage1Fixture::reopen(*sdc), fx.passBudget(*sdc, 150));
    EXPECT_GE(std::filesystem::file_size(fragment_sdm(prep, sdc->basename)), 88u * 500);
    EXPECT_GE(std::filesystem::file_size(fragment_iqm(prep, sdc->basename)), 88u * 500);
    return tree_bytes(prep);
  });
}

}  // namespace
