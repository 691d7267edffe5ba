// IQ tile throughput: IQTileWriter::saveTileToDisk with 1024 x 1024 tiles of
// two complex polarisations, the log-magnitude/phase encoding and the PNG step
// on their own, and IQPlane::addSpectrum batches of 10 rows in the default
// geometry (one FFT bin per column, one FFT row per row).
//
//   iq_tile [tiles...]   default: 100 1000

#include "common/utilities.h"
#include "bench/bench_common.h"
#include "common/loggers.h"
#include "server/level_0/iq_plane.h"
#include "server/level_0/iq_tile.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/placement_code.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = BenchClock;

namespace {

constexpr int kTile = 1024;
const std::string kId = "00112233445566778899aabbccddeeff";

// Complex Gaussian values, as the FFT of raw voltages gives: PNG gains little.
std::shared_ptr<IQTile> noisy_tile() {
  auto tile = std::make_shared<IQTile>(PrecTime(0.17895697066666667), 2929687.5, kTile, kTile, 2,
                                       named_logger("IQPlane"));
  tile->setRegion(12, 3, 1, 17, PrecTime(1700000000, 0.25), 1.4e9);
  cv::RNG rng(12345);
  for (auto& plane : tile->iqSum) rng.fill(plane, cv::RNG::NORMAL, 0.0, 400.0);
  tile->weights.setTo(255);
  return tile;
}

void bench_writer(int tiles) {
  TempDir dir;
  // Closed data files are dropped as the writer rolls over; the limit only
  // sets where that happens.
  IQTileWriter writer(dir.path().string(), 0, kId, 256ull << 20);
  auto tile = noisy_tile();
  uint64_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < tiles; ++i) {
    tile->fi = 3 + i; // distinct keys, same content
    const int64_t before = writer.getDataFilePos();
    const uint64_t index = writer.getDataFileIndex();
    writer.saveTileToDisk(tile);
    const bool rolled = writer.getDataFileIndex() != index;
    bytes += static_cast<uint64_t>(rolled ? writer.getDataFilePos() : writer.getDataFilePos() - before);
    if (rolled) drop_closed_data_files(dir.path() / "fragmented", kId, ".iqs", writer.getDataFileIndex());
  }
  const double total = seconds_since(start);
  fmt::print("IQTileWriter::saveTileToDisk, {} tiles of {} x {} x 2 pols: {:.2f} tiles/s ({:.1f} ms/tile, "
             "{:.0f} kB/record)\n",
             tiles, kTile, kTile, tiles / total, 1e3 * total / tiles, bytes / 1024.0 / tiles);
}

void bench_encoding() {
  TempDir dir;
  IQTileWriter writer(dir.path().string(), 0, kId);
  auto tile = noisy_tile();
  constexpr int kRuns = 10;
  float scale = 0.0f, offset = 0.0f;
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) writer.encodeTile(tile->iqSum, tile->weights, scale, offset);
  const double encode = seconds_since(start) / kRuns;
  std::vector<uint8_t> png;
  start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    cv::imencode("image.png", writer.getIQImage(), png);
    cv::imencode("image.png", tile->weights, png);
  }
  const double pngs = seconds_since(start) / kRuns;
  fmt::print("  of which log-magnitude/phase encoding {:.1f} ms, two PNG encodings {:.1f} ms\n", 1e3 * encode,
             1e3 * pngs);
}

// Default geometry: nfft 1024 = cols, so every channel is one tile wide and
// `channels` channels give that many tiles per row. Rows are recycled without
// saving: this times placement only.
void bench_plane(int channels) {
  constexpr int64_t nfft = 1024;
  constexpr double rate = 2.9296875e6;
  const double rowSec = (nfft / 2) / rate;
  const PrecTime gridT = PrecTime(rowSec) * static_cast<int64_t>(kTile);
  const double gridF = rate / nfft * kTile;
  const int cols = channels * static_cast<int>(nfft);
  TempDir dir;
  auto writer = std::make_shared<IQTileWriter>(dir.path().string(), 0, kId);
  IQPlane plane(writer, gridT, kTile, kTile, nfft, gridF, true);
  std::array<cv::Mat, 2> iqRows;
  cv::RNG rng(7);
  for (auto& m : iqRows) {
    m.create(10, cols, CV_32FC2);
    rng.fill(m, cv::RNG::NORMAL, 0.0, 400.0);
  }
  cv::Mat weights(10, cols, CV_8UC1, cv::Scalar(255));
  const PrecTime origin(1700000000, 0.125);
  const double low = 1.4e9;
  plane.setActiveChannels(origin, 0, channels, rate, low, {low, low + channels * rate});

  constexpr int kBatches = 300;
  PrecTime t = origin;
  const auto start = Clock::now();
  for (int b = 0; b < kBatches; ++b) {
    int code = plane.addSpectrum(iqRows, weights, t, rowSec, 10, 0.0);
    if (code == PlacementCode::nextTimeRow) {
      plane.recycleTiles();
      plane.advanceTimeIndex();
      code = plane.addSpectrum(iqRows, weights, t, rowSec, 10, 0.0);
    }
    if (code != PlacementCode::placed) {
      fmt::print("unexpected result {}\n", code);
      std::exit(1);
    }
    t += 10 * rowSec;
  }
  const double total = seconds_since(start);
  fmt::print("IQPlane::addSpectrum, {} channels ({} columns, {} tiles per row): {:.1f} batches/s "
             "({:.0f} spectrum rows/s, {:.3f} ms per tile and batch)\n",
             channels, cols, channels, kBatches / total, 10 * kBatches / total, 1e3 * total / kBatches / channels);
}

} // namespace

int main(int argc, char** argv) {
  ignore_file_size_signal();
  ensure_loggers();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000};
  for (int tiles : counts) bench_writer(tiles);
  bench_encoding();
  for (int channels : {1, 8, 32}) bench_plane(channels);
  return 0;
}
