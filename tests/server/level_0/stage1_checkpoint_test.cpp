// The stage-one checkpoint: save, load, where it puts the reader and the
// writers, and what it refuses.

#include "stage1_fixture.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/checkpoint_file.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "server/level_0/guppi_reader.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "server/level_0/tile0_writer.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The single quotes keep a path with spaces together as one shell argument.
std::string quoted(const fs::path& p) {
  std::string out = p.string();
  out.insert(out.begin(), '\'');
  out.push_back('\'');
  return out;
}

// The checkpoint file as openssl decrypts it and flatc reads it: an oracle
// independent of our own reader.
nlohmann::json checkpoint_json(const fs::path& chk, const SDCMetadata& sdc, const fs::path& scratch) {
  const fs::path plain = scratch / "plain.bin";
  run_command("openssl enc -d -aes-256-cbc -K " + key_to_hex(sdc.encryptionKey.data()) + " -iv " +
              iv_to_hex(sdc.encryptionIv.data()) + " -in " + quoted(chk) + " -out " + quoted(plain));
  // Four steps up from this source file: level_0, server, tests, then the repository root. Moving
  // the file to another depth changes the count.
  const fs::path repo = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  // flatc names its output after the input, so plain.bin becomes plain.json. Strict JSON quotes
  // the field names, which the parser needs, and raw-binary accepts a buffer without a file
  // identifier. Fields left at their defaults are missing from the JSON, and the tests check for
  // that.
  run_command("flatc --json --strict-json --raw-binary -I " + quoted(repo) + " -o " + quoted(scratch) + " " +
              quoted(repo / "records" / "schemas" / "checkpoint.fbs") + " -- " + quoted(plain) + " 2>&1");
  std::ifstream in(scratch / "plain.json");
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Fills the matrix from OpenCV's shared generator, so two calls give different contents and a
// mix-up of matrices would show in a comparison.
cv::Mat pattern(int rows, int cols, int type, float base) {
  cv::Mat m(rows, cols, type);
  cv::randu(m, base, base + 100);
  return m;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm raises an error on matrices that differ in
  // them. reshape(1) turns two-channel data into plain floats, and a largest difference of zero
  // means that all elements are equal.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF) == 0;
}

// Gives each test two input files, a descriptor and an empty start for the writers. A test calls
// makeWriters, places a reader, saves a record and then loads it through new objects, so what
// comes back has to come from the checkpoint file.
class Stage1Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.addFiles("a", stage1_params());
    Stage1Options o;
    o.nfft = 512; // 4 channels x 512 bins: rows of 2048 columns
    o.enableIQ = true;
    sdc = fx.descriptor(o);
    prep = fx.prepDir("prep");
    groups = {{fx.inputDir() / "a.0000.raw", fx.inputDir() / "a.0001.raw"}};
    logger = named_logger("Stage1");
  }

  // Builds new writers on the same directory and base name. Without IQ the pointer stays null, and
  // save and load pass that null on.
  void makeWriters(bool iq) {
    tile0 = std::make_shared<Tile0Writer>(prep.string(), 0, sdc->basename, -1.0, 2.0);
    iqWriter = iq ? std::make_shared<IQTileWriter>(prep.string(), 0, sdc->basename) : nullptr;
  }

  void save(const GuppiReader& reader, const Level0CheckpointInfo& record) {
    saveLevel0Checkpoint(sdc, reader, *tile0, iqWriter.get(), bytes, iqBytes, 10, record, logger);
  }

  // Replaces the writers first, keeping the choice of IQ, so that no state of the saving objects
  // can help the load. The reader is an output: it is set when a record is accepted, and the
  // result is null when there is no level 0 record to resume.
  std::shared_ptr<Level0CheckpointInfo> load(std::shared_ptr<GuppiReader>& reader) {
    makeWriters(iqWriter != nullptr);
    return loadLevel0Checkpoint(sdc, groups, reader, *tile0, iqWriter.get(), logger);
  }

  fs::path chk() const { return chk_file_path(prep.string(), sdc->basename); }

  Stage1Fixture fx;
  std::shared_ptr<SDCMetadata> sdc;
  fs::path prep;
  // Indexed by file group, then by file within the group. Tests change it to make a stored record
  // disagree with the collection.
  std::vector<std::vector<fs::path>> groups;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Tile0Writer> tile0;
  std::shared_ptr<IQTileWriter> iqWriter;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> iqBytes;
};

