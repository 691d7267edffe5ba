/*
 * Does the arithmetic that bounds the stage-3 pyramid: its highest zoom, its memory budget, the
 * workers and tiles that budget allows, and the zoom range of a pile. stage3MemoryBudgetGb gives
 * the gigabytes, planStage3Memory splits them into worker memory and a tile count, and
 * planPileRange takes such a count as its limit. Apart from logging, the results depend on the
 * arguments alone.
 */
#include "server/level_n/pyramid_plan.h"

#include "server/level_n/tile_reducer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

int64_t maxZoomForExtent(int64_t minIndex, int64_t maxIndex) {
  if (minIndex > maxIndex) return 0;
  // 128-bit so that min + 1 cannot overflow; 2^62 is the largest signed power.
  int64_t k = 0;
  // For indices 0 to 10 the test holds at k = 0, 1 and 2 (1 < 10, 1 < 5, 1 < 2) and fails at 3 (1
  // < 1), so the result is 2.
  for (; k <= 62; ++k) {
    const int64_t div = int64_t{1} << k;
    const __int128 lo = static_cast<__int128>(minIndex / div) + 1;
    const __int128 hi = maxIndex / div;
    if (!(lo < hi)) break;
  }
  return k == 0 ? 0 : k - 1;
}

float stage3MemoryBudgetGb(int32_t method, float limit, float availableGb,
                           const std::shared_ptr<spdlog::logger>& log) {
  const float a = availableGb;
  const float v = limit;
  float budget = 0.0f;
  switch (method) {
    case 0:
      budget = std::min(v / 100.0f, 0.8f) * a;
      if (log) log->info("Using {}% of available memory: {} GB", v, budget);
      break;
    case 1:
      budget = std::min((100.0f - v) / 100.0f, 0.8f) * a;
      if (log) log->info("Using {}% of available memory: {} GB", 100.0f - v, budget);
      break;
    case 2:
      budget = std::min(0.8f * a, v);
      if (log) log->info("Using {} GB of available memory: {} GB", v, budget);
      break;
    case 3:
      budget = std::min(0.8f * a, a - v);
      if (log) log->info("Using {} GB of available memory: {} GB", v, budget);
      break;
    default:
      throw std::runtime_error("Invalid memory limit method");
  }
  // Written as a negated comparison so that a NaN budget is refused along with zero and negative
  // ones.
  if (!(budget > 0.0f)) throw std::runtime_error("Not enough memory available");
  return budget;
}

double tilesForMemory(double availableGb, uint64_t rows, uint64_t cols) {
  const uint64_t bytesPerTile = rows * cols * kStage3BytesPerPixel;
  return availableGb * 1e9 / static_cast<double>(bytesPerTile);
}

uint64_t tilesPerChunkForBudget(double budgetGb, uint64_t rows, uint64_t cols) {
  const double q = tilesForMemory(budgetGb, rows, cols);
  if (!(q >= static_cast<double>(kMinTilesPerChunk))) throw std::runtime_error("Not enough memory available");
  // Casting a double beyond the uint64_t range is undefined, so values near 2^64 are cut off
  // first.
  if (q >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(q);
}

uint64_t stage3WorkerBytes(uint64_t rows, uint64_t cols) {
  const uint64_t pixels = rows * cols;
  const uint64_t scratch = TileReducer::scratchBytes(static_cast<int>(rows), static_cast<int>(cols));
  return std::max<uint64_t>(scratch + pixels * (3 * 3 + 2 * 3), uint64_t{1} << 20);
}

Stage3MemoryPlan planStage3Memory(double budgetGb, uint64_t rows, uint64_t cols, int maxWorkers) {
  Stage3MemoryPlan plan;
  const double perWorker = static_cast<double>(stage3WorkerBytes(rows, cols));
  const double share = budgetGb * 1e9 / 10.0;
  const double extra = std::floor(share / perWorker);
  // With 10 GB and 100 MB per worker, the tenth is 1 GB and extra is 10; a maxWorkers of 4 then
  // leaves 4 workers, 300 MB reserved and 9.7 GB for tiles.
  plan.workers = static_cast<int>(std::clamp(1.0 + extra, 1.0, static_cast<double>(std::max(maxWorkers, 1))));
  const double reserved = (plan.workers - 1) * perWorker;
  plan.tilesPerChunk = tilesPerChunkForBudget((budgetGb * 1e9 - reserved) / 1e9, rows, cols);
  return plan;
}

uint64_t planPileRange(int64_t firstTz, int64_t firstFz, int64_t largestTz, int64_t largestFz,
                       uint64_t maxTiles, ZoomRange& range) {
  // The floor of 1 keeps the input level from going below 0: a first zoom of 3 reads level 2, a
  // first zoom of 0 or 1 reads level 0.
  range.tzMin = std::max<int64_t>(firstTz, 1) - 1;
  range.fzMin = std::max<int64_t>(firstFz, 1) - 1;
  range.tzMax = std::max(range.tzMin, largestTz);
  range.fzMax = std::max(range.fzMin, largestFz);
  uint64_t n = range.pileTileCount();
  while (maxTiles < n) {
    if (range.tzMax - range.tzMin > range.fzMax - range.fzMin)
      --range.tzMax;
    else
      --range.fzMax;
    n = range.pileTileCount();
    if (n == 0) throw std::runtime_error("Impossible condition");
  }
  return n;
}
