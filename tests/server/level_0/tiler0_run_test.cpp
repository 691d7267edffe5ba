// Stage one end to end on synthetic GUPPI files: the files a run leaves, file
// groups, passes, gaps, the FFT limit, and what it refuses.

#include "stage1_fixture.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "records/sky_metadatum.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "common/stage_progress.h"
#include "server/level_0/stage1_plan.h"
#include "server/level_0/tiler0.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wrong_key.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Turns the outcome of a call into text, so that a call that unexpectedly succeeds fails the
// comparison with "(no error)" in the output. Only exceptions derived from std::exception are
// caught.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Gets the digest from the command-line tool, independently of the hashing code under test. The
// first 64 characters are the hex form of a 32-byte digest; cutting there drops the newline after
// it.
std::string b3sum(const fs::path& path) {
  return run_command("b3sum --no-names '" + path.string() + "'").substr(0, 64);
}

// Orders tiles by key so that runs which stored them in a different pass order can be compared.
// The sort is stable, so tiles with equal keys keep their stored order.
std::vector<StoredTile> sorted(std::vector<StoredTile> tiles) {
  std::stable_sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return tiles;
}

// The default collection's level-0 grid: 4 channels of 1 MHz from 998.1 MHz
// over 250 kHz tiles give fi 3992 .. 4008; 3200 samples from 100 s over rows
// of 512 us give ti 195312 .. 195318.
std::set<std::pair<int64_t, int64_t>> default_grid() {
  std::set<std::pair<int64_t, int64_t>> keys;
  // 100 s / 512 us is 195312.5 and the end at 100.0032 s is 195318.75, so the first and last rows
  // are only partly covered by data.
  for (int64_t ti = 195312; ti <= 195318; ++ti) {
    for (int64_t fi = 3992; fi <= 4008; ++fi) keys.insert({ti, fi});
  }
  return keys;
}

// Runs its tests with and without IQ, as the parameter says. A run writes its results, such as
// hashes and bounds, into the descriptor it is given, so tests that run more than once pass later
// runs a descriptor from Stage1Fixture::reopen.
class Tiler0Run : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fx.addFiles("a", stage1_params());
    options.enableIQ = GetParam();
    sdc = fx.descriptor(options);
  }

  Stage1Fixture fx;
  Stage1Options options;
  std::shared_ptr<SDCMetadata> sdc;
};

TEST_P(Tiler0Run, FreshRunLeavesConsistentFiles) {
  const fs::path prep = fx.prepDir("prep");
  StageProgress progress;
  std::vector<std::string> kinds;
  // A budget for 100 tiles exceeds the 17 of the grid, so the whole band fits in one pass. The
  // observer tests groupComplete first, because the record that ends a group must not be counted
  // as a plain pass.
  run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 100),
             [&](const Level0CheckpointInfo& r) { kinds.push_back(r.groupComplete ? "group" : r.passComplete ? "pass" : "intra"); },
             &progress);
  const StoredFragments frags = read_fragments(prep, sdc->basename, options.enableIQ); // every record's digest checked

  const fs::path sdm = fragment_sdm(prep, sdc->basename);
  // The .sdm holds one record of 88 bytes per tile and nothing else, so its size gives the tile
  // count.
  EXPECT_EQ(fs::file_size(sdm), 88 * frags.tiles.size());
  std::set<std::pair<int64_t, int64_t>> keys;
  for (const auto& t : frags.tiles) {
    EXPECT_TRUE(keys.insert({t.key[0], t.key[1]}).second) << "one pass stores each tile once";
    EXPECT_EQ(t.key[2], 0);
    EXPECT_EQ(t.key[3], 0);
  }
  EXPECT_EQ(keys, default_grid());

  // The digest of the whole .sdm, as b3sum computes it, is the descriptor's and the checkpoint's.
  const std::string digest = b3sum(sdm);
  EXPECT_EQ(sdc->sdmHash, digest);
  // Reads the descriptor back from disk with the run's key, to show that the digest was saved and
  // not only set in memory.
  const auto saved = loadSDC(sdc_file_path(prep.string(), sdc->basename), nullptr, sdc->encryptionKey.data(),
                             sdc->encryptionIv.data());
  ASSERT_TRUE(saved && saved->descriptor);
  EXPECT_EQ(saved->descriptor->sdmHash, digest);
  std::vector<uint8_t> buffer;
  // The flatbuffers table is read in place, so buffer has to live as long as root is used.
  const CheckpointTable* root = load_checkpoint_file(prep.string(), sdc, buffer, nullptr);
  ASSERT_TRUE(root && root->level0());
  EXPECT_EQ(root->level0()->sdmHash()->str(), digest);
  EXPECT_TRUE(root->level0()->groupComplete());
  if (options.enableIQ) {
    const fs::path iqm = fragment_iqm(prep, sdc->basename);
    EXPECT_EQ(fs::file_size(iqm), 88 * frags.iq.size());
    EXPECT_GT(frags.iq.size(), 0u);
    EXPECT_EQ(saved->descriptor->iqmHash, b3sum(iqm));
    EXPECT_EQ(root->level0()->iqmHash()->str(), b3sum(iqm));
  } else {
    EXPECT_EQ(root->level0()->iqmHash()->str(), "");
  }

  // Six time rows reached the next one, then the pass and the group ended.
  EXPECT_EQ(kinds, (std::vector<std::string>{"intra", "intra", "intra", "intra", "intra", "intra", "pass", "group"}));
  // The count moves once per checkpoint record: six within the pass, one for the pass and one for
  // the group make 8.
  EXPECT_EQ(progress.count.load(), kinds.size());
  // Band x time of the data: 4 MHz x 3200 samples at 1 MHz, the preparation's total.
  EXPECT_NEAR(progress.progress.load(), 4e6 * 3200 / 1e6, 1e-6);
  EXPECT_TRUE(std::isfinite(sdc->bounds.power_min) && std::isfinite(sdc->bounds.power_max));
  EXPECT_LT(sdc->bounds.power_min, sdc->bounds.power_max);
  EXPECT_DOUBLE_EQ(saved->descriptor->bounds.power_max, sdc->bounds.power_max);
}

