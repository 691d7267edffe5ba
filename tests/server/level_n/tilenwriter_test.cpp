// TileNWriter: the level-0 index, appends and roll-over, read-back checks and
// the level-N checkpoint with its loader's checks.

#include "pyramid_helpers.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/checkpoint_file.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_n/level_n_checkpoint.h"
#include "server/level_n/tile_n_writer.h"
#include "server/level_n/tiler_n.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
constexpr int kRows = 16;
constexpr int kCols = 16;

// Flat images of fixed values, so a tile saved again under the same key gives the same bytes. The
// roll-over tests reuse a record length measured in another directory, and the checkpoint cases
// compare digests after redoing two records; both rely on this.
struct Images {
  cv::Mat mean8{kRows, kCols, CV_8U, cv::Scalar(100)};
  cv::Mat peak8{kRows, kCols, CV_8U, cv::Scalar(120)};
  cv::Mat weights{kRows, kCols, CV_8U, cv::Scalar(255)};
};

std::vector<uint8_t> fileBytes(const std::string& path) { return read_file_bytes(path); }

// Strips the line end that a command's output carries, so that a b3sum digest compares equal to
// the plain hex text in the descriptor. Only newlines and spaces at the end go; an empty string
// comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class TileNWriterTest : public ::testing::Test {
 protected:
  // Gives every test its own nine level-0 records, 3 x 3 tiles, all in data file 0. The path
  // helpers below need prep and id, so they work only after this has run.
  void SetUp() override {
    ensure_loggers();
    prep = dir.path().string();
    sdc = mergedCollection(prep, grid(3, 3));
    id = sdc->basename;
  }
  std::string sdmPath() const { return sdm_file_path(prep, id, false); }
  std::string sdsPath(uint64_t n) const { return sds_file_path(prep, id, n, false); }

  // A prepared writer past its (absent) level-N checkpoint.
  std::unique_ptr<TileNWriter> ready(TileNWriter::Options options = {}) {
    // The order matters: loadCheckpoint works on the index that prepare returns. A second call
    // replaces index, remaining and checkpoint, so a test that reads these members sees the state
    // of the latest writer.
    auto w = std::make_unique<TileNWriter>(prep, sdc, std::move(options));
    index = w->prepare();
    // Starts empty, so a checkpoint has no pending tile to strike out here. The test that loads a
    // checkpoint back fills its own set instead.
    remaining = std::make_shared<SkyMetadataSet>();
    checkpoint = w->loadCheckpoint(remaining, index);
    return w;
  }

  TempDir dir;
  std::string prep, id;
  std::shared_ptr<SDCMetadata> sdc;
  std::shared_ptr<SkyMetadataSet> index, remaining;
  std::shared_ptr<LevelNCheckpoint> checkpoint;
  Images img;
};

TEST_F(TileNWriterTest, FirstRunAppendsRightAfterTheLevel0Data) {
  // Taken before the writer exists, so it is the true end of the merged data and not a position
  // the writer reports about itself.
  const uint64_t level0End = fs::file_size(sdsPath(0));
  LogCapture log({"Stage3Writer"});
  auto w = ready();
  EXPECT_FALSE(checkpoint);
  EXPECT_TRUE(log.has("Checkpoint is not level N"));
  EXPECT_TRUE(log.has(fmt::format("curFileInd = 0, curFilePos = {}", level0End))) << log.dump();
  EXPECT_TRUE(log.has("Have 1 existing level 0 files"));
  EXPECT_EQ(index->size(), 9u);
  // The .sdm was just read through the same stream; the write must land at record 9.
  const auto m = w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 2.5f, 50.0f);
  EXPECT_EQ(m->startBytes, level0End);
  EXPECT_EQ(m->fileIndex, 0u);
  EXPECT_EQ(fs::file_size(sdsPath(0)), level0End + m->sizeBytes);
  const auto sdm = fileBytes(sdmPath());
  // Nine level-0 records plus the new one: 880 bytes, with the new record at byte 792. A write at
  // the stream's old read position, or at the start, would fail here or in the comparison below.
  ASSERT_EQ(sdm.size(), 10u * 88u);
  const auto packed = m->toRecord();
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), sdm.begin() + 9 * 88));
  // The record reads back with the fields the writer was given.
  const TileTable* t = w->getSDSDataFromFile(m);
  EXPECT_EQ(t->tz(), 1);
  EXPECT_EQ(t->fz(), 0);
  EXPECT_FLOAT_EQ(t->scale(), 2.5f);
  EXPECT_FLOAT_EQ(t->offset(), 50.0f);
  // The digest is taken over the bytes on disk from the old end of the file, not over the writer's
  // buffer. The temporary vector lives until the end of the full expression, so the pointer into
  // it stays valid while it is hashed.
  EXPECT_EQ(blake3_to_hex(m->hash.data()), blake3_hex(fileBytes(sdsPath(0)).data() + level0End, m->sizeBytes));
}

