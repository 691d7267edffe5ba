/*
 * Saves tiles through Tile0Writer and FragmentFiles into temporary directories and examines the
 * bytes that end up on disk. Each saved tile becomes one FlatBuffers record in a numbered .sds
 * data file and one 88-byte entry in the single .sdm metadata file, which gives the record's place
 * and BLAKE3 digest. The writer also keeps a running digest of the metadata; a checkpoint stores
 * it with the file positions, and loading one compares them before cutting the files back. Several
 * tests write the same tiles along two paths, such as one by one and on the thread pool, and
 * require identical directories.
 */
#include "server/level_0/tile0.h"
#include "server/level_0/tile0_writer.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/schemas/tile_table_generated.h"
#include "support/cv_threads.h"
#include "support/store_bytes.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
constexpr int kRows = 16;
constexpr int kCols = 16;

// The number n counts data files within one run, as writing moves on to the next when a limit is
// reached. The metadata path has no number because all records share one file.
fs::path sds_path(const TempDir& dir, int n) { return fragment_data_path(dir, kId, n, ".sds"); }
fs::path sdm_path(const TempDir& dir) { return fragment_meta_path(dir, kId, ".sdm"); }

// One 88-byte ".sdm" record, its fields in stored order.
struct MetaRecord {
  // Seven 8-byte numbers and a 32-byte digest come to 88 bytes without padding, so the struct has
  // the size of a stored record.
  uint64_t ti, fi, tz, fz, start, size, fileIndex;
  uint8_t hash[32];
};

std::vector<MetaRecord> parse_sdm(const std::vector<uint8_t>& bytes) { return parse_meta_records<MetaRecord>(bytes); }

// A fully weighted tile whose dB ramp depends on its indices.
std::shared_ptr<Tile0> make_tile(int64_t ti, int64_t fi) {
  // Fills the matrices directly and does not go through addSpectrum, so the expected levels are
  // known exactly.
  auto tile = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 1000.0, kRows, kCols, named_logger("Stage1Plane"));
  tile->reset(ti, fi);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) {
      // Levels run from -60 dB up to -60 + 10.5 + 6.75 = -42.75 dB, plus the shift by fi. That
      // shift repeats every 7 indices, so fi 0 and fi 7 hold equal pixels and differ only in their
      // index.
      tile->dbSum.at<float>(y, x) = -60.0f + 0.7f * x + 0.45f * y + 0.1f * static_cast<float>(fi % 7);
    }
  }
  tile->weights.setTo(255);
  return tile;
}

using Checkpoint = WriterCheckpoint;

// Size of the record that make_tile(ti, fi) produces.
uint64_t record_size(int64_t ti, int64_t fi) {
  // Measured by saving the tile once in a directory of its own: the first record starts at 0, so
  // the position afterwards is its size. Tests build their file limits from this value because the
  // PNG lengths are not known beforehand.
  TempDir dir;
  // The fractions -1 and 2 lie outside 0 to 1, so no pixel is clipped and the range is the plain
  // minimum and maximum. Most tests here use them.
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
  double lo = 0.0, hi = 0.0;
  w.saveTileToDisk(make_tile(ti, fi), lo, hi);
  return static_cast<uint64_t>(w.getDataFilePos());
}

class Tile0WriterTest : public ::testing::Test {
 protected:
  // make_tile asks for a logger by name, so the loggers must be there before a test body runs.
  void SetUp() override { ensure_loggers(); }
};