// Tiles with no fully covered pixel (the band's and the run's edges) are a
// debug line each and one warning with their count per kind and run.
TEST_P(Tiler0Run, EmptyMaskTilesAreOneWarningPerKind) {
  struct Kind {
    const char* logger;
    const char* tiles;
    bool runs;
  };
  const Kind kinds[] = {{"Stage1Writer", "tiles", true}, {"IQWriter", "IQ tiles", options.enableIQ}};
  // The band's top edge half a pixel column (7.8125 kHz of 250 kHz / 16) into
  // its last tile: that column of tiles has no fully covered pixel.
  Stage1Fixture edge;
  GuppiFileParams p = stage1_params();
  p.obsfreq = 1000.0078125;
  edge.addFiles("e", p);
  const auto edgeSdc = edge.descriptor(options);
  const LogCapture tileLog({kinds[0].logger});
  const LogCapture iqLog({kinds[1].logger});
  run_stage1(edge.inputDir(), edge.prepDir("prep"), edgeSdc, edge.passBudget(*edgeSdc, 4));
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.logger);
    const LogCapture& log = &kind == &kinds[0] ? tileLog : iqLog;
    size_t perTile = 0;
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
      if (line.level == 1 && line.text == "mask all zeros") ++perTile;
      if (line.level > 1 && line.text.find("mask all zeros") != std::string::npos) warnings.push_back(line.text);
    }
    if (!kind.runs) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
      continue;
    }
    // The IQ grid follows the channels, so its tiles need not have such an edge.
    if (&kind == &kinds[0]) {
      ASSERT_GT(perTile, 0u) << log.dump();
    }
    std::vector<std::string> expected;
    if (perTile > 0) expected.push_back(fmt::format("mask all zeros: {} {}", perTile, kind.tiles));
    EXPECT_EQ(warnings, expected);
  }
}

TEST_P(Tiler0Run, PassesUnderASmallBudgetStoreTheSameTiles) {
  const fs::path wide = fx.prepDir("wide");
  run_stage1(fx.inputDir(), wide, sdc, fx.passBudget(*sdc, 100));
  const fs::path narrow = fx.prepDir("narrow");
  std::vector<int64_t> passStarts;
  Tiler0* tiler = nullptr;
  run_stage1(fx.inputDir(), narrow, Stage1Fixture::reopen(*sdc), fx.passBudget(*sdc, 3),
             [&](const Level0CheckpointInfo& r) {
               if (r.passComplete && !r.groupComplete) {
                 // The pass width stays 3 even for the last pass, which starts at 4007 and has
                 // only tiles 4007 and 4008 left.
                 EXPECT_EQ(r.passTileCount, 3u);
                 passStarts.push_back(r.firstActiveFreqInd);
               }
             },
             nullptr, [&](Tiler0& t) { tiler = &t; });
  // 17 tiles in passes of 3 give six starts, each 3 above the one before.
  EXPECT_EQ(passStarts, (std::vector<int64_t>{3992, 3995, 3998, 4001, 4004, 4007}));
  const auto a = read_fragments(wide, sdc->basename, false);
  const auto b = read_fragments(narrow, sdc->basename, false);
  StoredFragments sa, sb;
  // The narrow run stores all time rows of one band before the next band, so its file order
  // differs from the wide run's and both need sorting first.
  sa.tiles = sorted(a.tiles);
  sb.tiles = sorted(b.tiles);
  EXPECT_EQ(compare_fragments(sa, sb), ""); // the band layout does not change a level-0 tile
}

