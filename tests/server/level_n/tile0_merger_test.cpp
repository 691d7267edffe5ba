/*
 * Merges small synthetic fragment sets in temporary directories and compares the merged records,
 * data files, descriptor and checkpoint with values worked out in the test. The helpers build
 * tiles and IQ records, specOf and iqSpec gather them into a fixture, and writeFragmentFixture
 * puts it on disk and returns the descriptor that runMerge then works on. A merge replaces the
 * digests in that descriptor, so a test that needs those of the fragments takes them before the
 * merge. The resume tests stop a merge, repeat it or combine files of two moments, and expect the
 * bytes of an uninterrupted run.
 */
#include "merge_test_util.h"

#include "records/metadata_files.h"
#include "support/log_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

using namespace merge_test;

namespace {

constexpr int kRows = 16;
constexpr int kCols = 16;

// The default steps are unequal and non-zero, so levels slope; the flat case of WeightCombinations
// passes 0 for both. The weight is one value for the whole tile, so one expected number covers
// every pixel.
FixtureTile tile(int64_t ti, int64_t fi, float base, uint8_t weight, float rowStep = 0.5f, float colStep = 0.25f) {
  return fixtureTile(ti, fi, kRows, kCols, base, rowStep, colStep, weight);
}

// Fragment records in tile order, as loadFragmentedSDM returns them.
std::vector<SkyMetadatum> fragmentsInTileOrder(const std::string& dir, const SDCMetadata& sdc) {
  // Copies the records out of the loaded set so that callers can index them. Index i matches
  // merged record i only while every tile has a single fragment.
  const auto set = loadFragmentedSDM(sdm_file_path(dir, sdc.basename, true), named_logger("Stage2"), "");
  std::vector<SkyMetadatum> out;
  for (const auto& m : *set) out.push_back(*m);
  return out;
}

// The default limit, 2^31 - 1 bytes, keeps these small fixtures in one fragment data file. It
// applies to the fragments; the merge gets its own limit through runMerge.
FragmentFixtureSpec specOf(std::vector<FixtureTile> tiles, uint64_t fragmentLimit = 2147483647) {
  FragmentFixtureSpec spec;
  spec.tiles = std::move(tiles);
  spec.dataFileLimit = fragmentLimit;
  return spec;
}

// The two record types spell the start field differently; the overloads let the roll-over test
// check both kinds with one lambda.
uint64_t startOf(const SkyMetadatum& m) { return m.startBytes; }
uint64_t startOf(const IQMetadatum& m) { return m.startByte; }

} // namespace

// The save order is (1,0), (0,1), (0,0), (1,1), so a merge that copied in file order would fail.
// The expected data file is assembled here from the fragment records and compared as a whole.
TEST(Tile0MergerCopy, SingleFragmentsAreConcatenatedInTileOrder) {
  TempDir dir;
  // Saved out of tile order, one fragment data file per record (limit 1 byte).
  const FragmentFixtureSpec spec =
      specOf({tile(1, 0, -5.0f, 255), tile(0, 1, 3.0f, 255), tile(0, 0, 7.0f, 200), tile(1, 1, -9.0f, 120)}, 1);
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, spec);
  // Taken now because the merge overwrites sdmHash with the digest of the merged .sdm; the
  // checkpoint is compared with this earlier value below.
  const std::string fragmentHash = sdc->sdmHash;
  const auto fragments = fragmentsInTileOrder(prep, *sdc);
  ASSERT_EQ(fragments.size(), 4u);

  StageProgress progress;
  runMerge(prep, sdc, progress);

  const auto merged = readSdm(sdm_file_path(prep, sdc->basename, false));
  ASSERT_EQ(merged.size(), 4u);
  std::vector<uint8_t> expectedSds;
  uint64_t offset = 0;
  const std::pair<int64_t, int64_t> order[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (size_t i = 0; i < merged.size(); ++i) {
    SCOPED_TRACE(merged[i].toString());
    EXPECT_EQ(merged[i].ti, order[i].first);
    EXPECT_EQ(merged[i].fi, order[i].second);
    EXPECT_EQ(merged[i].tz, 0);
    EXPECT_EQ(merged[i].fz, 0);
    EXPECT_EQ(merged[i].fileIndex, 0u);
    // offset is the sum of the sizes before this record: 0 for the first, the first record's size
    // for the second.
    EXPECT_EQ(merged[i].startBytes, offset);
    EXPECT_EQ(merged[i].sizeBytes, fragments[i].sizeBytes);
    EXPECT_EQ(merged[i].hash, fragments[i].hash);
    // The fragment's own file index and start are needed, since the 1-byte limit spread the four
    // fragments over separate files.
    const auto record =
        recordOf(prep, sdc->basename, fragments[i].fileIndex, fragments[i].startBytes, fragments[i].sizeBytes, true);
    expectedSds.insert(expectedSds.end(), record.begin(), record.end());
    offset += fragments[i].sizeBytes;
  }
  EXPECT_EQ(readBytes(sds_file_path(prep, sdc->basename, 0, false)), expectedSds);
  // The output rolls over by the merge's limit, not by the 1-byte limit the fragments were written
  // with.
  EXPECT_FALSE(fs::exists(sds_file_path(prep, sdc->basename, 1, false)));

  const std::string oracle = b3sum(sdm_file_path(prep, sdc->basename, false));
  EXPECT_EQ(sdc->sdmHash, oracle);
  EXPECT_EQ(loadFixtureDescriptor(prep, *sdc)->sdmHash, oracle);
  const auto state = readCheckpoint(prep, sdc);
  // The stage stays 1 even after a finished merge; completion shows in the separate flag.
  EXPECT_EQ(state.stage, 1);
  EXPECT_TRUE(state.complete);
  // The descriptor now names the merged .sdm, so the checkpoint has to keep the digest of the
  // fragment .sdm for a later run to verify.
  EXPECT_EQ(state.fragmentSdm, fragmentHash);
  EXPECT_EQ(state.fragmentIqm, "");
  EXPECT_DOUBLE_EQ(progress.progress.load(), 100.0);
  EXPECT_EQ(progress.count.load(), 2u);
}