TEST_F(Tile0WriterTest, ThreeTilesOnDisk) {
  TempDir dir;
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
  // Tile (0, 0) is included because FlatBuffers leaves out fields that equal their default, which
  // makes its record differ in layout from the others.
  const std::vector<std::shared_ptr<Tile0>> tiles = {make_tile(0, 0), make_tile(5, 3), make_tile(5, 4)};
  for (const auto& tile : tiles) {
    double lo = 0.0, hi = 0.0;
    w.saveTileToDisk(tile, lo, hi);
    double expectLo = 0.0, expectHi = 0.0;
    // All pixels have full weight and nothing is clipped, so the reported range has to be that of
    // the whole matrix.
    cv::minMaxIdx(tile->dbSum, &expectLo, &expectHi);
    EXPECT_DOUBLE_EQ(lo, expectLo);
    EXPECT_DOUBLE_EQ(hi, expectHi);
  }

  const auto sds = read_bytes(sds_path(dir, 0));
  const auto sdm = read_bytes(sdm_path(dir));
  ASSERT_EQ(sdm.size(), 88u * 3);
  const auto records = parse_sdm(sdm);
  // Records lie back to back: each must start where the one before ended, and the last must end at
  // the end of the data file.
  uint64_t expectedStart = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(r.ti, static_cast<uint64_t>(tiles[i]->ti));
    EXPECT_EQ(r.fi, static_cast<uint64_t>(tiles[i]->fi));
    EXPECT_EQ(r.tz, 0u);
    EXPECT_EQ(r.fz, 0u);
    EXPECT_EQ(r.fileIndex, 0u);
    EXPECT_EQ(r.start, expectedStart);
    // Asserted, as the digest and the verifier below read r.size bytes from this position.
    ASSERT_LE(r.start + r.size, sds.size());
    expectedStart += r.size;
    const uint8_t* record = sds.data() + r.start;
    uint8_t digest[32];
    // The digest covers the record's slice alone, so a single tile can be checked without reading
    // the rest of the data file.
    blake3_digest(record, r.size, digest);
    EXPECT_EQ(blake3_to_hex(digest), blake3_to_hex(r.hash));

    // Run before any accessor, because accessors follow offsets stored in the buffer without
    // checking them.
    flatbuffers::Verifier verifier(record, r.size);
    ASSERT_TRUE(VerifyTileTableBuffer(verifier));
    const TileTable* table = GetTileTable(record);
    // The generated accessors return the default for an absent field, so they cannot tell absent
    // from stored. CheckField of the base class can.
    const auto* fields = reinterpret_cast<const flatbuffers::Table*>(table);
    EXPECT_EQ(table->ti(), r.ti);
    EXPECT_EQ(table->fi(), r.fi);
    // Zoom 0 and the reserved field are defaults and so absent; so are ti and fi of tile (0, 0).
    EXPECT_FALSE(fields->CheckField(TileTable::VT_TZ));
    EXPECT_FALSE(fields->CheckField(TileTable::VT_FZ));
    EXPECT_FALSE(fields->CheckField(TileTable::VT_RESERVED));
    EXPECT_EQ(fields->CheckField(TileTable::VT_TI), r.ti != 0);
    EXPECT_EQ(fields->CheckField(TileTable::VT_FI), r.fi != 0);
    ASSERT_NE(table->dbPng(), nullptr);
    ASSERT_NE(table->auxPng(), nullptr);
    ASSERT_NE(table->weightPng(), nullptr);
    const std::vector<uint8_t> db(table->dbPng()->begin(), table->dbPng()->end());
    const std::vector<uint8_t> aux(table->auxPng()->begin(), table->auxPng()->end());
    // Both fields carry the same PNG bytes.
    EXPECT_EQ(db, aux);

    const cv::Mat image = cv::imdecode(db, cv::IMREAD_GRAYSCALE);
    const std::vector<uint8_t> weightBytes(table->weightPng()->begin(), table->weightPng()->end());
    const cv::Mat weights = cv::imdecode(weightBytes, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(image.rows, kRows);
    ASSERT_EQ(image.cols, kCols);
    // PNG loses nothing, so the weights must come back exactly, whereas the dB image was rounded
    // to 256 levels first.
    EXPECT_EQ(cv::norm(weights, tiles[i]->weights, cv::NORM_INF), 0.0);
    // One grey level in dB. A range of 17.25 dB gives a scale of 255 / 17.25 = 14.8 levels per dB,
    // so decoding may be off by about 0.07 dB.
    const double step = 1.0 / table->scale();
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kCols; ++x) {
        const double decoded = (image.at<uint8_t>(y, x) - table->offset()) / table->scale();
        EXPECT_NEAR(decoded, tiles[i]->dbSum.at<float>(y, x), step) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(expectedStart, sds.size());

  // An external program computes the digest as well, so an error shared by the writer and the
  // test's own hash helper would show. Its output is cut to the 64 hex digits, dropping the line
  // end.
  const std::string b3 = run_command("b3sum --no-names " + sdm_path(dir).string());
  EXPECT_EQ(w.getMetaHash(), b3.substr(0, 64));
  EXPECT_EQ(w.getMetaHash(), blake3_file_hex(sdm_path(dir)));
  EXPECT_EQ(w.getDataFilePos(), static_cast<int64_t>(sds.size()));
  EXPECT_EQ(w.getMetaFilePos(), 264);
  EXPECT_EQ(w.getDataFileIndex(), 0u);
  EXPECT_EQ(fs::path(w.getDataFilePath()), sds_path(dir, 0));
  EXPECT_EQ(fs::path(w.getMetaFilePath()), sdm_path(dir));
  EXPECT_EQ(w.getDirectory(), dir.path().string());
  EXPECT_EQ(w.getCollectionId(), kId);
  // The order is lowest ti, highest ti, lowest fi, highest fi.
  EXPECT_EQ(w.getIndexBounds(), (std::vector<int64_t>{0, 5, 0, 4}));
}

TEST_F(Tile0WriterTest, RecordReadsBackWithFlatc) {
  TempDir dir;
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
  double lo = 0.0, hi = 0.0;
  w.saveTileToDisk(make_tile(1234, 56), lo, hi);
  const auto sds = read_bytes(sds_path(dir, 0));
  // Only one tile was saved, so the whole data file is a single FlatBuffers record that flatc can
  // read as it is.
  write_bytes(dir / "record.bin", sds);
  // Found from the place of this source file, so the path does not depend on the working directory
  // at run time but does need the source tree.
  const fs::path schema = fs::path(__FILE__).parent_path() / "../../../records/schemas/tile_table.fbs";
  run_command("flatc --json --strict-json --raw-binary -o " + dir.path().string() + " " + schema.string() +
              " -- " + (dir / "record.bin").string());
  const auto json = read_bytes(dir / "record.json");
  const std::string text(json.begin(), json.end());
  EXPECT_THAT(text, HasSubstr("\"ti\": 1234"));
  EXPECT_THAT(text, HasSubstr("\"fi\": 56"));
  EXPECT_THAT(text, HasSubstr("\"scale\": "));
  EXPECT_THAT(text, HasSubstr("\"offset\": "));
  EXPECT_THAT(text, HasSubstr("\"dbPng\": ["));
  EXPECT_THAT(text, HasSubstr("\"auxPng\": ["));
  EXPECT_THAT(text, HasSubstr("\"weightPng\": ["));
  // The tile has zoom 0, the default, so tz is absent from the record and from the JSON.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"tz\"")));
}

// The range comes from fully weighted pixels if they span one, otherwise from all weighted pixels.
// Scale and offset follow from it, with pixel = level * scale + offset.
TEST_F(Tile0WriterTest, ConvertTo8BitRanges) {
  // Weighted levels for every case: a ramp from -60 to -45 over 16 columns.
  struct Case {
    const char* name;
    int fullColumns;    // columns 0 .. fullColumns-1 weigh 255
    int partialColumns; // the next ones weigh 100
    bool flat;          // every level -37.5
    double expectMin, expectMax;
    // Set when there is no weighted pixel. The range then stays reversed, with the largest double
    // as minimum and the lowest as maximum, so that merging it into another range by min and max
    // changes nothing.
    bool noData;
  };
  const double lowest = std::numeric_limits<double>::lowest();
  const double largest = std::numeric_limits<double>::max();
  // In the first case columns 0 to 7 weigh 255 and end at -53 dB; the partly weighted columns up
  // to -45 dB do not widen that. In the third, column 0 alone is flat at -60, so columns 1 to 4
  // are taken in and the maximum becomes -56.
  const Case cases[] = {
      {"fully weighted pixels set the range", 8, 8, false, -60.0, -53.0, false},
      {"no fully weighted pixel: range over the partly weighted", 0, 6, false, -60.0, -55.0, false},
      {"one fully weighted column is flat: partly weighted widen it", 1, 4, false, -60.0, -56.0, false},
      {"every weighted pixel at one level", 3, 3, true, -37.5, -37.5, false},
      {"no weighted pixel at all", 0, 0, false, largest, lowest, true},
  };
  TempDir dir;
  // One writer converts all cases, so each conversion must overwrite whatever image the previous
  // one left in getImage8.
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
  for (const auto& c : cases) {
    cv::Mat db(kRows, kCols, CV_32FC1);
    cv::Mat weights(kRows, kCols, CV_8UC1, cv::Scalar(0));
    for (int x = 0; x < kCols; ++x) {
      db.col(x).setTo(c.flat ? -37.5 : -60.0 + x);
      if (x < c.fullColumns) weights.col(x).setTo(255);
      else if (x < c.fullColumns + c.partialColumns) weights.col(x).setTo(100);
    }
    float scale = 0.0f, offset = 0.0f;
    double lo = 0.0, hi = 0.0;
    w.convertTo8Bit(db, weights, scale, offset, lo, hi);
    EXPECT_EQ(lo, c.expectMin) << c.name;
    EXPECT_EQ(hi, c.expectMax) << c.name;
    const cv::Mat& image = w.getImage8();
    if (c.noData) {
      // Without a range there is nothing to scale by: scale 1 and offset 0 are reported and the
      // image is a uniform 128.
      EXPECT_EQ(scale, 1.0f) << c.name;
      EXPECT_EQ(offset, 0.0f) << c.name;
      EXPECT_EQ(cv::countNonZero(image != 128), 0) << c.name;
      continue;
    }
    if (c.flat) {
      // A flat tile has a range of zero, which cannot divide 255. Scale 1 with offset 165.5 puts
      // the level at the middle: -37.5 + 165.5 = 128.
      EXPECT_EQ(scale, 1.0f) << c.name;
      EXPECT_FLOAT_EQ(offset, 128.0f + 37.5f) << c.name;
    } else {
      EXPECT_FLOAT_EQ(scale, static_cast<float>(255.0 / (c.expectMax - c.expectMin))) << c.name;
    }
    // Weighted pixels decode to their level within one step, those outside
    // the range to its nearer edge.
    for (int x = 0; x < kCols; ++x) {
      // Pixels without weight carry no measurement, so their grey value is not compared.
      if (weights.at<uint8_t>(0, x) == 0) continue;
      const double decoded = (image.at<uint8_t>(0, x) - offset) / scale;
      // Partly weighted pixels may lie outside the range. Column 15 of the first case is -45 dB
      // and must decode to the edge at -53.
      const double level = std::clamp<double>(db.at<float>(0, x), c.expectMin, c.expectMax);
      EXPECT_NEAR(decoded, level, 1.0 / scale) << c.name << " column " << x;
    }
  }
}

TEST_F(Tile0WriterTest, HistogramClipping) {
  TempDir dir;
  // 100 x 100 pixels, levels 0 .. 9999 / 100 dB, one pixel each.
  cv::Mat db(100, 100, CV_32FC1);
  for (int i = 0; i < 10000; ++i) db.at<float>(i / 100, i % 100) = static_cast<float>(i) / 100.0f;
  cv::Mat weights(100, 100, CV_8UC1, cv::Scalar(255));
  float scale = 0.0f, offset = 0.0f;
  double lo = 0.0, hi = 0.0;

  // Fractions inside 0 to 1 switch clipping on: about 100 of the 10000 pixels are cut at each end.
  Tile0Writer clip(dir.path().string(), 0, kId, 0.01, 0.99);
  clip.convertTo8Bit(db, weights, scale, offset, lo, hi);
  // Bin width 99.99 / 2000; the 1% edge lies near 1 dB, the 99% edge near 99 dB.
  EXPECT_NEAR(lo, 1.0, 0.1);
  EXPECT_NEAR(hi, 99.0, 0.1);
  EXPECT_FLOAT_EQ(scale, static_cast<float>(255.0 / (hi - lo)));
  // 0 dB lies below the lower edge and 99.99 dB above the upper one, so they must stop at 0 and
  // 255 and not wrap around.
  EXPECT_EQ(clip.getImage8().at<uint8_t>(0, 0), 0);
  EXPECT_EQ(clip.getImage8().at<uint8_t>(99, 99), 255);

  // Crossed fractions leave no share to show: the plain range stands in.
  Tile0Writer crossed(dir.path().string(), 0, kId, 0.9, 0.1);
  crossed.convertTo8Bit(db, weights, scale, offset, lo, hi);
  EXPECT_FLOAT_EQ(static_cast<float>(lo), 0.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(hi), 99.99f);
  EXPECT_FLOAT_EQ(scale, static_cast<float>(255.0 / (hi - lo)));
}

// The limit is inclusive: a record may end exactly on it. One that would pass it goes whole into
// the next data file, at position 0, and is never split.
TEST_F(Tile0WriterTest, DataFileRollsOverAtTheLimit) {
  const uint64_t size = record_size(7, 7);
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t secondFile, secondStart;
  };
  const Case cases[] = {
      {"second record ends exactly at the limit", 2 * size, 0, size},
      {"second record would pass the limit by one byte", 2 * size - 1, 1, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0, c.limit);
    double lo = 0.0, hi = 0.0;
    w.saveTileToDisk(make_tile(7, 7), lo, hi);
    // The same tile again gives a record of the same size, so the two together need exactly 2 *
    // size bytes.
    w.saveTileToDisk(make_tile(7, 7), lo, hi);
    const auto records = parse_sdm(read_bytes(sdm_path(dir)));
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[1].fileIndex, c.secondFile) << c.name;
    EXPECT_EQ(records[1].start, c.secondStart) << c.name;
    EXPECT_EQ(w.getDataFileIndex(), c.secondFile) << c.name;
    EXPECT_EQ(fs::file_size(sds_path(dir, 0)), c.secondFile == 0 ? 2 * size : size) << c.name;
    // The next data file must appear only when a record needs it, not as soon as the current one
    // is full.
    EXPECT_EQ(fs::exists(sds_path(dir, 1)), c.secondFile == 1) << c.name;
    // Reads the record back by the file number and start from its metadata, which shows that both
    // refer to the file it really went to.
    const auto slice = read_bytes(sds_path(dir, static_cast<int>(c.secondFile)));
    uint8_t digest[32];
    blake3_digest(slice.data() + records[1].start, records[1].size, digest);
    EXPECT_EQ(blake3_to_hex(digest), blake3_to_hex(records[1].hash)) << c.name;
  }
  EXPECT_EQ(RollingDataFile::maxDataFileBytes, 2147483647u);
}

