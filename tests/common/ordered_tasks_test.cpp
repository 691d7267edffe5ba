#include "common/ordered_tasks.h"

#include "common/hash.h"

#include "support/cv_threads.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <openssl/err.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Uneven work, so that later items often finish before earlier ones.
int spin(size_t item) {
  // volatile keeps the compiler from removing the loop. Item 6 takes 120000 steps and item 7 none,
  // so item 7 can easily overtake it.
  volatile int x = 0;
  for (size_t k = 0; k < (item % 7) * 20000; ++k) x = x + 1;
  return x;
}

TEST(OrderedTasks, CommitsInOrderWithinTheWindowOnEveryThreadCount) {
  for (int threads : thread_counts_to_compare()) {
    const ScopedCvThreads pool(threads);
    for (const size_t window : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, window " << window);
      constexpr size_t kItems = 200;
      std::mutex mutex;
      // Has no lock of its own: commit calls must not overlap, and the vector is read only after
      // the run has returned.
      std::vector<size_t> commits;
      // One counter per worker number; 8 is also the worker count given to the run, so numbers
      // must stay within 0 to 7.
      std::vector<int> slotBusy(8, 0);
      std::atomic<size_t> worked{0};
      std::atomic<size_t> committed{0};
      size_t widest = 0;
      bool sharedSlot = false;
      OrderedTasks tasks;
      tasks.window = window;
      tasks.work = [&](size_t item, int worker) {
        {
          const std::lock_guard lock(mutex);
          // The old value is tested, so anything but 0 means that two items held the same worker
          // number at once. Per-worker scratch data relies on this never happening.
          if (slotBusy[static_cast<size_t>(worker)]++) sharedSlot = true;
          // Counts the items worked but not yet committed, plus this one: 5 worked and 3 committed
          // gives 3.
          widest = std::max(widest, worked.load() + 1 - committed.load());
        }
        spin(item);
        ++worked;
        const std::lock_guard lock(mutex);
        --slotBusy[static_cast<size_t>(worker)];
      };
      tasks.commit = [&](size_t item) {
        commits.push_back(item);
        ++committed;
      };
      EXPECT_EQ(run_ordered_tasks(kItems, 8, tasks), kItems);
      ASSERT_EQ(commits.size(), kItems);
      for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(commits[i], i);
      EXPECT_FALSE(sharedSlot);
      // A window of 0 selects the default, checked here as at most 16, twice the 8 workers.
      EXPECT_LE(widest, window > 0 ? window : 16u);
    }
  }
}