TEST_P(Tiler0Run, FftLimitEndsEveryPass) {
  options.limitNumFFTs = 25;
  // The descriptor made in SetUp does not carry the limit, so it has to be built again from the
  // changed options.
  sdc = fx.descriptor(options);
  const fs::path prep = fx.prepDir("limited");
  LogCapture log({"Stage1"});
  int passes = 0;
  // Passes of 7 tiles over 17 start at 3992, 3999 and 4006, which gives the three passes expected
  // below.
  run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 7),
             [&](const Level0CheckpointInfo& r) { passes += r.passComplete && !r.groupComplete; });
  EXPECT_EQ(passes, 3);
  int limited = 0;
  // Adds 1 for each matching line. The limit has to be met again in each of the three passes, not
  // just once in the run.
  for (const auto& line : log.lines()) limited += line.text == "Limiting number of FFTs to 25";
  EXPECT_GE(limited, 3);
  // 25 rows from 100 s end at 100 s + 832 us, in time row 195314.
  std::set<int64_t> rows;
  // With nfft 64 and a hop of 32 samples, 25 rows span 24 * 32 + 64 = 832 samples, or 832 us at 1
  // MHz. 100.000832 s / 512 us is 195314.125, hence the last row.
  for (const auto& t : read_fragments(prep, sdc->basename, false).tiles) rows.insert(t.key[0]);
  EXPECT_EQ(rows, (std::set<int64_t>{195312, 195313, 195314}));
}

TEST_P(Tiler0Run, FreshStartEmptiesEarlierFragments) {
  const fs::path clean = fx.prepDir("clean");
  run_stage1(fx.inputDir(), clean, sdc, fx.passBudget(*sdc, 100));
  const fs::path dirty = fx.prepDir("dirty");
  // Fragments of an earlier run without a checkpoint of this stage (the
  // engine's preparation record is the only checkpoint).
  fs::create_directories(dirty / "fragmented");
  // The junk covers files with numbers the new run does not reach and, without IQ, files it does
  // not write at all. Its 500 bytes are no multiple of the 88-byte record, so any left in front of
  // new records would shift them.
  for (const char* name : {".sdm", "-0.sds", "-1.sds", "-2.sds", ".iqm", "-0.iqs", "-1.iqs"}) {
    std::ofstream(dirty / "fragmented" / (sdc->basename + name)) << std::string(500, 'j');
  }
  {
    flatbuffers::FlatBufferBuilder fbb(1024);
    CheckpointTableBuilder root(fbb);
    // The checkpoint names another stage and holds no level-0 table, so the file exists but offers
    // this stage nothing to resume from.
    root.add_stage(CheckpointStage::PrepSdc);
    fbb.Finish(root.Finish());
    save_checkpoint_file(dirty.string(), sdc, fbb, nullptr);
  }
  run_stage1(fx.inputDir(), dirty, Stage1Fixture::reopen(*sdc), fx.passBudget(*sdc, 100));
  EXPECT_EQ(compare_fragments(read_fragments(clean, sdc->basename, options.enableIQ),
                              read_fragments(dirty, sdc->basename, options.enableIQ)),
            "");
  // Equal tiles alone would not reveal these leftovers, because the new records need only the
  // first .sds; their removal is checked separately.
  EXPECT_FALSE(fs::exists(dirty / "fragmented" / (sdc->basename + "-1.sds")));
  EXPECT_FALSE(fs::exists(dirty / "fragmented" / (sdc->basename + "-2.sds")));
  if (options.enableIQ) {
    EXPECT_FALSE(fs::exists(dirty / "fragmented" / (sdc->basename + "-1.iqs")));
  }
}

TEST_P(Tiler0Run, StopBeforeTheFirstCheckpointIsNotAFailure) {
  const fs::path prep = fx.prepDir("stopped");
  LogCapture log({"Stage1"});
  int saves = 0;
  // The last callback receives the tiler before processing, so the stop request is already set
  // when the work begins.
  EXPECT_NO_THROW(run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 100),
                             [&](const Level0CheckpointInfo&) { ++saves; }, nullptr,
                             [](Tiler0& t) { t.requestStop(); }));
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(log.has("Stop requested"));
  EXPECT_FALSE(fs::exists(chk_file_path(prep.string(), sdc->basename)));
  // The same after a resume whose descriptor names a newer .sdm than the
  // checkpoint (the save was cut between the two files).
  Tiler0* tiler = nullptr;
  // This run starts fresh and stops at its first checkpoint, leaving a checkpoint on disk for the
  // resume below.
  run_stage1(fx.inputDir(), prep, Stage1Fixture::reopen(*sdc), fx.passBudget(*sdc, 100),
             [&](const Level0CheckpointInfo&) { tiler->requestStop(); }, nullptr, [&](Tiler0& t) { tiler = &t; });
  auto resumed = Stage1Fixture::reopen(*sdc);
  // A digest of the right length that matches neither the stored .sdm nor the checkpoint. The
  // early stop must still end without an exception, although nothing has been saved that would
  // bring the three into line.
  resumed->sdmHash = std::string(64, 'f');
  EXPECT_NO_THROW(run_stage1(fx.inputDir(), prep, resumed, fx.passBudget(*sdc, 100), {}, nullptr,
                             [](Tiler0& t) { t.requestStop(); }));
}