TEST_F(TileNWriterTest, LeftoversOfARunWithoutCheckpointAreCut) {
  // An earlier run wrote two records and stopped before its first checkpoint.
  {
    // The inner block destroys this writer before the file is measured and the next one opens it.
    // No saveCheckpoint is called, so nothing on disk vouches for the two records.
    auto w = ready();
    w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f);
    w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 1, 1, 0, 1.0f, 0.0f);
  }
  EXPECT_EQ(fs::file_size(sdmPath()), 11u * 88u);
  auto w = ready();
  // Cut from 968 bytes back to 792 before anything new is written. Without the cut, the save below
  // would store the key (0, 0, 1, 0) a second time, and the reload would not give ten records.
  EXPECT_EQ(fs::file_size(sdmPath()), 9u * 88u);
  EXPECT_EQ(index->size(), 9u);
  w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f);
  EXPECT_EQ(loadSDM(sdmPath(), false, nullptr)->size(), 10u);  // no duplicate
}

TEST_F(TileNWriterTest, PlantedLinksAtTheFilesItWritesAreRefused) {
  // The merged files moved elsewhere and links planted in their place: the
  // writer, which appends to both in place, must not write through them.
  for (const std::string& path : {sdsPath(0), sdmPath()}) {
    SCOPED_TRACE(path);
    TempDir outside;
    const fs::path target = outside / "target";
    // The copy is made before the original goes, because it serves twice: as the link's target and
    // as the source from which the file is restored at the end of the pass.
    fs::copy_file(path, target);
    const auto before = fileBytes(target.string());
    fs::remove(path);
    fs::create_symlink(target, path);
    try {
      ready();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refusing to write " + path + ": it is not a regular file");
    }
    // The error alone does not prove that nothing was touched: a file could be truncated or
    // appended to before the check. Comparing the whole content with the earlier bytes rules that
    // out.
    EXPECT_EQ(fileBytes(target.string()), before);
    // Removes the link itself, not its target, and puts a regular file back. Otherwise the second
    // pass would meet the link of the first and could fail for the wrong path.
    fs::remove(path);
    fs::copy_file(target, path);
  }
}

TEST_F(TileNWriterTest, PrepareIndexesLevel0AndCountsEveryLevel) {
  {
    StageProgress progress;
    // A full stage 3 runs first and is destroyed with the block, so prepare is tested on files
    // that a tiler has already worked on, not on fresh merge output.
    TilerN tiler(sdc, prep, overrideForTiles(100, kRows, kCols));
    tiler.process(progress);
  }
  LogCapture log({"Stage3Writer"});
  TileNWriter w(prep, sdc);
  const auto level0 = w.prepare();
  EXPECT_EQ(level0->size(), 9u);
  for (const auto& m : *level0) EXPECT_TRUE(m->tz == 0 && m->fz == 0);
  // 3 x 3 tiles: both maximum zooms are 0.
  EXPECT_TRUE(log.has("Loaded 9 tiles from " + sdmPath()));
  EXPECT_TRUE(log.has("tz=0 fz=0 count=9"));
  EXPECT_TRUE(log.has("tz=0 fz=0 files=0"));
  EXPECT_TRUE(log.has("Now have 9 tiles"));
}

