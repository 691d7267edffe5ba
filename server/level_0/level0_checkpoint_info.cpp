/*
 * Saves the state of a level 0 run to a checkpoint and restores it, so that processing can
 * continue at a known block with the output files at matching positions. Saving first copies the
 * reader's position and the pending rows into plain buffers, then serialises them together with
 * the writers' positions and metadata hashes. Loading goes the other way, but checks field
 * presence, matrix sizes, metadata records and the reader's position before it moves a writer. An
 * unusable checkpoint gives a null result in some cases and an exception in others, so callers
 * have to handle both.
 */
#include "server/level_0/level0_checkpoint_info.h"

#include "common/hash.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/le_bytes.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "records/sky_metadatum.h"
#include "server/level_0/guppi_reader.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/tile0_writer.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Rows of a batch: no checkpoint carries more.
constexpr uint64_t kMaxCheckpointRows = 10;

// Row by row, so views of a larger matrix copy only their own elements.
void copy_mat_bytes(const cv::Mat& m, std::vector<uint8_t>& out) {
  out.clear();
  // An empty matrix gives an empty buffer; the save then leaves the spectrum field out, which the
  // load reads as no pending rows.
  if (m.empty()) return;
  const size_t rowBytes = m.cols * m.elemSize();
  out.resize(rowBytes * static_cast<size_t>(m.rows));
  for (int r = 0; r < m.rows; ++r) std::memcpy(out.data() + rowBytes * static_cast<size_t>(r), m.ptr(r), rowBytes);
}

// The one check of a stored matrix against the shape the pass needs; done
// before anything is restored, so damaged sizes never become allocations.
void check_matrix_bytes(const char* what, size_t bytes, uint64_t rows, uint64_t channels, uint64_t nfft,
                        uint64_t elementSize) {
  // The product is formed in 128 bits because a damaged channel count could make a 64-bit product
  // wrap round. As an example, 4 rows of 2 channels with 1024 bins of 4 bytes must hold exactly
  // 32768 bytes.
  const unsigned __int128 expected =
      static_cast<unsigned __int128>(rows) * channels * nfft * elementSize;
  // Zero rows must fail here, because mat_from_bytes divides by the row count.
  if (rows == 0 || rows > kMaxCheckpointRows || expected != bytes) {
    throw std::runtime_error(fmt::format(
        "Checkpoint matrix {} holds {} bytes, which is not {} rows of {} channels x {} bins of {} bytes", what,
        bytes, rows, channels, nfft, elementSize));
  }
}

// Derives the column count from the byte count, so the size must have passed check_matrix_bytes:
// 32768 bytes in 4 rows of 4-byte floats give 2048 columns, which is 2 channels of 1024 bins side
// by side. A newly allocated matrix is continuous, so one copy fills it, and the result owns its
// data independently of the checkpoint buffer.
cv::Mat mat_from_bytes(const flatbuffers::Vector<uint8_t>& data, int rows, int type) {
  const int cols = static_cast<int>(data.size() / static_cast<size_t>(rows) / CV_ELEM_SIZE(type));
  cv::Mat m(rows, cols, type);
  std::memcpy(m.data, data.data(), data.size());
  return m;
}

