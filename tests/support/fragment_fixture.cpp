/*
 * Writes a stage-1 result straight from tiles and IQ records held in memory. Tiles pass through a
 * single reused Tile0 into the tile writer, while IQ records go to a second writer that exists
 * only when the spec enables IQ. finish() has to come last: it takes the metadata hash from each
 * writer, gives the writers up, then stores the same hashes in both the descriptor and the
 * checkpoint.
 */
#include "support/fragment_fixture.h"

#include "common/loggers.h"
#include "common/prec_time.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/iq_metadatum.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "records/data_files.h"
#include "common/hash.h"
#include "server/level_0/fragment_files.h"
#include "server/level_0/tile0.h"
#include "server/level_0/tile0_writer.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>

#include <stdexcept>

namespace {

// Used for the descriptor and for the Tile0, so the two agree on the grid. Mind the argument
// order: the descriptor takes Hz before seconds, Tile0 seconds before Hz.
constexpr double kGridSec = 4.0;
constexpr double kGridHz = 1600.0;

void setKey(SDCMetadata& sdc, const FixtureKey* key) {
  if (key) {
    sdc.encryptionKey = key->key;
    sdc.encryptionIv = key->iv;
    return;
  }
  for (size_t i = 0; i < sdc.encryptionKey.size(); ++i) sdc.encryptionKey[i] = static_cast<uint8_t>(0x11 + i);
  for (size_t i = 0; i < sdc.encryptionIv.size(); ++i) sdc.encryptionIv[i] = static_cast<uint8_t>(0xa0 + i);
}

} // namespace

FixtureTile fixtureTile(int64_t ti, int64_t fi, int rows, int cols, float base, float rowStep, float colStep,
                        uint8_t weight) {
  FixtureTile tile{.ti = ti, .fi = fi, .level = cv::Mat(rows, cols, CV_32FC1), .weight = cv::Mat(rows, cols, CV_8UC1)};
  // A ramp makes each cell predictable: base 10, rowStep 1 and colStep 0.5 put 10 + 2 + 2 = 14 at
  // row 2, column 4.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) tile.level.at<float>(r, c) = base + rowStep * r + colStep * c;
  tile.weight.setTo(weight);
  return tile;
}

FragmentFixtureWriter::FragmentFixtureWriter(const std::string& prepDir, const FragmentFixtureSpec& spec,
                                             const FixtureKey* key)
    : prepDir_(prepDir) {
  ensure_loggers();
  sdc_ = std::make_shared<SDCMetadata>(std::vector<IQFile>{IQFile("fixture.raw", std::string(32, '0'))},
                                       spec.enableIQ, false, false, 0, kGridHz, kGridSec, 64, 0,
                                       TileSize{.width = spec.cols, .height = spec.rows});
  sdc_->provider = BackendKind::LOCAL;
  setKey(*sdc_, key);
  writer_ = std::make_unique<Tile0Writer>(prepDir_, 0, sdc_->basename, -1.0, 2.0, spec.dataFileLimit);
  writer_->startEmpty();
  tile_ = std::make_shared<Tile0>(0, 0, PrecTime(kGridSec), kGridHz, spec.rows, spec.cols,
                                  named_logger("Stage1Plane"));
  // A null iqFiles_ is how addIQ() and finish() know that the fixture has no IQ.
  if (spec.enableIQ) {
    iqFiles_ = std::make_unique<FragmentFiles>(FragmentKind::IQ, prepDir_, sdc_->basename, 0, spec.dataFileLimit);
    iqFiles_->startEmpty();
  }
}

// Defaulted here because the header only forward-declares Tile0Writer and FragmentFiles, and
// unique_ptr needs the complete types to delete them.
FragmentFixtureWriter::~FragmentFixtureWriter() = default;

// copyTo() gives the target the size and type of its source, so the matrices should match the
// spec's rows and cols, with which tile_ was built.
void FragmentFixtureWriter::addTile(const FixtureTile& t) {
  tile_->reset(t.ti, t.fi);
  t.level.copyTo(tile_->dbSum);
  t.weight.copyTo(tile_->weights);
  double lo = 0.0;
  double hi = 0.0;
  writer_->saveTileToDisk(tile_, lo, hi);
}

void FragmentFixtureWriter::addIQ(const FixtureIQ& q) {
  if (!iqFiles_) throw std::runtime_error("fixture without IQ");
  // The position and, below, the file index are both taken after the record is begun, so they
  // describe where this record's bytes go.
  const uint64_t position = iqFiles_->beginRecord(q.bytes.size());
  iqFiles_->writeData(q.bytes.data(), q.bytes.size());
  uint8_t digest[kBlake3DigestSize];
  blake3_digest(q.bytes.data(), q.bytes.size(), digest);
  const IQMetadatum m(q.ti, q.fi, q.fes, q.ci, position, q.bytes.size(), iqFiles_->getDataFileIndex(), digest);
  const auto record = m.toRecord();
  iqFiles_->appendMeta(record.data(), record.size());
}

// Call it once, after the last tile and record, because the writers are gone afterwards.
std::shared_ptr<SDCMetadata> FragmentFixtureWriter::finish() {
  sdc_->sdmHash = writer_->getMetaHash();
  writer_.reset();
  if (iqFiles_) {
    sdc_->iqmHash = iqFiles_->getMetaHash();
    iqFiles_.reset();
  }
  const auto logger = named_logger("Stage1");
  if (!write_collection_details(prepDir_, sdc_, logger, true)) {
    throw std::runtime_error("fixture descriptor not written");
  }
  // FlatBuffers does not allow a string to be created while a table is being built, so both hashes
  // are stored before the table builder starts.
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto sdm = builder.CreateString(sdc_->sdmHash);
  const auto iqm = builder.CreateString(sdc_->iqmHash);
  Level0CheckpointTableBuilder level0(builder);
  level0.add_groupComplete(true);
  level0.add_sdmHash(sdm);
  level0.add_iqmHash(iqm);
  const auto level0Table = level0.Finish();
  builder.Finish(CreateCheckpointTable(builder, CheckpointStage::Level0, level0Table));
  save_checkpoint_file(prepDir_, sdc_, builder, logger);
  return sdc_;
}

std::shared_ptr<SDCMetadata> writeFragmentFixture(const std::string& prepDir, const FragmentFixtureSpec& spec) {
  FragmentFixtureWriter writer(prepDir, spec);
  // Tiles keep the order of the spec. IQ records in a spec that leaves enableIQ false make addIQ()
  // throw.
  for (const auto& t : spec.tiles) writer.addTile(t);
  for (const auto& q : spec.iq) writer.addIQ(q);
  return writer.finish();
}

std::shared_ptr<SDCMetadata> loadFixtureDescriptor(const std::string& prepDir, const SDCMetadata& like) {
  // Only the basename, key and IV come from `like`; the result holds what was read from disk.
  const auto collection = loadSDC(sdc_file_path(prepDir, like.basename), named_logger("Stage2"),
                                  like.encryptionKey.data(), like.encryptionIv.data());
  if (!collection) throw std::runtime_error("fixture descriptor not loadable");
  return collection->descriptor;
}