TEST_F(TileNWriterTest, RollOverAtTheInjectedLimit) {
  // Learn the record length first.
  uint64_t len = 0, end = 0;
  {
    TempDir probe;
    auto probeSdc = mergedCollection(probe.path().string(), grid(3, 3));
    TileNWriter w(probe.path().string(), probeSdc);
    auto idx = w.prepare();
    w.loadCheckpoint(std::make_shared<SkyMetadataSet>(), idx);
    // Read before the save, which moves the position on. Thus end is where level 0 stops and end +
    // len is where the first new record would stop.
    end = w.currentFilePos();
    len = w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f)->sizeBytes;
  }
  // The limit is inclusive. With end = 1000 and len = 300, a limit of 1300 keeps the record in
  // file 0 at 1000, while 1299 sends it whole to file 1 at position 0; a record is not split over
  // two files.
  const struct {
    uint64_t limit;
    uint64_t file, pos;
  } cases[] = {
      {end + len, 0, end},      // ends exactly at the limit: stays
      {end + len - 1, 1, 0},    // one byte more: next file at 0
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string p = d.path().string();
    auto s = mergedCollection(p, grid(3, 3));
    // A stale file of the next number must be emptied, not appended to.
    { std::ofstream(sds_file_path(p, s->basename, 1, false), std::ios::binary) << std::string(5000, 'x'); }
    LogCapture log({"Stage3Writer"});
    TileNWriter::Options options;
    options.dataFileLimit = c.limit;
    TileNWriter w(p, s, options);
    auto idx = w.prepare();
    w.loadCheckpoint(std::make_shared<SkyMetadataSet>(), idx);
    const auto m = w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f);
    EXPECT_EQ(m->fileIndex, c.file) << c.limit;
    EXPECT_EQ(m->startBytes, c.pos) << c.limit;
    EXPECT_EQ(w.currentFileIndex(), c.file);
    if (c.file == 1) {
      // The message gives the position before the record that did not fit and the limit plus one.
      // In this case that is end against end + len, not the size the file would have reached.
      EXPECT_TRUE(log.has(fmt::format("File 0 is full ({} vs {})", end, c.limit + 1))) << log.dump();
      // Exactly one record long: had the 5000 stale bytes stayed, the size would be at least 5000.
      // The next check shows that file 0 kept its old length, with no part of the record left in
      // it.
      EXPECT_EQ(fs::file_size(sds_file_path(p, s->basename, 1, false)), len);
      EXPECT_EQ(fs::file_size(sds_file_path(p, s->basename, 0, false)), end);
    }
    // The full file stays readable, and so does the new record.
    for (const auto& r : *idx) EXPECT_NO_THROW(w.getSDSDataFromFile(r));
    EXPECT_NO_THROW(w.getSDSDataFromFile(m));
  }
}

TEST_F(TileNWriterTest, RollOverAtTwoGigabytes) {
  // The last level-0 record is moved (in a sparse file) so that it ends at E.
  const auto records = loadSDM(sdmPath(), false, nullptr);
  const auto last = *records->rbegin();
  // Read once, before the loop, because both passes overwrite data file 0 and need the original
  // bytes of the last record as their source.
  const auto bytes = fileBytes(sdsPath(0));
  uint64_t len = 0;
  {
    TempDir probe;
    auto probeSdc = mergedCollection(probe.path().string(), grid(3, 3));
    TileNWriter w(probe.path().string(), probeSdc);
    auto idx = w.prepare();
    w.loadCheckpoint(std::make_shared<SkyMetadataSet>(), idx);
    len = w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f)->sizeBytes;
  }
  for (const uint64_t over : {0u, 1u}) {
    // With over = 0 the new record ends at 2147483647, the last size allowed, and stays in file 0.
    // With over = 1 it would end at 2147483648, so it goes to file 1 at position 0. The expected
    // file index therefore equals over.
    const uint64_t e = 2147483647 - len + over;  // the new record ends at 2147483647 + over
    const uint64_t start = e - last->sizeBytes;
    {
      // Opening for both reading and writing keeps the existing content; output alone would
      // truncate the file and lose the other eight records. Seeking past the end before writing
      // leaves a hole, so the file needs little real disk space.
      std::fstream f(sdsPath(0), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(start));
      f.write(reinterpret_cast<const char*>(bytes.data() + last->startBytes), static_cast<std::streamsize>(last->sizeBytes));
    }
    // Matters in the second pass: the first one left a file of 2147483647 bytes with its new
    // record at the end. Cutting at e removes that tail, so level 0 again ends at the last record.
    fs::resize_file(sdsPath(0), e);
    auto moved = *records;
    moved.erase(last);
    // Same key, length and digest, since the bytes only moved; just the start differs. The old
    // entry has to be erased first, because the set orders records by key and would not take a
    // second one.
    moved.insert(std::make_shared<SkyMetadatum>(last->ti, last->fi, 0, 0, start, last->sizeBytes, 0, last->hash));
    std::string hash;
    ASSERT_TRUE(writeSDM(sdmPath(), moved, nullptr, &hash));
    // Keeps the descriptor in step with the rewritten .sdm. The rewrite also drops the tenth
    // record that the first pass appended.
    sdc->sdmHash = hash;
    fs::remove(sdsPath(1));

    LogCapture log({"Stage3Writer"});
    auto w = ready();
    const auto m = w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f);
    EXPECT_EQ(m->fileIndex, over) << over;
    EXPECT_EQ(m->startBytes, over ? 0 : e) << over;
    if (over) {
      EXPECT_TRUE(log.has(fmt::format("File 0 is full ({} vs 2147483648)", e))) << log.dump();
    } else {
      EXPECT_EQ(fs::file_size(sdsPath(0)), 2147483647u);
    }
    EXPECT_NO_THROW(w->getSDSDataFromFile(*index->rbegin()));
  }
}