namespace {

// A weight of 0 also turns on the checks for a tile without data, and flat those for a constant
// level.
struct MergeCase {
  const char* name;
  std::vector<FixtureTile> fragments; // all of tile (0, 0), in save order
  int weight;                         // merged weight of every pixel
  bool flat = false;                  // merged levels all equal
};

// Expected level from the stored fragments: weighted mean with the running
// weight saturating at 255 (of 200, 100, 100 the third is weighed 100 / 355).
double expectedLevel(const std::vector<DecodedTile>& fragments, int r, int c) {
  // Example with weights 200, 100, 100 and levels 0, 30, 60: the second step gives 3000 / 300 = 10
  // and caps the weight at 255, the third gives (255 * 10 + 100 * 60) / 355 = 24.08. Without the
  // cap it would be 9000 / 400 = 22.5, so the order of fragments matters.
  double level = 0.0;
  double weight = 0.0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const double m = fragments[i].weight.at<uint8_t>(r, c);
    const double l = fragments[i].levelAt(r, c);
    if (i == 0) {
      level = l;
      weight = m;
      continue;
    }
    const double t = weight + m;
    // Two zero weights give level 0 instead of a division by zero. For weights 0, 0, 40 the last
    // step is then (0 * 0 + 40 * l) / 40 = l.
    level = t > 0 ? (weight * level + m * l) / t : 0.0;
    weight = std::min(255.0, t);
  }
  return level;
}

} // namespace

