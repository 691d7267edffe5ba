/*
 * Runs the stage 2 merge on small fragment fixtures that are damaged, incomplete or blocked, and
 * checks that it throws and leaves no checkpoint marked complete. A test writes a fixture
 * directory, spoils something either before the merge or from the hook that runMerge calls as
 * records are walked, and then looks at the exception, the captured log and the checkpoint. The
 * directory and its descriptor carry the state between these steps. The moment of the damage
 * matters, since the same change made earlier or later can meet a different check with a different
 * text.
 */
#include "merge_test_util.h"

#include "common/hash.h"
#include "records/checkpoint_file.h"
#include "records/metadata_files.h"
#include "support/log_capture.h"
#include "support/store_bytes.h"
#include "support/wrong_key.h"

#include <spdlog/common.h>

#include <unistd.h>

using namespace merge_test;

// Cases name only the fields they need; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Differs from the next text only by the word "data". This one is expected for tiles that are
// copied, the other for tiles merged from several fragments, so the exact text shows which path
// noticed the change.
constexpr const char* kSdsCopyChanged =
    ".sds changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to delete "
    "the current state.";
constexpr const char* kSdsDataChanged =
    ".sds data changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to "
    "delete the current state.";
constexpr const char* kIqsChanged =
    ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean enabled to delete "
    "the current state.";
constexpr const char* kCheckpointInvalid =
    "Stage 2 checkpoint is invalid. You must re-process with Force Clean enabled to delete the current state.";

FixtureTile tile(int64_t ti, int64_t fi, float base, uint8_t weight) {
  return fixtureTile(ti, fi, 16, 16, base, 0.5f, 0.25f, weight);
}

// Tiles (0,0) x2 (merged), (0,1) and (1,1) (copied), each fragment in its own
// data file; IQ records with one duplicate key.
FragmentFixtureSpec spec(bool withIQ = true) {
  FragmentFixtureSpec s;
  // The number of tiles sets the record numbers used by the hooks below: four fragments are walked
  // as 0 to 3, so the IQ walk starts at 4. Adding or removing a tile means changing those numbers
  // too. The two (0, 0) fragments are listed with (0, 1) between them, so a merged key need not
  // have its fragments side by side.
  s.tiles = {tile(0, 0, 1.0f, 100), tile(0, 1, 2.0f, 255), tile(0, 0, 4.0f, 100), tile(1, 1, 3.0f, 255)};
  s.dataFileLimit = 1;
  s.enableIQ = withIQ;
  if (withIQ) {
    s.iq = {FixtureIQ{.ti = 0, .fi = 0, .fes = 0, .ci = 0, .bytes = std::vector<uint8_t>(30, 1)},
            FixtureIQ{.ti = 0, .fi = 0, .fes = 0, .ci = 0, .bytes = std::vector<uint8_t>(30, 2)},
            FixtureIQ{.ti = 0, .fi = 1, .fes = 0, .ci = 0, .bytes = std::vector<uint8_t>(30, 3)}};
  }
  return s;
}

// Fragment record of tile (ti, fi), the k-th of that key in file order.
SkyMetadatum fragmentOf(const std::string& dir, const SDCMetadata& sdc, int64_t ti, int64_t fi, int k = 0) {
  // k is decremented only when both indices match, because && stops earlier otherwise. For (0, 0)
  // with k = 1, the first match sees 1 and leaves 0, and the second sees 0 and is returned.
  for (const auto& m : readSdm(sdm_file_path(dir, sdc.basename, true)))
    if (m.ti == ti && m.fi == fi && k-- == 0) return m;
  throw std::runtime_error("no such fragment");
}

void flipInRecord(const std::string& dir, const SDCMetadata& sdc, const SkyMetadatum& m) {
  // Half the size past the start lies inside any non-empty record. The .sdm is not touched, so its
  // entry still points at the record and only the data has changed.
  flipByte(sds_file_path(dir, sdc.basename, m.fileIndex, true), m.startBytes + m.sizeBytes / 2);
}

