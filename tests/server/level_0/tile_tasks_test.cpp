/*
 * Checks how tile work is spread over threads and how encoded tiles reach storage in order. Each
 * test fixes the OpenCV pool with ScopedCvThreads, because the worker count follows from it, then
 * passes lambdas that record what ran in atomics or under a mutex. Once the call has returned, the
 * test thread reads those records and compares them with the expected counts, order and failure
 * message. Failures are thrown inside the lambdas and must come out of the call on the calling
 * thread.
 */
#include "server/level_0/tile_tasks.h"

#include "support/cv_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Uneven work, so that later tiles often finish before earlier ones.
void spin(size_t item) {
  // Volatile keeps the optimiser from removing the loop, whose result is never used.
  volatile int x = 0;
  for (size_t k = 0; k < (item % 5) * 30000; ++k) x = x + 1;
}

TEST(TileTasks, EveryTileOnceOnItsOwnWorkerAndTheLowestFailureWins) {
  for (int threads : thread_counts_to_compare()) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const ScopedCvThreads pool(threads);
    constexpr size_t kTiles = 120;
    const int workers = tile_workers(kTiles);
    EXPECT_EQ(workers, std::min<int>(threads, kTiles));
    std::vector<std::atomic<int>> runs(kTiles);
    std::vector<std::atomic<int>> busy(static_cast<size_t>(workers));
    std::atomic<bool> shared{false};
    const auto work = [&](size_t i, int worker) {
      // A failed ASSERT returns from this lambda only; the tile then stays at 0 runs and the count
      // after the call fails too.
      ASSERT_LT(worker, workers);
      // The increment yields the old count, so a nonzero value means another call with the same
      // worker number is still running.
      if (busy[static_cast<size_t>(worker)]++ != 0) shared = true;
      spin(i);
      ++runs[i];
      --busy[static_cast<size_t>(worker)];
    };
    run_tile_tasks(kTiles, work);
    for (size_t i = 0; i < kTiles; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(shared);

    // Tiles 90 and 17 fail; 90 is usually met first on several threads.
    std::string message;
    try {
      run_tile_tasks(kTiles, [&](size_t i, int) {
        // Tile 90 throws at once, while 17 first spins 60000 steps, so keeping the first failure
        // in time would often report 90.
        if (i == 90) throw std::runtime_error("tile 90");
        spin(i);
        if (i == 17) throw std::runtime_error("tile 17");
      });
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "tile 17");
  }
  EXPECT_EQ(tile_workers(0), 1);
}

// A cap holds the tile work of its thread to as many workers as a memory plan
// counted, whatever the pool; other threads and the time after it keep the pool's.
TEST(TileTasks, ACapLimitsTheWorkersOfItsThreadWhileItLives) {
  const ScopedCvThreads pool(4);
  {
    const TileWorkerCap cap(2);
    EXPECT_EQ(tile_workers(100), 2);
    EXPECT_EQ(encoded_window(100), 4u);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> highestWorker{0};
    run_tile_tasks(40, [&](size_t i, int worker) {
      const int now = ++running;
      // A failed exchange reloads seen, so the loop ends once the maximum is at least now, even
      // when several workers raise it together.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      for (int seen = highestWorker.load(); worker > seen && !highestWorker.compare_exchange_weak(seen, worker);) {
      }
      spin(i);
      --running;
    });
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(highestWorker.load(), 1);
    {
      const TileWorkerCap none(0);
      EXPECT_EQ(tile_workers(100), 4);
    }
    EXPECT_EQ(tile_workers(100), 2);
    int elsewhere = 0;
    // The cap belongs to the calling thread, so a new thread sees the pool's 4; join makes the
    // write to elsewhere visible.
    std::thread([&] { elsewhere = tile_workers(100); }).join();
    EXPECT_EQ(elsewhere, 4);
  }
  EXPECT_EQ(tile_workers(100), 4);
}

TEST(TileTasks, EncodedTilesAreStoredInOrderUpToTheFirstFailedEncode) {
  struct Case {
    size_t tiles;
    size_t failing; // == tiles: none fails
  };
  const Case cases[] = {{1, 1}, {2, 2}, {200, 200}, {200, 0}, {200, 57}, {200, 199}};
  for (int threads : thread_counts_to_compare()) {
    const ScopedCvThreads pool(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << c.tiles << " tiles, failing " << c.failing);
      const size_t window = encoded_window(c.tiles);
      EXPECT_LE(window, c.tiles);
      EXPECT_GE(window, 1u);
      // SIZE_MAX is no tile's index, so a slot read before it was filled cannot pass for a match.
      std::vector<size_t> slots(window, SIZE_MAX); // the tile each slot holds
      std::vector<size_t> stored;
      std::mutex mutex;
      std::string message;
      try {
        encode_then_store(
            c.tiles,
            [&](size_t i, int, size_t slot) {
              ASSERT_LT(slot, window);
              spin(i);
              if (i == c.failing) throw std::runtime_error("encode " + std::to_string(i));
              const std::lock_guard lock(mutex);
              slots[slot] = i;
            },
            [&](size_t i, size_t slot) {
              const std::lock_guard lock(mutex);
              // No later tile took the slot before this one was stored.
              EXPECT_EQ(slots[slot], i);
              stored.push_back(i);
            });
      } catch (const std::exception& e) {
        message = e.what();
      }
      // With 57 failing, tiles 0 to 56 are stored; with failing equal to tiles, all of them are.
      const size_t expected = std::min(c.failing, c.tiles);
      ASSERT_EQ(stored.size(), expected);
      for (size_t i = 0; i < expected; ++i) ASSERT_EQ(stored[i], i);
      EXPECT_EQ(message, c.failing < c.tiles ? "encode " + std::to_string(c.failing) : "");
    }
  }
}

}  // namespace
