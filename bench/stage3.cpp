// Stage-3 throughput on a merged collection: loads the descriptor of the one
// collection in the preparation directory, runs TilerN over it and prints the
// generated tiles per second, the piles and checkpoints, and peak resident
// memory against the budget; --per-level also times each pyramid level from
// the writer's trace lines, which formats one per tile during the run.
//
//   stage3 --prep-dir P --key-file F [--memory-gb X] [--fresh] [--make-fixture TILES [--fixture-tile S]]
//          [--threads N] [--per-level]
//
// The key file holds the collection key and IV as hex on two lines. Without
// --memory-gb the configured memory limit applies. --fresh forgets a stage-3
// checkpoint first, so the run starts over after the level-0 data. With
// --make-fixture, TILES level-0 tiles of S x S (default 1024; 16 per time index) are
// written as stage-1 fragments and merged by stage 2 first, in a child process
// so that their memory is not counted. After the run it measures the bound
// for the same work on all cores: decoding the level-0 PNGs it read and
// encoding the PNGs it wrote, from the files, and prints the run's time as a
// multiple of it.

#include "bench/bench_bound.h"
#include "bench/bench_common.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "common/utilities.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/checkpoint_file.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "common/stage_progress.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"
#include "support/fragment_fixture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = BenchClock;

namespace {

void makeFixture(const std::string& prepDir, int tiles, int side, const FixtureKey& key) {
  ensure_loggers();
  set_logger_levels(0, spdlog::level::warn);
  FragmentFixtureSpec spec;
  spec.rows = side;
  spec.cols = side;
  FragmentFixtureWriter writer(prepDir, spec, &key);
  cv::RNG rng(20261221);
  FixtureTile tile{.ti = 0, .fi = 0, .level = cv::Mat(side, side, CV_32FC1),
                   .weight = cv::Mat(side, side, CV_8UC1, cv::Scalar(255))};
  for (int k = 0; k < tiles; ++k) {
    tile.ti = 1700000000 / 4 + k / 16;
    tile.fi = 1400000 + k % 16;
    rng.fill(tile.level, cv::RNG::NORMAL, -50.0 + (k % 7), 3.0);
    writer.addTile(tile);
  }
  const auto sdc = writer.finish();
  StageProgress progress;
  Tile0Merger merger(prepDir, prepDir, sdc);
  merger.process(progress);
  fs::remove_all(fs::path(prepDir) / "fragmented");  // stage 3 never reads them
}

double currentResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Bytes of the level-0 tile records (later records may follow them in the files).
uint64_t level0Bytes(const std::string& prepDir, const std::string& id) {
  uint64_t bytes = 0;
  const auto records = loadSDM(sdm_file_path(prepDir, id, false), false, named_logger("Stage3"));
  for (const auto& m : *records)
    if (m->tz == 0 && m->fz == 0) bytes += m->sizeBytes;
  return bytes;
}

// Times every tile write of the stage from the writer's trace line; a tile's
// time is the time since the previous write (reads, decoding and arithmetic).
// Resident sizes are MiB.
class TileClock : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Level {
    uint64_t tiles = 0;
    double seconds = 0.0;
  };
  std::map<std::pair<int64_t, int64_t>, Level> levels;
  uint64_t piles = 0;
  Clock::time_point last = Clock::now();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("Generating pile from tile")) ++piles;
    static constexpr std::string_view kWrite = "saveTileToDisk writing tile ";
    if (!text.starts_with(kWrite)) return;
    std::istringstream in(std::string(text.substr(kWrite.size())));
    int64_t ti = 0, fi = 0, tz = 0, fz = 0;
    in >> ti >> fi >> tz >> fz;
    const auto now = Clock::now();
    auto& level = levels[{tz, fz}];
    ++level.tiles;
    level.seconds += std::chrono::duration<double>(now - last).count();
    last = now;
  }
  void flush_() override {}
};