TEST_P(Tiler0Run, SmallerBudgetOnResumeFinishesThePassInProgress) {
  const fs::path reference = fx.prepDir("reference");
  run_stage1(fx.inputDir(), reference, sdc, fx.passBudget(*sdc, 7));
  const fs::path prep = fx.prepDir("resumed");
  Tiler0* tiler = nullptr;
  run_stage1(fx.inputDir(), prep, Stage1Fixture::reopen(*sdc), fx.passBudget(*sdc, 7),
             [&](const Level0CheckpointInfo& r) {
               if (!r.passComplete) tiler->requestStop();
             },
             nullptr, [&](Tiler0& t) { tiler = &t; });
  std::vector<std::pair<int64_t, uint64_t>> passes;
  const float smaller = fx.passBudget(*sdc, 3);
  Stage1MemoryPlan held;
  run_stage1(fx.inputDir(), prep, Stage1Fixture::reopen(*sdc), smaller,
             [&](const Level0CheckpointInfo& r) {
               if (passes.empty()) held = tiler->getMemoryPlan();
               if (r.passComplete && !r.groupComplete) passes.emplace_back(r.firstActiveFreqInd, r.passTileCount);
             },
             nullptr, [&](Tiler0& t) { tiler = &t; });
  // The resumed pass keeps its 7 tiles; the passes after it take 3.
  EXPECT_EQ(passes, (std::vector<std::pair<int64_t, uint64_t>>{{3992, 7}, {3999, 3}, {4002, 3}, {4005, 3}, {4008, 3}}));
  // What the run did beside its passes was planned for the 7 tiles it held.
  const Stage1MemoryPlan planned = fx.plan(*sdc, smaller);
  EXPECT_EQ(held.passTileCount, 3u);
  EXPECT_EQ(held.bytes.tiles, planned.bytes.tiles / 3 * 7);
  EXPECT_TRUE(held.bytes.storedRow == 0 || held.bytes.storedRow == planned.bytes.storedRow / 3 * 7);
  StoredFragments a, b;
  a.tiles = sorted(read_fragments(reference, sdc->basename, false).tiles);
  b.tiles = sorted(read_fragments(prep, sdc->basename, false).tiles);
  EXPECT_EQ(compare_fragments(a, b), "");
}

// Channels from 998 to 1002 MHz fill tiles 3992 .. 4007 of 250 kHz exactly: the
// third pass of 8 tiles starts where the last channel ends and touches it
// there only. That pass has no level-0 tile, yet its batches cross time rows;
// it stores nothing new and the run ends like one of a single pass.
TEST_P(Tiler0Run, APassTouchingItsOnlyChannelAtTheEdgeGoesOn) {
  // Needs its own fixture, because fx already holds files whose band starts at 998.1 MHz and so
  // reaches into tile 4008.
  Stage1Fixture edge;
  GuppiFileParams p = stage1_params();
  // Four 1 MHz channels around 1000 MHz end at 1002 MHz, and 1002 / 0.25 = 4008 is exactly the
  // lower edge of the third pass.
  p.obsfreq = 1000.0;
  edge.addFiles("e", p);
  const auto d = edge.descriptor(options);
  std::vector<std::pair<int64_t, uint64_t>> passes;
  const fs::path narrow = edge.prepDir("narrow");
  run_stage1(edge.inputDir(), narrow, d, edge.passBudget(*d, 8), [&](const Level0CheckpointInfo& r) {
    if (r.passComplete && !r.groupComplete) passes.emplace_back(r.firstActiveFreqInd, r.passTileCount);
  });
  // The pass starting at 4008 reports no completion of its own, so two entries stand here for
  // three planned passes.
  EXPECT_EQ(passes, (std::vector<std::pair<int64_t, uint64_t>>{{3992, 8}, {4000, 8}}));
  const fs::path wide = edge.prepDir("wide");
  run_stage1(edge.inputDir(), wide, Stage1Fixture::reopen(*d), edge.passBudget(*d, 100));
  StoredFragments a = read_fragments(wide, d->basename, false);
  StoredFragments b = read_fragments(narrow, d->basename, false);
  a.tiles = sorted(a.tiles);
  b.tiles = sorted(b.tiles);
  // Seven time rows by 16 frequency tiles, 112 in all; a stored tile 4008 would raise the count.
  EXPECT_EQ(a.tiles.size(), 7u * 16);
  EXPECT_EQ(compare_fragments(a, b), "");
}

TEST_P(Tiler0Run, PlanOnlyReadsNothing) {
  const fs::path prep = fx.prepDir("plan");
  std::vector<bool> groupComplete;
  // The fourth argument selects planning only. The budget of 3 tiles would split a real run into
  // six passes.
  Tiler0 tiler(fx.inputDir().string(), prep.string(), sdc, true, fx.passBudget(*sdc, 3));
  tiler.setCheckpointObserver([&](const Level0CheckpointInfo& r) { groupComplete.push_back(r.groupComplete); });
  StageProgress progress;
  tiler.process(&progress);
  // Planning reports the group as complete in one record, with no pass or time-row records before
  // it.
  EXPECT_EQ(groupComplete, std::vector<bool>{true});
  // The .sdm is created but stays empty; file_size would throw if it were missing.
  EXPECT_EQ(fs::file_size(fragment_sdm(prep, sdc->basename)), 0u);
}

// Test names may hold only letters, digits and underscores, and must differ between the two
// parameter values.
INSTANTIATE_TEST_SUITE_P(IQ, Tiler0Run, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("WithIQ") : std::string("LevelZeroOnly"); });

