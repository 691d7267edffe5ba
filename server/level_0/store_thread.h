#pragma once
// Stage one's storing beside its reading, transforming and placing: jobs (a
// time row's tiles, then the checkpoint that covers them) run one at a time, in
// the order handed over, on a thread of their own, while the job thread goes on
// with the next rows. At most one job is in hand at a time, so what a job reads
// stays untouched as long as the owner waits for it before reusing it.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class StoreThread {
 public:
  StoreThread();
  // Waits for the job in hand; a failure it had is dropped.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Waits for the job in hand (rethrowing its failure), then hands over this one.
  void submit(std::function<void()> job);
  // Returns once no job is in hand. A job that failed is rethrown here, once;
  // after a failure nothing more is run until then.
  void wait();
  // wait() without the rethrow, for paths that already fail.
  void waitQuietly() noexcept;

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // in hand while set
  bool busy_ = false;          // job_ is set or running
  bool quit_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once the rest is built
};
