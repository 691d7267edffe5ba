// Stages run again on a collection they have finished, or started on inputs
// that fail their checks: a finished stage does nothing, a failed start
// changes no stored file.

#include "guppi_collection.h"
#include "pyramid_helpers.h"

#include "common/stage_progress.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"
#include "support/fragment_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

using Snapshot = std::map<std::string, std::vector<uint8_t>>;

// The engine reads the descriptor back from disk before every stage of a resumed job.
std::shared_ptr<SDCMetadata> fromDisk(const GuppiCollection& c) {
  return loadFixtureDescriptor(c.prep.string(), *c.sdc);
}

void stage1(const GuppiCollection& c) {
  StageProgress progress;
  Tiler0 stage(c.downloads.string(), c.prep.string(), fromDisk(c), false, kGuppiCollectionBudgetGb);
  stage.process(&progress);
}

void stage2(const GuppiCollection& c) {
  StageProgress progress;
  Tile0Merger stage(c.prep.string(), c.prep.string(), fromDisk(c));
  stage.process(progress);
}

void stage3(const GuppiCollection& c) {
  StageProgress progress;
  // 21 tiles are 7 * 3, enough for three levels one way and two the other. Fixing the number keeps
  // the chunks independent of the machine's memory.
  TilerN stage(fromDisk(c), c.prep.string(), overrideForTiles(21, c.tile, c.tile));
  stage.process(progress);
}

// The collection after stages 1 .. last, the first run with the engine's descriptor.
GuppiCollection collectionThrough(const fs::path& root, int last) {
  GuppiCollection c = guppiCollection(root);
  {
    // stage1() is not used here because it loads the descriptor from disk, while the first run
    // takes the one held by the collection. The later stages do load it again and so see what the
    // stage before them stored.
    StageProgress progress;
    Tiler0 stage(c.downloads.string(), c.prep.string(), c.sdc, false, kGuppiCollectionBudgetGb);
    stage.process(&progress);
  }
  if (last >= 2) stage2(c);
  if (last >= 3) stage3(c);
  return c;
}

// Equal counts and every earlier name found again mean the same set of files, so an added file is
// caught as well as a lost one. A failed ASSERT leaves only this helper; the calling test goes on.
void expectSame(const Snapshot& before, const Snapshot& after, const std::string& why) {
  ASSERT_EQ(after.size(), before.size()) << why;
  for (const auto& [name, bytes] : before) {
    const auto it = after.find(name);
    ASSERT_NE(it, after.end()) << why << ": " << name << " is gone";
    // Comparing inside EXPECT_TRUE makes a failure name the file without printing its bytes.
    EXPECT_TRUE(it->second == bytes) << why << ": " << name << " changed";
  }
}

// Changes one bit and keeps the file's length, so only a check of the content can notice it. The
// offset must lie inside the file: past the end the read fails, the stream stays in its failed
// state and nothing is written.
void flipByte(const fs::path& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  // The read has moved the file position on by one, and switching from reading to writing needs a
  // seek in between.
  f.seekp(static_cast<std::streamoff>(at));
  c = static_cast<char>(c ^ 0x01);
  f.write(&c, 1);
}

TEST(StageRerun, AFinishedCollectionStaysByteIdentical) {
  ensure_loggers();
  TempDir dir;
  const GuppiCollection c = collectionThrough(dir.path(), 3);
  // Taken after stage 3, so a rerun of an early stage that touched the output of a later one would
  // show as well.
  const Snapshot finished = snapshot(c.prep.string());

  {
    // Equal bytes could also come from merging again with the same result; the log line shows that
    // stage 2 stopped at its checkpoint.
    LogCapture log({"Stage2"});
    ASSERT_NO_THROW(stage2(c));
    EXPECT_TRUE(log.has("Checkpoint indicates that merge is complete")) << log.dump();
  }
  expectSame(finished, snapshot(c.prep.string()), "stage 2 again");

  ASSERT_NO_THROW(stage1(c));
  ASSERT_NO_THROW(stage2(c));
  ASSERT_NO_THROW(stage3(c));
  expectSame(finished, snapshot(c.prep.string()), "stages 1, 2 and 3 again");
}

TEST(StageRerun, AStartWhoseInputCheckFailsChangesNoFile) {
  ensure_loggers();
  struct Case {
    const char* name;
    int through;  // stages run before the damage
    std::function<void(const GuppiCollection&)> damage;
    std::function<void(const GuppiCollection&)> run;
    const char* error;
  };
  // The last argument selects the fragment file when true and the merged file when false.
  const auto fragmentSdm = [](const GuppiCollection& c) {
    return fs::path(sdm_file_path(c.prep.string(), c.sdc->basename, true));
  };
  const auto mergedSdm = [](const GuppiCollection& c) {
    return fs::path(sdm_file_path(c.prep.string(), c.sdc->basename, false));
  };
  // Error texts are matched as substrings. The last row relies on stage 1 opening its raw files
  // again even though it has already finished.
  const Case cases[] = {
      {"stage 2 on a changed fragment .sdm", 1, [&](const GuppiCollection& c) { flipByte(fragmentSdm(c), 100); },
       stage2, "hash mismatch"},
      {"stage 2 again after a stopped merge", 1,
       [&](const GuppiCollection& c) {
         // A merge checkpoint that is not complete, then a changed fragment.
         StageProgress progress;
         // The stop at the third record leaves an unfinished merge checkpoint, so the run under
         // test resumes instead of starting afresh. The observer refers to this local object,
         // which outlives the process call.
         Tile0Merger stopped(c.prep.string(), c.prep.string(), fromDisk(c));
         stopped.setRecordObserver([&](uint64_t walked) {
           if (walked == 3) stopped.requestStop();
         });
         stopped.process(progress);
         flipByte(fragmentSdm(c), 100);
       },
       stage2, "Fragmented sdm hash mismatch"},
      {"stage 3 on a changed merged .sdm", 2, [&](const GuppiCollection& c) { flipByte(mergedSdm(c), 10); }, stage3,
       "does not match the collection's sdm hash"},
      {"stage 1 with a raw file missing", 1,
       [&](const GuppiCollection& c) { fs::remove(c.downloads / c.sdc->iqFiles.back().filename); }, stage1,
       "Failed to open file"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const GuppiCollection c = collectionThrough(dir.path(), k.through);
    k.damage(c);
    // Taken after the damage, so only changes made by the failing stage count.
    const Snapshot before = snapshot(c.prep.string());
    try {
      k.run(c);
      // ADD_FAILURE does not leave the test, so the file comparison below still runs.
      ADD_FAILURE() << k.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << k.name << ": " << e.what();
    }
    expectSame(before, snapshot(c.prep.string()), k.name);
  }
}

TEST(StageRerun, AStopBeforeTheMergeWritesLeavesEveryFile) {
  ensure_loggers();
  TempDir dir;
  const GuppiCollection c = collectionThrough(dir.path(), 1);
  const Snapshot before = snapshot(c.prep.string());
  StageProgress progress;
  Tile0Merger stage(c.prep.string(), c.prep.string(), fromDisk(c));
  // The request comes before process starts, so the merger has to notice it before its first
  // write. It then returns without an error, and even the checkpoint stays as stage 1 left it.
  stage.requestStop();
  LogCapture log({"Stage2"});
  stage.process(progress);
  EXPECT_TRUE(log.has("Stop requested"));
  expectSame(before, snapshot(c.prep.string()), "stop before the merge");
}

}  // namespace