// Four files of OBSFREQ 1500, 1500, 1200 and 1500 MHz: three groups in list order.
// Every level-0 record's cell and digest, by cell: the stored tiles whatever
// order the passes stored them in.
std::vector<std::string> tiles_by_cell(const fs::path& prepDir, const std::string& id) {
  const auto sdm = read_bytes(fragment_sdm(prepDir, id));
  std::vector<std::string> records;
  for (size_t at = 0; at + kMetadatumRecordSize <= sdm.size(); at += kMetadatumRecordSize) {
    const auto m = SkyMetadatum::fromRecord(sdm.data() + at);
    records.push_back(m->indexString() + " " + blake3_to_hex(m->hash.data()));
  }
  std::sort(records.begin(), records.end());
  return records;
}

// A collection shorter than a tile's span reaches some rows of each tile: the
// tiles hold those alone, so a budget takes wider passes, and every stored
// tile is the one a tile holding all its rows gives, also where the data
// crosses into the next time row and where the descriptor's span is too short.
TEST(Tiler0HeldRows, TilesHoldingTheRowsTheDataReachesStoreTheSameTiles) {
  struct Case {
    const char* name;
    int tileHeight;
    bool enableIQ;
    double spanScale;
  };
  const Case cases[] = {
      {"inside one time row", 256, false, 1.0},
      {"across two time rows", 136, false, 1.0},
      {"with IQ tiles", 256, true, 1.0},
      {"a span too short: the tiles take all their rows", 256, false, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage1Fixture fx;
    fx.addFiles("a", stage1_params());
    Stage1Options whole;
    whole.tileHeight = c.tileHeight;
    whole.enableIQ = c.enableIQ;
    whole.fileSpans = false;
    Stage1Options held = whole;
    held.fileSpans = true;
    held.spanScale = c.spanScale;
    const auto wholeSdc = fx.descriptor(whole);
    const auto heldSdc = fx.descriptor(held);
    const float budget = std::max(fx.passBudget(*wholeSdc, 100), fx.passBudget(*heldSdc, 100));
    EXPECT_EQ(fx.plan(*wholeSdc, budget).heldRows, static_cast<uint64_t>(c.tileHeight));
    EXPECT_LT(fx.plan(*heldSdc, budget).heldRows, static_cast<uint64_t>(c.tileHeight));

    run_stage1(fx.inputDir(), fx.prepDir("whole"), wholeSdc, budget);
    run_stage1(fx.inputDir(), fx.prepDir("held"), heldSdc, budget);
    const auto expected = tiles_by_cell(fx.prepDir("whole"), wholeSdc->basename);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(tiles_by_cell(fx.prepDir("held"), heldSdc->basename) == expected);
    EXPECT_EQ(heldSdc->bounds.power_min, wholeSdc->bounds.power_min);
    EXPECT_EQ(heldSdc->bounds.power_max, wholeSdc->bounds.power_max);
  }
}

// Four files of OBSFREQ 1500, 1500, 1200 and 1500 MHz: three groups in list order.
TEST(Tiler0Groups, FileGroupsFollowObsfreq) {
  Stage1Fixture fx;
  const double freqs[] = {1500, 1500, 1200, 1500};
  for (int i = 0; i < 4; ++i) {
    GuppiFileParams p = stage1_params(50 + i);
    p.files = 1;
    p.blocks_per_file = 3;
    p.obsfreq = freqs[i];
    // The second file of the first group continues the first one in time.
    const int64_t first = i == 1 ? 600 : 0;
    for (int64_t b = 0; b < 3; ++b) p.pktidx.push_back(first + 200 * b);
    fx.addFiles(fmt::format("f{}", i), p);
  }
  Stage1Options o;
  o.enableIQ = true;
  const auto sdc = fx.descriptor(o);
  const fs::path prep = fx.prepDir("prep");
  std::vector<uint64_t> groupsDone;
  run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 100), [&](const Level0CheckpointInfo& r) {
    if (r.groupComplete) groupsDone.push_back(r.groupIndex);
  });
  // The fourth file has the frequency of the first two but is not next to them in the list, so it
  // forms group 2 and does not rejoin group 0.
  EXPECT_EQ(groupsDone, (std::vector<uint64_t>{0, 1, 2}));
  const auto frags = read_fragments(prep, sdc->basename, true);
  std::set<int64_t> fes;
  // For IQ tiles the third key part is the file's position in the whole list, not in its group, so
  // the two files of group 0 stay apart.
  for (const auto& t : frags.iq) fes.insert(t.key[2]);
  EXPECT_EQ(fes, (std::set<int64_t>{0, 1, 2, 3})); // the fourth file's IQ tiles carry its list position
  // 1200 MHz lands 300 MHz = 1200 tiles of 250 kHz below 1500 MHz.
  std::set<int64_t> fi;
  for (const auto& t : frags.tiles) fi.insert(t.key[1]);
  // The bands start at 1198 and 1498 MHz, and dividing by 0.25 MHz gives tiles 4792 and 5992.
  EXPECT_TRUE(fi.count(4792) && fi.count(5992)) << "tiles of both bands";
}

