/*
 * Runs the stage 2 merge over a directory and reads back what it left there: metadata records,
 * stored tiles, the checkpoint and the raw bytes of files. A test typically calls runMerge, finds
 * a record's position through readSdm or readIqm, cuts it out with recordOf and decodes it with
 * decodeRecord. stopAt and flipByte create interrupted and altered states, and snapshot captures a
 * directory so that two runs can be compared.
 */
#pragma once
// Readers of merged stage-2 output for the merge tests.

#include "common/hash.h"
#include "records/checkpoint_file.h"
#include "records/data_files.h"
#include "records/iq_metadatum.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_metadatum.h"
#include "common/loggers.h"
#include "common/stage_progress.h"
#include "server/level_n/tile0_merger.h"
#include "support/fragment_fixture.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace merge_test {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector, the same result as an empty file.
inline std::vector<uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// XOR with a nonzero constant changes the byte whatever its value (0x00 becomes 0x5a) and keeps
// the file size; a second flip at the same place restores it. A position past the end throws
// std::out_of_range.
inline void flipByte(const fs::path& path, size_t at) {
  auto bytes = readBytes(path);
  bytes.at(at) ^= 0x5a;
  writeBytes(path, bytes);
}

// Independent digest of a file.
inline std::string b3sum(const fs::path& path) {
  // Needs the b3sum tool on the path, and a path without single quotes because it is quoted for
  // the shell. The 32-byte digest prints as 64 hex digits; substr drops the newline after them.
  std::string out = run_command("b3sum --no-names '" + path.string() + "'");
  return out.substr(0, 64);
}

// Records of a metadata file in file order.
inline std::vector<SkyMetadatum> readSdm(const fs::path& path) {
  const auto bytes = readBytes(path);
  std::vector<SkyMetadatum> out;
  // Only whole records are taken: the bound check ends the loop before a shorter tail, so an empty
  // file gives no records.
  for (size_t at = 0; at + kMetadatumRecordSize <= bytes.size(); at += kMetadatumRecordSize)
    out.push_back(*SkyMetadatum::fromRecord(bytes.data() + at));
  return out;
}

// Same walk as readSdm; both kinds of record have the same fixed size.
inline std::vector<IQMetadatum> readIqm(const fs::path& path) {
  const auto bytes = readBytes(path);
  std::vector<IQMetadatum> out;
  for (size_t at = 0; at + kMetadatumRecordSize <= bytes.size(); at += kMetadatumRecordSize)
    out.push_back(*IQMetadatum::fromRecord(bytes.data() + at));
  return out;
}

// Copies the range; start + size must not exceed bytes.size(), because iterator arithmetic is
// unchecked.
inline std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(start),
          bytes.begin() + static_cast<std::ptrdiff_t>(start + size)};
}

// The stored record of a metadatum (sds or iqs) in `dir`.
inline std::vector<uint8_t> recordOf(const std::string& dir, const std::string& id, uint64_t fileIndex,
                                     uint64_t start, uint64_t size, bool fragmented, bool iq = false) {
  const auto path = iq ? iqs_file_path(dir, id, fileIndex, fragmented) : sds_file_path(dir, id, fileIndex, fragmented);
  return slice(readBytes(path), start, size);
}

struct DecodedTile {
  uint64_t ti = 0;
  uint64_t fi = 0;
  int32_t tz = 0;
  int32_t fz = 0;
  float scale = 0.0f;
  float offset = 0.0f;
  // Compares the compressed PNG bytes, not the decoded pixels.
  bool auxEqualsDb = false;
  cv::Mat image8;
  cv::Mat weight;
  // (p - offset) / scale in double precision.
  double levelAt(int r, int c) const {
    return (static_cast<double>(image8.at<uint8_t>(r, c)) - offset) / static_cast<double>(scale);
  }
};

