/*
 * Runs per-tile work on several workers through run_ordered_tasks, either as independent tasks or
 * as a parallel encode followed by a store in index order. Exceptions are caught in the worker,
 * kept per item or slot, and rethrown later, so the lowest failing tile decides what the caller
 * sees. The worker count fixes the window of waiting results, and callers size their slots by the
 * same formula.
 */
#include "server/level_0/tile_tasks.h"

#include "common/ordered_tasks.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace {

// Per thread, so a cap affects only calls made from the thread that set it; 0 means no cap.
thread_local int workerCap = 0;

}  // namespace

// Saves the old cap before replacing it, so nested caps restore each other in reverse order. A
// negative value becomes 0.
TileWorkerCap::TileWorkerCap(int workers) : previous_(workerCap) { workerCap = std::max(workers, 0); }

TileWorkerCap::~TileWorkerCap() { workerCap = previous_; }

int tile_workers(size_t count) {
  int threads = std::max(1, cv::getNumThreads());
  if (workerCap > 0) threads = std::min(threads, workerCap);
  // With 8 threads and a cap of 3, ten tiles get 3 workers and two get 2; a count of 0 still gives
  // 1.
  return static_cast<int>(std::clamp<size_t>(count, 1, static_cast<size_t>(threads)));
}

void run_tile_tasks(size_t count, const std::function<void(size_t, int)>& work) {
  if (count == 0) return;
  // One element per item, so workers write their failures without sharing an element.
  std::vector<std::exception_ptr> failures(count);
  OrderedTasks tasks;
  tasks.work = [&](size_t item, int worker) {
    try {
      work(item, worker);
    } catch (...) {
      failures[item] = std::current_exception();
    }
  };
  // Every tile is independent: no commit order to wait for.
  tasks.window = count;
  run_ordered_tasks(count, tile_workers(count), tasks);
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

size_t encoded_window(size_t count) {
  return std::min(count, kEncodedPerWorker * static_cast<size_t>(tile_workers(count)));
}

namespace {

void encode_then_store_on(size_t count, int workers, bool ownThreads,
                          const std::function<void(size_t, int, size_t)>& encode,
                          const std::function<void(size_t, size_t)>& store) {
  if (count == 0) return;
  // Ten tiles on 3 workers give a window of 6, so item 7 uses slot 1 after item 1 is stored. It
  // must match encoded_window and encoded_window_beside, or slots would exceed what callers
  // allocated.
  const size_t window = std::min(count, kEncodedPerWorker * static_cast<size_t>(std::max(workers, 1)));
  std::vector<std::exception_ptr> failures(window);
  OrderedTasks tasks;
  // Item i is started only once every item up to i - window is stored, so
  // slot i % window is free.
  tasks.window = window;
  tasks.ownThreads = ownThreads;
  tasks.work = [&](size_t item, int worker) {
    const size_t slot = item % window;
    failures[slot] = nullptr;
    try {
      encode(item, worker, slot);
    } catch (...) {
      failures[slot] = std::current_exception();
    }
  };
  tasks.commit = [&](size_t item) {
    const size_t slot = item % window;
    // Thrown at the item's own turn, after all earlier items were stored.
    if (failures[slot]) std::rethrow_exception(failures[slot]);
    store(item, slot);
  };
  run_ordered_tasks(count, workers, tasks);
}

}  // namespace

void encode_then_store(size_t count, const std::function<void(size_t, int, size_t)>& encode,
                       const std::function<void(size_t, size_t)>& store) {
  encode_then_store_on(count, tile_workers(count), false, encode, store);
}

namespace {

int beside_workers(size_t count, int threads) {
  // Four threads for two tiles give 2 workers; zero or negative threads give 1.
  return static_cast<int>(std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, std::max<size_t>(count, 1)));
}

}  // namespace

size_t encoded_window_beside(size_t count, int threads) {
  return std::min(count, kEncodedPerWorker * static_cast<size_t>(beside_workers(count, threads)));
}

void encode_then_store_beside(size_t count, int threads, const std::function<void(size_t, int, size_t)>& encode,
                              const std::function<void(size_t, size_t)>& store) {
  encode_then_store_on(count, beside_workers(count, threads), true, encode, store);
}