TEST(Tiler0Groups, GroupsAreKnownOnceProcessStarts) {
  Stage1Fixture fx;
  GuppiFileParams a = stage1_params();
  a.files = 2;
  fx.addFiles("a", a);
  GuppiFileParams b = stage1_params();
  b.files = 1;
  b.obsfreq = 900;
  fx.addFiles("b", b);
  const auto sdc = fx.descriptor({});
  // Plan mode is enough here, since the groups are formed when process starts and do not depend on
  // any tile being computed.
  Tiler0 tiler(fx.inputDir().string(), fx.prepDir("p").string(), sdc, true, fx.passBudget(*sdc, 100));
  StageProgress progress;
  tiler.process(&progress);
  // An ASSERT, because the lines after it index into the list.
  ASSERT_EQ(tiler.getFileGroups().size(), 2u);
  EXPECT_EQ(tiler.getFileGroups()[0].size(), 2u);
  EXPECT_EQ(tiler.getFileGroups()[1].size(), 1u);
}

// Every gap kind on its own, with and without IQ; blocks start at the given samples.
TEST(Tiler0Gaps, GapsAreBridgedDroppedOrJumped) {
  struct Case {
    const char* name;
    int64_t samplesPerBlock;
    std::vector<int64_t> starts; // 8 blocks in one file
    const char* logged;
  };
  // Each case breaks the sequence once. Bridged: block 3 is due at 400 and comes at 410, 10
  // samples missing. One hop: due at 384, comes at 416, 32 missing. Unbridged: due at 800, comes
  // at 1100, and 300 missing samples hold 9 whole hops of 32. Negative: due at 600, comes at 595,
  // an overlap of 5. Jump: due at 800, comes at 4000, and 3200 missing samples span more than six
  // time rows of 512.
  const Case cases[] = {
      {"bridged", 200, {0, 200, 410, 610, 810, 1010, 1210, 1410}, "Adding 10 zeros to rawSplitBlock"},
      // Blocks of whole hops leave every row needing nfft / 2 samples: a gap of
      // exactly that completes the row and changes nothing else.
      {"exactly one hop", 192, {0, 192, 416, 608, 800, 992, 1184, 1376}, "sample gap == fftSampNeeded"},
      {"unbridged", 200, {0, 200, 400, 600, 1100, 1300, 1500, 1700}, "row gap: 9 rows. fftSampNeeded = 32"},
      {"negative", 200, {0, 200, 400, 595, 800, 1000, 1200, 1400}, "Negative sample gap: -5 samples. Dropping block"},
      {"jump", 200, {0, 200, 400, 600, 4000, 4200, 4400, 4600}, "currentTimeIndex < newTimeIndex"},
  };
  for (const auto& c : cases) {
    for (bool iq : {false, true}) {
      Stage1Fixture fx;
      GuppiFileParams p = stage1_params();
      p.files = 1;
      p.samples_per_block = c.samplesPerBlock;
      p.pktidx = c.starts;
      fx.addFiles("g", p);
      Stage1Options o;
      o.enableIQ = iq;
      const auto sdc = fx.descriptor(o);
      LogCapture log({"Stage1"});
      const fs::path prep = fx.prepDir("prep");
      EXPECT_NO_THROW(run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 100))) << c.name << (iq ? " with IQ" : "");
      EXPECT_TRUE(log.mentions(c.logged)) << c.name << (iq ? " with IQ" : "");
      // Reading checks the digest of each record, so a gap that left the stored files inconsistent
      // would throw here.
      EXPECT_NO_THROW(read_fragments(prep, sdc->basename, iq)) << c.name;
    }
  }
}

// Concatenated blocks of two parameter sets: the second block differs from the first.
fs::path two_kinds_of_block(const Stage1Fixture& fx, const GuppiFileParams& first, GuppiFileParams second,
                            const std::string& name) {
  // The single-block files are written outside the input directory, so that only the joined file
  // lands among the inputs.
  const fs::path scratch = fx.root() / "scratch";
  GuppiFileParams a = first;
  a.files = 1;
  a.blocks_per_file = 1;
  a.directio = false; // no padding that would depend on the block's place in the file
  second.directio = false;
  second.files = 1;
  second.blocks_per_file = 1;
  // The second block starts at the sample where the first ends, so no gap handling comes into play
  // before its header is compared.
  second.pktidx = {a.samples_per_block};
  const auto pa = write_guppi_files(scratch, "one", a);
  const auto pb = write_guppi_files(scratch, "two", second);
  const fs::path out = fx.inputDir() / name;
  std::ofstream o(out, std::ios::binary);
  // GUPPI blocks follow each other as header and data, so appending the bytes of one file to
  // another gives a valid two-block file.
  for (const auto& p : {pa[0], pb[0]}) {
    std::ifstream in(p, std::ios::binary);
    o << in.rdbuf();
  }
  return out;
}

