#pragma once
// Progress of one processing stage, written by the stage on the job thread and
// read by the job panel every frame without a lock: every field is atomic so no
// reader ever sees a value half written.

#include <atomic>
#include <cstdint>

struct StageProgress {
  // Stage one: work done in Hz x s (compared with the PREP total);
  // stages two and three: percent done, 0 to 100.
  std::atomic<double> progress{0.0};
  // Checkpoints saved (stage three: completed top tiles).
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> start_time{0}; // seconds since the Unix epoch
  std::atomic<int64_t> elapsed{0};    // seconds

  void reset(int64_t now_seconds) {
    progress.store(0.0);
    count.store(0);
    start_time.store(now_seconds);
    elapsed.store(0);
  }
};
