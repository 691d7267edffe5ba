/*
 * Pins the binary and C++ face of the checkpoint FlatBuffers schema, so that an edit which would
 * make stored checkpoints unreadable fails here. The first test compares vtable slots at run time,
 * the second settles accessor types, struct layout and enum values, mostly at compile time. The
 * last one builds a checkpoint with its sub-tables, verifies it and lets flatc turn it into JSON,
 * which checks names and values through a reader other than the generated accessors.
 */
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "records/schemas/checkpoint_generated.h"
#include "store_test_helpers.h"

namespace {

// Compares the exact return type of the const accessor, so int64_t against uint64_t fails although
// both take eight bytes. The check is a static_assert: a mismatch stops the build and names the
// table and field, and no table object is needed because declval is not evaluated.
#define EXPECT_FIELD_TYPE(Table, field, Type) \
  static_assert(std::is_same_v<decltype(std::declval<const Table&>().field()), Type>, #Table "." #field)

}  // namespace

// A vtable opens with two 16-bit entries, its own size and the table's, so the first field sits at
// offset 4 and each later one 2 further: field n, counted from 0, is at 4 + 2n. With iqmHash as
// field 25 that gives 54. Inserting or reordering fields shifts the slots after them, and older
// buffers would then be read through the wrong slot, so new fields go at the end of a table.
TEST(CheckpointSchema, VtableOffsetsOfEveryTable) {
  struct Case {
    int got;
    int want;
    const char* field;
  };
  const Case cases[] = {
      {CheckpointTable::VT_STAGE, 4, "CheckpointTable.stage"},
      {CheckpointTable::VT_LEVEL0, 6, "CheckpointTable.level0"},
      {CheckpointTable::VT_MERGE, 8, "CheckpointTable.merge"},
      {CheckpointTable::VT_LEVELN, 10, "CheckpointTable.levelN"},
      {CheckpointTable::VT_FINALIZE, 12, "CheckpointTable.finalize"},
      {Level0CheckpointTable::VT_GROUPCOMPLETE, 4, "groupComplete"},
      {Level0CheckpointTable::VT_GROUPINDEX, 6, "groupIndex"},
      {Level0CheckpointTable::VT_FIRSTACTIVEFREQIND, 8, "firstActiveFreqInd"},
      {Level0CheckpointTable::VT_PASSTILECOUNT, 10, "passTileCount"},
      {Level0CheckpointTable::VT_PASSCOMPLETE, 12, "passComplete"},
      {Level0CheckpointTable::VT_CURRENTTIMEINDEX, 14, "currentTimeIndex"},
      {Level0CheckpointTable::VT_PROGRESS, 16, "progress"},
      {Level0CheckpointTable::VT_SAMPLEPOS, 18, "samplePos"},
      {Level0CheckpointTable::VT_G2SFILEINDEX, 20, "g2sFileIndex"},
      {Level0CheckpointTable::VT_G2SBLOCKINDEX, 22, "g2sBlockIndex"},
      {Level0CheckpointTable::VT_BATCHSTARTSAMPLE, 24, "batchStartSample"},
      {Level0CheckpointTable::VT_LOWFREQ, 26, "lowFreq"},
      {Level0CheckpointTable::VT_NUMCHANNELS, 28, "numChannels"},
      {Level0CheckpointTable::VT_SPECTRUMROWS, 30, "spectrumRows"},
      {Level0CheckpointTable::VT_IQROWS, 32, "iqRows"},
      {Level0CheckpointTable::VT_GUPPIFILE, 34, "guppiFile"},
      {Level0CheckpointTable::VT_GUPPIBLOCK, 36, "guppiBlock"},
      {Level0CheckpointTable::VT_SDSFILE, 38, "sdsFile"},
      {Level0CheckpointTable::VT_SDSFILEINDEX, 40, "sdsFileIndex"},
      {Level0CheckpointTable::VT_SDMFILE, 42, "sdmFile"},
      {Level0CheckpointTable::VT_IQSFILE, 44, "iqsFile"},
      {Level0CheckpointTable::VT_IQSFILEINDEX, 46, "iqsFileIndex"},
      {Level0CheckpointTable::VT_IQMFILE, 48, "iqmFile"},
      {Level0CheckpointTable::VT_ROWS, 50, "rows"},
      {Level0CheckpointTable::VT_SDMHASH, 52, "sdmHash"},
      {Level0CheckpointTable::VT_IQMHASH, 54, "iqmHash"},
      {MatBytes::VT_DATA, 4, "MatBytes.data"},
      {FilePosition::VT_NAME, 4, "FilePosition.name"},
      {FilePosition::VT_POSITION, 6, "FilePosition.position"},
      {MergeCheckpointTable::VT_MERGE_COMPLETE, 4, "merge_complete"},
      {MergeCheckpointTable::VT_FRAGMENT_SDM_HASH, 6, "fragment_sdm_hash"},
      {MergeCheckpointTable::VT_FRAGMENT_IQM_HASH, 8, "fragment_iqm_hash"},
      {LevelNCheckpointTable::VT_CUR_FILE_IND, 4, "cur_file_ind"},
      {LevelNCheckpointTable::VT_CUR_FILE_POS, 6, "cur_file_pos"},
      {LevelNCheckpointTable::VT_META_FILE_POS, 8, "meta_file_pos"},
      {LevelNCheckpointTable::VT_LAST_TOP_TILE, 10, "last_top_tile"},
      {LevelNCheckpointTable::VT_ZOOM_RANGE, 12, "zoom_range"},
      {LevelNCheckpointTable::VT_MAX_PILE_SIZE, 14, "max_pile_size"},
      {LevelNCheckpointTable::VT_UNUSED_TEXT, 16, "LevelN string slot"},
      {FinalizeCheckpointTable::VT_STEP, 4, "step"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run lists the shifted fields, each under
  // its label.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
}

TEST(CheckpointSchema, FieldTypesStructsAndStageValues) {
  // The sign matters here: two stages below have negative values, which an unsigned byte could not
  // hold.
  static_assert(std::is_same_v<std::underlying_type_t<CheckpointStage>, int8_t>);
  // The number, not the name, is what a buffer stores, so renumbering a stage would change the
  // meaning of checkpoints already written.
  EXPECT_EQ(static_cast<int>(CheckpointStage::PrepSdc), -2);
  EXPECT_EQ(static_cast<int>(CheckpointStage::InitSdc), -1);
  EXPECT_EQ(static_cast<int>(CheckpointStage::Level0), 0);
  EXPECT_EQ(static_cast<int>(CheckpointStage::Merge), 1);
  EXPECT_EQ(static_cast<int>(CheckpointStage::LevelN), 2);
  EXPECT_EQ(static_cast<int>(CheckpointStage::Finalize), 3);

  EXPECT_FIELD_TYPE(Level0CheckpointTable, groupComplete, bool);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, groupIndex, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, firstActiveFreqInd, int64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, passTileCount, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, passComplete, bool);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, currentTimeIndex, int64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, progress, double);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, samplePos, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, g2sFileIndex, int64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, g2sBlockIndex, int64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, batchStartSample, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, lowFreq, double);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, numChannels, uint64_t);
  // Scalars come back by value, whereas tables, vectors, strings and structs come back as pointers
  // into the buffer that are null when the field was not written.
  EXPECT_FIELD_TYPE(Level0CheckpointTable, spectrumRows, const MatBytes*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, iqRows, const flatbuffers::Vector<flatbuffers::Offset<MatBytes>>*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, guppiFile, const FilePosition*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, guppiBlock, const BlockPosition*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, sdsFile, const FilePosition*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, sdsFileIndex, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, sdmFile, const FilePosition*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, iqsFile, const FilePosition*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, iqsFileIndex, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, iqmFile, const FilePosition*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, rows, uint64_t);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, sdmHash, const flatbuffers::String*);
  EXPECT_FIELD_TYPE(Level0CheckpointTable, iqmHash, const flatbuffers::String*);
  EXPECT_FIELD_TYPE(MatBytes, data, const flatbuffers::Vector<uint8_t>*);
  EXPECT_FIELD_TYPE(FilePosition, name, const flatbuffers::String*);
  EXPECT_FIELD_TYPE(FilePosition, position, int64_t);
  EXPECT_FIELD_TYPE(MergeCheckpointTable, merge_complete, bool);
  EXPECT_FIELD_TYPE(MergeCheckpointTable, fragment_sdm_hash, const flatbuffers::String*);
  EXPECT_FIELD_TYPE(MergeCheckpointTable, fragment_iqm_hash, const flatbuffers::String*);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, cur_file_ind, uint64_t);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, cur_file_pos, uint64_t);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, meta_file_pos, uint64_t);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, last_top_tile, const TileKeyStruct*);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, zoom_range, const ZoomRangeStruct*);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, max_pile_size, uint64_t);
  EXPECT_FIELD_TYPE(LevelNCheckpointTable, unused_text, const flatbuffers::String*);
  EXPECT_FIELD_TYPE(FinalizeCheckpointTable, step, int8_t);
  EXPECT_FIELD_TYPE(CheckpointTable, stage, CheckpointStage);

  // Structs have no vtable and are stored inline, so their readers rely on fixed sizes: two 8-byte
  // members give 16, four give 32. Unlike a table, a struct cannot gain a member without breaking
  // existing buffers.
  static_assert(sizeof(BlockPosition) == 16 && alignof(BlockPosition) == 8);
  static_assert(sizeof(TileKeyStruct) == 32 && alignof(TileKeyStruct) == 8);
  static_assert(sizeof(ZoomRangeStruct) == 32 && alignof(ZoomRangeStruct) == 8);
  EXPECT_FIELD_TYPE(BlockPosition, file_index, uint64_t);
  EXPECT_FIELD_TYPE(BlockPosition, block_index, uint64_t);
  EXPECT_FIELD_TYPE(TileKeyStruct, ti, uint64_t);
  EXPECT_FIELD_TYPE(TileKeyStruct, fi, uint64_t);
  EXPECT_FIELD_TYPE(TileKeyStruct, tz, int64_t);
  EXPECT_FIELD_TYPE(TileKeyStruct, fz, int64_t);
  EXPECT_FIELD_TYPE(ZoomRangeStruct, tzMin, int64_t);
  EXPECT_FIELD_TYPE(ZoomRangeStruct, fzMax, int64_t);
}

