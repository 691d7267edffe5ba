/*
 * Builds a throwaway collection for stage one tests, runs a Tiler0 over it, and turns what the run
 * stored into values that two runs can be compared by. Input names and the sample rate gathered by
 * addFiles or addName feed the descriptor and the memory budgets, so files must be added first. A
 * descriptor and a budget then go to run_stage1, whose output read_fragments loads back, checking
 * digests and structure on the way. compare_fragments reports the first difference as text, and an
 * empty string means the runs agree.
 */
#include "stage1_fixture.h"

#include "common/hash.h"
#include "records/backend_kind.h"
#include "records/data_files.h"
#include "records/iq_metadatum.h"
#include "records/schemas/iq_tile_table_generated.h"
#include "records/schemas/tile_table_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_metadatum.h"
#include "common/stage_progress.h"
#include "server/level_0/guppi_block.h"
#include "server/level_0/guppi_reader.h"
#include "server/level_0/stage1_plan.h"
#include "server/level_0/tiler0.h"
#include "support/store_bytes.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The record's bytes, checked against the digest its metadata carries.
std::vector<uint8_t> record_bytes(const fs::path& dataPath, uint64_t start, uint64_t size, const Blake3Digest& hash) {
  std::ifstream in(dataPath, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  in.seekg(static_cast<std::streamoff>(start));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A file that cannot be opened and one that ends before start + size both leave the stream
  // failed, so this one test covers both.
  if (!in) throw std::runtime_error(fmt::format("{} has no {} bytes at {}", dataPath.string(), size, start));
  if (blake3_hex(bytes.data(), bytes.size()) != blake3_to_hex(hash.data())) {
    throw std::runtime_error(fmt::format("record at {} of {} does not match its digest", start, dataPath.string()));
  }
  return bytes;
}

cv::Mat decode(const flatbuffers::Vector<uint8_t>* png) {
  if (!png) throw std::runtime_error("tile record without image");
  // The one-row matrix borrows the PNG bytes without copying them. The const_cast is there because
  // the constructor takes a mutable pointer; imdecode only reads through it.
  const cv::Mat raw(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
  return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
}

std::string key_text(const std::vector<int64_t>& key) {
  std::string text = "(";
  for (size_t i = 0; i < key.size(); ++i) text += (i ? ", " : "") + std::to_string(key[i]);
  return text + ")";
}

// Compares position by position, so the same records in another order count as different. Stops at
// the first difference and describes it; returns an empty string if there is none.
std::string compare_lists(const char* what, const std::vector<StoredTile>& a, const std::vector<StoredTile>& b) {
  if (a.size() != b.size()) return fmt::format("{}: {} records vs {}", what, a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key) {
      return fmt::format("{} record {}: key {} vs {}", what, i, key_text(a[i].key), key_text(b[i].key));
    }
    // The tolerance is relative to x above 1 and absolute below it: a scale of 50 may be off by
    // 0.005, one of 0.2 by 0.0001. A NaN on either side fails the test and is reported.
    const auto near = [](float x, float y) { return std::fabs(x - y) <= 1e-4f * std::max(1.0f, std::fabs(x)); };
    if (!near(a[i].scale, b[i].scale) || !near(a[i].offset, b[i].offset)) {
      return fmt::format("{} record {} {}: scale/offset {}/{} vs {}/{}", what, i, key_text(a[i].key), a[i].scale,
                         a[i].offset, b[i].scale, b[i].offset);
    }
    for (const auto& [x, y, name] : {std::tuple{&a[i].image, &b[i].image, "image"},
                                     std::tuple{&a[i].weight, &b[i].weight, "weight"}}) {
      // absdiff throws on matrices of unlike size or type, so a mismatch has to be reported before
      // it is reached.
      if (x->size() != y->size() || x->type() != y->type()) {
        return fmt::format("{} record {} {}: {} shapes differ", what, i, key_text(a[i].key), name);
      }
      cv::Mat diff;
      cv::absdiff(*x, *y, diff);
      double maxDiff = 0.0;
      // minMaxLoc takes single-channel input, so reshape(1) lays the channels side by side first.
      // A step of one level is tolerated: 200 against 201 passes, 200 against 202 does not.
      cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
      if (maxDiff > 1.0) {
        return fmt::format("{} record {} {}: {} differs by {}", what, i, key_text(a[i].key), name, maxDiff);
      }
    }
  }
  return {};
}

}  // namespace