// The expected levels come from the decoded fragments, not from the arguments of tile(), because
// the stored 8-bit images have already been rounded.
TEST(Tile0MergerMerge, WeightCombinations) {
  const MergeCase cases[] = {
      {.name = "200 and 100: weight 255, level (2 L1 + L2) / 3",
       .fragments = {tile(0, 0, -10.0f, 200), tile(0, 0, 20.0f, 100, 0.25f, -0.5f)},
       .weight = 255},
      {.name = "20 and 30: weight 50", .fragments = {tile(0, 0, 4.0f, 20), tile(0, 0, 9.0f, 30, -1.0f, 0.5f)},
       .weight = 50},
      {.name = "200, 100, 100: third weighed against 255",
       .fragments = {tile(0, 0, 0.0f, 200), tile(0, 0, 30.0f, 100), tile(0, 0, 60.0f, 100, 1.0f, 1.0f)},
       .weight = 255},
      {.name = "0, 0, 40: level of the third",
       .fragments = {tile(0, 0, 5.0f, 0), tile(0, 0, 6.0f, 0), tile(0, 0, -3.0f, 40)},
       .weight = 40},
      {.name = "all weights zero: no data", .fragments = {tile(0, 0, 5.0f, 0), tile(0, 0, 6.0f, 0)}, .weight = 0},
      {.name = "flat merged level",
       .fragments = {tile(0, 0, 10.0f, 100, 0.0f, 0.0f), tile(0, 0, 20.0f, 100, 0.0f, 0.0f)},
       .weight = 200,
       .flat = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string prep = dir.path().string();
    FragmentFixtureSpec spec = specOf(c.fragments);
    spec.tiles.push_back(tile(0, 1, 1.0f, 255)); // a single tile after the merged one
    auto sdc = writeFragmentFixture(prep, spec);
    std::vector<DecodedTile> stored;
    // The filter drops the extra tile (0, 1). The fragments are decoded in load order, which
    // expectedLevel needs once the weight saturates.
    for (const auto& f : fragmentsInTileOrder(prep, *sdc))
      if (f.fi == 0) stored.push_back(decodeRecord(recordOf(prep, sdc->basename, f.fileIndex, f.startBytes, f.sizeBytes, true)));
    // Fragments of one tile share their key, so a load that dropped equal keys would leave too few
    // here and falsify the expected levels.
    ASSERT_EQ(stored.size(), c.fragments.size());

    runMerge(prep, sdc);

    const auto merged = readSdm(sdm_file_path(prep, sdc->basename, false));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].ti, 0);
    EXPECT_EQ(merged[0].fi, 0);
    const auto bytes = recordOf(prep, sdc->basename, merged[0].fileIndex, merged[0].startBytes, merged[0].sizeBytes, false);
    Blake3Digest digest{};
    blake3_digest(bytes.data(), bytes.size(), digest.data());
    EXPECT_EQ(merged[0].hash, digest);
    const DecodedTile d = decodeRecord(bytes);
    EXPECT_EQ(d.ti, 0u);
    EXPECT_EQ(d.fi, 0u);
    EXPECT_TRUE(d.auxEqualsDb);
    ASSERT_EQ(d.image8.rows, kRows);
    ASSERT_EQ(d.image8.cols, kCols);
    // The tolerance below divides by scale, so zero or a non-finite value must be ruled out first.
    EXPECT_TRUE(std::isfinite(d.scale) && d.scale != 0.0f);
    if (c.weight == 0) {
      // A tile without data: all 128, scale 1, offset 0.
      EXPECT_EQ(d.scale, 1.0f);
      EXPECT_EQ(d.offset, 0.0f);
      EXPECT_EQ(cv::countNonZero(d.image8 != 128), 0);
    }
    // Equal levels leave no range to spread over 8 bits. Levels 10 and 20 at weight 100 each merge
    // to 15, which the pixel loop still checks through levelAt.
    if (c.flat) {
      EXPECT_EQ(d.scale, 1.0f);
      EXPECT_EQ(cv::countNonZero(d.image8 != 128), 0);
    }
    // One step of the 8-bit image in level units, the rounding error allowed per pixel. At scale 1
    // this accepts 15 give or take 1; the extra 1e-4 covers float arithmetic.
    const double step = 1.0 / d.scale;
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) {
        // ASSERT ends the test at the first wrong pixel, where EXPECT could report 256 of them per
        // case.
        ASSERT_EQ(d.weight.at<uint8_t>(r, col), c.weight) << r << "," << col;
        // Zero weight carries no level to compare; the checks on scale, offset and the value 128
        // cover that tile.
        if (c.weight == 0) continue;
        ASSERT_NEAR(d.levelAt(r, col), expectedLevel(stored, r, col), step + 1e-4) << r << "," << col;
      }
    // The single tile after it is copied unchanged.
    const auto copied = fragmentsInTileOrder(prep, *sdc).back();
    // Tile (0, 1) sorts after every fragment of (0, 0), so back() is that tile. An equal digest
    // shows that it was not encoded anew.
    EXPECT_EQ(merged[1].hash, copied.hash);
    EXPECT_EQ(merged[1].startBytes, merged[0].sizeBytes);
  }
}