// Drops the directory, so a comparison of names still holds when the input files have been moved
// elsewhere.
std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Why a checkpoint's writer positions contradict the metadata prefix it
// names, or empty. Each data-file position must be the end of the last record
// the prefix holds for that data file, and no record may name a later data
// file. A prefix that does not hash to `hash` is left to the writer's own
// check and its message (the metadata file changed, not the checkpoint).
std::string positions_problem(const std::string& metaPath, int64_t metaPos, uint64_t dataIndex, int64_t dataPos,
                              const std::string& hash) {
  UniqueFile f(std::fopen(metaPath.c_str(), "rb"));
  // A file that cannot be opened gets size -1, which is below any non-negative position, so the
  // test below returns before the null handle is used.
  const int64_t size = f ? regular_file_size(f.get()) : -1;
  if (metaPos < 0 || metaPos % static_cast<int64_t>(kMetadatumRecordSize) != 0 || size < metaPos) {
    return fmt::format("metadata position {} is not a record boundary of {} ({} bytes)", metaPos, metaPath, size);
  }
  if (file_seek(f.get(), 0, SEEK_SET) != 0) return fmt::format("{} cannot be read", metaPath);
  Blake3Stream digest;
  // Stays 0 when no record names the current data file, in which case the only position accepted
  // for that file is 0.
  uint64_t end = 0;
  MetadatumRecord record;
  std::string problem;
  for (int64_t at = 0; at < metaPos; at += static_cast<int64_t>(record.size())) {
    if (std::fread(record.data(), 1, record.size(), f.get()) != record.size()) {
      return fmt::format("{} cannot be read", metaPath);
    }
    digest.update(record.data(), record.size());
    // Both record kinds keep start, size and data-file index at bytes 32, 40, 48.
    const uint64_t start = get_le64(record.data() + 32);
    const uint64_t length = get_le64(record.data() + 40);
    const uint64_t index = get_le64(record.data() + 48);
    // Only the first problem is kept, and the loop goes on after it because the digest must cover
    // the whole prefix before the hash can be compared.
    if (index > dataIndex && problem.empty()) {
      problem = fmt::format("a record at {} of {} is in data file {}, after data file {}", at, metaPath, index,
                            dataIndex);
    }
    // The last matching record wins. If data file 2 holds records at 0 with 500 bytes and at 500
    // with 300 bytes, the end is 800 and the checkpoint must give 800 as its position.
    if (index == dataIndex) end = start + length;
  }
  if (digest.hex() != hash) return {};
  if (problem.empty() && static_cast<uint64_t>(dataPos) != end) {
    problem = fmt::format("data file {} position {} is not {}, where the last record of {} ends", dataIndex, dataPos,
                          end, metaPath);
  }
  return problem;
}

// Why the replay anchor lies outside the file group, or empty.
std::string anchor_problem(const ReplayAnchor& a, const std::vector<fs::path>& group, const SDCMetadata& sdc) {
  // The retained samples must be either none or half an FFT: with nfft 1024, only 0 and 512 are
  // accepted. The sample position may not be smaller than the retained count, and the file index
  // must lie within the group before the probe below uses it.
  const auto half = static_cast<int64_t>(sdc.nfft / 2);
  if (a.fileIndex < 0 || a.fileIndex >= static_cast<int64_t>(group.size()) || a.blockIndex < 1 ||
      (a.retained != 0 && a.retained != half) || a.sample < a.retained) {
    return fmt::format("replay anchor file {} block {} sample {} ({} retained) is outside the files", a.fileIndex,
                       a.blockIndex, a.sample, a.retained);
  }
  // A separate reader does the probing, so the reader handed back to the caller is not moved by
  // this check.
  GuppiReader probe(group, sdc.swapIQ, sdc.invChanOrder);
  bool found = false;
  try {
    // A successful skip alone is not enough; the probe must also stand at exactly the requested
    // file and block.
    found = probe.skip_to_block(a.fileIndex, a.blockIndex, 0, 1) && probe.get_file_index() == a.fileIndex &&
            probe.get_block_index() == a.blockIndex;
  } catch (const std::exception&) {
    // A file the skip cannot read is reported again, with its own text, where the resume reads it.
    return {};
  }
  if (!found) return fmt::format("replay anchor block {} of file {} does not exist", a.blockIndex, a.fileIndex);
  // A sample equal to the block's sample count is still accepted, since it denotes the end of the
  // block.
  if (a.sample > probe.get_block_ptr()->header.samples_per_block) {
    return fmt::format("replay anchor sample {} lies past block {} of file {}", a.sample, a.blockIndex, a.fileIndex);
  }
  return {};
}

}  // namespace

// Counts four times the bytes of a batch for one channel. A bin takes 4 bytes of power and, with
// IQ, another 16 for two complex floats. With nfft 1024 and 10 rows that is 4 x 10 x 20480 =
// 819200 bytes with IQ and 163840 without.
uint64_t level0CheckpointBytesPerChannel(uint64_t nfft, uint64_t batchRows, bool enableIQ) {
  const uint64_t rowBytes = nfft * (sizeof(float) + (enableIQ ? 2 * 2 * sizeof(float) : 0));
  return 4 * batchRows * rowBytes;
}