TEST_F(Stage1Checkpoint, IntraPassRecordRoundTrip) {
  makeWriters(true);
  GuppiReader reader(groups[0], false, false);
  // Puts the reader at file 1, block 3, one block past the record's own g2s position of file 1,
  // block 2. The differing numbers reveal a swap of the two.
  ASSERT_TRUE(reader.skip_to_block(1, 3));
  const cv::Mat spectrum = pattern(10, 2048, CV_32F, -80);
  // Two IQ matrices with different contents, so the order of the list is checked as well as its
  // length.
  const std::vector<cv::Mat> iq = {pattern(10, 2048, CV_32FC2, -5), pattern(10, 2048, CV_32FC2, 7)};
  Level0CheckpointInfo record{.firstActiveFreqInd = 3992,
                              .passTileCount = 7,
                              .currentTimeIndex = 195313,
                              .progress = 1234.5,
                              .samplePos = 152,
                              .g2sFileIndex = 1,
                              .g2sBlockIndex = 2,
                              .batchStartSample = -17,
                              .lowFreq = 998.1e6,
                              .numChannels = 4,
                              .spectrumRows = spectrum,
                              .iqRows = iq};
  // The flag decides whether the anchor counts; the test without IQ leaves it unset and expects no
  // replayAnchor in the file.
  record.hasAnchor = true;
  // A resumable anchor: blocks of 200 samples cannot hold a kept half of 256.
  record.anchor = {0, 4, 72, 0, 20, 195312, 3, 2};
  save(reader, record);
  // Saving also copies the writers' metadata hashes into the descriptor, so the descriptor and the
  // checkpoint agree on them.
  EXPECT_EQ(sdc->sdmHash, tile0->getMetaHash());
  EXPECT_EQ(sdc->iqmHash, iqWriter->getMetaHash());

  const auto json = checkpoint_json(chk(), *sdc, fx.root());
  const auto& l0 = json.at("level0");
  EXPECT_FALSE(json.contains("stage")); // stage 0 is stored by omission
  EXPECT_EQ(l0.at("rows"), 10);
  ASSERT_EQ(l0.at("iqRows").size(), 2u);
  EXPECT_EQ(l0.at("iqRows")[0].at("data").size(), 163840u); // 10 x 2048 x 8
  // 10 rows x 2048 columns x 4 bytes per float.
  EXPECT_EQ(l0.at("spectrumRows").at("data").size(), 81920u);
  // The field is stored unsigned, so -17 appears as 2^64 - 17. The load further down has to turn
  // it back into -17, which a position before the first sample depends on.
  EXPECT_EQ(l0.at("batchStartSample"), static_cast<uint64_t>(int64_t{-17}));
  EXPECT_EQ(l0.at("guppiBlock").at("file_index"), 1);
  EXPECT_EQ(l0.at("guppiBlock").at("block_index"), 3);
  EXPECT_EQ(l0.at("sdmHash"), tile0->getMetaHash());
  EXPECT_EQ(l0.at("replayAnchor").at("events"), 2);

  // Starts out null; the load creates the reader and places it.
  std::shared_ptr<GuppiReader> loaded;
  const auto back = load(loaded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->firstActiveFreqInd, 3992);
  EXPECT_EQ(back->passTileCount, 7u);
  EXPECT_EQ(back->currentTimeIndex, 195313);
  EXPECT_DOUBLE_EQ(back->progress, 1234.5);
  EXPECT_EQ(back->samplePos, 152u);
  EXPECT_EQ(back->g2sFileIndex, 1);
  EXPECT_EQ(back->g2sBlockIndex, 2);
  EXPECT_EQ(back->batchStartSample, -17);
  EXPECT_DOUBLE_EQ(back->lowFreq, 998.1e6);
  EXPECT_EQ(back->numChannels, 4u);
  EXPECT_EQ(back->pendingRows(), 10);
  EXPECT_TRUE(same(back->spectrumRows, spectrum));
  ASSERT_EQ(back->iqRows.size(), 2u);
  EXPECT_TRUE(same(back->iqRows[0], iq[0]));
  EXPECT_TRUE(same(back->iqRows[1], iq[1]));
  // This is the saving reader's position, kept apart from the g2s position checked above.
  EXPECT_EQ(back->readerFileIndex, 1);
  EXPECT_EQ(back->readerBlockIndex, 3);
  ASSERT_TRUE(back->hasAnchor);
  EXPECT_EQ(back->anchor.blockIndex, 4);
  EXPECT_EQ(back->anchor.sample, 72);
  EXPECT_EQ(back->anchor.iqTimeIndex, 3);
  EXPECT_EQ(loaded->get_file_index(), 1);
  EXPECT_EQ(loaded->get_block_index(), 3);
  // Compares the byte offset too, since matching indices alone would not show that the file was
  // moved to the right place.
  EXPECT_EQ(loaded->get_file_position(), reader.get_file_position());
}

