/*
 * Prepares merged tile collections for the pyramid tests and reads stored pyramids back for
 * comparison. mergedCollection writes fragments and merges them in the same directory, and its
 * descriptor then serves the code under test. readPyramid goes from the metadata records to the
 * data files and checks each record before decoding it, so a damaged record ends in an exception
 * rather than in odd pixels.
 */
#include "pyramid_helpers.h"

#include "common/hash.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_n/tile0_merger.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

// The fixture must be on disk before the merger runs, since prepDir is both its input and its
// output. A small mergedDataFileLimit lets a test work with a lower data file limit.
std::shared_ptr<SDCMetadata> mergedCollection(const std::string& prepDir, const PyramidFixtureSpec& spec,
                                              uint64_t mergedDataFileLimit) {
  auto sdc = writeFragmentFixture(prepDir, pyramidFragments(spec));
  StageProgress progress;
  Tile0Merger merger(prepDir, prepDir, sdc, mergedDataFileLimit);
  merger.process(progress);
  return sdc;
}

PyramidFixtureSpec grid(int64_t timeTiles, int64_t freqTiles, int64_t t0, int64_t f0) {
  PyramidFixtureSpec spec;
  spec.timeTiles = timeTiles;
  spec.freqTiles = freqTiles;
  spec.t0 = t0;
  spec.f0 = f0;
  return spec;
}

// The extra half tile keeps rounding to float from changing a small count: for 4 tiles, dividing
// by the size of one tile gives about 4.5, which still truncates to 4.
float overrideForTiles(uint64_t tiles, int rows, int cols) {
  return static_cast<float>((static_cast<double>(tiles) + 0.5) * rows * cols * 9 / 1e9);
}

namespace {

// Returns pixels that are independent of the record's bytes, and throws for an absent or
// undecodable image instead of handing back an empty matrix.
cv::Mat decode(const flatbuffers::Vector<uint8_t>* png) {
  if (!png) throw std::runtime_error("record lacks an image");
  const cv::Mat buf(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
  cv::Mat out = cv::imdecode(buf, cv::IMREAD_GRAYSCALE);
  if (out.empty()) throw std::runtime_error("image does not decode");
  return out;
}

}  // namespace

std::map<std::vector<int64_t>, StoredTile> readPyramid(const std::string& prepDir, const std::string& id) {
  const auto records = loadSDM(sdm_file_path(prepDir, id, false), false, nullptr);
  std::map<uint64_t, std::vector<uint8_t>> files;
  std::map<std::vector<int64_t>, StoredTile> out;
  for (const auto& m : *records) {
    // Many records can share a data file, so each file is read once and kept by index.
    if (!files.count(m->fileIndex)) files[m->fileIndex] = read_file_bytes(sds_file_path(prepDir, id, m->fileIndex, false));
    const auto& data = files[m->fileIndex];
    // The range check has to precede the digest, which reads sizeBytes bytes from startBytes on.
    if (m->startBytes + m->sizeBytes > data.size())
      throw std::runtime_error(fmt::format("record {} beyond its file", m->toString()));
    const uint8_t* bytes = data.data() + m->startBytes;
    if (blake3_hex(bytes, m->sizeBytes) != blake3_to_hex(m->hash.data()))
      throw std::runtime_error(fmt::format("digest of {} does not hold", m->indexString()));
    // Table accessors follow offsets stored in the bytes without checking them, so verification
    // comes before the first access.
    flatbuffers::Verifier verifier(bytes, m->sizeBytes);
    if (!VerifyTileTableBuffer(verifier)) throw std::runtime_error("record does not verify");
    const TileTable* t = GetTileTable(bytes);
    if (static_cast<int64_t>(t->ti()) != m->ti || static_cast<int64_t>(t->fi()) != m->fi || t->tz() != m->tz ||
        t->fz() != m->fz)
      throw std::runtime_error(fmt::format("record keys differ from {}", m->indexString()));
    StoredTile s;
    s.key = *m;
    s.scale = t->scale();
    s.offset = t->offset();
    s.mean8 = decode(t->dbPng());
    s.peak8 = decode(t->auxPng());
    s.weights = decode(t->weightPng());
    // convertTo computes x * alpha + beta, here x / scale - offset / scale, which equals (x -
    // offset) / scale. With scale 4.25 and offset 85, byte 255 becomes 60 - 20 = 40.
    s.mean8.convertTo(s.meanDb, CV_64F, 1.0 / s.scale, -s.offset / s.scale);
    s.peak8.convertTo(s.peakDb, CV_64F, 1.0 / s.scale, -s.offset / s.scale);
    // Keys sort by ti, then fi, tz and fz; emplace keeps the first tile if a key occurs twice.
    out.emplace(std::vector<int64_t>{m->ti, m->fi, m->tz, m->fz}, std::move(s));
  }
  return out;
}

// Relative names make snapshots of different directories comparable.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    out[std::filesystem::relative(entry.path(), dir).string()] = read_file_bytes(entry.path().string());
  }
  return out;
}