TEST_F(Tile0WriterTest, FailedDataWriteAppendsNoMetadata) {
  TempDir dir;
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
  double lo = 0.0, hi = 0.0;
  // A first record is stored normally to give a baseline that must survive the failure.
  w.saveTileToDisk(make_tile(1, 1), lo, hi);
  const std::string hashBefore = w.getMetaHash();
  const auto sdmBefore = read_bytes(sdm_path(dir));

  // A file-size limit just past the first record makes the next data write fail.
  std::string message;
  // 64 bytes are too few for a second record, so its write must fail with some of it possibly on
  // disk already.
  ASSERT_NO_FATAL_FAILURE(call_under_file_size_limit(
      static_cast<rlim_t>(w.getDataFilePos() + 64), [&] { w.saveTileToDisk(make_tile(1, 2), lo, hi); }, message));

  EXPECT_THAT(message, ::testing::StartsWith("Failed to write "));
  EXPECT_THAT(message, ::testing::EndsWith(" bytes to " + sds_path(dir, 0).string()));
  // Data are written before metadata, so a failed write leaves no entry pointing at an incomplete
  // record, and the running digest still matches the file.
  EXPECT_EQ(read_bytes(sdm_path(dir)), sdmBefore);
  EXPECT_EQ(w.getMetaHash(), hashBefore);
}