// Every sub-table filled, read back by flatc with the schema.
TEST(CheckpointSchema, FlatcReadsEverySubTable) {
  TempDir dir;
  flatbuffers::FlatBufferBuilder fbb(1024);
  // Children come first: FlatBufferBuilder does not allow a string, vector or table to be started
  // while another table is open, so everything level0 refers to is finished before its builder
  // begins.
  const auto bytes = fbb.CreateVector(std::vector<uint8_t>{1, 2, 3});
  const auto spectrum = CreateMatBytes(fbb, bytes);
  const auto iq = fbb.CreateVector(std::vector<flatbuffers::Offset<MatBytes>>{CreateMatBytes(fbb, bytes)});
  const auto guppi = CreateFilePosition(fbb, fbb.CreateString("g.raw"), 4096);
  const auto sds = CreateFilePosition(fbb, fbb.CreateString("a-0.sds"), 10);
  const auto sdm = CreateFilePosition(fbb, fbb.CreateString("a.sdm"), 88);
  const auto sdmHash = fbb.CreateString(std::string(64, '1'));
  const BlockPosition block(2, 17);
  // Between this line and Finish only add_ calls may touch fbb. Fields can be added in whatever
  // order, since the vtable records where each one lands.
  Level0CheckpointTableBuilder level0(fbb);
  level0.add_groupIndex(1);
  // Wraps to 2^64 - 5 = 18446744073709551611, the value expected in the JSON, because the field is
  // unsigned.
  level0.add_batchStartSample(static_cast<uint64_t>(int64_t{-5}));
  level0.add_progress(12.5);
  level0.add_spectrumRows(spectrum);
  level0.add_iqRows(iq);
  level0.add_guppiFile(guppi);
  level0.add_guppiBlock(&block);
  level0.add_sdsFile(sds);
  level0.add_sdmFile(sdm);
  level0.add_rows(10);
  level0.add_sdmHash(sdmHash);
  level0.add_passComplete(true);
  const auto level0Offset = level0.Finish();
  const auto merge = CreateMergeCheckpointTable(fbb, true, fbb.CreateString("m"), fbb.CreateString(""));
  // Arguments follow the member order ti, fi, tz, fz, so -1 is fz.
  const TileKeyStruct top(3, 4, 1, -1);
  const ZoomRangeStruct zoom(0, 2, 0, 3);
  const auto levelN = CreateLevelNCheckpointTable(fbb, 1, 2, 3, &top, &zoom, 4, fbb.CreateString("n"));
  const auto finalize = CreateFinalizeCheckpointTable(fbb, 2);
  // The root goes last because it holds offsets to the four sub-tables, and the buffer can be read
  // only after Finish.
  fbb.Finish(CreateCheckpointTable(fbb, CheckpointStage::Finalize, level0Offset, merge, levelN, finalize));

  // Checks that offsets stay inside the buffer before flatc gets it; a failure ends the test,
  // since the JSON would then mean nothing.
  flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize());
  ASSERT_TRUE(VerifyCheckpointTableBuffer(verifier));
  const auto json = nlohmann::json::parse(flatc_json(
      dir, "checkpoint.fbs", std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize())));
  EXPECT_EQ(json["stage"], "Finalize");
  EXPECT_EQ(json["level0"]["groupIndex"], 1);
  EXPECT_EQ(json["level0"]["batchStartSample"], 18446744073709551611ull);
  EXPECT_EQ(json["level0"]["passComplete"], true);
  EXPECT_EQ(json["level0"]["iqRows"][0]["data"], nlohmann::json::array({1, 2, 3}));
  EXPECT_EQ(json["level0"]["guppiFile"]["position"], 4096);
  EXPECT_EQ(json["level0"]["guppiBlock"]["block_index"], 17);
  // groupComplete was not added above, so flatc leaves it out. contains is needed because json is
  // const and operator[] must not be asked for a missing key.
  EXPECT_FALSE(json["level0"].contains("groupComplete"));
  EXPECT_EQ(json["merge"]["merge_complete"], true);
  EXPECT_EQ(json["levelN"]["last_top_tile"]["fz"], -1);
  EXPECT_EQ(json["levelN"]["zoom_range"]["fzMax"], 3);
  EXPECT_EQ(json["levelN"]["max_pile_size"], 4);
  EXPECT_EQ(json["finalize"]["step"], 2);
}
