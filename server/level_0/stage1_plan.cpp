#include "server/level_0/stage1_plan.h"

#include "server/level_0/guppi_reader.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "server/level_0/iq_plane.h"
#include "server/level_0/iq_tile.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "server/level_0/plane.h"
#include "server/level_0/tile0.h"
#include "server/level_0/tile0_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// Methods 0 and 2 state what to use, as a percentage or in GB; 1 and 3 state what to leave free.
// All are capped at 80% of what is available: with 100 GB and a limit of 90, methods 0 and 2 give
// 80 and methods 1 and 3 give 10. The message pointer may be null.
float configured_memory_budget_gb(int32_t method, float limit, float availableGb, std::string* message) {
  constexpr float kMaxShare = 0.8f;
  float budget = 0.0f;
  std::string text;
  switch (method) {
    case 0:
      budget = std::min(limit / 100.0f, kMaxShare) * availableGb;
      text = fmt::format("Using {}% of available memory: {} GB", limit, budget);
      break;
    case 1:
      budget = std::min((100.0f - limit) / 100.0f, kMaxShare) * availableGb;
      text = fmt::format("Using {}% of available memory: {} GB", 100.0f - limit, budget);
      break;
    case 2:
      budget = std::min(kMaxShare * availableGb, limit);
      text = fmt::format("Using {} GB of available memory: {} GB", limit, budget);
      break;
    case 3:
      budget = std::min(kMaxShare * availableGb, availableGb - limit);
      text = fmt::format("Using {} GB of available memory: {} GB", limit, budget);
      break;
    default:
      throw std::runtime_error("Invalid memory limit method");
  }
  if (message) *message = std::move(text);
  return budget;
}

