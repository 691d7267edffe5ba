#pragma once
// Pure arithmetic of the stage-3 pyramid: how far it zooms out, how large a pile
// may be, and how much memory a pile may use. No I/O.

#include <cstdint>
#include <memory>

#include "server/level_n/zoom_range.h"

namespace spdlog { class logger; }

// The budget counts 9 bytes per tile pixel (two float images and the 8-bit mask).
inline constexpr uint64_t kStage3BytesPerPixel = 9;
// A pile spanning one time and one frequency level (3 x 3 tiles) is the smallest
// that can build a tile zoomed in both directions; below it the planner starves.
inline constexpr uint64_t kMinTilesPerChunk = 9;

// Highest zoom k at which min / 2^k + 1 < max / 2^k still holds (truncating
// division), i.e. the last level whose extent spans at least three tile indices;
// 0 when it already fails at k = 0 or the extent is empty (min > max). Never
// above 62.
int64_t maxZoomForExtent(int64_t minIndex, int64_t maxIndex);

// Memory budget of stage 3 in GB from the configured method (0 percent used,
// 1 percent free, 2 GB used, 3 GB free), its limit v and the available memory A,
// in 32-bit float arithmetic, each capped at 0.8 A. Logs the chosen share on
// `log` when given. Throws "Invalid memory limit method" for another method and
// "Not enough memory available" for a budget <= 0.
float stage3MemoryBudgetGb(int32_t method, float limit, float availableGb,
                           const std::shared_ptr<spdlog::logger>& log = nullptr);

// Decoded tiles the budget holds: budget * 1e9 / (rows * cols * 9), truncated.
// Throws "Not enough memory available" when that is below kMinTilesPerChunk.
uint64_t tilesPerChunkForBudget(double budgetGb, uint64_t rows, uint64_t cols);

// Bytes one stage-3 worker holds besides the decoded tiles: its reducer's
// scratch, the PNG and record buffers of the tile it encodes and two records
// waiting for their turn to be written (incompressible images: about 3 bytes
// per pixel each); at least 1 MiB for its encoder state and thread.
uint64_t stage3WorkerBytes(uint64_t rows, uint64_t cols);

struct Stage3MemoryPlan {
  uint64_t tilesPerChunk = 0;
  int workers = 1;
};

// Workers beyond the first share a tenth of the budget, at most maxWorkers in
// all (the first one's scratch comes on top, as the serial stage's did); the
// decoded tiles get the rest, as tilesPerChunkForBudget counts them (and throw
// as it does). Depends on the budget and maxWorkers only, so that the piles,
// and with them the stored files, do not change with the threads in use.
Stage3MemoryPlan planStage3Memory(double budgetGb, uint64_t rows, uint64_t cols, int maxWorkers);

// What a batch of piles is worked with. A pile's tiles are decoded, reduced,
// and their three PNGs encoded as separate steps on every thread in use; these
// counts bound how many of each hold their memory at once.
struct Stage3Crew {
  uint64_t buffers = 0;  // decoded tiles held at once
  int reducers = 1;      // tiles reduced at once, each with its scratch
  int decoders = 0;      // besides the reducers, lowest-level tiles decoded at once
  int encoders = 1;      // tiles whose PNGs are encoded at once
  int records = 2;       // tiles taken on whose records are not yet written
  // A tile's three PNGs are encoded on several threads; for small tiles the
  // hand-over costs more than it gains, and one thread reduces and encodes
  // the tile, its reducer and encoder held throughout.
  bool splitEncodes = true;
};

// `cap` is the batch's decoded-tile allowance, `need` the most decoded tiles
// its items hold at once when worked one after another (with fewer the batch
// could wait for ever). The planned workers beyond the first and the decoded
// tiles beyond `need` pay for the crew, two thirds of them at most: first the
// serial crew (one reducer, one encoder, two records; where nothing pays for
// it, it is the plan's first worker, on top of the budget), then more of each,
// never more than `threads` can keep busy. What the crew leaves of those two
// thirds goes to more decoded tiles at once. Only how fast a batch goes
// depends on this, never what is stored.
Stage3Crew planStage3Crew(uint64_t rows, uint64_t cols, int plannedWorkers, uint64_t cap, uint64_t need, int threads);

// Decoded tiles the available memory holds, untruncated (the checkpoint's test).
double tilesForMemory(double availableGb, uint64_t rows, uint64_t cols);

// Zoom range of the next pile. The first remaining tile (lowest zooms) sets the
// inputs one level below it; the largest remaining zooms set the top, which is
// lowered (time first while its span is the wider, else frequency) until the
// pile count fits maxTiles. Returns the count; throws "Impossible condition" when
// it reaches 0.
uint64_t planPileRange(int64_t firstTz, int64_t firstFz, int64_t largestTz, int64_t largestFz,
                       uint64_t maxTiles, ZoomRange& range);