TEST(OrderedTasks, AFailureOrAStopEndsTheRunAfterTheItemsUnderWay) {
  const ScopedCvThreads pool(4);
  struct Case {
    const char* name;
    bool fail;  // item 30 throws; else a stop is requested once item 30 is worked
  } cases[] = {{"failure", true}, {"stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> commits;
    std::atomic<bool> stop{false};
    OrderedTasks tasks;
    tasks.work = [&](size_t item, int) {
      spin(item);
      if (item == 30) {
        if (c.fail) throw std::runtime_error("item 30 failed");
        // Set from inside the work of item 30, so that item is already under way and must still be
        // finished and committed.
        stop = true;
      }
    };
    tasks.commit = [&](size_t item) { commits.push_back(item); };
    tasks.stopRequested = [&] { return stop.load(); };
    size_t done = 0;
    if (c.fail) {
      try {
        run_ordered_tasks(100, 4, tasks);
        ADD_FAILURE() << "no throw";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 30 failed");
      }
      done = commits.size();
      // Item 30 never completes, so at most items 0 to 29 are committed.
      EXPECT_LE(done, 30u);
    } else {
      done = run_ordered_tasks(100, 4, tasks);
      EXPECT_EQ(done, commits.size());
      // Items 0 to 30 had started before the stop and must all be committed, which makes 31. Fewer
      // than 100 shows that the stop took effect.
      EXPECT_GE(done, 31u);
      EXPECT_LT(done, 100u);
    }
    for (size_t i = 0; i < commits.size(); ++i) ASSERT_EQ(commits[i], i);
  }
  // With no items the run returns 0 even though no callback is set.
  EXPECT_EQ(run_ordered_tasks(0, 4, OrderedTasks{}), 0u);
}

TEST(OrderedTasks, AdmitIsAskedInOrderAndAgainAfterLaterProgress) {
  // Every third item needs one of two tokens; an item returns its token when
  // it is worked. A refused item waits, and nothing after it starts.
  const ScopedCvThreads pool(4);
  constexpr size_t kItems = 120;
  std::mutex mutex;
  int tokens = 2;
  size_t lastAdmitted = 0;
  bool outOfOrder = false;
  std::vector<char> admitted(kItems, 0);
  std::atomic<bool> startedUnadmitted{false};
  OrderedTasks tasks;
  tasks.admit = [&](size_t item) {
    const std::lock_guard lock(mutex);
    // lastAdmitted moves only on success, so asking again for a refused item is fine, while going
    // back behind an admitted one is flagged.
    if (item < lastAdmitted) outOfOrder = true;
    if (item % 3 == 0) {
      if (tokens == 0) return false;
      --tokens;
    }
    lastAdmitted = item;
    admitted[item] = 1;
    return true;
  };
  tasks.work = [&](size_t item, int) {
    {
      const std::lock_guard lock(mutex);
      if (!admitted[item]) startedUnadmitted = true;
    }
    spin(item);
    // The token comes back only here, after the refusal, so the run must ask admit again once
    // other work has progressed; otherwise it would hang or end early.
    if (item % 3 == 0) {
      const std::lock_guard lock(mutex);
      ++tokens;
    }
  };
  EXPECT_EQ(run_ordered_tasks(kItems, 4, tasks), kItems);
  EXPECT_FALSE(outOfOrder);
  EXPECT_FALSE(startedUnadmitted);
  // 40 of the 120 items took a token, and all must have been returned.
  EXPECT_EQ(tokens, 2);
}

TEST(OrderedTasks, ASlowCommitDoesNotHoldUpLaterWork) {
  // Item 0's commit waits until every other item is worked: work must go on
  // while a commit runs.
  const ScopedCvThreads pool(4);
  constexpr size_t kItems = 12;
  std::atomic<size_t> worked{0};
  std::vector<size_t> commits;
  size_t workedDuringFirstCommit = 0;
  OrderedTasks tasks;
  // The window must hold all 12 items, because item 0 stays uncommitted while the rest are worked;
  // a smaller one would keep the last items from starting.
  tasks.window = kItems;
  tasks.work = [&](size_t, int) { ++worked; };
  tasks.commit = [&](size_t item) {
    if (item == 0) {
      // Waits at most 2000 rounds of 1 ms or more, so if work stood still during a commit the test
      // would fail below instead of hanging.
      for (int k = 0; k < 2000 && worked.load() < kItems; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      workedDuringFirstCommit = worked.load();
    }
    commits.push_back(item);
  };
  EXPECT_EQ(run_ordered_tasks(kItems, 4, tasks), kItems);
  EXPECT_EQ(workedDuringFirstCommit, kItems);
  ASSERT_EQ(commits.size(), kItems);
  for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(commits[i], i);
}

// A run on threads of its own works items at once even while OpenCV's pool is
// taken by a loop of another thread (which would run a pool run on the calling
// thread alone), and still commits in order.
TEST(OrderedTasks, OwnThreadsWorkBesideABusyPool) {
  const ScopedCvThreads pool(4);
  std::atomic<bool> poolBusy{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range&) {
      poolBusy = true;
      for (int k = 0; k < 5000 && !release.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  for (int k = 0; k < 5000 && !poolBusy.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(poolBusy.load());

  constexpr size_t kItems = 16;
  constexpr int kWorkers = 4;
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  std::vector<size_t> commits;
  OrderedTasks tasks;
  tasks.ownThreads = true;
  tasks.work = [&](size_t, int) {
    const int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Wait a little for the others, so that items of one run overlap.
    for (int k = 0; k < 200 && most.load() < kWorkers; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inFlight;
  };
  tasks.commit = [&](size_t item) { commits.push_back(item); };
  EXPECT_EQ(run_ordered_tasks(kItems, kWorkers, tasks), kItems);
  release = true;
  other.join();
  EXPECT_EQ(most.load(), kWorkers);
  ASSERT_EQ(commits.size(), kItems);
  for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(commits[i], i);
}

// A commit that used OpenSSL on one of the pool's threads (a checkpoint's
// encryption) leaves nothing of it there: the pool's threads exit only during
// the process's exit, where OpenSSL freeing what a thread held raced its own
// cleanup and crashed the closed application.
TEST(OrderedTasks, PoolThreadsHoldNoOpenSslStateAfterTheRun) {
  const ScopedCvThreads pool(4);
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::thread::id> marked;
  const auto mark = [&] {
    if (std::this_thread::get_id() == caller) return;
    ERR_raise(ERR_LIB_USER, 1);  // an entry in this thread's error queue
    std::lock_guard lock(mutex);
    marked.insert(std::this_thread::get_id());
  };
  OrderedTasks tasks;
  tasks.work = [&](size_t, int) {
    mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  tasks.commit = [&](size_t) { mark(); };
  run_ordered_tasks(64, 4, tasks);
  ASSERT_FALSE(marked.empty()) << "no item ran on a pool thread: nothing was checked";

  // The pool's threads again, until each marked one has been looked at.
  std::set<std::thread::id> seen;
  std::set<std::thread::id> kept;
  for (int round = 0; round < 100 && seen.size() < marked.size(); ++round) {
    cv::parallel_for_(
        cv::Range(0, 16),
        [&](const cv::Range&) {
          const bool queued = ERR_peek_error() != 0;
          release_thread_crypto_state();  // what the look itself took
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::lock_guard lock(mutex);
          if (!marked.count(std::this_thread::get_id())) return;
          seen.insert(std::this_thread::get_id());
          if (queued) kept.insert(std::this_thread::get_id());
        },
        16);
  }
  EXPECT_FALSE(seen.empty()) << "no marked pool thread was looked at again";
  EXPECT_TRUE(kept.empty()) << kept.size() << " of " << seen.size() << " pool threads kept their error queue";
}

}  // namespace