namespace {

// What the process holds whatever the pass: libraries, the pool's thread
// stacks, the allocator's slack, the descriptor and the small buffers.
constexpr uint64_t kBaseBytes = 64ull << 20;
// The tile workers may take this share of the budget.
constexpr double kWorkerShare = 0.25;
constexpr uint64_t kNumPols = 2;

uint64_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  // Converting a double beyond the range of uint64_t is undefined, so values close to 2^64
  // saturate first. NaN and negatives became 0 above.
  if (x >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

uint64_t held_rows(const Stage1Geometry& g) {
  return g.heldRows == 0 || g.heldRows > g.tileHeight ? g.tileHeight : g.heldRows;
}

uint64_t worker_bytes(const Stage1Geometry& g) {
  uint64_t bytes = Plane::workerBytes(held_rows(g), g.tileWidth) +
                   Tile0Writer::workerBytes(g.tileHeight, g.tileWidth, held_rows(g));
  if (g.enableIQ) {
    bytes += IQPlane::workerBytes(g.tileHeight, g.tileWidth, kNumPols) +
             IQTileWriter::workerBytes(g.tileHeight, g.tileWidth);
  }
  return bytes;
}

// IQ tiles of one channel: its own grid from its lower edge, as IQPlane lays them.
uint64_t iq_tiles_per_channel(const Stage1Geometry& g) {
  const uint64_t whole = saturating_count(std::trunc(g.sampleRate / g.gridHz));
  // A remainder needs one more tile: a 2.5 MHz channel on a 1 MHz grid has 2 whole tiles and gets
  // 3, while a 2 MHz channel gets exactly 2.
  return static_cast<double>(whole) * g.gridHz < g.sampleRate ? whole + 1 : std::max<uint64_t>(whole, 1);
}

}  // namespace

uint64_t stage1_held_rows(double spanSec, double gridSec, uint64_t tileHeight, double rowSec, uint64_t batchRows) {
  if (!(spanSec > 0.0) || !std::isfinite(spanSec) || !(gridSec > 0.0) || !(rowSec > 0.0)) return tileHeight;
  const double perSec = static_cast<double>(tileHeight) / gridSec;
  // A batch reaches a row and a pixel beyond its own at each end; one more
  // batch of slack for the first and last rows' alignment.
  const double rows = std::ceil(spanSec * perSec + static_cast<double>(batchRows + 4) * rowSec * perSec) + 4.0;
  return rows < static_cast<double>(tileHeight) ? static_cast<uint64_t>(rows) : tileHeight;
}

uint64_t stage1_pass_channels(const Stage1Geometry& g, uint64_t bandTiles) {
  const uint64_t inside = saturating_count(static_cast<double>(bandTiles) * g.gridHz / g.sampleRate);
  // Ten tiles of 1 MHz over 3 MHz channels give 3 inside plus 2 at the edges, so 5. The comparison
  // keeps the addition from wrapping around.
  return std::min(g.fileChannels, inside > UINT64_MAX - 2 ? UINT64_MAX : inside + 2);
}

uint64_t stage1_pass_iq_tiles(const Stage1Geometry& g, uint64_t bandTiles) {
  const uint64_t channels = stage1_pass_channels(g, bandTiles);
  // A channel overlapping L Hz of the band has at most L / gridHz + 2 tiles there.
  const double touching = static_cast<double>(bandTiles) + 2.0 * static_cast<double>(channels);
  const double own = static_cast<double>(channels) * static_cast<double>(iq_tiles_per_channel(g));
  // Both figures are upper bounds, so the smaller one holds. For those 5 channels, touching is 10
  // + 10 = 20 and own is 5 * 3 = 15, giving 15.
  return saturating_count(std::min(touching, own));
}

uint64_t stage1_all_channel_tiles(const Stage1Geometry& g) {
  // The first band starts at the tile holding the lowest channel edge.
  const double span = static_cast<double>(g.fileChannels) * g.sampleRate / g.gridHz;
  // The extra tile covers a lowest channel edge that lies inside a tile: ten tiles' width of
  // channels can then straddle eleven.
  return std::max<uint64_t>(saturating_count(std::ceil(span)), 1) + 1;
}

int stage1_tile_workers(const Stage1Geometry& g, double budgetBytes) {
  const double fit = std::floor(budgetBytes * kWorkerShare / static_cast<double>(worker_bytes(g)));
  // One worker is granted even when it exceeds the share. The core count is raised to 1 because
  // clamp needs its lower limit not to exceed the upper.
  return static_cast<int>(std::clamp(fit, 1.0, static_cast<double>(std::max<uint64_t>(g.cores, 1))));
}

Stage1PassBytes stage1_pass_bytes(const Stage1Geometry& g, uint64_t bandTiles, int workers) {
  const uint64_t channels = stage1_pass_channels(g, bandTiles);
  Stage1PassBytes b;
  b.base = kBaseBytes;
  // The converter's parts run on every pool thread and the calling one.
  b.fft = GuppiToSpectrum::fixedBytes(g.nfft, g.cores + 1);
  b.workers = static_cast<uint64_t>(std::max(workers, 1)) * worker_bytes(g);
  b.reader = channels * GuppiReader::block_bytes_per_channel(g.channelBlockBytes, g.samplesPerBlock);
  b.converter = channels * GuppiToSpectrum::bytesPerChannel(g.nfft, g.samplesPerBlock, g.batchRows, g.enableIQ);
  b.checkpoint = channels * level0CheckpointBytesPerChannel(g.nfft, g.batchRows, g.enableIQ);
  b.tiles = bandTiles * Tile0::bytes(held_rows(g), g.tileWidth);
  if (g.enableIQ) b.iqTiles = stage1_pass_iq_tiles(g, bandTiles) * IQTile::bytes(g.tileHeight, g.tileWidth, kNumPols);
  return b;
}

namespace {

// The plan of passes of `tiles` tiles (0: none fits), with what fits beside them.
Stage1MemoryPlan plan_pass(const Stage1Geometry& g, double budgetBytes, int workers, uint64_t tiles) {
  Stage1MemoryPlan plan;
  plan.workers = workers;
  plan.passTileCount = tiles;
  plan.heldRows = held_rows(g);
  const uint64_t described = std::max<uint64_t>(tiles, 1);
  plan.channels = stage1_pass_channels(g, described);
  plan.iqTiles = g.enableIQ ? stage1_pass_iq_tiles(g, described) : 0;
  plan.bytes = stage1_pass_bytes(g, described, plan.workers);
  const uint64_t storedRow = tiles * Tile0Writer::convertedBytes(g.tileHeight, g.tileWidth, held_rows(g));
  if (tiles > 0 && static_cast<double>(plan.bytes.total() + storedRow) <= budgetBytes) {
    plan.storeBeside = true;
    plan.bytes.storedRow = storedRow;
  }
  const uint64_t placedBatch = plan.channels * GuppiToSpectrum::dbBatchBytesPerChannel(g.nfft, g.batchRows);
  if (tiles > 0 && !g.enableIQ && static_cast<double>(plan.bytes.total() + placedBatch) <= budgetBytes) {
    plan.placeBeside = true;
    plan.bytes.placedBatch = placedBatch;
  }
  const uint64_t aheadBlock = plan.channels * g.channelBlockBytes;
  if (tiles > 0 && static_cast<double>(plan.bytes.total() + aheadBlock) <= budgetBytes) {
    plan.readAhead = true;
    plan.bytes.reader += aheadBlock;
  }
  return plan;
}

Stage1MemoryPlan plan_with_held_rows(const Stage1Geometry& g, double budgetBytes) {
  const int workers = stage1_tile_workers(g, budgetBytes);
  const auto fits = [&](uint64_t tiles) {
    return static_cast<double>(stage1_pass_bytes(g, tiles, workers).total()) <= budgetBytes;
  };
  uint64_t tiles = 0;
  if (fits(1)) {
    // The bytes grow with the band: the widest that fits, by bisection.
    uint64_t lo = 1;
    uint64_t hi = stage1_all_channel_tiles(g);
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo + 1) / 2;
      if (fits(mid)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    tiles = lo;
  }
  return plan_pass(g, budgetBytes, workers, tiles);
}

// The widest pass that fits, with whatever fits beside it.
Stage1MemoryPlan plan_widest_pass(const Stage1Geometry& g, double budgetBytes) {
  Stage1Geometry whole = g;
  whole.heldRows = 0;
  const Stage1MemoryPlan wholePlan = plan_with_held_rows(whole, budgetBytes);
  if (held_rows(g) >= g.tileHeight) return wholePlan;
  // Held rows cost each worker a copy and a whole image, which with tiny tiles
  // can narrow the pass: then the tiles hold all their rows.
  Stage1MemoryPlan heldPlan = plan_with_held_rows(g, budgetBytes);
  return heldPlan.passTileCount >= wholePlan.passTileCount ? heldPlan : wholePlan;
}

uint64_t beside_count(const Stage1MemoryPlan& plan) {
  return static_cast<uint64_t>(plan.storeBeside) + plan.placeBeside + plan.readAhead;
}

}  // namespace

Stage1MemoryPlan plan_stage1_memory(const Stage1Geometry& g, double budgetBytes) {
  const Stage1MemoryPlan widest = plan_widest_pass(g, budgetBytes);
  const uint64_t all = stage1_all_channel_tiles(g);
  const uint64_t tiles = widest.passTileCount;
  if (tiles == 0 || tiles >= all) return widest;
  // The band needs all - 1 or all tiles, as it falls on the grid. Passes as
  // many as the widest give where it falls best, each as wide as covers the
  // band wherever it falls: never more passes, and narrower ones leave room
  // for work beside them.
  const uint64_t passes = (all - 1 + tiles - 1) / tiles;
  const uint64_t balanced = (all + passes - 1) / passes;
  if (balanced >= tiles) return widest;
  const Stage1MemoryPlan narrower = stage1_plan_for_pass(g, budgetBytes, widest, balanced);
  return beside_count(narrower) > beside_count(widest) ? narrower : widest;
}

Stage1MemoryPlan stage1_plan_for_pass(const Stage1Geometry& g, double budgetBytes, const Stage1MemoryPlan& plan,
                                      uint64_t bandTiles) {
  Stage1Geometry kept = g;
  kept.heldRows = plan.heldRows;
  return plan_pass(kept, budgetBytes, plan.workers, bandTiles);
}

double stage1_budget_for_pass(const Stage1Geometry& g, uint64_t bandTiles) {
  const uint64_t all = stage1_all_channel_tiles(g);
  const uint64_t tiles = std::clamp<uint64_t>(bandTiles, 1, all);
  // The workers follow the budget: the first count whose budget allows it.
  double budget = 0.0;
  for (int workers = 1; workers <= static_cast<int>(std::max<uint64_t>(g.cores, 1)); ++workers) {
    const auto low = static_cast<double>(stage1_pass_bytes(g, tiles, workers).total());
    const double high = tiles < all ? static_cast<double>(stage1_pass_bytes(g, tiles + 1, workers).total())
                                    : low + 2.0 * static_cast<double>(Tile0::bytes(held_rows(g), g.tileWidth));
    budget = (low + high) / 2;
    if (stage1_tile_workers(g, budget) == workers) break;
  }
  return budget;
}

std::vector<std::vector<size_t>> group_files_by_obsfreq(const std::vector<double>& obsfreqMHz) {
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < obsfreqMHz.size(); ++i) {
    // Only neighbours are compared, so 1400, 1400, 1500, 1400 makes three groups: {0, 1}, {2} and
    // {3}. The empty test also protects the i - 1 access.
    if (groups.empty() || obsfreqMHz[i] != obsfreqMHz[i - 1]) groups.emplace_back();
    groups.back().push_back(i);
  }
  return groups;
}

