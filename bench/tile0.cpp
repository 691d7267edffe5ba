// Level-0 tile throughput: Tile0Writer::saveTileToDisk with 1024 x 1024 tiles
// (its per-tile cost must not grow with the tile count) and
// Plane::addSpectrum batches of 10 rows in the default geometry.
//
//   tile0 [--tile=N] [tiles...]   default: 1000 10000; small tiles make 100000 quick

#include "common/utilities.h"
#include "common/hash.h"
#include "bench/bench_common.h"
#include "common/loggers.h"
#include "server/level_0/placement_code.h"
#include "server/level_0/plane.h"
#include "server/level_0/tile0.h"
#include "server/level_0/tile0_writer.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = BenchClock;

namespace {

int kTile = 1024;  // --tile=N
const std::string kId = "00112233445566778899aabbccddeeff";

// Noise around -50 dB, as FFT power of raw voltages looks: PNG gains little.
std::shared_ptr<Tile0> noisy_tile() {
  auto tile = std::make_shared<Tile0>(0, 0, PrecTime(1.0), 1000.0, kTile, kTile, named_logger("Stage1Plane"));
  tile->reset(1700000000, 1400000);
  cv::RNG rng(12345);
  rng.fill(tile->dbSum, cv::RNG::NORMAL, -50.0, 3.0);
  tile->weights.setTo(255);
  return tile;
}

void bench_writer(int tiles) {
  TempDir dir;
  // Closed data files are dropped as the writer rolls over; the limit only
  // sets where that happens.
  Tile0Writer writer(dir.path().string(), 0, kId, -1.0, 2.0, 256ull << 20);
  auto tile = noisy_tile();
  const int window = std::min(500, tiles / 2);
  double firstWindow = 0.0, lastWindow = 0.0;
  uint64_t bytes = 0;
  const auto start = Clock::now();
  auto windowStart = start;
  for (int i = 0; i < tiles; ++i) {
    tile->fi = 1400000 + i; // distinct keys, same content
    double lo = 0.0, hi = 0.0;
    const int64_t before = writer.getDataFilePos();
    const uint64_t index = writer.getDataFileIndex();
    writer.saveTileToDisk(tile, lo, hi);
    bytes += writer.getDataFileIndex() == index ? writer.getDataFilePos() - before : writer.getDataFilePos();
    if (writer.getDataFileIndex() != index) {
      drop_closed_data_files(dir.path() / "fragmented", kId, ".sds", writer.getDataFileIndex());
    }
    if (i + 1 == window) firstWindow = seconds_since(windowStart);
    if (i + 1 == tiles - window) windowStart = Clock::now();
  }
  lastWindow = seconds_since(windowStart);
  const double total = seconds_since(start);

  // The re-hash alone, on the final metadata file.
  const auto rehashStart = Clock::now();
  constexpr int kRehashes = 20;
  for (int i = 0; i < kRehashes; ++i) blake3_file_hex(writer.getMetaFilePath());
  const double rehash = seconds_since(rehashStart) / kRehashes;

  fmt::print("saveTileToDisk, {} tiles of {} x {}: {:.1f} tiles/s overall ({:.2f} ms/tile, {:.0f} kB/record)\n",
             tiles, kTile, kTile, tiles / total, 1e3 * total / tiles, bytes / 1024.0 / tiles);
  fmt::print("  first {} tiles {:.1f} tiles/s, last {} tiles {:.1f} tiles/s\n", window, window / firstWindow,
             window, window / lastWindow);
  fmt::print("  whole-.sdm re-hash at {} records ({} bytes): {:.3f} ms\n", tiles, tiles * 88, 1e3 * rehash);
}

void bench_encoding() {
  TempDir dir;
  Tile0Writer writer(dir.path().string(), 0, kId, -1.0, 2.0);
  auto tile = noisy_tile();
  constexpr int kRuns = 20;
  float scale = 0.0f, offset = 0.0f;
  double lo = 0.0, hi = 0.0;
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) writer.convertTo8Bit(tile->dbSum, tile->weights, scale, offset, lo, hi);
  const double convert = seconds_since(start) / kRuns;
  std::vector<uint8_t> png;
  start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    cv::imencode("image.png", writer.getImage8(), png);
    cv::imencode("image.png", tile->weights, png);
  }
  const double encode = seconds_since(start) / kRuns;
  fmt::print("  of which 8-bit conversion {:.2f} ms, two PNG encodings {:.2f} ms\n", 1e3 * convert, 1e3 * encode);
}

// Default geometry: tile spans of 1024 FFT bins x 1024 FFT hops, so every batch
// is a sub-pixel shift; `channels` coarse channels of 1024 bins give that many
// tiles per row. Rows are recycled without saving: this times placement only.
void bench_plane(int channels) {
  const double rowSec = 512.0 / 2.9296875e6; // nfft 1024, hop 512, 2.93 MHz channels
  const double binHz = 2.9296875e6 / 1024.0;
  const PrecTime gridT = PrecTime(rowSec) * static_cast<int64_t>(kTile);
  const double gridF = binHz * kTile;
  const int cols = channels * 1024;
  TempDir dir;
  auto writer = std::make_shared<Tile0Writer>(dir.path().string(), 0, kId, -1.0, 2.0);
  Plane plane(writer, gridT, kTile, kTile, gridF);
  cv::Mat batch(10, cols, CV_32FC1);
  cv::RNG rng(7);
  rng.fill(batch, cv::RNG::NORMAL, -50.0, 3.0);
  cv::Mat weights(10, cols, CV_8UC1, cv::Scalar(255));

  // Start a third of a bin above a tile edge and a little into a row.
  const int64_t fi0 = 480;
  const double lowFreq = (fi0 + 1.0 / 3.0 / kTile) * gridF;
  PrecTime t = gridT * static_cast<int64_t>(1660000);
  t += 0.37 * rowSec;
  int64_t timeIndex = static_cast<int64_t>((t / gridT).to_double());
  plane.setTimeIndex(timeIndex);

  constexpr int kBatches = 300;
  int rows = 0;
  const auto start = Clock::now();
  for (int b = 0; b < kBatches; ++b) {
    int code = plane.addSpectrum(batch, weights, t, rowSec, lowFreq, cols * binHz, 10, 0.0);
    if (code == PlacementCode::nextTimeRow) {
      plane.recycleTiles();
      plane.setTimeIndex(++timeIndex);
      code = plane.addSpectrum(batch, weights, t, rowSec, lowFreq, cols * binHz, 10, 0.0);
    }
    if (code != PlacementCode::placed) {
      fmt::print("unexpected result {}\n", code);
      std::exit(1);
    }
    rows += 10;
    t += 10 * rowSec;
  }
  const double total = seconds_since(start);
  const size_t tilesPerRow = plane.getActiveTiles().size();
  fmt::print("Plane::addSpectrum, {} channels ({} columns, {} tiles per row): {:.1f} batches/s "
             "({:.0f} spectrum rows/s, {:.2f} ms per tile and batch)\n",
             channels, cols, tilesPerRow, kBatches / total, rows / total, 1e3 * total / kBatches / tilesPerRow);
}

} // namespace

int main(int argc, char** argv) {
  ignore_file_size_signal();
  ensure_loggers();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tile=", 0) == 0) {
      kTile = std::atoi(arg.c_str() + 7);
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (kTile < 2) {
    fmt::print(stderr, "--tile needs a size of at least 2\n");
    return 2;
  }
  if (counts.empty()) counts = {1000, 10000};
  for (int tiles : counts) bench_writer(tiles);
  bench_encoding();
  for (int channels : {1, 8, 64}) bench_plane(channels);
  return 0;
}
