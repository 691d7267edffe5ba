#pragma once
// Items worked on at once on OpenCV's thread pool (the one pool of the
// process), or on threads of their own beside it, their results committed one
// at a time in index order, so that what is written does not depend on how many
// threads there are.

#include <cstddef>
#include <functional>

struct OrderedTasks {
  // work(i, worker) for every i in [0, count), at most `workers` at once; worker
  // in [0, workers) is the slot of the running item (its scratch), never held by
  // two items at once. Items are started in index order.
  std::function<void(size_t item, int worker)> work;
  // commit(i) for i = 0, 1, ... in order, one at a time, each as soon as its own
  // work and every earlier commit are done; other items are worked meanwhile.
  // May be empty.
  std::function<void(size_t item)> commit;
  // Checked before each item is started: true starts no more items (those
  // started still finish and are committed). May be empty.
  std::function<bool()> stopRequested;
  // Asked under the runner's lock, in index order, whether the next item may
  // start now (true takes what it needs, e.g. a buffer); false waits until an
  // item is worked or committed and asks again. Must not block. May be empty.
  std::function<bool(size_t item)> admit;
  // Items worked but not yet committed, at most: bounds the memory of results
  // waiting for an earlier, slower item. 0: 2 x workers.
  size_t window = 0;
  // Run on `workers` threads started for the run instead of OpenCV's pool, so
  // that the run goes on while the pool works for another thread (OpenCV runs a
  // loop started while its pool is busy on the calling thread alone).
  bool ownThreads = false;
};

// Returns when every started item is committed. The first exception thrown by
// work or commit stops the start of further items and is rethrown here once
// the running ones are done; nothing after the failed item is committed.
// Returns the number of items committed.
size_t run_ordered_tasks(size_t count, int workers, const OrderedTasks& tasks);