// A run is stopped after going past its checkpoint, then resumed. Everything after the checkpoint
// has to be cut away, or the resumed files would contain records that an uninterrupted run does
// not.
TEST_F(Tile0WriterTest, ResumeTruncatesToTheCheckpoint) {
  const uint64_t size = record_size(9, 1);
  // One and a half records: a second record never fits, so each tile opens a new data file and the
  // resume has to deal with whole files as well as positions.
  const uint64_t limit = size + size / 2; // one record per data file
  const std::vector<std::pair<int64_t, int64_t>> indices = {{9, 1}, {9, 2}, {9, 3}, {10, 1}};
  double lo = 0.0, hi = 0.0;

  TempDir straight;
  {
    Tile0Writer w(straight.path().string(), 0, kId, -1.0, 2.0, limit);
    for (const auto& [ti, fi] : indices) w.saveTileToDisk(make_tile(ti, fi), lo, hi);
  }

  TempDir resumed;
  Checkpoint cp;
  {
    Tile0Writer w(resumed.path().string(), 0, kId, -1.0, 2.0, limit);
    w.saveTileToDisk(make_tile(9, 1), lo, hi);
    w.saveTileToDisk(make_tile(9, 2), lo, hi);
    // Taken after two tiles, so it names data file 1 and a metadata position of 2 * 88 = 176.
    cp = checkpoint_of(w);
    // Written after the checkpoint and lost by the stop: another data file and record.
    w.saveTileToDisk(make_tile(99, 99), lo, hi);
  }
  // Confirms that the lost tile did open data file 2, as otherwise its removal below would prove
  // nothing.
  ASSERT_TRUE(fs::exists(sds_path(resumed, 2)));
  {
    Tile0Writer w(resumed.path().string(), 0, kId, -1.0, 2.0, limit);
    // Only the file names have to agree, not the directories.
    w.loadCheckpoint("/elsewhere/" + fs::path(cp.metaName).filename().string(),
                     "/elsewhere/" + fs::path(cp.dataName).filename().string(), cp.metaPos, cp.dataPos,
                     cp.index, cp.hash);
    EXPECT_EQ(fs::file_size(sdm_path(resumed)), 176u);
    EXPECT_EQ(fs::file_size(sds_path(resumed, 1)), static_cast<uint64_t>(cp.dataPos));
    // A data file numbered above the checkpoint's is deleted and not just emptied.
    EXPECT_FALSE(fs::exists(sds_path(resumed, 2)));
    EXPECT_EQ(w.getMetaFilePos(), 176);
    EXPECT_EQ(w.getDataFilePos(), cp.dataPos);
    EXPECT_EQ(w.getDataFileIndex(), 1u);
    // The digest is rebuilt to its state at the checkpoint, so that records appended from here
    // continue it and the final value covers the whole metadata file.
    EXPECT_EQ(w.getMetaHash(), cp.hash);
    w.saveTileToDisk(make_tile(9, 3), lo, hi);
    w.saveTileToDisk(make_tile(10, 1), lo, hi);
    EXPECT_EQ(w.getMetaHash(), blake3_file_hex(sdm_path(resumed)));
  }
  // The resumed run equals the uninterrupted one, byte for byte.
  EXPECT_EQ(read_bytes(sdm_path(resumed)), read_bytes(sdm_path(straight)));
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(read_bytes(sds_path(resumed, n)), read_bytes(sds_path(straight, n))) << "data file " << n;
  }
  EXPECT_FALSE(fs::exists(sds_path(resumed, 4)));
}