TEST_F(Stage1Checkpoint, WithoutIqWriterNothingOfIqIsStored) {
  makeWriters(false);
  GuppiReader reader(groups[0], false, false);
  ASSERT_TRUE(reader.skip_to_block(0, 2));
  // Three rows are fewer than the 10 of a full batch. The stored row count has to follow the
  // matrix, or the load would expect bytes that are not there.
  const cv::Mat spectrum = pattern(3, 2048, CV_32F, -80); // a partial batch: 3 pending rows
  save(reader, Level0CheckpointInfo{.firstActiveFreqInd = 3992,
                                    .passTileCount = 7,
                                    .currentTimeIndex = 195313,
                                    .progress = 1.0,
                                    .samplePos = 40,
                                    .g2sBlockIndex = 1,
                                    .lowFreq = 998.1e6,
                                    .numChannels = 4,
                                    .spectrumRows = spectrum});
  const auto l0 = checkpoint_json(chk(), *sdc, fx.root()).at("level0");
  // These fields are left out altogether rather than written with placeholder values.
  for (const char* absent : {"iqsFile", "iqmFile", "iqsFileIndex", "replayAnchor"}) {
    EXPECT_FALSE(l0.contains(absent)) << absent;
  }
  EXPECT_EQ(l0.at("iqmHash"), "");
  EXPECT_TRUE(l0.at("iqRows").empty());
  EXPECT_EQ(l0.at("rows"), 3);

  std::shared_ptr<GuppiReader> loaded;
  const auto back = load(loaded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pendingRows(), 3);
  EXPECT_TRUE(same(back->spectrumRows, spectrum));
  EXPECT_TRUE(back->iqRows.empty());
}

TEST_F(Stage1Checkpoint, CompleteRecordsCarryNoRows) {
  makeWriters(true);
  GuppiReader reader(groups[0], false, false);
  // Runs through every block until the reader has no more, which leaves it past the last file.
  while (reader.advance_block(false, 0, 0)) {
  }
  ASSERT_TRUE(reader.end_of_files());
  // Pass complete at the end of the group's files: placed past the last file and rewound.
  save(reader, Level0CheckpointInfo{.firstActiveFreqInd = 3992,
                                    .passTileCount = 7,
                                    .passComplete = true,
                                    .currentTimeIndex = 195318,
                                    .progress = 5.0});
  // A finished pass has no pending rows, so the record carries no matrix, and the load must accept
  // that.
  EXPECT_FALSE(checkpoint_json(chk(), *sdc, fx.root()).at("level0").contains("spectrumRows"));
  std::shared_ptr<GuppiReader> loaded;
  auto back = load(loaded);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->passComplete);
  EXPECT_TRUE(back->spectrumRows.empty());
  // The saved reader stood at the end of the files, but the next pass reads them again from the
  // first block.
  EXPECT_EQ(loaded->get_file_index(), 0); // rewound
  EXPECT_EQ(loaded->get_block_index(), 0);

  // Group complete with the reader rewound (block 0 of file 0, "before the first block"): loads.
  reader.rewind();
  // Here passComplete is set while the reader is at the start instead of the end; groupComplete
  // makes that position acceptable.
  save(reader, Level0CheckpointInfo{.groupComplete = true, .passComplete = true, .progress = 6.0});
  back = load(loaded);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->groupComplete);
  EXPECT_DOUBLE_EQ(back->progress, 6.0);
}