// The merge has to bring together fragments that were saved apart: (0, 0) was saved first and
// fourth, (2, 5) third, fifth and sixth. Tile (1, 3) was saved last but must come out before (2,
// 5).
TEST(Tile0MergerMerge, MixedTilesKeepSetOrderAndDigests) {
  TempDir dir;
  const std::string prep = dir.path().string();
  // Two passes: tiles come back in the second pass with other weights.
  const FragmentFixtureSpec spec =
      specOf({tile(0, 0, 1.0f, 100), tile(0, 1, 2.0f, 255), tile(2, 5, 3.0f, 60), tile(0, 0, 4.0f, 100),
              tile(2, 5, 5.0f, 60), tile(2, 5, 6.0f, 60), tile(1, 3, 7.0f, 255)});
  auto sdc = writeFragmentFixture(prep, spec);
  const auto fragments = fragmentsInTileOrder(prep, *sdc);
  runMerge(prep, sdc);

  const auto merged = readSdm(sdm_file_path(prep, sdc->basename, false));
  const std::vector<std::pair<int64_t, int64_t>> keys = {{0, 0}, {0, 1}, {1, 3}, {2, 5}};
  ASSERT_EQ(merged.size(), keys.size());
  const auto data = readBytes(sds_file_path(prep, sdc->basename, 0, false));
  uint64_t offset = 0;
  for (size_t i = 0; i < merged.size(); ++i) {
    SCOPED_TRACE(merged[i].toString());
    EXPECT_EQ(std::make_pair(merged[i].ti, merged[i].fi), keys[i]);
    EXPECT_EQ(merged[i].startBytes, offset);
    const auto bytes = slice(data, merged[i].startBytes, merged[i].sizeBytes);
    Blake3Digest digest{};
    blake3_digest(bytes.data(), bytes.size(), digest.data());
    // Hashing the slice checks the position, the size and the digest of the record at once, for
    // merged and copied tiles alike.
    EXPECT_EQ(merged[i].hash, digest);
    const DecodedTile d = decodeRecord(bytes);
    EXPECT_EQ(static_cast<int64_t>(d.ti), merged[i].ti);
    EXPECT_EQ(static_cast<int64_t>(d.fi), merged[i].fi);
    offset += merged[i].sizeBytes;
  }
  // The records fill the data file exactly, with no bytes left after the last one.
  EXPECT_EQ(offset, data.size());
  // Single-fragment tiles are the fragment bytes themselves.
  for (const auto& f : fragments) {
    // By the keys above, (0, 1) is merged record 1 and (1, 3) is merged record 2.
    if (f.ti == 0 && f.fi == 1) {
      EXPECT_EQ(merged[1].hash, f.hash);
    }
    if (f.ti == 1 && f.fi == 3) {
      EXPECT_EQ(merged[2].hash, f.hash);
    }
  }
  // 100 + 100 = 200 here and 3 * 60 = 180 on the next line, both below the cap of 255. One pixel
  // is enough because the weights are uniform.
  EXPECT_EQ(decodeRecord(slice(data, merged[0].startBytes, merged[0].sizeBytes)).weight.at<uint8_t>(3, 3), 200);
  EXPECT_EQ(decodeRecord(slice(data, merged[3].startBytes, merged[3].sizeBytes)).weight.at<uint8_t>(3, 3), 180);
  EXPECT_EQ(sdc->sdmHash, b3sum(sdm_file_path(prep, sdc->basename, false)));
}

namespace {

// The payload is the fill byte repeated size times. Records with equal keys get different fills
// and sizes, so copying the wrong one shows in both.
FixtureIQ iq(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint8_t fill, size_t size) {
  return FixtureIQ{.ti = ti, .fi = fi, .fes = fes, .ci = ci, .bytes = std::vector<uint8_t>(size, fill)};
}

// Seven IQ records share four keys, three of them used twice, and are saved out of key order. The
// progress and stop tests count on the four spectrogram fragments and seven IQ records, so a
// change here shifts their numbers.
FragmentFixtureSpec iqSpec() {
  FragmentFixtureSpec spec =
      specOf({tile(0, 0, 1.0f, 100), tile(0, 1, 2.0f, 255), tile(0, 0, 4.0f, 100), tile(1, 1, 3.0f, 255)});
  spec.enableIQ = true;
  spec.iq = {iq(0, 0, 1, 0, 0xd1, 40), iq(0, 0, 0, 1, 0xc1, 50), iq(0, 0, 0, 0, 0xa1, 30),
             iq(0, 0, 0, 0, 0xa2, 31), iq(1, 0, 0, 0, 0xb1, 20), iq(0, 0, 1, 0, 0xd2, 41),
             iq(0, 0, 0, 1, 0xc2, 51)};
  return spec;
}

} // namespace