void saveMergeCheckpoint(const std::string& dir, const std::shared_ptr<SDCMetadata>& sdc, bool withTable,
                         const std::string& sdm, const std::string& iqm) {
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<MergeCheckpointTable> merge;
  if (withTable) {
    // FlatBuffers needs the strings finished before the table that refers to them is started.
    // Without withTable, merge stays a null offset and the field is left out, which gives a
    // Merge-stage checkpoint that carries no merge state.
    const auto s = builder.CreateString(sdm);
    const auto q = builder.CreateString(iqm);
    merge = CreateMergeCheckpointTable(builder, false, s, q);
  }
  builder.Finish(CreateCheckpointTable(builder, CheckpointStage::Merge, 0, merge));
  save_checkpoint_file(dir, sdc, builder, named_logger("Stage2"));
}

struct Prepared {
  std::string dir;
  std::shared_ptr<SDCMetadata> sdc;
};

// An expectation left empty is skipped, so a case should set text or contains; with neither, any
// std::runtime_error would satisfy it.
struct FailureCase {
  const char* name;
  bool withIQ = true;
  bool startCheckpoint = false; // a stopped run left the start checkpoint first
  std::function<void(Prepared&)> damage;
  std::string text;      // exact exception text ("" when `contains` is used)
  std::string contains;  // part of the exception text
  std::vector<std::pair<int, std::string>> logs; // (level, exact text)
  std::string logMentions;
};

} // namespace