TEST(Tiler0Input, OutsideInputIsChecked) {
  const GuppiFileParams base = stage1_params();
  struct Case {
    const char* name;
    std::function<void(Stage1Fixture&, GuppiFileParams&)> make;
    std::string message; // "{}" stands for the file's path
  };
  const Case cases[] = {
      {"a later block with other channels",
       [](Stage1Fixture& fx, GuppiFileParams& second) {
         second.obsnchan = 8;
         second.channels.resize(8);
         fx.addName(two_kinds_of_block(fx, stage1_params(), second, "c.raw").filename().string(), 1e6);
       },
       "Block 2 of {} has OBSNCHAN 8, expected 4"},
      {"a later block with one polarisation",
       [](Stage1Fixture& fx, GuppiFileParams& second) {
         second.npol = 1;
         fx.addName(two_kinds_of_block(fx, stage1_params(), second, "c.raw").filename().string(), 1e6);
       },
       "Block 2 of {} has NPOL 1, expected 2"},
      {"a later block of another sample rate",
       [](Stage1Fixture& fx, GuppiFileParams& second) {
         // A 2 MHz channel is sampled 2000000 times a second, against 1000000 in the first block.
         second.chan_bw = 2.0;
         fx.addName(two_kinds_of_block(fx, stage1_params(), second, "c.raw").filename().string(), 1e6);
       },
       "Block 2 of {} has sample rate 2000000, expected 1000000"},
  };
  for (const auto& c : cases) {
    Stage1Fixture fx;
    // A fresh copy for each case, so that a field changed by one does not carry over to the next.
    GuppiFileParams second = base;
    c.make(fx, second);
    const auto sdc = fx.descriptor({});
    std::string expected = c.message;
    // Each message has to contain the placeholder; without it find returns npos and replace
    // throws.
    expected.replace(expected.find("{}"), 2, (fx.inputDir() / "c.raw").string());
    EXPECT_EQ(message_of([&] { run_stage1(fx.inputDir(), fx.prepDir("p"), sdc, fx.passBudget(*sdc, 100)); }),
              expected)
        << c.name;
  }

  // The first header decides the polarisations; names never leave the downloads directory.
  Stage1Fixture fx;
  GuppiFileParams one = stage1_params();
  one.npol = 1;
  fx.addFiles("one", one);
  auto sdc = fx.descriptor({});
  // The constructor itself refuses the input, so process is not called.
  EXPECT_EQ(message_of([&] { Tiler0(fx.inputDir().string(), fx.prepDir("p").string(), sdc, false, 1.0f); }),
            "npols != 2! 1");
  // The file still has one polarisation, so a message with this name shows that the name is
  // refused before the polarisation check is reached.
  sdc->iqFiles[0].filename = "../one.0000.raw";
  EXPECT_THAT(message_of([&] { Tiler0(fx.inputDir().string(), fx.prepDir("p").string(), sdc, false, 1.0f); }),
              HasSubstr("../one.0000.raw"));
}

TEST(Tiler0Input, TamperingIsReported) {
  struct Case {
    const char* name;
    // Changes files after a run stopped at its third checkpoint; may change the descriptor.
    std::function<void(const fs::path& prep, std::shared_ptr<SDCMetadata>& sdc)> tamper;
    std::string message;
  };
  const Case cases[] = {
      {"a changed .sdm",
       [](const fs::path& prep, std::shared_ptr<SDCMetadata>& sdc) {
         // Opening for both input and output keeps the contents. Replacing one byte leaves the
         // size unchanged, so only the digest can reveal the change.
         std::fstream f(fragment_sdm(prep, sdc->basename), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(3);
         f.put('\x7f');
       },
       "Checkpoint file has meta file"},
      {"another key",
       [](const fs::path& prep, std::shared_ptr<SDCMetadata>& sdc) {
         replace_with_key_that_fails(chk_file_path(prep.string(), sdc->basename), sdc->encryptionKey.data(),
                                     sdc->encryptionIv.data());
       },
       "Failed to decrypt checkpoint file"},
      {"a shortened .sds",
       [](const fs::path& prep, std::shared_ptr<SDCMetadata>& sdc) {
         // Ten bytes are fewer than the checkpoint's recorded write position, so the resume cannot
         // seek to it.
         fs::resize_file(sds_file_path(prep.string(), sdc->basename, 0, true), 10);
       },
       "Failed to seek to position"},
  };
  for (const auto& c : cases) {
    Stage1Fixture fx;
    fx.addFiles("a", stage1_params());
    const auto sdc = fx.descriptor({});
    const fs::path prep = fx.prepDir("p");
    Tiler0* tiler = nullptr;
    int saves = 0;
    run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 100),
               [&](const Level0CheckpointInfo&) {
                 // The third record falls within the single pass, after three of its six time-row
                 // checkpoints, so tiles, a checkpoint and an unfinished pass are all on disk.
                 if (++saves == 3) tiler->requestStop();
               },
               nullptr, [&](Tiler0& t) { tiler = &t; });
    // The tampering acts on a reopened descriptor, which leaves the one from the first run as it
    // was.
    auto resumed = Stage1Fixture::reopen(*sdc);
    c.tamper(prep, resumed);
    EXPECT_THAT(message_of([&] { run_stage1(fx.inputDir(), prep, resumed, fx.passBudget(*sdc, 100)); }),
                HasSubstr(c.message))
        << c.name;
  }

  // The final check: an .sdm that is not the one the last save recorded.
  Stage1Fixture fx;
  fx.addFiles("a", stage1_params());
  const auto sdc = fx.descriptor({});
  const fs::path prep = fx.prepDir("p");
  LogCapture log({"Stage1"});
  EXPECT_EQ(message_of([&] {
              run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 100), [&](const Level0CheckpointInfo& r) {
                // The group record is the last one, so no later save takes in the extra byte. The
                // temporary stream closes at the end of the statement, which puts the byte in the
                // file before the final check reads it.
                if (r.groupComplete) std::ofstream(fragment_sdm(prep, sdc->basename), std::ios::app) << "x";
              });
            }),
            "sdm hash mismatch");
  // The file is hashed again after the run, extra byte included, while sdmHash still holds the
  // digest of the last save.
  EXPECT_TRUE(log.has(fmt::format("sdm hash mismatch: {} != {}", blake3_file_hex(fragment_sdm(prep, sdc->basename)),
                                  sdc->sdmHash)));
}