TEST_F(TileNWriterTest, Level0SpreadOverSeveralDataFiles) {
  TempDir d;
  const std::string p = d.path().string();
  auto s = mergedCollection(p, grid(3, 3), 3000);  // a few tiles per merged file
  const auto level0 = loadSDM(sdm_file_path(p, s->basename, false), false, nullptr);
  uint64_t lastFile = 0;
  for (const auto& m : *level0) lastFile = std::max(lastFile, m->fileIndex);
  // At least three data files, so the reads below also cover one that is neither the first nor the
  // one being appended to.
  ASSERT_GE(lastFile, 2u);
  TileNWriter w(p, s);
  auto idx = w.prepare();
  w.loadCheckpoint(std::make_shared<SkyMetadataSet>(), idx);
  // Appending goes on in the highest-numbered file that level 0 uses. The small limit applied to
  // the merge alone; this writer has default options, so the new record still fits there.
  EXPECT_EQ(w.currentFileIndex(), lastFile);
  for (const auto& m : *idx) EXPECT_NO_THROW(w.getSDSDataFromFile(m)) << m->toString();
  const auto m = w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 0, 1, 0, 1.0f, 0.0f);
  EXPECT_EQ(m->fileIndex, lastFile);
}

TEST_F(TileNWriterTest, ReadBackChecks) {
  auto w = ready();
  const auto good = *index->begin();
  // A record whose bytes are not a tile table but whose digest holds.
  const std::vector<uint8_t> junk(64, 0xff);
  {
    std::ofstream f(sdsPath(0), std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
  }
  Blake3Digest junkHash;
  blake3_digest(junk.data(), junk.size(), junkHash.data());
  // Measured after the block has closed and flushed the stream, so the junk occupies exactly end -
  // 64 to end, as the last case needs.
  const uint64_t end = fs::file_size(sdsPath(0));
  // Each case gets past the checks before it. File 1 is out of range when one file is open. A
  // start shifted by one byte still reads the full length but breaks the digest. Starting at end -
  // 10 leaves 10 of 64 bytes. The junk has a matching digest and is stopped only by the check of
  // the table's structure.
  const struct {
    std::shared_ptr<SkyMetadatum> record;
    std::string text;
  } cases[] = {
      {std::make_shared<SkyMetadatum>(0, 0, 0, 0, good->startBytes, good->sizeBytes, 1, good->hash),
       "Stage3Writer::getSDSDataFromFile requesting from file (1) beyond what's available (1)"},
      {std::make_shared<SkyMetadatum>(0, 0, 0, 0, good->startBytes + 1, good->sizeBytes, 0, good->hash),
       "Stage3Writer::getSDSDataFromFile failed to verify chunk."},
      {std::make_shared<SkyMetadatum>(0, 0, 0, 0, end - 10, 64, 0, good->hash),
       "Stage3Writer::getSDSDataFromFile encountered bad state when trying to read chunk: wrong number of bytes read"},
      {std::make_shared<SkyMetadatum>(9, 9, 1, 0, end - 64, 64, 0, junkHash),
       "Stage3Writer::getSDSDataFromFile found a malformed tile record: ti(9) fi(9) tz(1) fz(0) startBytes(" +
           std::to_string(end - 64) + ") sizeBytes(64) stopByte(" + std::to_string(end) + ")"},
  };
  for (const auto& c : cases) {
    try {
      w->getSDSDataFromFile(c.record);
      ADD_FAILURE() << "expected " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // Reading a good record last shows that the failures, the short read among them, leave the
  // writer usable.
  EXPECT_EQ(w->getSDSDataFromFile(good)->ti(), static_cast<uint64_t>(good->ti));
}

TEST_F(TileNWriterTest, CheckpointContentsByIndependentTools) {
  auto w = ready();
  w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 0, 1, 0, 1.0f, 0.0f);
  w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 1, 1, 0, 1.0f, 0.0f);
  const auto top = std::make_shared<SkyMetadatum>(1, 1, 1, 0);
  w->saveCheckpoint(top, ZoomRange{0, 1, 0, 0}, 3);
  const auto first = fileBytes(chk_file_path(prep, id));
  const std::string firstHash = sdc->sdmHash;
  // The same state must give the same encrypted file and digest, so saving a checkpoint twice does
  // not itself change what a later run sees.
  w->saveCheckpoint(top, ZoomRange{0, 1, 0, 0}, 3);  // nothing in between: the same state
  EXPECT_EQ(fileBytes(chk_file_path(prep, id)), first);
  EXPECT_EQ(sdc->sdmHash, firstHash);

  // openssl decrypts, flatc reads the table, b3sum checks the digest.
  const fs::path plain = dir.path() / "chk.bin";
  // Decrypts with the descriptor's own key and initialisation vector, so an error shared by the
  // program's writing and reading code cannot hide.
  run_command("openssl enc -d -aes-256-cbc -K " + key_to_hex(sdc->encryptionKey.data()) + " -iv " +
              iv_to_hex(sdc->encryptionIv.data()) + " -in '" + chk_file_path(prep, id) + "' -out '" + plain.string() + "'");
  const fs::path schema = fs::path(__FILE__).parent_path() / "../../../records/schemas/checkpoint.fbs";
  run_command("flatc --json --strict-json --raw-binary -o '" + dir.path().string() + "' '" + schema.string() +
              "' -- '" + plain.string() + "'");
  const auto json = fileBytes((dir.path() / "chk.json").string());
  const std::string text(json.begin(), json.end());
  // Nine level-0 records and the two saved above: 968 bytes, the length of the .sdm prefix that
  // the checkpoint's digest covers.
  const uint64_t metaPos = 11 * 88;
  EXPECT_THAT(text, HasSubstr("\"stage\": \"LevelN\""));
  EXPECT_THAT(text, HasSubstr(fmt::format("\"meta_file_pos\": {}", metaPos)));
  EXPECT_THAT(text, HasSubstr(fmt::format("\"cur_file_pos\": {}", w->currentFilePos())));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("cur_file_ind")));  // 0 is not stored
  EXPECT_THAT(text, HasSubstr("\"max_pile_size\": 3"));
  EXPECT_THAT(text, HasSubstr("\"ti\": 1"));
  EXPECT_THAT(text, HasSubstr("\"tzMax\": 1"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"merge\"")));
  const std::string prefix = (dir.path() / "prefix.bin").string();
  fs::copy_file(sdmPath(), prefix);
  fs::resize_file(prefix, metaPos);
  const std::string b3 = trimmed(run_command("b3sum --no-names '" + prefix + "'"));
  EXPECT_EQ(sdc->sdmHash, b3);
  EXPECT_THAT(text, HasSubstr("\"unused_text\": \"" + b3 + "\""));
  // Nothing was saved after the checkpoint, so the prefix and the whole .sdm are the same bytes
  // and the descriptor's digest fits both.
  EXPECT_EQ(b3, trimmed(run_command("b3sum --no-names '" + sdmPath() + "'")));
}

