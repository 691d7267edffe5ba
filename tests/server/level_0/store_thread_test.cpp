#include "server/level_0/store_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Jobs run one after another in the order handed over, off the owner's thread,
// and the owner goes on meanwhile.
TEST(StoreThread, RunsJobsInOrderBesideTheOwner) {
  std::vector<int> order;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  const auto owner = std::this_thread::get_id();
  bool elsewhere = true;
  {
    StoreThread store;
    store.submit([&] {
      started = true;
      elsewhere = std::this_thread::get_id() != owner;
      for (int k = 0; k < 5000 && !release.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      order.push_back(0);
    });
    for (int k = 0; k < 5000 && !started.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(started.load()) << "the job runs while the owner goes on";
    release = true;
    for (int i = 1; i < 5; ++i) store.submit([&, i] { order.push_back(i); });
    store.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    store.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      order.push_back(5);
    });
  }  // the destructor waits for the job in hand
  EXPECT_TRUE(elsewhere);
  EXPECT_EQ(order.size(), 6u);
}

// A failed job is rethrown to the owner once, by the next submit or wait, and
// the job handed over with that submit is not run.
TEST(StoreThread, AFailureReachesTheOwnerOnce) {
  for (const bool bySubmit : {false, true}) {
    SCOPED_TRACE(bySubmit ? "by submit" : "by wait");
    StoreThread store;
    bool ranAfter = false;
    store.submit([] { throw std::runtime_error("disk full"); });
    try {
      if (bySubmit) {
        store.submit([&] { ranAfter = true; });
      } else {
        store.wait();
      }
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "disk full");
    }
    store.wait();
    EXPECT_FALSE(ranAfter);
    store.submit([&] { ranAfter = true; });
    store.wait();
    EXPECT_TRUE(ranAfter) << "later jobs run again";
    store.submit([] { throw std::runtime_error("again"); });
    store.waitQuietly();
    EXPECT_NO_THROW(store.wait());
  }
}

}  // namespace