// A budget that holds no pass is refused by name and amount before any file is
// touched; the smallest that holds one runs passes of one tile.
TEST(Tiler0Budget, BudgetBelowOnePassIsRefusedBeforeWriting) {
  Stage1Fixture fx;
  fx.addFiles("a", stage1_params());
  for (const bool iq : {false, true}) {
    Stage1Options o;
    o.enableIQ = iq;
    const auto sdc = fx.descriptor(o);
    const fs::path prep = fx.prepDir(iq ? "iq" : "plain");
    LogCapture log({"Stage1"});
    const std::string message = message_of([&] { run_stage1(fx.inputDir(), prep, sdc, 0.01f); });
    // The pattern must match the whole message, hence the escaped brackets; only the last two
    // digits of the need are left open. One tile can need 2 channels: tile 3996 covers 999.0 to
    // 999.25 MHz, across the channel edge at 999.1.
    EXPECT_THAT(message, ::testing::MatchesRegex("Memory budget of 0.01 GB is too small: a pass of one frequency tile "
                                                 "\\(2 channels of 200 samples per block, nfft 64, tiles of 16 x 16" +
                                                 std::string(iq ? " with IQ" : "") + "\\) needs 0\\.0[0-9][0-9] GB"));
    EXPECT_TRUE(log.mentions(message));
    EXPECT_TRUE(fs::is_empty(prep)) << "nothing written";

    std::vector<uint64_t> widths;
    // Uses the same directory as the refused run, which works as a fresh start because that run
    // left it empty.
    run_stage1(fx.inputDir(), prep, sdc, fx.passBudget(*sdc, 1), [&](const Level0CheckpointInfo& r) {
      if (r.passComplete && !r.groupComplete) widths.push_back(r.passTileCount);
    });
    // One pass for each of the 17 frequency tiles, 3992 to 4008.
    EXPECT_EQ(widths, std::vector<uint64_t>(17, 1)) << (iq ? "with IQ" : "level 0 only");
  }
}

TEST(Tiler0Budget, BudgetFromTheConfiguration) {
  Stage1Fixture fx;
  fx.addFiles("a", stage1_params());
  const auto sdc = fx.descriptor({});
  Config::create_instance();
  auto& engine = Config::config_struct()->server.engine;
  // A copy and not a reference, so the settings changed through engine in the loop can be put
  // back.
  const auto saved = engine;
  struct Case {
    int32_t method;
    float limit;
    std::string message; // its start; empty: constructed
  };
  // For method 2 the limit is itself the budget in GB, as the 1e-06 in its message shows. Method 3
  // with 1e9 asks for far more than a machine has, and 4 is not accepted.
  const Case cases[] = {
      {4, 80.0f, "Invalid memory limit method"},
      {3, 1e9f, "Not enough memory available"},
      {2, 1e-6f, "Memory budget of 1e-06 GB is too small: "},
      {2, 1.0f, ""}, // all 17 tiles of the 4 channels in one pass
  };
  for (const auto& c : cases) {
    engine.memory_limit_method = c.method;
    engine.memory_limit = c.limit;
    LogCapture log({"Stage1"});
    std::string message;
    try {
      // The budget of -1 makes the constructor take its limit from the configuration. The pass
      // width is already known then, before process is called.
      Tiler0 tiler(fx.inputDir().string(), fx.prepDir("p").string(), sdc, false, -1.0f);
      EXPECT_EQ(tiler.getPassTileCount(), 17u);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (c.message.empty()) {
      EXPECT_EQ(message, "") << c.method;
    } else {
      EXPECT_THAT(message, ::testing::StartsWith(c.message)) << c.method;
    }
    // The available memory is logged before the limit is judged, so the line appears for refused
    // settings as well.
    EXPECT_TRUE(log.mentions("Available memory: ")) << c.method;
  }
  // The configuration is shared by the whole process. An ASSERT added to the loop would return
  // before this point and leave the changed limits to later tests.
  engine = saved;
  Config::reset();
}

}  // namespace
