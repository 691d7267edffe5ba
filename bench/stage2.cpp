// Stage-2 throughput on a prepared collection: loads the descriptor of the one
// collection in the preparation directory, runs Tile0Merger over it and prints
// tiles per second for the copy path (single fragment) and the merge path
// (several fragments) separately, the IQ walk, and peak resident memory.
//
//   stage2 --prep-dir P --key-file F [--make-fixture TILES [--fixture-tile S] [--fixture-only]]
//
// The key file holds the collection key and IV as hex on two lines. With
// --make-fixture a synthetic stage-1 output of TILES tiles of S x S (default
// 1024) is written into P first by the level-0 tile writer (in a child
// process, so its memory is not counted): a quarter of the tiles have two
// fragments and a quarter three. Small tiles make 100k-tile collections quick,
// for checking that the time per tile does not grow with the collection.
//
// After the run it times the least a copy-only merge must do with the same
// bytes (read the fragment data, write as much as the merged files hold, hash
// it once) and prints the stage's time as a multiple of it.

#include "common/utilities.h"
#include "bench/bench_common.h"
#include "common/loggers.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "common/stage_progress.h"
#include "server/level_n/tile0_merger.h"
#include "support/fragment_fixture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = BenchClock;

namespace {

int kTile = 1024; // --fixture-tile

// Fragment weights of one tile split between `parts` passes along frequency,
// with an 8-column ramp where two passes meet, as band edges leave them.
cv::Mat splitWeight(int part, int parts) {
  cv::Mat weight(kTile, kTile, CV_8UC1);
  const double width = static_cast<double>(kTile) / parts;
  for (int c = 0; c < kTile; ++c) {
    const double lo = part * width;
    const double hi = (part + 1) * width;
    double w = 0.0;
    if (c >= lo - 4 && c < hi + 4) w = std::min(1.0, std::min((c - (lo - 4)) / 8.0, (hi + 4 - c) / 8.0));
    if (part == 0 && c < hi) w = std::max(w, c < hi - 4 ? 1.0 : w);
    if (part == parts - 1 && c >= lo) w = std::max(w, c >= lo + 4 ? 1.0 : w);
    weight.col(c).setTo(static_cast<uint8_t>(std::lround(255.0 * std::clamp(w, 0.0, 1.0))));
  }
  return weight;
}

int fragmentsOf(int k) { return k % 4 == 2 ? 2 : (k % 4 == 3 ? 3 : 1); }

void makeFixture(const std::string& prepDir, int tiles, const FixtureKey& key) {
  FragmentFixtureSpec spec;
  spec.rows = kTile;
  spec.cols = kTile;
  FragmentFixtureWriter writer(prepDir, spec, &key);
  cv::RNG rng(20261221);
  FixtureTile tile{.ti = 0, .fi = 0, .level = cv::Mat(kTile, kTile, CV_32FC1), .weight = cv::Mat()};
  // Pass by pass, as stage 1 leaves them: the fragments of one tile are apart.
  for (int pass = 0; pass < 3; ++pass) {
    for (int k = 0; k < tiles; ++k) {
      const int parts = fragmentsOf(k);
      if (pass >= parts) continue;
      tile.ti = 1700000000 / 4 + k / 16;
      tile.fi = 1400000 + k % 16;
      rng.fill(tile.level, cv::RNG::NORMAL, -50.0 + pass, 3.0);
      tile.weight = parts == 1 ? cv::Mat(kTile, kTile, CV_8UC1, cv::Scalar(255)) : splitWeight(pass, parts);
      writer.addTile(tile);
    }
  }
  writer.finish();
}

struct IoBound {
  double copySeconds = 0.0; // reading and writing
  double hashSeconds = 0.0; // one BLAKE3 pass over what was read
};

// The least a copy-only stage 2 must do with the same bytes, measured right
// after the run: every fragment data file read in 4 MiB blocks, `writeBytes` of
// them written to a scratch file (flushed, as each record is) and hashed once,
// as each record's check needs. The scratch file lives in a temporary directory
// of the benchmark's own (on the same disk here), never in a data directory,
// where a kill would leave it.
IoBound ioBound(const std::vector<std::string>& fragmentFiles, uint64_t writeBytes) {
  IoBound bound;
  const TempDir scratchDir;
  const fs::path scratch = scratchDir / "stage2-bound.tmp";
  UniqueFile out(std::fopen(scratch.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot open " + scratch.string());
  std::vector<uint8_t> block(4u << 20);
  Blake3Stream digest;
  uint64_t written = 0;
  for (const auto& path : fragmentFiles) {
    UniqueFile in(std::fopen(path.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + path);
    for (;;) {
      auto t = Clock::now();
      const size_t got = std::fread(block.data(), 1, block.size(), in.get());
      const size_t put = static_cast<size_t>(std::min<uint64_t>(got, writeBytes - written));
      if (put > 0 && !write_checked(out.get(), block.data(), put)) throw std::runtime_error("bound write failed");
      written += put;
      bound.copySeconds += seconds_since(t);
      t = Clock::now();
      digest.update(block.data(), got);
      bound.hashSeconds += seconds_since(t);
      if (got < block.size()) break;
    }
  }
  const auto t = Clock::now();
  close_checked(out, scratch.string());
  bound.copySeconds += seconds_since(t);
  fs::remove(scratch);
  return bound;
}

// Paths of the files "{id}-{n}{ext}" in dir.
std::vector<std::string> dataFiles(const fs::path& dir, const std::string& id, const std::string& ext) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(id + "-") && entry.path().extension() == ext) {
      paths.push_back(entry.path().string());
    }
  }
  return paths;
}

uint64_t totalBytes(const std::vector<std::string>& paths) {
  uint64_t bytes = 0;
  for (const auto& path : paths) bytes += fs::file_size(path);
  return bytes;
}

int run(int argc, char** argv) {
  cxxopts::Options options("stage2", "Stage-2 merge throughput");
  add_prepared_collection_options(options);
  options.add_options()("make-fixture", "write a synthetic stage-1 output of this many tiles first",
                        cxxopts::value<int>())(
      "fixture-tile", "side of the fixture's square tiles", cxxopts::value<int>()->default_value("1024"))(
      "fixture-only", "stop after writing the fixture; copies of it time the stage again on the same input");
  const auto args = options.parse(argc, argv);
  if (const auto code = help_exit_code(options, args)) return *code;
  const auto [prepDir, key] = prepared_collection_args(args);
  ensure_loggers();
  set_logger_levels(0, spdlog::level::warn);

  if (args.count("make-fixture")) {
    const int tiles = args["make-fixture"].as<int>();
    kTile = args["fixture-tile"].as<int>();
    if (kTile < 2) throw std::runtime_error("--fixture-tile needs a side of at least 2");
    const auto start = Clock::now();
    run_fixture_in_child([&] { makeFixture(prepDir, tiles, key); });
    std::printf("fixture: %d tiles of %d x %d written in %.1f s\n", tiles, kTile, kTile, seconds_since(start));
    if (args.count("fixture-only")) return 0;
  }

  const std::string id = find_collection_id(prepDir);
  const auto collection = loadSDC(sdc_file_path(prepDir, id), named_logger("Stage2"), key.key.data(), key.iv.data());
  if (!collection) throw std::runtime_error("the descriptor does not load under this key");
  const auto sdc = collection->descriptor;

  // Group sizes in walk order, from the fragment metadata (unverified here;
  // the stage verifies it).
  const auto fragments = loadFragmentedSDM(sdm_file_path(prepDir, id, true), named_logger("Stage2"), "");
  std::vector<uint64_t> groupOf; // group number of every record
  std::vector<uint64_t> groupSize;
  for (auto it = fragments->begin(); it != fragments->end(); ++it) {
    const bool joins = it != fragments->begin() && (*std::prev(it))->ti == (*it)->ti &&
                       (*std::prev(it))->fi == (*it)->fi;
    if (!joins) groupSize.push_back(0);
    ++groupSize.back();
    groupOf.push_back(groupSize.size() - 1);
  }
  const uint64_t sdsRecords = fragments->size();
  const fs::path fragmentDir = fs::path(prepDir) / "fragmented";
  std::vector<std::string> fragmentFiles = dataFiles(fragmentDir, id, ".sds");
  const uint64_t fragmentBytes = totalBytes(fragmentFiles);
  const auto iqFragmentFiles = dataFiles(fragmentDir, id, ".iqs");
  fragmentFiles.insert(fragmentFiles.end(), iqFragmentFiles.begin(), iqFragmentFiles.end());

  std::vector<Clock::time_point> marks; // before each record, both walks
  marks.reserve(sdsRecords + 1024);
  Tile0Merger merger(prepDir, prepDir, sdc);
  merger.setRecordObserver([&](uint64_t) { marks.push_back(Clock::now()); });
  StageProgress progress;
  const auto start = Clock::now();
  merger.process(progress);
  const auto end = Clock::now();
  if (marks.empty()) {
    std::printf("stage 2 is already complete in %s; nothing timed\n", prepDir.c_str());
    return 0;
  }

  // The interval after record i's mark processes record i (decoding and
  // merging a further fragment); when record i starts a tile, the interval
  // writes the tile before it instead. The last interval also writes the last tile.
  const size_t sdsMarks = std::min<size_t>(marks.size(), sdsRecords);
  const auto sdsEnd = marks.size() > sdsRecords ? marks[sdsRecords] : end;
  std::vector<double> groupSeconds(groupSize.size(), 0.0);
  for (size_t i = 0; i < sdsMarks; ++i) {
    const bool last = i + 1 == sdsMarks;
    const double dt = std::chrono::duration<double>((last ? sdsEnd : marks[i + 1]) - marks[i]).count();
    const bool startsTile = i > 0 && groupOf[i] != groupOf[i - 1];
    groupSeconds[startsTile && !last ? groupOf[i - 1] : groupOf[i]] += dt;
  }
  double copySeconds = 0.0;
  double mergeSeconds = 0.0;
  uint64_t copyTiles = 0;
  uint64_t mergeTiles = 0;
  uint64_t mergeFragments = 0;
  for (size_t g = 0; g < groupSize.size(); ++g) {
    if (groupSize[g] == 1) {
      copySeconds += groupSeconds[g];
      ++copyTiles;
    } else {
      mergeSeconds += groupSeconds[g];
      ++mergeTiles;
      mergeFragments += groupSize[g];
    }
  }
  const double total = std::chrono::duration<double>(end - start).count();
  const double walk = std::chrono::duration<double>(sdsEnd - marks.front()).count();
  const uint64_t mergedBytes = totalBytes(dataFiles(prepDir, id, ".sds"));
  const uint64_t mergedIqBytes = totalBytes(dataFiles(prepDir, id, ".iqs"));

  std::printf("collection %s: %llu fragment records (%.1f MB) -> %llu tiles (%.1f MB)\n", id.c_str(),
              static_cast<unsigned long long>(sdsRecords), fragmentBytes / 1e6,
              static_cast<unsigned long long>(copyTiles + mergeTiles), mergedBytes / 1e6);
  std::printf("copy path:  %llu tiles in %.3f s = %.1f tiles/s\n", static_cast<unsigned long long>(copyTiles),
              copySeconds, copySeconds > 0 ? copyTiles / copySeconds : 0.0);
  std::printf("merge path: %llu tiles from %llu fragments in %.3f s = %.1f tiles/s\n",
              static_cast<unsigned long long>(mergeTiles), static_cast<unsigned long long>(mergeFragments),
              mergeSeconds, mergeSeconds > 0 ? mergeTiles / mergeSeconds : 0.0);
  if (marks.size() > sdsRecords) {
    const uint64_t iqRecords = marks.size() - sdsRecords;
    const double iqSeconds = std::chrono::duration<double>(end - marks[sdsRecords]).count();
    std::printf("IQ walk:    %llu records in %.3f s = %.1f records/s\n", static_cast<unsigned long long>(iqRecords),
                iqSeconds, iqRecords / iqSeconds);
  }
  std::printf("spectrogram walk %.3f s, whole stage %.3f s (%.1f MB/s of fragment data)\n", walk, total,
              fragmentBytes / 1e6 / total);
  // Flat per-tile times across collection sizes mean nothing grows with the collection.
  const double tiles = static_cast<double>(copyTiles + mergeTiles);
  std::printf("per tile: whole stage %.4f ms, walk %.4f ms (copy %.4f ms, merge %.4f ms); "
              "%.3f s before the walk, %.3f s after it\n",
              1e3 * total / tiles, 1e3 * walk / tiles, copyTiles ? 1e3 * copySeconds / copyTiles : 0.0,
              mergeTiles ? 1e3 * mergeSeconds / mergeTiles : 0.0,
              std::chrono::duration<double>(marks.front() - start).count(),
              std::chrono::duration<double>(end - sdsEnd).count());
  std::printf("peak resident memory: %.1f MiB\n", peak_resident_mib());
  // Merging decodes and encodes PNGs besides: this bounds the copy path only.
  // The fastest of three: page-cache writes stall now and then as write-back catches up.
  IoBound bound = ioBound(fragmentFiles, mergedBytes + mergedIqBytes);
  for (int i = 0; i < 2; ++i) {
    const IoBound again = ioBound(fragmentFiles, mergedBytes + mergedIqBytes);
    if (again.copySeconds + again.hashSeconds < bound.copySeconds + bound.hashSeconds) bound = again;
  }
  std::printf("I/O bound: reading %.1f MB and writing %.1f MB (IQ included) %.3f s + one BLAKE3 pass %.3f s = "
              "%.3f s; stage / bound = %.2f%s\n",
              totalBytes(fragmentFiles) / 1e6, (mergedBytes + mergedIqBytes) / 1e6, bound.copySeconds,
              bound.hashSeconds,
              bound.copySeconds + bound.hashSeconds, total / (bound.copySeconds + bound.hashSeconds),
              mergeTiles > 0 ? " (merged tiles decode and encode besides)" : "");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  ignore_file_size_signal();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stage2: %s\n", e.what());
    return 1;
  }
}