Stage1Fixture::Stage1Fixture() {
  ensure_loggers();
  const char* base = std::getenv("SKYVANE_TEST_TMP");
  const fs::path parent = base && *base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(parent);
  std::string templ = (parent / "stage1-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ must be writable and root_ can only be
  // taken from it afterwards. Each fixture thus gets a directory of its own.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  inputDir_ = root_ / "downloads";
  fs::create_directories(inputDir_);
}

Stage1Fixture::~Stage1Fixture() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void Stage1Fixture::addFiles(const std::string& stem, const GuppiFileParams& params) {
  for (const auto& path : write_guppi_files(inputDir_, stem, params)) names_.push_back(path.filename().string());
  // The bandwidth is scaled by a million and loses its sign: -2.5 gives 2500000. The fixture keeps
  // a single rate, so the latest call decides it for the whole collection.
  sampleRate_ = std::fabs(params.chan_bw) * 1e6;
}

// Registers a name without creating a file, which makes descriptor leave out the time spans.
void Stage1Fixture::addName(const std::string& name, double sampleRate) {
  names_.push_back(name);
  sampleRate_ = sampleRate;
}

std::shared_ptr<SDCMetadata> Stage1Fixture::descriptor(const Stage1Options& o) const {
  std::vector<IQFile> files;
  for (size_t i = 0; i < names_.size(); ++i) {
    // The digest is taken from the name, not the contents, so that names without a file work too.
    files.emplace_back(names_[i], md5_hex(names_[i]));
  }
  // The overlap is nfft / 2 rounded down and the hop is the rest: 64 gives 32 and 32, 5 gives an
  // overlap of 2 and a hop of 3. A tile's height in seconds follows from the hop, its width in
  // frequency from the bin spacing.
  const double hop = static_cast<double>(o.nfft - o.nfft / 2);
  auto sdc = std::make_shared<SDCMetadata>(
      files, o.enableIQ, o.swapIQ, o.invChanOrder, o.limitNumFFTs, sampleRate_ / static_cast<double>(o.nfft) * o.tileWidth,
      hop / sampleRate_ * o.tileHeight, static_cast<uint64_t>(o.nfft), static_cast<uint64_t>(o.nfft / 2),
      TileSize{o.tileWidth, o.tileHeight});
  if (!generate_key_and_iv(sdc->encryptionKey.data(), sdc->encryptionIv.data())) {
    throw std::runtime_error("no random key");
  }
  sdc->provider = BackendKind::LOCAL;
  sdc->bounds.power_min = DBL_MAX;
  sdc->bounds.power_max = DBL_MIN;
  for (size_t i = 0; o.fileSpans && i < names_.size(); ++i) {
    if (!fs::exists(inputDir_ / names_[i])) {
      // Spans are all or nothing: one absent file discards those already collected.
      sdc->frontEndSettings.clear();
      break;
    }
    GuppiReader reader(inputDir_ / names_[i], o.swapIQ, o.invChanOrder);
    double start = 0.0, end = 0.0;
    for (bool first = true; reader.advance_block(false, 0, 0); first = false) {
      const GuppiHeader& h = reader.get_block_ptr()->header;
      if (first) start = h.get_sample_time(0).to_double();
      // Overwritten by each block, so the last one wins. The index is one past the block's last
      // sample, which makes the end exclusive.
      end = h.get_sample_time(h.samples_per_block).to_double();
    }
    // Spans are stretched about the start of the first file, which itself stays put. With an
    // origin of 100 and a scale of 2, a file covering 110 to 120 becomes 120 to 140.
    const double origin = sdc->frontEndSettings.empty() ? start : sdc->frontEndSettings.front().timeSec.min;
    start = origin + (start - origin) * o.spanScale;
    end = origin + (end - origin) * o.spanScale;
    sdc->frontEndSettings.emplace_back(DoubleRange{start, end}, DoubleRange{0.0, 0.0}, std::vector<DoubleRange>{});
  }
  return sdc;
}

// Gives a second run its own descriptor with the same key and IV, without which it could not
// decrypt what the first run wrote. The power bounds go back to their starting values so that
// nothing measured earlier carries over.
std::shared_ptr<SDCMetadata> Stage1Fixture::reopen(const SDCMetadata& like) {
  auto sdc = std::make_shared<SDCMetadata>(like);
  sdc->encryptionKey = like.encryptionKey;
  sdc->encryptionIv = like.encryptionIv;
  sdc->bounds.power_min = DBL_MAX;
  sdc->bounds.power_max = DBL_MIN;
  return sdc;
}

namespace {

Stage1Geometry first_geometry(const fs::path& path, const SDCMetadata& sdc) {
  GuppiReader reader(path, sdc.swapIQ, sdc.invChanOrder);
  if (!reader.advance_block(false, 0, 0)) throw std::runtime_error("no header in " + path.string());
  return Tiler0::memoryGeometry(reader.get_block_ptr()->header, sdc);
}

}  // namespace

float Stage1Fixture::passBudget(const SDCMetadata& sdc, uint64_t tiles) const {
  if (names_.empty()) throw std::runtime_error("no file in the collection");
  return static_cast<float>(stage1_budget_for_pass(first_geometry(inputDir_ / names_.front(), sdc), tiles) / 1e9);
}

float Stage1Fixture::tightBudget(const SDCMetadata& sdc, uint64_t tiles) const {
  const Stage1Geometry g = first_geometry(inputDir_ / names_.at(0), sdc);
  // The worker count affects the size of a pass, so it is taken from the plan for this many tiles
  // before the pass is priced.
  const int workers = plan_stage1_memory(g, stage1_budget_for_pass(g, tiles)).workers;
  // A few bytes over the pass, for the rounding to a float of GB.
  return static_cast<float>((static_cast<double>(stage1_pass_bytes(g, tiles, workers).total()) + 64) / 1e9);
}

// The upper counterpart of tightBudget: just short of what one more tile would need with the same
// number of workers.
float Stage1Fixture::roomyBudget(const SDCMetadata& sdc, uint64_t tiles) const {
  const Stage1Geometry g = first_geometry(inputDir_ / names_.at(0), sdc);
  const int workers = plan_stage1_memory(g, stage1_budget_for_pass(g, tiles)).workers;
  // A few bytes under the wider pass, for the rounding to a float of GB.
  return static_cast<float>((static_cast<double>(stage1_pass_bytes(g, tiles + 1, workers).total()) - 64) / 1e9);
}

Stage1MemoryPlan Stage1Fixture::plan(const SDCMetadata& sdc, float gb) const {
  if (names_.empty()) throw std::runtime_error("no file in the collection");
  return plan_stage1_memory(first_geometry(inputDir_ / names_.front(), sdc), static_cast<double>(gb) * 1e9);
}

fs::path Stage1Fixture::prepDir(const std::string& name) const {
  const fs::path dir = root_ / name;
  fs::create_directories(dir);
  return dir;
}

void run_stage1(const fs::path& inputDir, const fs::path& prepDir, const std::shared_ptr<SDCMetadata>& sdc,
                float memoryGb, const std::function<void(const Level0CheckpointInfo&)>& observer,
                StageProgress* progress, const std::function<void(Tiler0&)>& beforeProcess) {
  Tiler0 tiler(inputDir.string(), prepDir.string(), sdc, false, memoryGb);
  if (observer) tiler.setCheckpointObserver(observer);
  // Runs before process so that the caller can keep a pointer to the tiler and, for instance,
  // request a stop from the observer. The tiler is local, so that pointer is dead once this
  // function returns.
  if (beforeProcess) beforeProcess(tiler);
  StageProgress local;
  tiler.process(progress ? progress : &local);
}

fs::path fragment_sdm(const fs::path& prepDir, const std::string& id) { return sdm_file_path(prepDir, id, true); }
fs::path fragment_iqm(const fs::path& prepDir, const std::string& id) { return iqm_file_path(prepDir, id, true); }

StoredFragments read_fragments(const fs::path& prepDir, const std::string& id, bool withIQ) {
  StoredFragments out;
  const auto sdm = read_bytes(fragment_sdm(prepDir, id));
  if (sdm.size() % kMetadatumRecordSize != 0) throw std::runtime_error("sdm length is not a whole number of records");
  for (size_t at = 0; at < sdm.size(); at += kMetadatumRecordSize) {
    const auto m = SkyMetadatum::fromRecord(sdm.data() + at);
    const auto bytes = record_bytes(sds_file_path(prepDir, id, m->fileIndex, true), m->startBytes, m->sizeBytes, m->hash);
    // Generated accessors do no bounds checks, so verification must come before the table is read.
    // The table points into bytes, which has to outlive it.
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!VerifyTileTableBuffer(verifier)) throw std::runtime_error("tile record does not verify");
    const TileTable* t = GetTileTable(bytes.data());
    StoredTile tile;
    tile.key = {m->ti, m->fi, m->tz, m->fz};
    if (static_cast<int64_t>(t->ti()) != m->ti || static_cast<int64_t>(t->fi()) != m->fi) {
      throw std::runtime_error("tile record and metadata name different tiles");
    }
    tile.scale = t->scale();
    tile.offset = t->offset();
    tile.image = decode(t->dbPng());
    tile.weight = decode(t->weightPng());
    out.tiles.push_back(std::move(tile));
  }
  // Without IQ the second list stays empty, so both sides of a comparison should be read with the
  // same flag.
  if (!withIQ) return out;
  const auto iqm = read_bytes(fragment_iqm(prepDir, id));
  if (iqm.size() % kMetadatumRecordSize != 0) throw std::runtime_error("iqm length is not a whole number of records");
  for (size_t at = 0; at < iqm.size(); at += kMetadatumRecordSize) {
    const auto m = IQMetadatum::fromRecord(iqm.data() + at);
    const auto bytes = record_bytes(iqs_file_path(prepDir, id, m->fileIndex, true), m->startByte, m->sizeBytes, m->hash);
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!VerifyIQTileTableBuffer(verifier)) throw std::runtime_error("IQ tile record does not verify");
    const IQTileTable* t = GetIQTileTable(bytes.data());
    StoredTile tile;
    // The last two parts differ from those of a sky tile's key, so keys are comparable only within
    // one list.
    tile.key = {m->ti, m->fi, m->fes, m->ci};
    tile.scale = t->scale();
    tile.offset = t->offset();
    tile.image = decode(t->iqPng());
    tile.weight = decode(t->weightPng());
    out.iq.push_back(std::move(tile));
  }
  return out;
}

std::string compare_fragments(const StoredFragments& a, const StoredFragments& b) {
  std::string d = compare_lists("sdm", a.tiles, b.tiles);
  // IQ records are looked at only once the sky tiles agree, so a reported sdm difference says
  // nothing about them.
  if (d.empty()) d = compare_lists("iqm", a.iq, b.iq);
  return d;
}