TEST(Tile0MergerIQ, FirstOfEqualKeysIsCopied) {
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, iqSpec());
  const std::string fragmentIqm = sdc->iqmHash;
  std::vector<double> seen;
  StageProgress progress;
  // The hook runs before each record and notes the progress reached so far, which gives the
  // sequence checked at the end.
  runMerge(prep, sdc, progress, RollingDataFile::maxDataFileBytes,
           [&](Tile0Merger&, uint64_t) { seen.push_back(progress.progress.load()); });

  // IQ order is (fes, ci, ti, fi); equal keys keep file order, the first wins.
  struct Expected {
    int64_t ti, fes, ci;
    uint8_t fill;
    size_t size;
  };
  // Sorted by fes, then ci, then ti, the winners are 0xa1, 0xb1, 0xc1, 0xd1. They start at bytes
  // 0, 30, 50 and 100, and the file ends at 140.
  const Expected expected[] = {{0, 0, 0, 0xa1, 30}, {1, 0, 0, 0xb1, 20}, {0, 0, 1, 0xc1, 50}, {0, 1, 0, 0xd1, 40}};
  const auto merged = readIqm(iqm_file_path(prep, sdc->basename, false));
  ASSERT_EQ(merged.size(), std::size(expected));
  std::vector<uint8_t> expectedIqs;
  for (size_t i = 0; i < merged.size(); ++i) {
    SCOPED_TRACE(merged[i].toString());
    EXPECT_EQ(merged[i].ti, expected[i].ti);
    EXPECT_EQ(merged[i].fes, expected[i].fes);
    EXPECT_EQ(merged[i].ci, expected[i].ci);
    // expectedIqs does not hold this record yet, so its size is the offset where the record must
    // begin.
    EXPECT_EQ(merged[i].startByte, expectedIqs.size());
    EXPECT_EQ(merged[i].fileIndex, 0u);
    const std::vector<uint8_t> bytes(expected[i].size, expected[i].fill);
    Blake3Digest digest{};
    blake3_digest(bytes.data(), bytes.size(), digest.data());
    EXPECT_EQ(merged[i].hash, digest);
    expectedIqs.insert(expectedIqs.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(readBytes(iqs_file_path(prep, sdc->basename, 0, false)), expectedIqs);
  const std::string oracle = b3sum(iqm_file_path(prep, sdc->basename, false));
  EXPECT_EQ(sdc->iqmHash, oracle);
  EXPECT_EQ(loadFixtureDescriptor(prep, *sdc)->iqmHash, oracle);
  EXPECT_EQ(sdc->sdmHash, b3sum(sdm_file_path(prep, sdc->basename, false)));
  EXPECT_EQ(readCheckpoint(prep, sdc).fragmentIqm, fragmentIqm);

  // Spectrogram walk 0..50 over 4 records, IQ walk 50..100 over 7.
  const std::vector<double> progressBefore = {0, 12.5, 25, 37.5, 50, 50 + 50.0 / 7, 50 + 100.0 / 7,
                                              50 + 150.0 / 7, 50 + 200.0 / 7, 50 + 250.0 / 7, 50 + 300.0 / 7};
  // 4 + 7 = 11 calls. Skipped duplicates advance the progress too: the IQ walk moves in sevenths
  // although it writes four records.
  ASSERT_EQ(seen.size(), progressBefore.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], progressBefore[i], 1e-9) << i;
  EXPECT_DOUBLE_EQ(progress.progress.load(), 100.0);
}

TEST(Tile0MergerResume, CompleteCheckpointChangesNothing) {
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, iqSpec());
  runMerge(prep, sdc);
  const auto before = snapshot(dir.path());
  // Modification times are compared besides the contents, because a file rewritten with the same
  // bytes would pass the snapshot check.
  std::map<std::string, fs::file_time_type> times;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    times[entry.path().string()] = fs::last_write_time(entry.path());

  LogCapture log({"Stage2"});
  StageProgress progress;
  runMerge(prep, loadFixtureDescriptor(prep, *sdc), progress);
  EXPECT_TRUE(log.has("Checkpoint indicates that merge is complete")) << log.dump();
  EXPECT_EQ(snapshot(dir.path()), before);
  for (const auto& [path, time] : times) EXPECT_EQ(fs::last_write_time(path), time) << path;
  // The early return leaves the progress at 0 rather than setting it to 100.
  EXPECT_EQ(progress.progress.load(), 0.0);

  // The fragment metadata is still verified.
  auto sdm = readBytes(sdm_file_path(prep, sdc->basename, true));
  // One extra byte changes the digest of the fragment .sdm while the checkpoint still holds the
  // old one.
  sdm.push_back(0);
  writeBytes(sdm_file_path(prep, sdc->basename, true), sdm);
  try {
    runMerge(prep, loadFixtureDescriptor(prep, *sdc));
    FAIL() << "changed fragment .sdm accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Fragmented sdm hash mismatch");
  }
  EXPECT_TRUE(log.mentions("Fragmented sdm hash mismatch: ")) << log.dump();
}