// Every way in which a checkpoint can disagree with the files must be refused with its own
// message, before anything is truncated. Cutting first and comparing afterwards would destroy data
// on a wrong checkpoint.
TEST_F(Tile0WriterTest, LoadCheckpointMismatchesChangeNothing) {
  TempDir dir;
  Checkpoint good;
  double lo = 0.0, hi = 0.0;
  {
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
    w.saveTileToDisk(make_tile(3, 1), lo, hi);
    w.saveTileToDisk(make_tile(3, 2), lo, hi);
    good = checkpoint_of(w);
  }
  const std::string sds = sds_path(dir, 0).string();
  const std::string sdm = sdm_path(dir).string();
  // The digest of no bytes, paired below with position -88 so that the seek is refused there and
  // not the digest.
  const std::string emptyHash = blake3_hex("", 0);
  const std::string zeros(64, '0');
  const auto sdsBefore = read_bytes(sds);
  const auto sdmBefore = read_bytes(sdm);
  uint8_t digest[32];
  // Hashes only the first 88 bytes, which is the digest a checkpoint after the first tile would
  // hold.
  blake3_digest(sdmBefore.data(), 88, digest);
  const std::string firstRecordHash = blake3_to_hex(digest);

  struct Case {
    const char* name;
    Checkpoint cp;
    bool removeMeta;
    std::string message;
  };
  // Copies the valid checkpoint and applies the change of one case, leaving the other fields as
  // they were.
  auto with = [&](auto change) {
    Checkpoint cp = good;
    change(cp);
    return cp;
  };
  const std::string sds7 = (dir.path() / "fragmented" / (kId + "-7.sds")).string();
  const Case cases[] = {
      {"other data file name", with([](Checkpoint& c) { c.dataName = "/x/other-0.sds"; }), false,
       "Checkpoint file has sds file /x/other-0.sds but expected " + sds},
      {"data file missing", with([&](Checkpoint& c) { c.dataName = sds7; c.index = 7; }), false,
       "Failed to open sds file 7 in Tile0Writer constructor"},
      {"data position past the file", with([](Checkpoint& c) { c.dataPos += 1; }), false,
       "Failed to seek to position " + std::to_string(good.dataPos + 1) + " in sds file " + sds},
      {"other meta file name", with([](Checkpoint& c) { c.metaName = "/x/other.sdm"; }), false,
       "Checkpoint file has meta file /x/other.sdm but expected " + sdm},
      {"meta file missing", good, true, "Failed to open meta file in Tile0Writer constructor"},
      {"metadata differ", with([&](Checkpoint& c) { c.hash = zeros; }), false,
       "Checkpoint file has meta file " + sdm + " with sdm hash " + good.hash + " but expected " + zeros},
      {"metadata shorter than recorded", with([&](Checkpoint& c) { c.metaPos = 88 * 3; }), false,
       "Checkpoint file has meta file " + sdm + " with sdm hash " +
           [&] {
             // The recorded length is 264 bytes but the file has 176. The digest in the message is
             // that of the file's content filled up with zeros to the recorded length.
             std::vector<uint8_t> padded = sdmBefore;
             padded.resize(88 * 3, 0);
             return blake3_hex(padded.data(), padded.size());
           }() +
           " but expected " + good.hash},
      {"negative meta position", with([&](Checkpoint& c) { c.metaPos = -88; c.hash = emptyHash; }), false,
       "Failed to seek to position -88 in meta file " + sdm},
  };
  for (const auto& c : cases) {
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
    // Removed only after the writer has been built, so that loadCheckpoint is the one to find it
    // gone, even though the message speaks of the constructor.
    if (c.removeMeta) fs::remove(sdm);
    std::string message;
    try {
      w.loadCheckpoint(c.cp.metaName, c.cp.dataName, c.cp.metaPos, c.cp.dataPos, c.cp.index, c.cp.hash);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    // If nothing was thrown the message is still empty and the comparison fails.
    EXPECT_EQ(message, c.message) << c.name;
    // Put back for the comparison below and for the cases that follow.
    if (c.removeMeta) write_bytes(sdm, sdmBefore);
    EXPECT_EQ(read_bytes(sds), sdsBefore) << c.name;
    EXPECT_EQ(read_bytes(sdm), sdmBefore) << c.name;
  }
  // A checkpoint taken after the first tile is accepted and cuts the second.
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
  const auto first = parse_sdm(sdmBefore)[0];
  // Position 88 and the first record's size lie inside the files and the digest fits, so the
  // second tile is cut from both.
  w.loadCheckpoint(sdm, sds, 88, static_cast<int64_t>(first.size), 0, firstRecordHash);
  EXPECT_EQ(fs::file_size(sdm), 88u);
  EXPECT_EQ(fs::file_size(sds), first.size);
}

// A writer appends to files it finds. It must be told either to continue from a checkpoint or,
// through startEmpty, to drop what an earlier run left.
TEST_F(Tile0WriterTest, RunWithoutCheckpointStartsFromEmptyFiles) {
  const uint64_t size = record_size(4, 4);
  const uint64_t limit = size + size / 2;
  TempDir dir;
  double lo = 0.0, hi = 0.0;
  {
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0, limit);
    // The limit holds one record, so the three tiles leave data files 0, 1 and 2.
    for (int fi = 1; fi <= 3; ++fi) w.saveTileToDisk(make_tile(4, fi), lo, hi);
  }
  ASSERT_TRUE(fs::exists(sds_path(dir, 2)));
  {
    // Left as it is, the old metadata stay in front: each record reads back,
    // but the whole file no longer hashes to the running digest, which the
    // next checkpoint compares.
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0, limit);
    w.saveTileToDisk(make_tile(4, 1), lo, hi);
    EXPECT_NE(w.getMetaHash(), blake3_file_hex(sdm_path(dir)));
  }
  Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0, limit);
  // Empties the metadata and data file 0, deletes the later data files and puts the running digest
  // back to its starting value.
  w.startEmpty();
  EXPECT_EQ(fs::file_size(sdm_path(dir)), 0u);
  EXPECT_EQ(fs::file_size(sds_path(dir, 0)), 0u);
  EXPECT_FALSE(fs::exists(sds_path(dir, 1)));
  EXPECT_FALSE(fs::exists(sds_path(dir, 2)));
  EXPECT_EQ(w.getMetaHash(), blake3_hex("", 0));
  w.saveTileToDisk(make_tile(4, 1), lo, hi);
  EXPECT_EQ(w.getMetaHash(), blake3_file_hex(sdm_path(dir)));
  // The first record starts at 0 again, not behind the old data.
  EXPECT_EQ(parse_sdm(read_bytes(sdm_path(dir)))[0].start, 0u);
}

