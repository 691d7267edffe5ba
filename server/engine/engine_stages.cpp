/*
 * Runs the tiling stages of a job, one Engine method per stage. Each method stamps its start time,
 * builds a stage object, puts it in a slot guarded by stage_mutex, runs it on the calling thread
 * and empties the slot again, whether the run returns or throws. While the slot is filled, another
 * thread holding stage_mutex can reach the running stage.
 */
#include "server/engine/engine.h"

#include "common/utilities.h"
#include "server/level_0/stage1_plan.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace {

// Filling the slot and reading the reason under one lock closes a gap: a thread that sets the
// reason before taking this mutex is noticed here, or finds the slot filled.
template <class Stage>
void install(std::mutex& m, std::shared_ptr<Stage>& slot, std::shared_ptr<Stage> stage,
             const std::atomic<StopReason>& reason) {
  std::lock_guard lock(m);
  slot = std::move(stage);
  // A stop requested before the object existed must reach it.
  if (reason.load() != StopReason::CONTINUE) slot->requestStop();
}

template <class Stage>
void drop(std::mutex& m, std::shared_ptr<Stage>& slot) {
  // Declared outside the locked block, so this reference is released after the mutex is unlocked.
  std::shared_ptr<Stage> old;
  {
    std::lock_guard lock(m);
    old.swap(slot);
  }
}

}  // namespace

void Engine::process_level_0(const std::shared_ptr<SDCMetadata>& d) {
  logger->debug("Engine::process_level_0()");
  progress.one_progress.start_time.store(unix_now_seconds());
  // The budget comes from the settings copied at start, not the live configuration.
  const auto available = static_cast<float>(get_available_memory_gb());
  logger->info("Available memory: {} GB", available);
  std::string message;
  const float budget = configured_memory_budget_gb(job_settings.memory_limit_method, job_settings.memory_limit,
                                                   available, &message);
  logger->info("{}", message);
  // The negated comparison also rejects a NaN budget, which a plain "<= 0" test would let through.
  if (!(budget > 0.0f)) throw std::runtime_error("Not enough memory available");
  auto stage = std::make_shared<Tiler0>(downloads_dir.string(), progress.prep_dir, d, false, budget);
  install(stage_mutex, tiler0, stage, stop_reason);
  try {
    stage->process(&progress.one_progress);
  } catch (...) {
    // The slot is emptied before rethrowing, or it would keep pointing at a stage that no longer
    // runs.
    drop(stage_mutex, tiler0);
    throw;
  }
  drop(stage_mutex, tiler0);
  logger->debug("Engine::process_level_0() complete");
}

void Engine::process_level_0_merge(const std::shared_ptr<SDCMetadata>& d) {
  logger->debug("Engine::process_level_0_merge()");
  progress.two_progress.start_time.store(unix_now_seconds());
  auto stage = std::make_shared<Tile0Merger>(progress.prep_dir, progress.prep_dir, d);
  install(stage_mutex, merger, stage, stop_reason);
  try {
    stage->process(progress.two_progress);
  } catch (...) {
    drop(stage_mutex, merger);
    throw;
  }
  drop(stage_mutex, merger);
}

void Engine::process_level_N(const std::shared_ptr<SDCMetadata>& d) {
  logger->debug("Engine::process_level_N()");
  progress.three_progress.start_time.store(unix_now_seconds());
  const auto available = static_cast<float>(get_available_memory_gb());
  logger->info("Available memory: {} GB", available);
  const float budget =
      stage3MemoryBudgetGb(job_settings.memory_limit_method, job_settings.memory_limit, available, logger);
  auto stage = std::make_shared<TilerN>(d, progress.prep_dir, budget);
  install(stage_mutex, tilerN, stage, stop_reason);
  try {
    stage->process(progress.three_progress);
  } catch (...) {
    drop(stage_mutex, tilerN);
    throw;
  }
  drop(stage_mutex, tilerN);
}