// Whatever a stopped run leaves on disk must not show in the final files. Comparing two
// directories works because the fixture writes the same bytes for the same spec.
TEST(Tile0MergerResume, StopThenRerunEqualsUninterruptedRun) {
  TempDir referenceDir;
  const std::string reference = referenceDir.path().string();
  auto referenceSdc = writeFragmentFixture(reference, iqSpec());
  runMerge(reference, referenceSdc);
  const auto expected = snapshot(referenceDir.path());

  // Records 0-3 are the spectrogram walk (groups (0,0)x2, (0,1), (1,1)), 4-10 the IQ walk.
  struct Case {
    uint64_t stopAt;
    size_t sdmRecordsAtStop; // merged .sdm records on disk right after the stop
  };
  // A group is written when the next tile arrives or the walk ends. Before record 3 only (0,0) is
  // on disk, as (0,1) is still open; from 4 on all three are there.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 3}, {6, 3}, {10, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stop before record " + std::to_string(c.stopAt));
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = writeFragmentFixture(prep, iqSpec());
    const std::string fragmentSdm = sdc->sdmHash;
    LogCapture log({"Stage2"});
    StageProgress progress;
    runMerge(prep, sdc, progress, RollingDataFile::maxDataFileBytes, stopAt(c.stopAt));
    EXPECT_TRUE(log.has("Stop requested")) << log.dump();
    const auto state = readCheckpoint(prep, sdc);
    EXPECT_EQ(state.stage, 1);
    EXPECT_FALSE(state.complete);
    EXPECT_EQ(state.fragmentSdm, fragmentSdm);
    EXPECT_EQ(readSdm(sdm_file_path(prep, sdc->basename, false)).size(), c.sdmRecordsAtStop);
    // The merged .iqm appears only when the IQ walk is reached, at record 4.
    EXPECT_EQ(fs::exists(iqm_file_path(prep, sdc->basename, false)), c.stopAt >= 4);
    EXPECT_LT(progress.progress.load(), 100.0);

    // The engine reloads the descriptor from disk before it resumes.
    runMerge(prep, loadFixtureDescriptor(prep, *sdc));
    const auto after = snapshot(dir.path());
    EXPECT_EQ(after, expected) << dumpNames(after) << "vs\n" << dumpNames(expected);
  }
}

TEST(Tile0MergerResume, CrashBetweenDescriptorAndCheckpointResumes) {
  TempDir referenceDir;
  auto referenceSdc = writeFragmentFixture(referenceDir.path().string(), iqSpec());
  runMerge(referenceDir.path().string(), referenceSdc);
  const auto expected = snapshot(referenceDir.path());

  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, iqSpec());
  // Descriptor as stage 1 left it, kept so that it can be put back beside a later checkpoint.
  const auto stage1Sdc = readBytes(sdc_file_path(prep, sdc->basename));
  {
    StageProgress progress;
    runMerge(prep, sdc, progress, RollingDataFile::maxDataFileBytes, stopAt(0));
  }
  // Stopping before record 0 leaves a checkpoint that marks the merge as begun with nothing
  // merged.
  const auto startChk = readBytes(chk_file_path(prep, sdc->basename));

  // Killed after the start checkpoint, before its descriptor.
  writeBytes(sdc_file_path(prep, sdc->basename), stage1Sdc);
  runMerge(prep, loadFixtureDescriptor(prep, *sdc));
  EXPECT_EQ(snapshot(dir.path()), expected);

  // Killed after the final descriptor, before the final checkpoint.
  writeBytes(chk_file_path(prep, sdc->basename), startChk);
  // The descriptor already names the merged .sdm while the checkpoint says incomplete, so the
  // fragments can only be matched against the digest in the checkpoint.
  runMerge(prep, loadFixtureDescriptor(prep, *sdc));
  EXPECT_EQ(snapshot(dir.path()), expected);
}

