// Stage-2 throughput on a prepared collection: loads the descriptor of the one
// collection in the preparation directory, runs Tile0Merger over it and prints
// tiles per second for the copy path (single fragment) and the merge path
// (several fragments) separately, the IQ walk, and peak resident memory.
//
//   stage2 --prep-dir P --key-file F [--make-fixture TILES]
//
// The key file holds the collection key and IV as hex on two lines. With
// --make-fixture a synthetic stage-1 output of TILES 1024 x 1024 tiles is
// written into P first (in a child process, so its memory is not counted):
// a quarter of the tiles have two fragments and a quarter three.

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


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = BenchClock;

namespace {

constexpr int kTile = 1024;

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

uint64_t directoryBytes(const fs::path& dir, const std::string& prefix, const std::string& ext) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(prefix) && entry.path().extension() == ext) {
      bytes += entry.file_size();
    }
  }
  return bytes;
}

int run(int argc, char** argv) {
  cxxopts::Options options("stage2", "Stage-2 merge throughput");
  add_prepared_collection_options(options);
  options.add_options()("make-fixture", "write a synthetic stage-1 output of this many tiles first",
                        cxxopts::value<int>());
  const auto args = options.parse(argc, argv);
  if (const auto code = help_exit_code(options, args)) return *code;
  const auto [prepDir, key] = prepared_collection_args(args);
  ensure_loggers();
  set_logger_levels(0, spdlog::level::warn);

  if (args.count("make-fixture")) {
    const int tiles = args["make-fixture"].as<int>();
    const auto start = Clock::now();
    run_fixture_in_child([&] { makeFixture(prepDir, tiles, key); });
    std::printf("fixture: %d tiles of %d x %d written in %.1f s\n", tiles, kTile, kTile, seconds_since(start));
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
  const uint64_t fragmentBytes = directoryBytes(fs::path(prepDir) / "fragmented", id + "-", ".sds");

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
  const uint64_t mergedBytes = directoryBytes(prepDir, id + "-", ".sds");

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
  std::printf("peak resident memory: %.1f MiB\n", peak_resident_mib());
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
