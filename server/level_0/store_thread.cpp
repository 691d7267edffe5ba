/*
 * Hands jobs to one worker thread through a single slot guarded by mutex_, where busy_ covers a
 * job both while it waits in the slot and while it runs. One condition variable signals both
 * directions, so each side rechecks its own predicate after waking.
 */
#include "server/level_0/store_thread.h"

#include <utility>

StoreThread::StoreThread() : thread_([this] { loop(); }) {}

StoreThread::~StoreThread() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StoreThread::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  // An earlier failure leaves here before job_ and busy_ are set, so the new job is not taken
  // over.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  job_ = std::move(job);
  busy_ = true;
  changed_.notify_all();
}

void StoreThread::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void StoreThread::waitQuietly() noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  failure_ = nullptr;
}

void StoreThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || busy_; });
    if (!busy_) return;  // quit with nothing in hand
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    // The job runs unlocked, so the destructor can set quit_ meanwhile.
    lock.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    job = nullptr;  // what it held goes before the owner learns it is done
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}