inline DecodedTile decodeRecord(const std::vector<uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(VerifyTileTableBuffer(verifier));
  const TileTable* t = GetTileTable(bytes.data());
  DecodedTile d;
  d.ti = t->ti();
  d.fi = t->fi();
  d.tz = t->tz();
  d.fz = t->fz();
  d.scale = t->scale();
  d.offset = t->offset();
  // Wraps the PNG bytes in a one-row matrix without copying; the cast is needed because the
  // cv::Mat constructor takes a mutable pointer. imdecode allocates its own pixels, so the tile
  // stays valid after the record's bytes are gone.
  auto mat = [](const flatbuffers::Vector<uint8_t>* v) {
    return cv::imdecode(cv::Mat(1, static_cast<int>(v->size()), CV_8U, const_cast<uint8_t*>(v->data())),
                        cv::IMREAD_GRAYSCALE);
  };
  // The sizes have to match before std::equal runs, since it takes no end for the second range and
  // would read past a shorter one.
  d.auxEqualsDb = t->auxPng() && t->dbPng() && t->auxPng()->size() == t->dbPng()->size() &&
                  std::equal(t->auxPng()->begin(), t->auxPng()->end(), t->dbPng()->begin());
  d.image8 = mat(t->dbPng());
  d.weight = mat(t->weightPng());
  return d;
}

// The defaults describe a directory without a loadable checkpoint: present is false and stage
// stays at -100, which readCheckpoint returns unchanged in that case.
struct MergeState {
  bool present = false;
  int stage = -100;
  bool hasMerge = false;
  bool complete = false;
  std::string fragmentSdm;
  std::string fragmentIqm;
};

inline MergeState readCheckpoint(const std::string& dir, const std::shared_ptr<SDCMetadata>& sdc) {
  std::vector<uint8_t> buffer;
  const CheckpointTable* root = load_checkpoint_file(dir, sdc, buffer, named_logger("Stage2"));
  MergeState s;
  if (!root) return s;
  s.present = true;
  s.stage = static_cast<int>(root->stage());
  if (const auto* m = root->merge()) {
    s.hasMerge = true;
    s.complete = m->merge_complete();
    // str() copies the hash out of the table, so the result does not depend on the local buffer.
    // An absent hash becomes an empty string.
    s.fragmentSdm = m->fragment_sdm_hash() ? m->fragment_sdm_hash()->str() : "";
    s.fragmentIqm = m->fragment_iqm_hash() ? m->fragment_iqm_hash()->str() : "";
  }
  return s;
}

// Every file under dir (relative path -> bytes).
inline std::map<std::string, std::vector<uint8_t>> snapshot(const fs::path& dir) {
  // The map is ordered by relative path, so two snapshots compare with == on names and contents
  // alike. Empty directories leave no trace.
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = readBytes(entry.path());
  return files;
}

inline std::string dumpNames(const std::map<std::string, std::vector<uint8_t>>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += name + " (" + std::to_string(bytes.size()) + ")\n";
  return out;
}

// Runs stage 2 over dir (input and output, as the engine does).
inline void runMerge(const std::string& dir, const std::shared_ptr<SDCMetadata>& sdc, StageProgress& progress,
                     uint64_t limit = RollingDataFile::maxDataFileBytes,
                     std::function<void(Tile0Merger&, uint64_t)> observer = nullptr) {
  // The observer handed to the merger captures it by reference, which holds because the merger
  // lives until process returns. It lets callbacks such as stopAt's act on the running merger.
  Tile0Merger merger(dir, dir, sdc, limit);
  if (observer) merger.setRecordObserver([&merger, observer](uint64_t walked) { observer(merger, walked); });
  merger.process(progress);
}

inline void runMerge(const std::string& dir, const std::shared_ptr<SDCMetadata>& sdc) {
  StageProgress progress;
  runMerge(dir, sdc, progress);
}

// Stops the run before record k of the run (spectrogram records first, then IQ).
inline std::function<void(Tile0Merger&, uint64_t)> stopAt(uint64_t k) {
  return [k](Tile0Merger& merger, uint64_t walked) {
    // Equality makes the request when the count is exactly k; a run that never reports k goes on
    // to its normal end.
    if (walked == k) merger.requestStop();
  };
}

} // namespace merge_test