TEST_F(TileNWriterTest, CheckpointLoadsBackIntoTheIndex) {
  std::shared_ptr<SkyMetadatum> a, b;
  {
    auto w = ready();
    a = w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 0, 1, 0, 1.0f, 0.0f);
    b = w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 1, 1, 0, 1.0f, 0.0f);
    w->saveCheckpoint(b, ZoomRange{0, 1, 0, 0}, 3);
    // Written after the checkpoint: not loaded, and cut.
    w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 2, 0, 1, 1.0f, 0.0f);
  }
  TileNWriter w(prep, sdc);
  index = w.prepare();
  remaining = std::make_shared<SkyMetadataSet>();
  // One pending tile that the checkpoint covers and one that was saved after it. Loading must
  // strike out the first and keep the second, whose record is cut and has to be made again.
  remaining->insert(std::make_shared<SkyMetadatum>(1, 0, 1, 0));
  remaining->insert(std::make_shared<SkyMetadatum>(0, 2, 0, 1));
  LogCapture log({"Stage3Writer"});
  checkpoint = w.loadCheckpoint(remaining, index);
  ASSERT_TRUE(checkpoint) << log.dump();
  EXPECT_TRUE(log.has("Checkpoint appears valid"));
  EXPECT_EQ(checkpoint->topTile->indexString(), "ti(1) fi(1) tz(1) fz(0)");
  EXPECT_EQ(checkpoint->zoomRange, (ZoomRange{0, 1, 0, 0}));
  EXPECT_EQ(checkpoint->maxPileSize, 3u);
  // Nine level-0 records plus the two under the checkpoint. The .sdm held twelve, 1056 bytes, and
  // is cut to 968 below.
  EXPECT_EQ(index->size(), 11u);
  EXPECT_EQ(remaining->size(), 1u);
  EXPECT_EQ((*remaining->begin())->indexString(), "ti(0) fi(2) tz(0) fz(1)");
  EXPECT_EQ(fs::file_size(sdmPath()), 11u * 88u);
  const auto again = w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 0, 2, 0, 1, 1.0f, 0.0f);
  EXPECT_EQ(again->startBytes, b->startBytes + b->sizeBytes);  // where the cut record was
}