int run(int argc, char** argv) {
  cxxopts::Options options("stage3", "Stage-3 pyramid throughput");
  add_prepared_collection_options(options);
  options.add_options()("memory-gb", "memory budget in GB (default: the configured limit)", cxxopts::value<float>())(
      "fresh", "forget a stage-3 checkpoint and start after the level-0 data")(
      "make-fixture", "write and merge a synthetic level-0 collection of this many tiles first",
      cxxopts::value<int>())("fixture-tile", "side of the fixture's square tiles",
                             cxxopts::value<int>()->default_value("1024"))("threads", "threads of the pool, 0 for every core",
                             cxxopts::value<int>()->default_value("0"))(
      "per-level", "time each level from the writer's trace lines (formats a trace line per tile)");
  const auto args = options.parse(argc, argv);
  if (const auto code = help_exit_code(options, args)) return *code;
  const auto [prepDir, key] = prepared_collection_args(args);

  if (args.count("make-fixture")) {
    const int tiles = args["make-fixture"].as<int>();
    const int side = args["fixture-tile"].as<int>();
    const auto start = Clock::now();
    run_fixture_in_child([&] { makeFixture(prepDir, tiles, side, key); });
    std::printf("fixture: %d tiles of %d x %d written and merged in %.1f s\n", tiles, side, side,
                seconds_since(start));
  }

  ensure_loggers();
  set_logger_levels(0, spdlog::level::warn);
  const std::string id = find_collection_id(prepDir);
  const auto collection = loadSDC(sdc_file_path(prepDir, id), named_logger("Stage3"), key.key.data(), key.iv.data());
  if (!collection) throw std::runtime_error("the descriptor does not load under this key");
  const auto sdc = collection->descriptor;

  if (args.count("fresh")) {
    std::vector<uint8_t> bytes;
    const CheckpointTable* root = load_checkpoint_file(prepDir, sdc, bytes, named_logger("Stage3"));
    if (root && root->stage() == CheckpointStage::LevelN) fs::remove(chk_file_path(prepDir, id));
  }

  float override = -1.0f;
  float budget = 0.0f;
  const uint64_t rows = static_cast<uint64_t>(sdc->tileSize.height);
  const uint64_t cols = static_cast<uint64_t>(sdc->tileSize.width);
  if (args.count("memory-gb")) {
    override = budget = args["memory-gb"].as<float>();
  } else {
    Config::create_instance();
    const auto settings = Config::config_struct();
    budget = stage3MemoryBudgetGb(settings->server.engine.memory_limit_method, settings->server.engine.memory_limit,
                                  static_cast<float>(get_available_memory_gb()));
  }
  const uint64_t level0 = level0Bytes(prepDir, id);

  auto clock = std::make_shared<TileClock>();
  // Trace lines are formatted only when a sink shows them: the per-tile clock
  // would add that cost to the run it measures, so it is asked for.
  const bool perLevel = args.count("per-level") > 0;
  clock->set_level(perLevel ? spdlog::level::trace : spdlog::level::debug);
  named_logger("Stage3Writer")->sinks().push_back(clock);
  named_logger("Stage3")->sinks().push_back(clock);

  const int threads = args["threads"].as<int>();
  cv::setNumThreads(threads > 0 ? threads : cv::getNumberOfCPUs());
  const int threadsUsed = cv::getNumThreads();
  const double residentBefore = currentResidentMb();
  const auto start = Clock::now();
  clock->last = start;
  StageProgress progress;
  TilerN tiler(sdc, prepDir, override);
  tiler.process(progress);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double peakMib = peak_resident_mib(); // before the bound's own decoding
  cv::setNumThreads(cv::getNumberOfCPUs());

  const auto dataPath = [&](uint64_t n) { return sds_file_path(prepDir, id, n, false); };
  const std::string sdm = sdm_file_path(prepDir, id, false);
  const PngBound in = png_bound(stored_records(sdm, false, dataPath, [](int64_t tz, int64_t fz) { return tz == 0 && fz == 0; }));
  const auto outRecords = stored_records(sdm, false, dataPath, [](int64_t tz, int64_t fz) { return tz != 0 || fz != 0; });
  const PngBound out = png_bound(outRecords);
  const double bound = in.decodeSeconds + out.encodeSeconds;
  uint64_t generated = perLevel ? 0 : outRecords.size();
  std::printf("collection %s: %llu x %llu tiles, %.1f MB of level-0 data, budget %.3f GB = %llu tiles per pile\n",
              id.c_str(), static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols),
              level0 / 1e6, budget, static_cast<unsigned long long>(tiler.getMaxTilesPerChunk()));
  for (const auto& [level, l] : clock->levels) {
    if (perLevel) generated += l.tiles;
    std::printf("level (%lld, %lld): %6llu tiles in %8.3f s = %7.1f tiles/s\n", static_cast<long long>(level.first),
                static_cast<long long>(level.second), static_cast<unsigned long long>(l.tiles), l.seconds,
                l.seconds > 0 ? l.tiles / l.seconds : 0.0);
  }
  std::printf("all levels: %llu tiles in %.3f s = %.1f tiles/s; max zoom time %lld, frequency %lld\n",
              static_cast<unsigned long long>(generated), seconds, seconds > 0 ? generated / seconds : 0.0,
              static_cast<long long>(tiler.getMaxTimeZoom()), static_cast<long long>(tiler.getMaxFreqZoom()));
  std::printf("piles: %llu, checkpoints: %llu\n", static_cast<unsigned long long>(clock->piles),
              static_cast<unsigned long long>(progress.count.load()));
  std::printf("peak resident memory: %.1f MiB (%.1f MiB before the stage) vs budget %.1f MiB\n", peakMib,
              residentBefore, budget * 1e9 / 1048576.0);

  std::printf("threads %d; bound on %d threads: decoding %llu input PNGs in %.3f s + encoding %llu PNGs in %.3f s = "
              "%.3f s; run / bound = %.2f (encoding alone: %.2f)\n",
              threadsUsed, cv::getNumThreads(), static_cast<unsigned long long>(in.images), in.decodeSeconds,
              static_cast<unsigned long long>(out.images), out.encodeSeconds, bound, bound > 0 ? seconds / bound : 0.0,
              out.encodeSeconds > 0 ? seconds / out.encodeSeconds : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_file_size_signal();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stage3: %s\n", e.what());
    return 1;
  }
}
