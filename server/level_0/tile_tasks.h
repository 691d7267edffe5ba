#pragma once
// The tiles of one batch or one row worked on at once on OpenCV's pool, the one
// pool the spectrum converter also uses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Workers for `count` tiles: the pool's threads, at most one per tile and at
// most the calling thread's cap, at least 1.
int tile_workers(size_t count);

// Caps tile_workers on the calling thread while it lives (0: no cap), so that a
// run's tile work holds no more buffers than its memory plan counted.
class TileWorkerCap {
 public:
  explicit TileWorkerCap(int workers);
  ~TileWorkerCap();
  TileWorkerCap(const TileWorkerCap&) = delete;
  TileWorkerCap& operator=(const TileWorkerCap&) = delete;

 private:
  int previous_;
};

// Encoded tiles waiting for their turn to be stored, per worker.
inline constexpr size_t kEncodedPerWorker = 2;

// Bytes a PNG of rows x cols pixels of `channels` bytes takes at most: the
// filtered rows stored uncompressed, with the deflate and chunk framing.
inline uint64_t png_bytes_bound(uint64_t rows, uint64_t cols, uint64_t channels) {
  const uint64_t filtered = rows * (cols * channels + 1);
  return filtered + filtered / 1000 + 1024;
}

// work(i, worker) for every i in [0, count); worker in [0, tile_workers(count))
// names the caller's scratch and is never held by two tiles at once. When tiles
// fail, the failure of the lowest one is rethrown, the one a loop in index
// order would have met first.
void run_tile_tasks(size_t count, const std::function<void(size_t item, int worker)>& work);

// Encoded tiles that wait for their turn to be stored, at most, for `count` tiles.
size_t encoded_window(size_t count);

// encode(i, worker, slot) for every i in [0, count) on the pool, and store(i,
// slot) in index order, one at a time, as soon as tile i and every earlier one
// are stored; slot in [0, encoded_window(count)) holds tile i from its encode
// to its store. A failed encode is rethrown at that tile's turn, so the tiles
// before it are stored and no later one, as in a loop of encode and store.
void encode_then_store(size_t count, const std::function<void(size_t item, int worker, size_t slot)>& encode,
                       const std::function<void(size_t item, size_t slot)>& store);

// The same on `threads` threads of its own beside the pool (see
// OrderedTasks::ownThreads); slots in [0, encoded_window_beside(count, threads)),
// workers in [0, min(threads, count)).
size_t encoded_window_beside(size_t count, int threads);
void encode_then_store_beside(size_t count, int threads, const std::function<void(size_t item, int worker, size_t slot)>& encode,
                              const std::function<void(size_t item, size_t slot)>& store);

// The same for a writer's tiles: scratch holds one worker's buffers, encoded
// one waiting record; both grow to what the run needs and are kept for the next.
template <class Tile, class Scratch, class Encoded, class Encode, class Store>
void encode_then_store(const std::vector<std::shared_ptr<Tile>>& tiles, std::vector<Scratch>& scratch,
                       std::vector<std::unique_ptr<Encoded>>& encoded, Encode encode, Store store) {
  const auto workers = static_cast<size_t>(tile_workers(tiles.size()));
  if (scratch.size() < workers) scratch.resize(workers);
  while (encoded.size() < encoded_window(tiles.size())) encoded.push_back(std::make_unique<Encoded>());
  encode_then_store(
      tiles.size(),
      [&](size_t i, int worker, size_t slot) { encode(*tiles[i], scratch[static_cast<size_t>(worker)], *encoded[slot]); },
      [&](size_t i, size_t slot) { store(i, *tiles[i], *encoded[slot]); });
}