TEST_F(Tile0WriterTest, ConstructorOpenFailures) {
  TempDir dir;
  // A directory where the data file should be.
  fs::create_directories(sds_path(dir, 0));
  try {
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open sds file 0 in Tile0Writer constructor");
  }
  // The directory has to go first, otherwise the data file would fail again and the metadata file
  // would not be tried.
  fs::remove(sds_path(dir, 0));
  // Now the data file opens and the metadata file cannot, which gives the second message.
  fs::create_directories(sdm_path(dir));
  try {
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open meta file in Tile0Writer constructor");
  }
}

// Stages 2 and 3 and existing files locate the fields by these vtable offsets.
TEST(TileTableLayout, FieldsSitAtTheirVtableOffsets) {
  // Offsets start at 4 and grow by 2 for each field in the schema. The jump from 12 to 22 leaves
  // room for four more slots, which are not checked here. Inserting or reordering fields would
  // move the later ones and make existing records unreadable.
  struct Slot {
    int vt;
    int expected;
    const char* name;
  };
  for (const Slot& s : {Slot{TileTable::VT_RESERVED, 4, "reserved"}, Slot{TileTable::VT_TI, 6, "ti"},
                        Slot{TileTable::VT_FI, 8, "fi"}, Slot{TileTable::VT_TZ, 10, "tz"},
                        Slot{TileTable::VT_FZ, 12, "fz"}, Slot{TileTable::VT_SCALE, 22, "scale"},
                        Slot{TileTable::VT_OFFSET, 24, "offset"}, Slot{TileTable::VT_DBPNG, 26, "dbPng"},
                        Slot{TileTable::VT_AUXPNG, 28, "auxPng"}, Slot{TileTable::VT_WEIGHTPNG, 30, "weightPng"}}) {
    EXPECT_EQ(s.vt, s.expected) << s.name;
  }
}

// Tiles can be converted in parallel, but records, ranges, roll-overs and digest must come out in
// row order, whatever the number of threads.
TEST_F(Tile0WriterTest, ARowSavedOnThePoolHoldsTheBytesOfOneSaveAfterAnother) {
  // 40 tiles, every seventh without coverage, rolling over every few records.
  std::vector<std::shared_ptr<Tile0>> row;
  for (int fi = 0; fi < 40; ++fi) {
    row.push_back(make_tile(3, fi));
    // Tiles 2, 9, 16, 23, 30 and 37 have no weights, so they also test that the reversed empty
    // range comes back in the right place.
    if (fi % 7 == 2) row.back()->weights.setTo(0);
  }
  const uint64_t limit = 5 * record_size(3, 0);
  TempDir serialDir;
  std::vector<std::pair<double, double>> serialRanges;
  {
    Tile0Writer w(serialDir.path().string(), 0, kId, -1.0, 2.0, limit);
    for (const auto& tile : row) {
      double lo = 0.0, hi = 0.0;
      w.saveTileToDisk(tile, lo, hi);
      serialRanges.emplace_back(lo, hi);
    }
  }
  const auto serial = tree_bytes(serialDir.path());
  // The metadata file and at least four data files: enough roll-overs for the comparison to mean
  // something.
  ASSERT_GE(serial.size(), 5u);
  for (int threads : thread_counts_to_compare()) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const ScopedCvThreads pool(threads);
    TempDir dir;
    Tile0Writer w(dir.path().string(), 0, kId, -1.0, 2.0, limit);
    // The returned pairs are compared as a whole, so a range reported for the wrong tile fails
    // even if the files agree.
    EXPECT_EQ(w.saveTilesToDisk(row), serialRanges);
    EXPECT_EQ(w.getIndexBounds(), (std::vector<int64_t>{3, 3, 0, 39}));
    EXPECT_EQ(compare_trees(serial, tree_bytes(dir.path())), "");
  }
}

