#include "common/ordered_tasks.h"

#include "common/hash.h"
#include "common/pool_loop.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace {

struct OrderedRun {
  std::mutex mutex;
  std::condition_variable moved;  // committed advanced or the run failed
  size_t next = 0;                // next item to start
  size_t committed = 0;           // items committed
  std::vector<char> done;         // worked, waiting for its commit
  bool committing = false;        // a slot is committing, outside the lock
  bool refused = false;           // admit refused the next item since an item was last worked
  std::exception_ptr failure;
};

}  // namespace

size_t run_ordered_tasks(size_t count, int workers, const OrderedTasks& tasks) {
  if (count == 0) return 0;
  workers = static_cast<int>(std::clamp<size_t>(static_cast<size_t>(std::max(workers, 1)), 1, count));
  const size_t window = tasks.window > 0 ? tasks.window : 2 * static_cast<size_t>(workers);
  OrderedRun run;
  run.done.assign(count, 0);

  // One loop per worker slot; each takes the next item until none is left.
  const auto slot = [&](int worker) {
    for (;;) {
      size_t item = 0;
      {
        std::unique_lock lock(run.mutex);
        // Waiting holds no item, so the oldest uncommitted one is always being
        // worked on by a running slot: the wait ends.
        run.moved.wait(lock, [&] {
          if (run.failure || run.next >= count || (tasks.stopRequested && tasks.stopRequested())) return true;
          if (run.next >= run.committed + window) return false;
          if (!tasks.admit || tasks.admit(run.next)) return true;
          run.refused = true;
          return false;
        });
        if (run.failure || run.next >= count) return;
        if (tasks.stopRequested && tasks.stopRequested()) {
          run.next = count;  // no slot starts another item
          run.moved.notify_all();
          return;
        }
        item = run.next++;
      }
      std::unique_lock lock(run.mutex, std::defer_lock);
      try {
        tasks.work(item, worker);
        lock.lock();
        run.done[item] = 1;
        if (run.refused) {
          // What the item held may let the refused one start.
          run.refused = false;
          run.moved.notify_all();
        }
        if (run.committing) continue;  // that slot sees this item when it is its turn
        // Whoever completes the oldest item commits it and every finished one
        // after it; the commits run outside the lock, so the other slots keep
        // taking and finishing items meanwhile.
        run.committing = true;
        while (!run.failure && run.committed < count && run.done[run.committed]) {
          const size_t next = run.committed;
          lock.unlock();
          if (tasks.commit) tasks.commit(next);
          lock.lock();
          ++run.committed;
          // A slot may wait for the window to move.
          run.moved.notify_all();
        }
        run.committing = false;
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        run.committing = false;
        if (!run.failure) run.failure = std::current_exception();
        run.moved.notify_all();
        return;
      }
    }
  };

  if (workers == 1) {
    slot(0);
  } else if (tasks.ownThreads) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(slot, w);
      } catch (const std::system_error&) {
        break;  // fewer threads take the same items
      }
    }
    slot(0);
    for (auto& thread : threads) thread.join();
  } else {
    const auto caller = std::this_thread::get_id();
    pool_for(
        cv::Range(0, workers),
        [&](const cv::Range& r) {
          for (int w = r.start; w < r.end; ++w) slot(w);
          // A commit (a checkpoint's encryption) may have used OpenSSL here.
          // The pool's threads are never joined: they exit during the
          // process's exit, where OpenSSL freeing their state crashed.
          if (std::this_thread::get_id() != caller) release_thread_crypto_state();
        },
        workers);
  }
  if (run.failure) std::rethrow_exception(run.failure);
  return run.committed;
}