// Does both halves in one call: it takes the source from the reader and writes it at once. The two
// byte buffers belong to the caller and are overwritten.
void saveLevel0Checkpoint(const std::shared_ptr<SDCMetadata>& sdc, const GuppiReader& reader,
                          const Tile0Writer& tile0Writer, const IQTileWriter* iqTileWriter,
                          std::vector<uint8_t>& checkpointBytes,
                          std::vector<std::vector<uint8_t>>& checkpointIqBytes, uint64_t rows,
                          const Level0CheckpointInfo& record, const std::shared_ptr<spdlog::logger>& logger) {
  const Level0CheckpointSource source =
      takeLevel0CheckpointSource(reader, record, iqTileWriter != nullptr, checkpointBytes, checkpointIqBytes);
  saveLevel0Checkpoint(sdc, source, tile0Writer, iqTileWriter, checkpointBytes, checkpointIqBytes, rows, record,
                       logger);
}

// Captures what the save needs from the reader, plus the bytes of the pending matrices. The save
// that follows uses these copies and takes no reader, so the reader may move on in between. The
// writers are not captured here: their positions are read during the save and must still match
// this state then.
Level0CheckpointSource takeLevel0CheckpointSource(const GuppiReader& reader, const Level0CheckpointInfo& record,
                                                  bool withIq, std::vector<uint8_t>& checkpointBytes,
                                                  std::vector<std::vector<uint8_t>>& checkpointIqBytes) {
  Level0CheckpointSource source;
  source.guppiName = reader.get_current_filename();
  source.guppiPosition = reader.get_file_position();
  source.fileIndex = static_cast<uint64_t>(reader.get_file_index());
  source.blockIndex = static_cast<uint64_t>(reader.get_block_index());
  copy_mat_bytes(record.spectrumRows, checkpointBytes);
  // Without IQ the list is cut to zero entries, so buffers left from an earlier checkpoint cannot
  // end up in this one.
  checkpointIqBytes.resize(withIq ? record.iqRows.size() : 0);
  for (size_t p = 0; p < checkpointIqBytes.size(); ++p) copy_mat_bytes(record.iqRows[p], checkpointIqBytes[p]);
  return source;
}

