// A stopped, failed or killed stage-one run, run again, must leave the same
// tiles as a run that went through: for every checkpoint of a collection of two
// file groups read in several passes, with and without IQ.

#include "stage1_fixture.h"

#include "server/level_0/stage1_plan.h"

#include "records/sdc_metadata.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "common/stage_progress.h"
#include "server/level_0/tiler0.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string kind_of(const Level0CheckpointInfo& r) {
  return r.groupComplete ? "group-complete" : r.passComplete ? "pass-complete" : "intra-pass";
}

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CrashAfter : std::runtime_error {
  CrashAfter() : std::runtime_error("crash after checkpoint") {}
};

// What a resume may find after a crash: bytes the interrupted run wrote past
// its last checkpoint.
void append_junk(const fs::path& prepDir, const std::string& id) {
  for (const auto& entry : fs::directory_iterator(prepDir / "fragmented")) {
    if (entry.path().filename().string().rfind(id, 0) != 0) continue;
    std::ofstream out(entry.path(), std::ios::binary | std::ios::app);
    out << std::string(123, '\x5a');
  }
}

// The collections of the table.
enum class Collection {
  TwoGroups, // two file groups, several passes each; one group ends with a
             // partial batch that reaches the next time row
  Gaps,      // a bridged, an unbridged, a negative gap and a jump of time rows
  Limited,   // 25 spectrum rows per pass
  Inverted,  // channels in descending frequency order
};

struct ResumeCase {
  Collection collection;
  bool iq;
  // Passes of 7 tiles with room to store each time row while the next is
  // placed and (without IQ) to place each batch while the next is
  // transformed; otherwise a budget that just holds them, each row stored and
  // each batch placed at once.
  bool beside = false;
};

std::string case_text(const ResumeCase& c) {
  static const char* names[] = {"TwoGroups", "Gaps", "Limited", "Inverted"};
  return std::string(names[static_cast<int>(c.collection)]) + (c.iq ? "WithIQ" : "LevelZeroOnly") +
         (c.beside ? "StoredBeside" : "");
}

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << case_text(c); }

std::string case_name(const ::testing::TestParamInfo<ResumeCase>& info) { return case_text(info.param); }

class Stage1Resume : public ::testing::TestWithParam<ResumeCase> {
 protected:
  void SetUp() override {
    options.enableIQ = GetParam().iq;
    switch (GetParam().collection) {
      case Collection::TwoGroups: {
        GuppiFileParams a = stage1_params(11);
        a.blocks_per_file = 5;
        fx.addFiles("a", a);
        GuppiFileParams b = stage1_params(23);
        b.obsfreq = 1003.3;
        b.files = 1;
        // 1920 samples in whole hops: every batch end can anchor a replay, and
        // the last, partial batch of each pass reaches the next time row.
        b.blocks_per_file = 10;
        b.samples_per_block = 192;
        fx.addFiles("b", b);
        break;
      }
      case Collection::Gaps: {
        GuppiFileParams g = stage1_params(31);
        g.blocks_per_file = 6;
        // Block starts in samples: +10 (bridged), +500 (unbridged), -5
        // (dropped), then +200 after it, and a jump of several time rows.
        g.pktidx = {0, 200, 410, 610, 1310, 1510, 1705, 1910, 2110, 5000, 5200, 5400};
        fx.addFiles("g", g);
        break;
      }
      case Collection::Limited: {
        GuppiFileParams l = stage1_params(41);
        fx.addFiles("l", l);
        options.limitNumFFTs = 25;
        break;
      }
      case Collection::Inverted: {
        fx.addFiles("i", stage1_params(43));
        options.invChanOrder = true;
        break;
      }
    }
    sdc = fx.descriptor(options);
    budget = GetParam().beside ? fx.roomyBudget(*sdc, 7) : fx.tightBudget(*sdc, 7);
    const Stage1MemoryPlan plan = fx.plan(*sdc, budget);
    ASSERT_EQ(plan.passTileCount, 7u);
    ASSERT_EQ(plan.storeBeside, GetParam().beside);
    ASSERT_EQ(plan.placeBeside, GetParam().beside && !GetParam().iq);
    ASSERT_EQ(plan.readAhead, GetParam().beside);
    const fs::path dir = fx.prepDir("reference");
    LogCapture log({"Stage1"});
    run_stage1(fx.inputDir(), dir, sdc, budget, [&](const Level0CheckpointInfo& r) { kinds.push_back(kind_of(r)); });
    reference = read_fragments(dir, sdc->basename, options.enableIQ);
    // Intra-pass checkpoints saved while a pass ends (its last, partial batch
    // reaches the next time row) are among those resumed from.
    partialBatchCheckpoint = log.has("tf.addPartialBatch: saveFilledTiles");
  }