ActiveChannels select_active_channels(const std::vector<double>& centreHz, double sampleRate, double bandLow,
                                      double bandHigh) {
  ActiveChannels active;
  bool found = false;
  for (size_t c = 0; c < centreHz.size(); ++c) {
    const double lo = centreHz[c] - sampleRate / 2;
    const double hi = centreHz[c] + sampleRate / 2;
    if (bandLow <= hi && lo <= bandHigh) {
      if (!found) active.first = static_cast<int64_t>(c);
      found = true;
      // This counts matches, so it describes a contiguous range only if the centres run steadily
      // up or down.
      ++active.count;
    }
  }
  return active;
}

ChannelSpan describe_channels(const std::vector<double>& centreHz, double sampleRate, int64_t first, int64_t count) {
  // Only the two end channels are read, which again relies on ordered centres. A count of 0 with
  // first 0 makes the second at() throw.
  const double a = centreHz.at(static_cast<size_t>(first));
  const double b = centreHz.at(static_cast<size_t>(first + count - 1));
  return {std::min(a, b) - sampleRate / 2, std::max(a, b) + sampleRate / 2, a < b};
}

double band_overlap_hz(double bandLow, double bandHigh, double lowHz, double highHz) {
  // A band of 100 to 200 against 150 to 300 gives 50; separate ranges would give a negative
  // difference, hence the floor of 0.
  return std::max(0.0, std::min(bandHigh, highHz) - std::max(bandLow, lowHz));
}

int64_t iq_row_alignment_skip(int64_t offsetSamples, int64_t hop) {
  // The remainder takes the sign of the offset. With hop 10, offset 25 leaves 5 and skips 5 to
  // reach 30; offset -3 leaves -3 and skips 3 to reach 0. The hop must be positive.
  const int64_t r = offsetSamples % hop;
  return r == 0 ? 0 : (r > 0 ? hop - r : -r);
}