TEST(Tile0MergerFailure, TamperingIsReportedAndNothingIsMarkedComplete) {
  // The same flipped .sdm byte is used twice to reach two checks: after a start checkpoint it is
  // reported as a hash mismatch, and without one the error comes from loading the file. For the
  // merged tile, k = 1 damages the second (0, 0) fragment rather than the first.
  const FailureCase cases[] = {
      {.name = "fragment .sdm changed after the start checkpoint",
       .startCheckpoint = true,
       .damage = [](Prepared& p) { flipByte(sdm_file_path(p.dir, p.sdc->basename, true), 3); },
       .text = "Fragmented sdm hash mismatch",
       .logMentions = "Fragmented sdm hash mismatch: "},
      {.name = "fragment .sdm changed before stage 2",
       .damage = [](Prepared& p) { flipByte(sdm_file_path(p.dir, p.sdc->basename, true), 3); },
       .contains = "during loadFragmentedSDM"},
      {.name = "record of a copied tile changed",
       .damage = [](Prepared& p) { flipInRecord(p.dir, *p.sdc, fragmentOf(p.dir, *p.sdc, 0, 1)); },
       .text = kSdsCopyChanged,
       .logs = {{spdlog::level::debug, ".sds outputSkyFromInput - hashes differed for ti(0) fi(1) tz(0) fz(0)"},
                {spdlog::level::err, ".sds hashes differed"}}},
      {.name = "record of a merged tile changed",
       .damage = [](Prepared& p) { flipInRecord(p.dir, *p.sdc, fragmentOf(p.dir, *p.sdc, 0, 0, 1)); },
       .text = kSdsDataChanged,
       .logs = {{spdlog::level::debug, ".sds - getSDSData hashes differed for ti(0) fi(0) tz(0) fz(0)"},
                {spdlog::level::err, ".sds - hashes differed"}}},
      {.name = "fragment data file cut short",
       .damage =
           [](Prepared& p) {
             // Cutting the file to one byte less than the record makes it too short wherever the
             // record starts. Tile (1, 1) has a single fragment, so the text of the copying path
             // is expected.
             const auto m = fragmentOf(p.dir, *p.sdc, 1, 1);
             fs::resize_file(sds_file_path(p.dir, p.sdc->basename, m.fileIndex, true), m.sizeBytes - 1);
           },
       .text = kSdsCopyChanged},
      {.name = "fragment data file missing",
       .damage =
           [](Prepared& p) {
             // The .sdm still lists this file, so the merge tries to open it.
             fs::remove(sds_file_path(p.dir, p.sdc->basename, fragmentOf(p.dir, *p.sdc, 1, 1).fileIndex, true));
           },
       .contains = "Unable to open "},
      {.name = "IQ record changed",
       .damage = [](Prepared& p) { flipByte(iqs_file_path(p.dir, p.sdc->basename, 1, true), 5); },
       .text = kIqsChanged,
       .logs = {{spdlog::level::debug, ".iqs - hashes differed for ti(0) fi(0) fes(0) ci(0)"},
                {spdlog::level::err, ".iqs hashes differed"}}},
      {.name = "fragment .iqm changed after the start checkpoint",
       .startCheckpoint = true,
       .damage = [](Prepared& p) { flipByte(iqm_file_path(p.dir, p.sdc->basename, true), 3); },
       .text = "Fragmented iqm hash mismatch",
       .logMentions = "Fragmented iqm hash mismatch: "},
      {.name = "checkpoint under another key",
       .startCheckpoint = true,
       .damage =
           [](Prepared& p) {
             replace_with_key_that_fails(chk_file_path(p.dir, p.sdc->basename), p.sdc->encryptionKey.data(),
                                         p.sdc->encryptionIv.data());
           },
       .text = "Failed to decrypt stage 2 checkpoint"},
      {.name = "stage-2 checkpoint without its merge state",
       .damage = [](Prepared& p) { saveMergeCheckpoint(p.dir, p.sdc, false, "", ""); },
       .text = kCheckpointInvalid},
      {.name = "checkpoint that decrypts to no checkpoint",
       .damage =
           [](Prepared& p) {
             // The junk is encrypted with the descriptor's own key and iv, so the failure has to
             // come from the content and not from decryption. A failed ASSERT_TRUE leaves only
             // this lambda, and the merge would still run afterwards.
             std::vector<uint8_t> junk(5, 0x42), encrypted;
             ASSERT_TRUE(encrypt_aes256_cbc(junk, p.sdc->encryptionKey.data(), p.sdc->encryptionIv.data(), encrypted,
                                            nullptr));
             writeBytes(chk_file_path(p.dir, p.sdc->basename), encrypted);
           },
       .text = kCheckpointInvalid},
      {.name = "IQ checkpoint with an empty iqm digest",
       .damage = [](Prepared& p) { saveMergeCheckpoint(p.dir, p.sdc, true, p.sdc->sdmHash, ""); },
       .text = "Fragmented iqm hash is empty",
       .logs = {{spdlog::level::err, "Fragmented iqm hash is empty"}}},
      {.name = "fragment digest unknown",
       .withIQ = false,
       .damage = [](Prepared& p) { p.sdc->sdmHash.clear(); },
       .text = "Fragmented sdm hash is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Prepared p{.dir = dir.path().string(), .sdc = nullptr};
    p.sdc = writeFragmentFixture(p.dir, spec(c.withIQ));
    // Kept so that it can be put back before the final readCheckpoint, which then uses the
    // fixture's key whatever the damage or the merge did to the descriptor.
    const auto key = p.sdc->encryptionKey;
    if (c.startCheckpoint) {
      StageProgress progress;
      // Stopping at record 0 leaves the start checkpoint with no record merged yet. The descriptor
      // is then loaded again, so that the second run starts from the stored state and not from the
      // object the first run used.
      runMerge(p.dir, p.sdc, progress, RollingDataFile::maxDataFileBytes, stopAt(0));
      p.sdc = loadFixtureDescriptor(p.dir, *p.sdc);
    }
    c.damage(p);
    // Created after the stopped run and the damage, so the messages checked below come from the
    // merge under test.
    LogCapture log({"Stage2"});
    try {
      runMerge(p.dir, p.sdc);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
      if (!c.contains.empty()) {
        EXPECT_NE(std::string(e.what()).find(c.contains), std::string::npos) << e.what();
      }
    }
    for (const auto& [level, text] : c.logs) {
      EXPECT_TRUE(log.has(level, text)) << text << "\n" << log.dump();
    }
    if (!c.logMentions.empty()) {
      EXPECT_TRUE(log.mentions(c.logMentions)) << log.dump();
    }
    p.sdc->encryptionKey = key;
    EXPECT_FALSE(readCheckpoint(p.dir, p.sdc).complete);
  }
}

TEST(Tile0MergerFailure, EmptyFragmentMetadata) {
  struct Case {
    const char* name;
    FragmentFixtureSpec spec;
    const char* text;
  };
  FragmentFixtureSpec noTiles;
  // Has tiles but no IQ records, and IQ is switched on afterwards. The merge therefore gets past
  // the .sdm and fails on the .iqm, while the spec without tiles fails on the .sdm.
  FragmentFixtureSpec noIQ = spec(false);
  noIQ.enableIQ = true;
  const Case cases[] = {{"no spectrogram fragment", noTiles, "Unable to read anything from file sdm"},
                        {"no IQ fragment", noIQ, "Unable to read anything from file iqm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sdc = writeFragmentFixture(dir.path().string(), c.spec);
    try {
      runMerge(dir.path().string(), sdc);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_FALSE(readCheckpoint(dir.path().string(), sdc).complete);
  }
}

TEST(Tile0MergerFailure, ShortWritesNeverCompleteTheStage) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir, const SDCMetadata&)> fullFile;
    uint64_t walked;  // the disk fills before this record: 0-3 the spectrogram walk, 4 on the IQ walk
  };
  const Case cases[] = {
      {"data file on a full disk", [](auto& d, auto& s) { return sds_file_path(d, s.basename, 0, false); }, 0},
      {"metadata file on a full disk", [](auto& d, auto& s) { return sdm_file_path(d, s.basename, false); }, 0},
      {"IQ data file on a full disk", [](auto& d, auto& s) { return iqs_file_path(d, s.basename, 0, false); }, 4},
      {"IQ metadata file on a full disk", [](auto& d, auto& s) { return iqm_file_path(d, s.basename, false); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = writeFragmentFixture(prep, spec());
    // The last argument false selects the merged file, where true selects a fragment file. The
    // path is worked out before the run because the hook needs it while the merge is going on.
    const std::string path = c.fullFile(prep, *sdc);
    StageProgress progress;
    int filled = 0;
    // Called with the number of records walked so far, and acts only at the one the case names.
    // Filling the disk for an IQ file at 4 lets the spectrogram walk finish first.
    const auto fill = [&](Tile0Merger&, uint64_t walked) {
      if (walked == c.walked) filled = fill_disk_under(path);
    };
    try {
      runMerge(prep, sdc, progress, RollingDataFile::maxDataFileBytes, fill);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the start, so this tests for a prefix. The path is
      // looked for separately, to show that the failure concerns the file that was meant to run
      // out of space.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to write ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    // Shows that the hook really ran and filled something; otherwise a write error with another
    // cause could pass for the intended one.
    EXPECT_GT(filled, 0);
    const auto state = readCheckpoint(prep, sdc);
    EXPECT_EQ(state.stage, 1);
    EXPECT_FALSE(state.complete);
  }
}

TEST(Tile0MergerFailure, PlantedLinksAtTheMergedFilesAreRefused) {
  const std::vector<uint8_t> outsideBytes = {9, 8, 7};
  const std::function<std::string(const std::string&, const SDCMetadata&)> planted[] = {
      [](auto& d, auto& s) { return sds_file_path(d, s.basename, 0, false); },
      [](auto& d, auto& s) { return sdm_file_path(d, s.basename, false); },
      [](auto& d, auto& s) { return iqs_file_path(d, s.basename, 0, false); },
      [](auto& d, auto& s) { return iqm_file_path(d, s.basename, false); },
  };
  for (const auto& pathOf : planted) {
    TempDir outside;
    // The target lies in a directory of its own, apart from the merge's, so its unchanged bytes at
    // the end show that nothing was written through the link.
    writeBytes(outside / "target", outsideBytes);
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = writeFragmentFixture(prep, spec());
    const std::string link = pathOf(prep, *sdc);
    SCOPED_TRACE(link);
    fs::create_symlink(outside / "target", link);
    try {
      runMerge(prep, sdc);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refusing to write " + link + ": it is not a regular file");
    }
    EXPECT_EQ(readBytes(outside / "target"), outsideBytes);
    EXPECT_FALSE(readCheckpoint(prep, sdc).complete);
  }
}

TEST(Tile0MergerFailure, MergedMetadataIsCheckedBeforeTheCompleteCheckpoint) {
  TempDir referenceDir;
  // An undisturbed merge of the same spec gives the directory contents that the repaired run must
  // match at the end.
  auto referenceSdc = writeFragmentFixture(referenceDir.path().string(), spec());
  runMerge(referenceDir.path().string(), referenceSdc);
  const auto expected = snapshot(referenceDir.path());

  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, spec());
  const auto sdm = sdm_file_path(prep, sdc->basename, false);
  LogCapture log({"Stage2"});
  StageProgress progress;
  // Records 0-3 are the spectrogram walk; the merged .sdm is closed when the IQ walk starts.
  auto damage = [&](Tile0Merger&, uint64_t walked) {
    // Before record 4 the merged .sdm is still being written. Appending one byte once it is closed
    // leaves the merge's own writing undisturbed, so only the later hash check can notice the
    // change.
    if (walked == 4) {
      auto bytes = readBytes(sdm);
      bytes.push_back(0);
      writeBytes(sdm, bytes);
    }
  };
  try {
    runMerge(prep, sdc, progress, RollingDataFile::maxDataFileBytes, damage);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sdm hash mismatch");
  }
  EXPECT_TRUE(log.mentions("sdm hash mismatch: ")) << log.dump();
  EXPECT_FALSE(readCheckpoint(prep, sdc).complete);

  // Runs again in the same directory without the hook. Equal snapshots mean that the extra byte is
  // gone and that the failed run left nothing behind.
  runMerge(prep, loadFixtureDescriptor(prep, *sdc));
  EXPECT_EQ(snapshot(dir.path()), expected);
}

TEST(Tile0MergerFailure, BadInputDirectoryIsLoggedAndTheStageFails) {
  TempDir dir;
  auto sdc = writeFragmentFixture(dir.path().string(), spec(false));
  const std::string missing = (dir / "missing").string();
  const std::string file = (dir / "plain").string();
  writeBytes(file, {1});
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {{missing, "Input path " + missing + " does not exist"},
                        {file, "Input path " + file + " is not a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir out;
    LogCapture log({"Stage2"});
    // The constructor only logs the bad path and does not throw, so the log is checked before
    // process is called. The output goes to a separate directory, which is where the checkpoint is
    // looked for.
    Tile0Merger merger(c.input, out.path().string(), sdc);
    EXPECT_TRUE(log.has(spdlog::level::err, c.text)) << log.dump();
    StageProgress progress;
    EXPECT_THROW(merger.process(progress), std::runtime_error);
    EXPECT_FALSE(readCheckpoint(out.path().string(), sdc).complete);
  }
}

TEST(Tile0MergerFailure, UnreadableCheckpointIsLogged) {
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, spec(false));
  const std::string chk = chk_file_path(prep, sdc->basename);
  fs::remove(chk);
  // Makes a directory at the checkpoint's own path, with an entry inside it. It can be neither
  // read nor replaced as a file, and since it is not empty a plain remove fails on it too.
  fs::create_directories(fs::path(chk) / "x");
  LogCapture log({"Stage2"});
  // The merge starts afresh; a checkpoint path that is a directory then cannot be replaced.
  EXPECT_THROW(runMerge(prep, sdc), std::runtime_error);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to open checkpoint file " + chk + " for reading")) << log.dump();
}
