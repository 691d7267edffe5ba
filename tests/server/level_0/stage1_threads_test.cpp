// Stage one on 1, 2, 3 and every core of OpenCV's pool, and whatever the share
// directory holds, writes the same bytes: fragments, metadata, descriptor and
// checkpoint.

#include "stage1_fixture.h"

#include "common/share_path.h"
#include "records/sdc_metadata.h"
#include "support/cv_threads.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fftw3.h>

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

// Two empty share directories (another machine's account, a reinstall) and one
// holding wisdom measured for the run's own transform length give one content.
TEST(Stage1Threads, TheShareDirectoryNeverChangesTheFiles) {
  ensure_loggers();
  Stage1Fixture fx;
  GuppiFileParams p = stage1_params(31);
  p.obsnchan = 4;
  p.samples_per_block = 4096;
  p.blocks_per_file = 2;
  p.channels.clear();
  for (uint64_t c = 0; c < 4; ++c) p.channels.push_back(GuppiSignal::noise(30.0, 700 + c));
  fx.addFiles("w", p);
  Stage1Options o;
  o.enableIQ = true;
  o.nfft = 2048;
  const auto sdc = fx.descriptor(o);
  const auto prep = fx.prepDir("run");
  const std::string previous = default_share_path().string();
  const auto run_with_share = [&](const std::string& name, bool withWisdom) {
    const auto share = fx.root() / name;
    std::filesystem::create_directories(share);
    setenv("SKYVANE_SHARE", share.c_str(), 1);
    if (withWisdom) {
      auto* in = fftwf_alloc_complex(static_cast<size_t>(o.nfft));
      auto* out = fftwf_alloc_complex(static_cast<size_t>(o.nfft));
      fftwf_destroy_plan(fftwf_plan_dft_1d(static_cast<int>(o.nfft), in, out, FFTW_FORWARD, FFTW_PATIENT));
      fftwf_free(in);
      fftwf_free(out);
      EXPECT_NE(fftwf_export_wisdom_to_filename((share / "fftwf_wisdom").c_str()), 0);
    }
    std::filesystem::remove_all(prep);
    std::filesystem::create_directories(prep);
    run_stage1(fx.inputDir(), prep, Stage1Fixture::reopen(*sdc), 4.0f);
    return tree_bytes(prep);
  };
  const auto first = run_with_share("share-a", false);
  const auto second = run_with_share("share-b", false);
  const auto third = run_with_share("share-c", true);
  setenv("SKYVANE_SHARE", previous.c_str(), 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(compare_trees(first, second), "");
  EXPECT_EQ(compare_trees(first, third), "");
}

}  // namespace