// Serialises a captured source with the writers' current positions. The byte buffers must be the
// ones filled together with the source, and the record must be the same one, because it supplies
// the number of pending rows that gives those bytes their shape.
void saveLevel0Checkpoint(const std::shared_ptr<SDCMetadata>& sdc, const Level0CheckpointSource& source,
                          const Tile0Writer& tile0Writer, const IQTileWriter* iqTileWriter,
                          const std::vector<uint8_t>& checkpointBytes,
                          const std::vector<std::vector<uint8_t>>& checkpointIqBytes, uint64_t rows,
                          const Level0CheckpointInfo& record, const std::shared_ptr<spdlog::logger>& logger) {
  const std::string& guppiName = source.guppiName;
  const int64_t guppiPosition = source.guppiPosition;
  const BlockPosition guppiBlock(source.fileIndex, source.blockIndex);

  const std::string sdmHash = tile0Writer.getMetaHash();
  logger->debug("sdm_hash: {}", sdmHash);
  const std::string metaPath = tile0Writer.getMetaFilePath();
  // Each record was read back as it was appended: the file is hashed whole
  // only when that cannot tell (or to name what it holds instead).
  if (!tile0Writer.metaFileHolds(sdmHash)) {
    throw std::runtime_error(
        fmt::format("Meta file {} has hash {} but expected {}", metaPath, blake3_file_hex(metaPath), sdmHash));
  }
  const std::string iqmHash = iqTileWriter ? iqTileWriter->getMetaHash() : std::string();
  logger->debug("iqm_hash: {}", iqmHash);

  // FlatBuffers cannot create strings, vectors or tables while another table is open, so all of
  // these are finished here and only their offsets are added once the table builder exists.
  flatbuffers::FlatBufferBuilder fbb(1024);
  flatbuffers::Offset<MatBytes> spectrum;
  if (!checkpointBytes.empty()) spectrum = CreateMatBytes(fbb, fbb.CreateVector(checkpointBytes));
  std::vector<flatbuffers::Offset<MatBytes>> iqMats;
  for (const auto& bytes : checkpointIqBytes) iqMats.push_back(CreateMatBytes(fbb, fbb.CreateVector(bytes)));
  const auto iq = fbb.CreateVector(iqMats);
  const auto guppiFile = CreateFilePosition(fbb, fbb.CreateString(guppiName), guppiPosition);
  const auto sdsFile =
      CreateFilePosition(fbb, fbb.CreateString(tile0Writer.getDataFilePath()), tile0Writer.getDataFilePos());
  const auto sdmFile =
      CreateFilePosition(fbb, fbb.CreateString(tile0Writer.getMetaFilePath()), tile0Writer.getMetaFilePos());
  // These offsets stay unset without an IQ writer, and the matching fields are then left out of
  // the table below.
  flatbuffers::Offset<FilePosition> iqsFile;
  flatbuffers::Offset<FilePosition> iqmFile;
  if (iqTileWriter) {
    iqsFile = CreateFilePosition(fbb, fbb.CreateString(iqTileWriter->getDataFilePath()),
                                 iqTileWriter->getDataFilePos());
    iqmFile = CreateFilePosition(fbb, fbb.CreateString(iqTileWriter->getMetaFilePath()),
                                 iqTileWriter->getMetaFilePos());
  }
  const auto sdmText = fbb.CreateString(sdmHash);
  // Stored even without an IQ writer, because the load requires this field in every checkpoint.
  const auto iqmText = fbb.CreateString(iqmHash);
  // With pending rows their number is stored, otherwise the row count passed in: 3 pending rows of
  // a batch of 10 store 3, none store 10. The value must not be 0 for an unfinished group, since
  // the load rejects that.
  const uint64_t storedRows = record.pendingRows() > 0 ? static_cast<uint64_t>(record.pendingRows()) : rows;
  const ReplayAnchorStruct anchor(record.anchor.fileIndex, record.anchor.blockIndex, record.anchor.sample,
                                  record.anchor.retained, record.anchor.fftRows, record.anchor.timeIndex,
                                  record.anchor.iqTimeIndex, record.anchor.events);

  Level0CheckpointTableBuilder table(fbb);
  table.add_groupComplete(record.groupComplete);
  table.add_groupIndex(record.groupIndex);
  table.add_firstActiveFreqInd(record.firstActiveFreqInd);
  table.add_passTileCount(record.passTileCount);
  table.add_passComplete(record.passComplete);
  table.add_currentTimeIndex(record.currentTimeIndex);
  table.add_progress(record.progress);
  table.add_samplePos(record.samplePos);
  table.add_g2sFileIndex(record.g2sFileIndex);
  table.add_g2sBlockIndex(record.g2sBlockIndex);
  table.add_batchStartSample(static_cast<uint64_t>(record.batchStartSample));
  table.add_lowFreq(record.lowFreq);
  table.add_numChannels(record.numChannels);
  // The presence of this field is what tells the load that rows are pending; the row count alone
  // does not, because it is stored in either case.
  if (!checkpointBytes.empty()) table.add_spectrumRows(spectrum);
  table.add_iqRows(iq);
  table.add_guppiFile(guppiFile);
  table.add_guppiBlock(&guppiBlock);
  table.add_sdsFile(sdsFile);
  table.add_sdsFileIndex(tile0Writer.getDataFileIndex());
  table.add_sdmFile(sdmFile);
  if (iqTileWriter) {
    table.add_iqsFile(iqsFile);
    table.add_iqsFileIndex(iqTileWriter->getDataFileIndex());
    table.add_iqmFile(iqmFile);
  }
  table.add_rows(storedRows);
  table.add_sdmHash(sdmText);
  table.add_iqmHash(iqmText);
  // The anchor is optional, and leaving it out is how its absence is recorded.
  if (record.hasAnchor) table.add_replayAnchor(&anchor);
  const auto level0 = table.Finish();
  CheckpointTableBuilder root(fbb);
  root.add_level0(level0);
  fbb.Finish(root.Finish());

  // The collection details are written with the new hashes before the checkpoint file. If that
  // fails, the exception leaves before the checkpoint is written, so no new checkpoint appears
  // without its details. The load later reads the power bounds back from these details.
  sdc->sdmHash = sdmHash;
  sdc->iqmHash = iqmHash;
  if (!write_collection_details(tile0Writer.getDirectory(), sdc, logger, true)) {
    throw std::runtime_error("Failed to save sdc_metadata during checkpoint");
  }
  save_checkpoint_file(tile0Writer.getDirectory(), sdc, fbb, logger);
}