// A pass normally ends at the end of the files, so a finished pass at file 0, block 5 is refused.
// With a limit on the number of FFTs a pass may stop early, and then the same position is valid.
TEST_F(Stage1Checkpoint, PassCompleteMidFileLoadsOnlyWithAnFftLimit) {
  makeWriters(true);
  GuppiReader reader(groups[0], false, false);
  ASSERT_TRUE(reader.skip_to_block(0, 5));
  save(reader, Level0CheckpointInfo{.firstActiveFreqInd = 3992,
                                    .passTileCount = 7,
                                    .passComplete = true,
                                    .currentTimeIndex = 195313,
                                    .progress = 5.0});
  std::shared_ptr<GuppiReader> loaded;
  // The inner block checks the message and throws again, so the outer macro can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          load(loaded);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Checkpoint file has pass complete but reader is not at EOF");
          throw;
        }
      },
      std::runtime_error);
  // Changed on the descriptor in memory without saving again: the same checkpoint file now loads.
  sdc->limitNumFFTs = 25;
  const auto back = load(loaded);
  ASSERT_TRUE(back);
  // The record keeps block 5 as it was saved, while the reader handed back is already rewound for
  // the next pass.
  EXPECT_EQ(back->readerBlockIndex, 5);
  EXPECT_EQ(loaded->get_block_index(), 0); // rewound
}

// A checkpoint of another stage and a missing file are both ordinary starts: the load returns
// null, logs why and does not throw. That sets them apart from the damaged or mismatched records
// below, which raise an error.
TEST_F(Stage1Checkpoint, OtherStagesStartStageOneAfresh) {
  makeWriters(true);
  for (auto stage : {CheckpointStage::PrepSdc, CheckpointStage::Merge}) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    // The stage is the single field set, so the load has to decide by it before it looks for a
    // level 0 table.
    CheckpointTableBuilder root(fbb);
    root.add_stage(stage);
    fbb.Finish(root.Finish());
    save_checkpoint_file(prep.string(), sdc, fbb, logger);
    // A new capture for each stage, so that a message from the previous round cannot satisfy this
    // one.
    LogCapture log({"Stage1"});
    std::shared_ptr<GuppiReader> loaded;
    EXPECT_FALSE(load(loaded));
    EXPECT_TRUE(log.has("Checkpoint file is not a level 0 checkpoint")) << log.dump();
    EXPECT_FALSE(loaded);
  }
  fs::remove(chk());
  LogCapture log({"Stage1"});
  std::shared_ptr<GuppiReader> loaded;
  EXPECT_FALSE(load(loaded));
  EXPECT_TRUE(log.has("Failed to load checkpoint"));
}