// A tile that keeps only the rows its data reaches stores the record of a
// tile holding them all: alone, in a row saved on the pool, and converted for
// the store thread; with every kind of conversion, where the rows sit at the
// tile's end and where a later batch makes the tile take all its rows.
TEST_F(Tile0WriterTest, ATileHoldingSomeRowsStoresWhatTheWholeTileStores) {
  constexpr int kTall = 32;
  struct Batch {
    // Measured in pixel rows: 9.5 starts half a row down, so each source row is spread over two
    // tile rows.
    double row;  // first tile row, may be fractional
    int rows;
    uint8_t weight;
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    // The defaults switch clipping off; one case narrows them to 0.05 and 0.95.
    double lower = -1.0, upper = 2.0;
  };
  const Case cases[] = {
      {"covered rows in the middle", {{9.0, 5, 255}, {14.0, 3, 255}}},
      {"half a row down, partly covered", {{9.5, 6, 100}}},
      {"clipped to the histogram", {{9.25, 6, 255}}, 0.05, 0.95},
      {"no weight at all", {{9.0, 4, 0}}},
      {"rows at the tile's end", {{27.0, 5, 255}}},
      {"a batch beyond the held rows", {{2.0, 4, 255}, {20.0, 4, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Tile0>> whole, held;
    for (int fi = 0; fi < 3; ++fi) {
      for (auto* set : {&whole, &held}) {
        // The two sets differ only in the last argument, 12 rows to hold against 0 for a tile with
        // all of them. The last case covers rows 2 to 24, more than 12 can hold.
        set->push_back(std::make_shared<Tile0>(0, 0, PrecTime(1.0), 1000.0, kTall, kCols, named_logger("Stage1Plane"),
                                               set == &held ? 12 : 0));
        set->back()->reset(3, fi);
      }
      cv::Mat dbScratch, weightScratch;
      for (const Batch& b : c.batches) {
        // One column more than the tile has, because the last spectrum column is not warped. The
        // 17 bins span 1062.5 Hz, so each is 62.5 Hz or one pixel wide, and all 16 pixel columns
        // get data.
        cv::Mat spectrum(b.rows, kCols + 1, CV_32FC1);
        for (int y = 0; y < b.rows; ++y) {
          for (int x = 0; x <= kCols; ++x) spectrum.at<float>(y, x) = -50.0f + 0.3f * x - 0.8f * y + 2.0f * fi;
        }
        const cv::Mat weights(b.rows, kCols + 1, CV_8UC1, cv::Scalar(b.weight));
        for (auto* set : {&whole, &held}) {
          // Each source row lasts 1/32 s, one tile row. Fractions of 32 are exact in binary, so
          // both sets receive exactly the same position.
          set->back()->addSpectrum(spectrum, weights, dbScratch, weightScratch, PrecTime(3.0 + b.row / kTall),
                                   fi * 1000.0, b.rows / static_cast<double>(kTall), (kCols + 1) * 1000.0 / kCols);
        }
      }
    }
    // If the tiles held all 32 rows, both sets would be alike and the comparison would show
    // nothing.
    ASSERT_LT(held.front()->heldRows(), static_cast<uint64_t>(kTall));
    TempDir wholeDir;
    {
      Tile0Writer w(wholeDir.path().string(), 0, kId, c.lower, c.upper);
      for (const auto& tile : whole) {
        double lo = 0.0, hi = 0.0;
        w.saveTileToDisk(tile, lo, hi);
      }
    }
    const auto expected = tree_bytes(wholeDir.path());
    {
      TempDir dir;
      // The same held tiles go through all three paths, so saving them must leave their data
      // usable for the next.
      Tile0Writer w(dir.path().string(), 0, kId, c.lower, c.upper);
      for (const auto& tile : held) {
        double lo = 0.0, hi = 0.0;
        w.saveTileToDisk(tile, lo, hi);
      }
      EXPECT_EQ(compare_trees(expected, tree_bytes(dir.path())), "") << "one tile at a time";
    }
    {
      TempDir dir;
      Tile0Writer w(dir.path().string(), 0, kId, c.lower, c.upper);
      w.saveTilesToDisk(held);
      EXPECT_EQ(compare_trees(expected, tree_bytes(dir.path())), "") << "a row on the pool";
    }
    {
      TempDir dir;
      Tile0Writer w(dir.path().string(), 0, kId, c.lower, c.upper);
      std::vector<Tile0Writer::Converted> converted;
      // Conversion and storing are separate steps: the first fills the vector, the second writes
      // from it. The number of tiles is passed along with the vector. Here both run on the test's
      // own thread.
      w.convertTiles(held, converted);
      w.storeConverted(converted, held.size(), 2);
      EXPECT_EQ(compare_trees(expected, tree_bytes(dir.path())), "") << "converted for the store thread";
    }
  }
}

} // namespace

TEST(FragmentFilesReadBack, TheRecordJustAppendedIsReadBackAndCompared) {
  ensure_loggers();
  TempDir dir;
  FragmentFiles files(FragmentKind::Sky, dir.path().string(), kId, 0);
  // Byte i holds the value i, so a record read from a shifted position would not compare equal.
  std::array<uint8_t, 88> record{};
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  for (int n = 0; n < 3; ++n) {
    files.appendMeta(record.data(), record.size());
    // Verified after each append, since only the record at the end of the file is read back.
    EXPECT_NO_THROW(files.verifyLastRecord(record.data(), record.size())) << n;
  }
  // The file changed behind the writer at the last record.
  {
    std::fstream f(sdm_path(dir), std::ios::in | std::ios::out | std::ios::binary);
    // Byte 40 of the third record, at 2 * 88 + 40 = 216, changes from 40 to 127 while the file
    // size stays the same. Only a comparison of the content can notice it.
    f.seekp(2 * 88 + 40);
    f.put('\x7f');
  }
  try {
    files.verifyLastRecord(record.data(), record.size());
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Meta file " + sdm_path(dir).string() + " does not hold the record just written at 176");
  }
}

TEST(FragmentFilesBatch, RecordsOfABatchReachTheMetaFileOnlyAtItsEndAsOneAfterAnotherWould) {
  ensure_loggers();
  // Three data records of 100 bytes under a limit of 250: the third rolls over.
  const auto store = [](FragmentFiles& files, int n) {
    const std::vector<uint8_t> data(100, static_cast<uint8_t>(n));
    // beginRecord must come before writeData: it moves to the next data file if the record would
    // not fit and returns the position where it will start, here 0, 100 and 0.
    const uint64_t position = files.beginRecord(data.size());
    files.writeData(data.data(), data.size());
    std::array<uint8_t, 88> record{};
    record.fill(static_cast<uint8_t>(n));
    // The position becomes part of the metadata, so a wrong position within the batch would also
    // change the digest.
    record[0] = static_cast<uint8_t>(position);
    files.appendMeta(record.data(), record.size());
  };
  TempDir serialDir;
  std::string serialHash;
  {
    FragmentFiles files(FragmentKind::Sky, serialDir.path().string(), kId, 0, 250);
    for (int n = 0; n < 3; ++n) store(files, n);
    serialHash = files.getMetaHash();
  }
  TempDir dir;
  FragmentFiles files(FragmentKind::Sky, dir.path().string(), kId, 0, 250);
  files.beginBatch();
  for (int n = 0; n < 3; ++n) store(files, n);
  // The data are written but their entries are still held back, so a stop in the middle of a batch
  // leaves no entry for it.
  EXPECT_EQ(std::filesystem::file_size(sdm_path(dir)), 0u);
  // Writes the held entries in one go; the argument asks for them to be read back.
  files.endBatch(true);
  EXPECT_EQ(files.getMetaHash(), serialHash);
  // 100 + 100 fits under 250 and a third 100 does not, so the last record is alone in data file 1,
  // which ends at 100.
  EXPECT_EQ(files.getDataFileIndex(), 1u);
  EXPECT_EQ(files.getDataFilePos(), 100);
  EXPECT_EQ(compare_trees(tree_bytes(serialDir.path()), tree_bytes(dir.path())), "");
}

// Opening through a symbolic link would truncate or append to a file somewhere else. Every place
// where the writer opens a file, at the start, on rolling over and on loading a checkpoint, must
// refuse it.
TEST(FragmentFilesLinks, APlantedLinkIsRefusedAndItsTargetStaysUntouched) {
  ensure_loggers();
  const std::vector<uint8_t> outsideBytes = {9, 8, 7};
  const auto record = [](FragmentFiles& files) {
    const std::vector<uint8_t> data(100, 1);
    files.beginRecord(data.size());
    files.writeData(data.data(), data.size());
    const std::array<uint8_t, 88> meta{};
    files.appendMeta(meta.data(), meta.size());
  };
  struct Case {
    const char* name;
    // Returns the path where the link is put before the writer starts.
    std::function<fs::path(const TempDir&)> planted;
    // What the writer does there: open, store three records of 100 bytes
    // under a limit of 250, or continue from a checkpoint in data file 1.
    std::function<void(const TempDir&)> write;
  };
  const Case cases[] = {
      {"data file", [](const TempDir& d) { return sds_path(d, 0); },
       [](const TempDir& d) { FragmentFiles files(FragmentKind::Sky, d.path().string(), kId, 0); }},
      {"metadata file", [](const TempDir& d) { return sdm_path(d); },
       [](const TempDir& d) { FragmentFiles files(FragmentKind::Sky, d.path().string(), kId, 0); }},
      {"data file after a full one", [](const TempDir& d) { return sds_path(d, 1); },
       [&](const TempDir& d) {
         // The first two records fill data file 0 to 200 bytes, and the third meets the link when
         // the writer turns to file 1.
         FragmentFiles files(FragmentKind::Sky, d.path().string(), kId, 0, 250);
         for (int n = 0; n < 3; ++n) record(files);
       }},
      {"data file of a checkpoint", [](const TempDir& d) { return sds_path(d, 1); },
       [](const TempDir& d) {
         FragmentFiles files(FragmentKind::Sky, d.path().string(), kId, 0);
         // Positions 0 and the digest of a fresh stream agree with the still empty metadata, so
         // the link is the only thing to object to.
         files.loadCheckpoint(sdm_path(d).string(), sds_path(d, 1).string(), 0, 0, 1, Blake3Stream().hex());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    write_bytes(outside / "target", outsideBytes);
    TempDir dir;
    const fs::path link = c.planted(dir);
    // The link is created before any writer runs, so the directory it lies in has to be made here.
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside / "target", link);
    try {
      c.write(dir);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refusing to write " + link.string() + ": it is not a regular file");
    }
    // Neither emptied nor extended: the refusal comes before the first write.
    EXPECT_EQ(read_bytes(outside / "target"), outsideBytes);
    // The link itself stays as well; the writer does not replace it with a file of its own.
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// metaFileHolds answers whether the file on disk still matches a digest. Either route, from
// records already read back or from a hash of the whole file, has to give the right answer.
TEST(FragmentFilesHolds, TheMetadataFileIsCheckedFromWhatWasReadBackOrHashedWhole) {
  ensure_loggers();
  // Stores one record as a batch of its own, because endBatch is where reading back is chosen.
  const auto record = [](FragmentFiles& files, uint8_t n, bool readBack) {
    std::array<uint8_t, 88> meta{};
    meta.fill(n);
    files.beginBatch();
    files.appendMeta(meta.data(), meta.size());
    files.endBatch(readBack);
  };
  const auto append_behind = [](const TempDir& dir) { std::ofstream(sdm_path(dir), std::ios::app) << "x"; };
  // Overwrites byte 3 of the first record and leaves the size at 176 bytes, so the length gives no
  // hint.
  const auto change_behind = [](const TempDir& dir) {
    std::fstream f(sdm_path(dir), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('\x7f');
  };
  struct Case {
    const char* name;
    bool readBack;                                 // every record read back as it was appended
    std::function<void(const TempDir&)> behind;  // what changes the file behind the writer
    bool holds;
  };
  // An appended byte shows in the length, 177 instead of 176. A change in place shows only in the
  // content, which is hashed whole because the second record was not read back.
  const Case cases[] = {
      {"records read back", true, nullptr, true},
      {"a byte appended behind the writer", true, append_behind, false},
      {"a record not read back: the file is hashed whole", false, nullptr, true},
      {"not read back, then changed in place", false, change_behind, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FragmentFiles files(FragmentKind::Sky, dir.path().string(), kId, 0);
    files.startEmpty();
    record(files, 1, true);
    // One record that was not read back is enough to lose the short route, even though the first
    // one was.
    record(files, 2, c.readBack);
    if (c.behind) c.behind(dir);
    EXPECT_EQ(files.metaFileHolds(files.getMetaHash()), c.holds);
    // A digest that is not the file's must be refused in every case, also when the file itself is
    // unchanged.
    EXPECT_FALSE(files.metaFileHolds(std::string(64, '0')));
  }
}