// Each tile has one fragment and is copied, so the sizes measured in the probe directory are also
// the merged sizes and can set the limits.
TEST(Tile0MergerRollOver, RecordsMoveToTheNextDataFileAtTheLimit) {
  FragmentFixtureSpec spec =
      specOf({tile(0, 0, 1.0f, 255), tile(0, 1, 2.0f, 255), tile(0, 2, 3.0f, 255), tile(0, 3, 4.0f, 255)});
  spec.enableIQ = true;
  spec.iq = {iq(0, 0, 0, 0, 1, 100), iq(0, 1, 0, 0, 2, 100), iq(0, 2, 0, 0, 3, 100)};
  TempDir probe;
  auto probeSdc = writeFragmentFixture(probe.path().string(), spec);
  const auto fragments = fragmentsInTileOrder(probe.path().string(), *probeSdc);
  const uint64_t s0 = fragments[0].sizeBytes;
  const uint64_t s1 = fragments[1].sizeBytes;

  struct Case {
    const char* name;
    uint64_t limit;
  };
  // With limit 1 even the first record fails the test at position 0, so file 0 is given up empty
  // and the four spectrogram records land in files 1 to 4.
  const Case cases[] = {
      {"first two fill file 0 exactly", s0 + s1},
      {"one byte short: the second record starts file 1", s0 + s1 - 1},
      {"every record alone", 1},
      {"all in one file", 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = writeFragmentFixture(prep, spec);
    LogCapture log({"Stage2"});
    StageProgress progress;
    runMerge(prep, sdc, progress, c.limit);

    // Rule: a record stays when position + size <= limit, else it opens file n + 1 at 0.
    auto check = [&](auto records, bool iqFiles, const char* kind) {
      uint64_t file = 0;
      uint64_t position = 0;
      for (size_t i = 0; i < records.size(); ++i) {
        const uint64_t size = records[i].sizeBytes;
        if (position + size > c.limit) {
          EXPECT_TRUE(log.has(fmt::format("{} file {} grew to the max size", kind, file))) << log.dump();
          ++file;
          position = 0;
        }
        const uint64_t start = startOf(records[i]);
        EXPECT_EQ(records[i].fileIndex, file) << i;
        EXPECT_EQ(start, position) << i;
        const auto bytes = recordOf(prep, sdc->basename, file, start, size, false, iqFiles);
        Blake3Digest digest{};
        blake3_digest(bytes.data(), bytes.size(), digest.data());
        EXPECT_EQ(records[i].hash, digest) << i;
        position += size;
        const auto path = iqFiles ? iqs_file_path(prep, sdc->basename, file, false)
                                  : sds_file_path(prep, sdc->basename, file, false);
        // A record larger than the limit still gets written, alone in its file, hence the maximum
        // of the two.
        EXPECT_LE(fs::file_size(path), std::max<uint64_t>(c.limit, size));
      }
      const auto next = iqFiles ? iqs_file_path(prep, sdc->basename, file + 1, false)
                                : sds_file_path(prep, sdc->basename, file + 1, false);
      EXPECT_FALSE(fs::exists(next));
    };
    const auto sdm = readSdm(sdm_file_path(prep, sdc->basename, false));
    ASSERT_EQ(sdm.size(), 4u);
    check(sdm, false, "sds");
    check(readIqm(iqm_file_path(prep, sdc->basename, false)), true, "iqs");
    EXPECT_TRUE(readCheckpoint(prep, sdc).complete);
  }
}

// The merge writes file 0 only. File 3 keeps its bytes, and the single merged record does not
// refer to it.
TEST(Tile0MergerRollOver, HigherDataFilesOfAnEarlierRunAreLeftAlone) {
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = writeFragmentFixture(prep, specOf({tile(0, 0, 1.0f, 255)}));
  const std::vector<uint8_t> stale(10, 7);
  writeBytes(sds_file_path(prep, sdc->basename, 3, false), stale);
  runMerge(prep, sdc);
  EXPECT_EQ(readBytes(sds_file_path(prep, sdc->basename, 3, false)), stale);
  EXPECT_EQ(readSdm(sdm_file_path(prep, sdc->basename, false)).size(), 1u);
}