// One valid checkpoint is saved once, and each case then changes its surroundings. The errors name
// both the stored and the expected value, so the exact text is compared.
TEST_F(Stage1Checkpoint, RecordsThatDoNotFitTheFilesAreRefused) {
  makeWriters(true);
  GuppiReader reader(groups[0], false, false);
  ASSERT_TRUE(reader.skip_to_block(1, 2));
  save(reader, Level0CheckpointInfo{.firstActiveFreqInd = 3992,
                                    .passTileCount = 7,
                                    .currentTimeIndex = 195313,
                                    .progress = 1.0,
                                    .samplePos = 40,
                                    .g2sFileIndex = 1,
                                    .g2sBlockIndex = 1,
                                    .lowFreq = 998.1e6,
                                    .numChannels = 4});

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  // The first case copies the input file to this name, so the contents match and the path alone
  // differs.
  const fs::path renamed = fx.inputDir() / "c.0001.raw";
  const Case cases[] = {
      {"another file at that place", [&] { fs::copy_file(groups[0][1], renamed); groups[0][1] = renamed; },
       "Checkpoint file has guppi file " + (fx.inputDir() / "a.0001.raw").string() + " but expected " +
           renamed.string()},
      {"a file group the collection lacks", [&] { groups.clear(); },
       "Checkpoint file has file group 0 but the collection has 0"},
      {"no descriptor next to it", [&] { fs::remove(sdc_file_path(prep.string(), sdc->basename)); },
       "Failed to load collection descriptor " + sdc_file_path(prep.string(), sdc->basename)},
  };
  const auto saved = groups;
  for (const auto& c : cases) {
    // Restores the group list but not the disk: the copied file stays and the removed descriptor
    // is gone for good. The case that removes the descriptor therefore has to come last.
    groups = saved;
    c.change();
    std::shared_ptr<GuppiReader> loaded;
    try {
      load(loaded);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

// Hand-made level-0 tables: sizes and fields outside input may not trust.
TEST_F(Stage1Checkpoint, MalformedTablesAreRefused) {
  makeWriters(false);
  struct Case {
    const char* name;
    uint64_t rows;
    size_t spectrumBytes; // 0: none
    bool withSdmFile;
    std::string message;
  };
  // A row takes 4 channels x 512 bins x 4 bytes = 8192 bytes, so ten rows need 81920 and the first
  // case is 4 short. The second has the right size for its 11 rows, 90112 bytes, and is refused
  // because a batch holds 10.
  const Case cases[] = {
      {"bytes that are not the rows", 10, 81920 - 4, true,
       "Checkpoint matrix spectrumRows holds 81916 bytes, which is not 10 rows of 4 channels x 512 bins of 4 bytes"},
      {"more rows than a batch", 11, 11 * 8192, true,
       "Checkpoint matrix spectrumRows holds 90112 bytes, which is not 11 rows of 4 channels x 512 bins of 4 bytes"},
      {"no metadata file", 10, 0, false, "Level 0 checkpoint lacks sdmFile"},
      {"no rows", 0, 0, true, "Level 0 checkpoint lacks rows"},
  };
  GuppiReader reader(groups[0], false, false);
  ASSERT_TRUE(reader.skip_to_block(0, 1));
  for (const auto& c : cases) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<uint8_t> data(c.spectrumBytes, 1);
    // FlatBuffers does not allow nested building: vectors, strings and child tables must be
    // finished before the table that refers to them is started.
    const auto spectrum = CreateMatBytes(fbb, fbb.CreateVector(data));
    const auto guppi = CreateFilePosition(fbb, fbb.CreateString(reader.get_current_filename()), reader.get_file_position());
    const auto sds = CreateFilePosition(fbb, fbb.CreateString(tile0->getDataFilePath()), 0);
    const auto sdm = CreateFilePosition(fbb, fbb.CreateString(tile0->getMetaFilePath()), 0);
    const auto hash = fbb.CreateString(tile0->getMetaHash());
    const auto empty = fbb.CreateString("");
    // A FlatBuffers struct, stored inline in the table, so it is passed by address and needs no
    // offset made in advance.
    const BlockPosition block(0, 1);
    Level0CheckpointTableBuilder t(fbb);
    t.add_passTileCount(7);
    t.add_numChannels(4);
    // Skipping the call leaves the field out of the table, which the load sees as no pending rows
    // rather than as an empty matrix.
    if (c.spectrumBytes) t.add_spectrumRows(spectrum);
    t.add_guppiFile(guppi);
    t.add_guppiBlock(&block);
    t.add_sdsFile(sds);
    if (c.withSdmFile) t.add_sdmFile(sdm);
    t.add_rows(c.rows);
    t.add_sdmHash(hash);
    t.add_iqmHash(empty);
    const auto level0 = t.Finish();
    // The stage is not set: the default is stage 0, so this reads as a level 0 checkpoint and gets
    // as far as the checks under test.
    CheckpointTableBuilder root(fbb);
    root.add_level0(level0);
    fbb.Finish(root.Finish());
    // Goes straight to the file layer, because saveLevel0Checkpoint would fill these fields from a
    // real reader and writer and could not produce such a table.
    save_checkpoint_file(prep.string(), sdc, fbb, logger);
    std::shared_ptr<GuppiReader> loaded;
    try {
      load(loaded);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // Checks come before side effects: the reader is created after the whole record has been
    // accepted, so a refusal leaves the caller's pointer null.
    EXPECT_FALSE(loaded) << c.name << ": the reader moved before the record was checked";
  }
}

TEST_F(Stage1Checkpoint, SaveRefusesAMetadataFileThatChangedBehindTheWriter) {
  makeWriters(false);
  GuppiReader reader(groups[0], false, false);
  ASSERT_TRUE(reader.skip_to_block(0, 1));
  // A first, valid save, so that there is an earlier checkpoint for the refused save to leave
  // alone.
  save(reader, Level0CheckpointInfo{.groupComplete = true, .passComplete = true});
  const auto before = fs::last_write_time(chk());
  // Appends one byte without the writer, so its running hash no longer matches the file. The
  // temporary stream closes at the end of the statement, which puts the byte on disk before the
  // next save reads the file.
  std::ofstream(tile0->getMetaFilePath(), std::ios::app) << "x";
  try {
    save(reader, Level0CheckpointInfo{.groupComplete = true, .passComplete = true});
    ADD_FAILURE() << "saved";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Meta file " + tile0->getMetaFilePath() + " has hash " +
                                         blake3_file_hex(tile0->getMetaFilePath()) + " but expected " +
                                         tile0->getMetaHash());
  }
  // The hash is compared before the checkpoint file is written, so the unchanged time stamp shows
  // that the earlier one was not replaced.
  EXPECT_EQ(fs::last_write_time(chk()), before); // the previous checkpoint stays
}

}  // namespace