// Restores the run in the order check, reader, writers. Null means that no usable level 0
// checkpoint was found or that its positions contradict the metadata files, and the reader and
// writers are then left as they were. Missing fields, wrong matrix sizes and a reader that cannot
// reach the stored block throw instead. For a finished group the reader is created but not
// positioned.
std::shared_ptr<Level0CheckpointInfo> loadLevel0Checkpoint(
    const std::shared_ptr<SDCMetadata>& sdc, const std::vector<std::vector<fs::path>>& fileGroups,
    std::shared_ptr<GuppiReader>& reader, Tile0Writer& tile0Writer, IQTileWriter* iqTileWriter,
    const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("loading checkpoint");
  // The checkpoint tables are read in place from this buffer, so it has to live as long as they
  // are used, which is until the writers have been restored.
  std::vector<uint8_t> buffer;
  const CheckpointTable* root = load_checkpoint_file(tile0Writer.getDirectory(), sdc, buffer, logger);
  if (!root) {
    logger->info("Failed to load checkpoint");
    return {};
  }
  if (root->stage() != CheckpointStage::Level0) {
    logger->info("Checkpoint file is not a level 0 checkpoint");
    return {};
  }
  const Level0CheckpointTable* t = root->level0();
  if (!t) {
    logger->error("Level 0 checkpoint is null");
    return {};
  }

  // Fields every save stores; a group-complete record is used only for its
  // writer positions, so its reader fields are not needed.
  auto require = [&](bool present, const char* field) {
    if (!present) {
      const std::string message = fmt::format("Level 0 checkpoint lacks {}", field);
      logger->error("{}", message);
      throw std::runtime_error(message);
    }
  };
  require(t->sdsFile() && t->sdsFile()->name(), "sdsFile");
  require(t->sdmFile() && t->sdmFile()->name(), "sdmFile");
  require(t->sdmHash(), "sdmHash");
  require(t->iqmHash(), "iqmHash");
  if (iqTileWriter) {
    require(t->iqsFile() && t->iqsFile()->name(), "iqsFile");
    require(t->iqmFile() && t->iqmFile()->name(), "iqmFile");
  }
  if (!t->groupComplete()) {
    require(t->guppiFile() && t->guppiFile()->name(), "guppiFile");
    require(t->guppiBlock() != nullptr, "guppiBlock");
    require(t->rows() != 0, "rows");
  }

  const uint64_t rows = t->rows();
  // Without spectrum rows the stored row count is only the batch size, so nothing is pending
  // whatever its value.
  const uint64_t pending = t->spectrumRows() ? rows : 0;
  std::vector<const flatbuffers::Vector<uint8_t>*> iqData;
  if (t->iqRows()) {
    // A null entry is kept as a null pointer, so the number of matrices stays true and the entry
    // counts as 0 bytes in the size check.
    for (const MatBytes* m : *t->iqRows()) iqData.push_back(m ? m->data() : nullptr);
  }
  if (pending > 0) {
    const auto* data = t->spectrumRows()->data();
    check_matrix_bytes("spectrumRows", data ? data->size() : 0, rows, t->numChannels(), sdc->nfft, 4);
    // Pending rows need both polarisations when IQ is written and none when it is not, so a
    // checkpoint taken in the middle of a batch cannot be resumed with IQ output switched on or
    // off.
    const size_t pols = iqTileWriter ? 2 : 0;
    if (iqData.size() != pols) {
      throw std::runtime_error(
          fmt::format("Checkpoint holds {} IQ matrices for its pending rows, expected {}", iqData.size(), pols));
    }
    // An IQ element is a complex float of 8 bytes, against 4 for the spectrum, while rows,
    // channels and bins are the same.
    for (const auto* d : iqData) check_matrix_bytes("iqRows", d ? d->size() : 0, rows, t->numChannels(), sdc->nfft, 8);
  } else if (!iqData.empty()) {
    throw std::runtime_error(fmt::format("Checkpoint holds {} IQ matrices but no pending rows", iqData.size()));
  }
  // The index selects the file group for the anchor check and for the reader below, so it must be
  // in range before either.
  if (t->groupIndex() >= fileGroups.size()) {
    throw std::runtime_error(fmt::format("Checkpoint file has file group {} but the collection has {}",
                                         t->groupIndex(), fileGroups.size()));
  }
  if (!t->groupComplete() && t->passTileCount() == 0) {
    throw std::runtime_error("Checkpoint file has a pass of 0 tiles");
  }

  cv::Mat spectrumRows;
  std::vector<cv::Mat> iqRows;
  if (pending > 0) {
    // Allocation is left until here, after the size checks. The matrices hold their own copies, so
    // the returned record does not depend on the local buffer.
    spectrumRows = mat_from_bytes(*t->spectrumRows()->data(), static_cast<int>(rows), CV_32F);
    for (const auto* d : iqData) iqRows.push_back(mat_from_bytes(*d, static_cast<int>(rows), CV_32FC2));
  }
  auto record = std::make_shared<Level0CheckpointInfo>(Level0CheckpointInfo{
      .groupComplete = t->groupComplete(),
      .groupIndex = t->groupIndex(),
      .firstActiveFreqInd = t->firstActiveFreqInd(),
      .passTileCount = t->passTileCount(),
      .passComplete = t->passComplete(),
      .currentTimeIndex = t->currentTimeIndex(),
      .progress = t->progress(),
      .samplePos = t->samplePos(),
      .g2sFileIndex = t->g2sFileIndex(),
      .g2sBlockIndex = t->g2sBlockIndex(),
      .batchStartSample = static_cast<int64_t>(t->batchStartSample()),
      .lowFreq = t->lowFreq(),
      .numChannels = t->numChannels(),
      .spectrumRows = std::move(spectrumRows),
      .iqRows = std::move(iqRows),
  });
  if (const ReplayAnchorStruct* a = t->replayAnchor()) {
    record->hasAnchor = true;
    record->anchor = {a->file_index(), a->block_index(), a->sample(),        a->retained(),
                      a->fft_rows(),   a->time_index(),  a->iq_time_index(), a->events()};
  }

  // Decrypted and verified, but one damaged byte in a position or index would
  // still shift every later record: such a checkpoint counts as unverifiable.
  const std::string directory = tile0Writer.getDirectory();
  const std::string& id = tile0Writer.getCollectionId();
  // The metadata path is built from the writer's directory and collection ID, not from the name
  // stored in the checkpoint.
  std::string problem = positions_problem(sdm_file_path(directory, id, true), t->sdmFile()->position(),
                                          t->sdsFileIndex(), t->sdsFile()->position(), t->sdmHash()->str());
  if (problem.empty() && iqTileWriter) {
    problem = positions_problem(iqm_file_path(directory, id, true), t->iqmFile()->position(), t->iqsFileIndex(),
                                t->iqsFile()->position(), t->iqmHash()->str());
  }
  // The anchor matters only for a pass that is to be continued: a finished pass rewinds the reader
  // and a finished group does not position it.
  if (problem.empty() && record->hasAnchor && !record->groupComplete && !record->passComplete) {
    problem = anchor_problem(record->anchor, fileGroups[record->groupIndex], *sdc);
  }
  if (!problem.empty()) {
    logger->error("Level 0 checkpoint does not match its files: {}", problem);
    logger->info("Failed to load checkpoint");
    return {};
  }

  // Replaces the caller's reader with one over the checkpoint's own file group, which need not be
  // the first.
  reader = std::make_shared<GuppiReader>(fileGroups[record->groupIndex], sdc->swapIQ, sdc->invChanOrder);
  if (!record->groupComplete) {
    // The record's own position: checked against the files before the writers move.
    const auto fileIndex = static_cast<int64_t>(t->guppiBlock()->file_index());
    const auto blockIndex = static_cast<int64_t>(t->guppiBlock()->block_index());
    const std::string name = t->guppiFile()->name()->str();
    const int64_t position = t->guppiFile()->position();
    if (!reader->skip_to_block(fileIndex, blockIndex)) {
      throw std::runtime_error(fmt::format("Failed to skip to block {} in file {}", blockIndex, fileIndex));
    }
    logger->debug("Skipped to block {} in file {}", blockIndex, fileIndex);
    // Only the file name is compared, not its directory, and only for an unfinished pass, since a
    // finished one starts again from the beginning of the group.
    if (!record->passComplete && file_name_of(reader->get_current_filename()) != file_name_of(name)) {
      throw std::runtime_error(
          fmt::format("Checkpoint file has guppi file {} but expected {}", name, reader->get_current_filename()));
    }
    // The block number and the byte offset are both compared. An input file whose blocks have
    // different sizes than at the save could reach the right block number at another offset, and
    // the stored samples would then not line up.
    if (reader->get_block_index() != blockIndex) {
      throw std::runtime_error(fmt::format("Failed to verify block {} in file {}. Reader at block {} instead.",
                                           blockIndex, fileIndex, reader->get_block_index()));
    }
    if (reader->get_file_position() != position) {
      throw std::runtime_error(fmt::format("Failed to verify position {} in file {}. At file offset {} instead.",
                                           position, name, reader->get_file_position()));
    }
    if (record->passComplete) {
      // A finished pass should have used up its files; a nonzero limitNumFFTs lifts this
      // requirement, because a limited pass can stop earlier.
      if (!reader->end_of_files() && sdc->limitNumFFTs == 0) {
        throw std::runtime_error("Checkpoint file has pass complete but reader is not at EOF");
      }
      // Returns to the start of the group so the next pass reads all of it. The position checks
      // must come first, as they need the reader at the stored block.
      reader->rewind();
    }
    // Keeps the position from the checkpoint, which after a rewind is no longer where the reader
    // stands.
    record->readerFileIndex = fileIndex;
    record->readerBlockIndex = blockIndex;
  }

  // Reached only once the reader has been verified, so a mismatch in the input files leaves the
  // writers where they were. The metadata name and position come before those of the data file.
  tile0Writer.loadCheckpoint(t->sdmFile()->name()->str(), t->sdsFile()->name()->str(), t->sdmFile()->position(),
                             t->sdsFile()->position(), t->sdsFileIndex(), t->sdmHash()->str());
  if (iqTileWriter) {
    logger->debug("Advance iq writer");
    iqTileWriter->loadCheckpoint(t->iqmFile()->name()->str(), t->iqsFile()->name()->str(),
                                 t->iqmFile()->position(), t->iqsFile()->position(), t->iqsFileIndex(),
                                 t->iqmHash()->str());
  }

  const std::string sdcPath = sdc_file_path(tile0Writer.getDirectory(), tile0Writer.getCollectionId());
  const auto saved = loadSDC(sdcPath, logger, sdc->encryptionKey.data(), sdc->encryptionIv.data());
  if (!saved || !saved->descriptor) {
    throw std::runtime_error(fmt::format("Failed to load collection descriptor {}", sdcPath));
  }
  // Only the power bounds are taken from the saved descriptor. They have to be carried over
  // because the tiles stored before the checkpoint are not processed again in this run.
  sdc->bounds.power_min = saved->descriptor->bounds.power_min;
  sdc->bounds.power_max = saved->descriptor->bounds.power_max;

  if (tile0Writer.getCollectionId() != sdc->basename) {
    throw std::runtime_error(
        fmt::format("Collection ID mismatch: {} vs {}", sdc->basename, tile0Writer.getCollectionId()));
  }
  return record;
}