  // A run that ends right after checkpoint k, by a stop request or by an
  // exception (as a crash would), then a run to the end.
  void interruptAndResume(size_t k, bool crash, bool junk) {
    const std::string label = fmt::format("{}-{}{}", k, crash ? "crash" : "stop", junk ? "-junk" : "");
    const fs::path dir = fx.prepDir(label);
    Tiler0* running = nullptr;
    size_t seen = 0;
    try {
      run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), budget,
                 [&](const Level0CheckpointInfo&) {
                   if (++seen != k) return;
                   if (crash) throw CrashAfter();
                   running->requestStop();
                 },
                 nullptr, [&](Tiler0& t) { running = &t; });
      ASSERT_FALSE(crash) << label;
    } catch (const CrashAfter&) {
      ASSERT_TRUE(crash) << label;
    }
    if (junk) append_junk(dir, sdc->basename);
    std::vector<std::string> resumed;
    StageProgress progress;
    run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), budget,
               [&](const Level0CheckpointInfo& r) { resumed.push_back(kind_of(r)); }, &progress);
    // The resumed run saves exactly the checkpoints the interrupted one had still to save.
    const size_t already = crash ? k : seen;
    ASSERT_EQ(resumed.size(), kinds.size() - std::min(already, kinds.size())) << label;
    const std::string diff = compare_fragments(reference, read_fragments(dir, sdc->basename, options.enableIQ));
    EXPECT_EQ(diff, "") << label << " after a " << kinds[k - 1] << " checkpoint";
    // More than equal images: the replay rebuilds the very same records.
    EXPECT_EQ(file_bytes(fragment_sdm(dir, sdc->basename)), file_bytes(fragment_sdm(fx.prepDir("reference"), sdc->basename)))
        << label;
  }

  // Every pass-complete and group-complete checkpoint and every third
  // intra-pass one (each save costs a few file syncs).
  std::vector<size_t> stopPoints() const {
    std::vector<size_t> ks;
    for (size_t k = 1; k <= kinds.size(); ++k) {
      if (kinds[k - 1] != "intra-pass" || k % 3 == 1) ks.push_back(k);
    }
    return ks;
  }

  Stage1Fixture fx;
  Stage1Options options;
  std::shared_ptr<SDCMetadata> sdc;
  float budget = 0.0f;
  std::vector<std::string> kinds;
  StoredFragments reference;
  bool partialBatchCheckpoint = false;
};

TEST_P(Stage1Resume, EveryCheckpointKindIsInTheRun) {
  const std::set<std::string> seen(kinds.begin(), kinds.end());
  EXPECT_EQ(seen, (std::set<std::string>{"intra-pass", "pass-complete", "group-complete"}));
  EXPECT_GT(reference.tiles.size(), 0u);
  if (GetParam().collection == Collection::TwoGroups) {
    EXPECT_TRUE(partialBatchCheckpoint);
  }
  if (options.enableIQ) {
    EXPECT_GT(reference.iq.size(), 0u);
  }
}

TEST_P(Stage1Resume, StopAfterEachCheckpoint) {
  for (size_t k : stopPoints()) interruptAndResume(k, false, false);
}

TEST_P(Stage1Resume, CrashAfterEachCheckpointWithJunkAppended) {
  for (size_t k : stopPoints()) interruptAndResume(k, true, true);
}

// Work done beside the next (rows stored, batches placed, blocks read ahead) stores what a run
// doing each step at once stores, passes of the same width: the reference is
// run the other way.
TEST_P(Stage1Resume, BesideOrAtOnceStoresTheSameFiles) {
  const bool beside = !GetParam().beside;
  const float other = beside ? fx.roomyBudget(*sdc, 7) : fx.tightBudget(*sdc, 7);
  const Stage1MemoryPlan plan = fx.plan(*sdc, other);
  ASSERT_EQ(plan.passTileCount, 7u);
  ASSERT_EQ(plan.storeBeside, beside);
  ASSERT_EQ(plan.placeBeside, beside && !GetParam().iq);
  ASSERT_EQ(plan.readAhead, beside);
  const fs::path dir = fx.prepDir("other-way");
  run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), other);
  EXPECT_EQ(compare_fragments(reference, read_fragments(dir, sdc->basename, options.enableIQ)), "");
  EXPECT_EQ(file_bytes(fragment_sdm(dir, sdc->basename)), file_bytes(fragment_sdm(fx.prepDir("reference"), sdc->basename)));
}

// The process killed at a random moment, as often as it takes, then run to the end.
class Stage1Killed : public Stage1Resume {};

TEST_P(Stage1Killed, KilledAtRandomMoments) {
  const auto start = std::chrono::steady_clock::now();
  run_stage1(fx.inputDir(), fx.prepDir("timing"), Stage1Fixture::reopen(*sdc), budget);
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(options.enableIQ ? 5 : 3);
  for (int trial = 0; trial < 3; ++trial) {
    const fs::path dir = fx.prepDir(fmt::format("killed-{}", trial));
    for (int kill = 0; kill < 4; ++kill) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        try {
          run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), budget);
        } catch (...) {
          _exit(1);
        }
        _exit(0);
      }
      std::uniform_int_distribution<int64_t> delay(0, full.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "trial " << trial << " run " << kill << " failed";
        break;
      }
    }
    run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), budget);
    EXPECT_EQ(compare_fragments(reference, read_fragments(dir, sdc->basename, options.enableIQ)), "")
        << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Stage1Resume,
                         ::testing::Values(ResumeCase{Collection::TwoGroups, false}, ResumeCase{Collection::TwoGroups, true},
                                           ResumeCase{Collection::Gaps, false}, ResumeCase{Collection::Gaps, true},
                                           ResumeCase{Collection::Limited, false}, ResumeCase{Collection::Limited, true},
                                           ResumeCase{Collection::Inverted, false}, ResumeCase{Collection::Inverted, true},
                                           ResumeCase{Collection::TwoGroups, false, true},
                                           ResumeCase{Collection::TwoGroups, true, true},
                                           ResumeCase{Collection::Gaps, false, true},
                                           ResumeCase{Collection::Gaps, true, true},
                                           ResumeCase{Collection::Limited, false, true}),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Table, Stage1Killed,
                         ::testing::Values(ResumeCase{Collection::TwoGroups, false}, ResumeCase{Collection::TwoGroups, true},
                                           ResumeCase{Collection::TwoGroups, true, true}),
                         case_name);

}  // namespace