TEST_F(TileNWriterTest, UnusableCheckpointsAreSkipped) {
  // Records and positions of a real stage-3 state: two records after level 0.
  uint64_t dataPos = 0;
  {
    auto w = ready();
    w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 0, 1, 0, 1.0f, 0.0f);
    w->saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 1, 1, 0, 1.0f, 0.0f);
    dataPos = w->currentFilePos();
  }
  const uint64_t metaPos = 11 * 88;
  const std::string digest = blake3_hex(fileBytes(sdmPath()).data(), metaPos);
  // Describes one checkpoint: the flags leave a part out and the numbers set its positions.
  // Designated initialisers must follow the order of declaration, so a new field has to go where
  // the cases can still name it in order.
  struct Fields {
    bool table = true, top = true, range = true, pileSize = true;
    uint64_t ind = 0, pos = 0, meta = 0, pile = 9;
  };
  const auto save = [&](const Fields& f) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    // Strings have to be created before a table is started, since FlatBuffers does not allow
    // building one object inside another. For the same reason the level-N table is finished before
    // the root table begins.
    const auto text = fbb.CreateString(digest);
    flatbuffers::Offset<LevelNCheckpointTable> table;
    if (f.table) {
      LevelNCheckpointTableBuilder b(fbb);
      if (f.pileSize) b.add_max_pile_size(f.pile);
      b.add_meta_file_pos(f.meta);
      b.add_cur_file_pos(f.pos);
      b.add_cur_file_ind(f.ind);
      const ZoomRangeStruct zr(0, 1, 0, 0);
      if (f.range) b.add_zoom_range(&zr);
      const TileKeyStruct key(1, 1, 1, 0);
      if (f.top) b.add_last_top_tile(&key);
      b.add_unused_text(text);
      table = b.Finish();
    }
    CheckpointTableBuilder root(fbb);
    if (f.table) root.add_levelN(table);
    // Set even when the level-N table is left out, so that case gets past the test of the stage
    // and fails on the missing content.
    root.add_stage(CheckpointStage::LevelN);
    fbb.Finish(root.Finish());
    save_checkpoint_file(prep, sdc, fbb, nullptr);
  };
  const Fields ok{.ind = 0, .pos = dataPos, .meta = metaPos};
  // Memory for exactly nine tiles at 16 * 16 * 9 = 2304 bytes each: 20736 bytes, in units of 1e9.
  // At 0.99 of it 8.91 tiles fit, so a pile of 9 is refused; at the full amount 9 is not above 9
  // and passes. The tile sides are written out here, so a change to kRows or kCols must be
  // repeated.
  const double tiles9 = 9 * 16 * 16 * 9 / 1e9;
  const struct {
    const char* why;
    Fields fields;
    double memoryGb;
    std::string log;  // empty: the checkpoint is used
  } cases[] = {
      {"usable", ok, 1.0, ""},
      {"no level-N table", Fields{.table = false}, 1.0,
       "Checkpoint invalid: level N checkpoint lacks its top tile or zoom range"},
      {"no top tile", Fields{.top = false, .ind = 0, .pos = dataPos, .meta = metaPos}, 1.0,
       "Checkpoint invalid: level N checkpoint lacks its top tile or zoom range"},
      {"no zoom range", Fields{.range = false, .ind = 0, .pos = dataPos, .meta = metaPos}, 1.0,
       "Checkpoint invalid: level N checkpoint lacks its top tile or zoom range"},
      {"missing data file", Fields{.ind = 2, .pos = 0, .meta = metaPos}, 1.0,
       "Checkpoint invalid: " + sdsPath(2) + " does not exist"},
      {"data file too short", Fields{.ind = 0, .pos = dataPos + 1, .meta = metaPos}, 1.0,
       "Checkpoint invalid: " + sdsPath(0) + " is too small to have offset " + std::to_string(dataPos + 1)},
      {"metadata too short", Fields{.ind = 0, .pos = dataPos, .meta = metaPos + 88}, 1.0,
       "Checkpoint invalid: " + sdmPath() + " is too small to have offset " + std::to_string(metaPos + 88)},
      {"inside the level-0 data", Fields{.ind = 0, .pos = 10, .meta = metaPos}, 1.0,
       "Checkpoint invalid: position 10 in data file 0 lies before the end of the level 0 data"},
      {"not a record boundary", Fields{.ind = 0, .pos = dataPos, .meta = metaPos - 5}, 1.0,
       "Checkpoint invalid: meta position " + std::to_string(metaPos - 5) +
           " is not a record boundary after the level 0 records"},
      {"pile too large for the memory", ok, tiles9 * 0.99,
       "Checkpoint insatiable: max pile size 9 is too large for available memory 8.91"},
      {"pile just fits", ok, tiles9, ""},
      {"no pile size: the memory test passes", Fields{.pileSize = false, .ind = 0, .pos = dataPos, .meta = metaPos},
       1e-12, ""},
  };
  // The cases share one directory and run in order. Each expects eleven records in the .sdm and
  // data up to dataPos: a used checkpoint leaves them in place, and a refused one cuts them, so
  // that branch writes them again.
  for (const auto& c : cases) {
    save(c.fields);
    LogCapture log({"Stage3Writer"});
    TileNWriter::Options options;
    const double gb = c.memoryGb;
    options.availableMemoryGb = [gb] { return gb; };
    TileNWriter w(prep, sdc, options);
    auto idx = w.prepare();
    auto rem = std::make_shared<SkyMetadataSet>();
    const auto cp = w.loadCheckpoint(rem, idx);
    if (c.log.empty()) {
      EXPECT_TRUE(cp) << c.why << "\n" << log.dump();
      EXPECT_EQ(idx->size(), 11u) << c.why;
      EXPECT_EQ(fs::file_size(sdmPath()), metaPos) << c.why;
    } else {
      EXPECT_FALSE(cp) << c.why;
      EXPECT_TRUE(log.has(c.log)) << c.why << "\n" << log.dump();
      // A refused checkpoint must add nothing to the index, not even records that were read before
      // the failing check.
      EXPECT_EQ(idx->size(), 9u) << c.why;
      EXPECT_TRUE(log.has("Appending after 9 level 0 records")) << c.why;
      // Back to level 0 for good: redo the two records for the next case.
      w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 0, 1, 0, 1.0f, 0.0f);
      w.saveChunkToDisk(img.mean8, img.peak8, img.weights, 1, 1, 1, 0, 1.0f, 0.0f);
      ASSERT_EQ(w.currentFilePos(), dataPos);
      // The redone records must match the first ones byte for byte, as the digest stored in every
      // checkpoint was computed once. An ASSERT stops here, since later cases would otherwise fail
      // for a reason other than the one they name.
      ASSERT_EQ(blake3_hex(fileBytes(sdmPath()).data(), metaPos), digest);
    }
  }
}

}  // namespace
