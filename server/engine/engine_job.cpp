#include "server/engine/engine.h"

#include "common/config.h"
#include "common/utilities.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "server/engine/alpha_sink.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/download_link.h"
#include "server/level_0/stage1_plan.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/pyramid_plan.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// One second, resumed for the rest of it when a signal interrupts the sleep.
void pause_one_second() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace


const char* const kKeyNotFoundText =
    "The key of this collection is not in the database, so its work in progress cannot be read. Tick "
    "\"Force Clean\" and start again to process the collection from the beginning.";

bool Engine::start(const ODAFileSet& files, const JobParams& params) {
  logger->debug("Engine::start()");
  {
    std::lock_guard lock(start_mutex);
    if (running.load()) {
      logger->info("Engine::start() already running");
      return false;
    }
    running.store(true);
  }
  try {
    // The last job's thread has ended or is setting its end state; its
    // monitor ends on its own flag, since the running flag is set again.
    stop_disk_monitor();
    if (job_thread && job_thread->joinable()) job_thread->join();
    job_thread.reset();
    {
      std::lock_guard lock(monitor_mutex);
      monitor_stop = false;
    }
    stop_reason.store(StopReason::CONTINUE);
    // The GUI edits the configuration while jobs run: the job works on copies.
    job_settings = config->server.engine;
    const auto& backends = config->server.local_backends;
    const auto index = config->server.current_local_backend;
    if (index < 0 || static_cast<size_t>(index) >= backends.size()) {
      throw std::runtime_error(fmt::format("No local backend at index {}", index));
    }
    local_backend = backends[static_cast<size_t>(index)];
    local_backend.create_directories();
    downloads_dir = local_backend.downloads_path();
    if (authenticator && authenticator->deployment()) {
      deployment = *authenticator->deployment();
    } else if (auto load = load_deployment_settings(Config::share_path()); load.settings) {
      deployment = *load.settings;
    }

    progress.reset();
    set_job_params(files, params);
    disk_monitor_thread = std::make_shared<std::thread>([this] { disk_space_monitor(); });
    job_thread = std::make_shared<std::thread>([this] { engine_thread_func(); });
  } catch (...) {
    // The caller gets the error; a monitor already started sees the flag and ends.
    running.store(false);
    stop_disk_monitor();
    throw;
  }
  logger->debug("Engine::start() complete");
  return true;
}

int32_t Engine::get_stage_from_checkpoint(std::shared_ptr<SDCMetadata>& d) {
  logger->debug("Engine::get_stage_from_checkpoint()");
  finalize_step = -1;
  const std::string prep = progress.prep_dir;
  const std::string pub = progress.public_dir;
  const std::string id = progress.collection_id_copy();
  std::string uuid;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  bool found = false;
  try {
    // A finished collection's uuid file lies in public.
    found = load_existing_encryption_key(uuid, key, iv, prep, id);
    if (!found && fs::exists(uuid_file_path(pub, id))) found = load_existing_encryption_key(uuid, key, iv, pub, id);
  } catch (const CollectionKeyNotFound&) {
    // Without a checkpoint there is nothing the key would read: start over.
    // With one, the job ends and says how to start over (a forced clean
    // removes the checkpoint).
    if (fs::exists(chk_file_path(prep, id))) throw;
  }
  if (!found) {
    logger->info("Failed to load existing encryption key, start over");
    return kNoCheckpoint;
  }
  d->uuid = uuid;
  d->encryptionKey = key;
  d->encryptionIv = iv;

  std::vector<uint8_t> buffer;
  const CheckpointTable* root = load_checkpoint_file(prep, d, buffer, logger);
  if (!root) {
    logger->info("No chkpt found. Starting from beginning");
    logger->debug("Engine::get_stage_from_checkpoint() complete");
    return kNoCheckpoint;
  }
  const int32_t stage = static_cast<int32_t>(root->stage());
  std::shared_ptr<SkyCollection> loaded;
  if (stage == 3 && root->finalize() && (root->finalize()->step() == 1 || root->finalize()->step() == 2)) {
    logger->info("Finalize chkpt found with sdc in clear");
    // Only the public copy is in clear; it carries no key, so the looked-up
    // one stays with it.
    loaded = loadSDC(sdc_file_path(pub, id), logger, nullptr, nullptr);
    if (loaded) {
      loaded->descriptor->encryptionKey = key;
      loaded->descriptor->encryptionIv = iv;
    }
  } else {
    logger->debug("Finalize chkpt found with sdc encrypted");
    loaded = loadSDC(sdc_file_path(prep, id), logger, key.data(), iv.data());
  }
  if (!loaded || !loaded->descriptor) {
    logger->error("Failed to load .sdc file");
    return kNoCheckpoint;
  }
  if (loaded->descriptor->basename != d->basename) throw std::runtime_error("Collection ID mismatch: chkpt vs new");
  d = loaded->descriptor;
  if (stage == 3 && root->finalize()) finalize_step = root->finalize()->step();
  switch (stage) {
    case 0: logger->info("chkpt found. Resuming step 1"); break;
    case 1: logger->info("chkpt found. Resuming step 2"); break;
    case 2: logger->info("chkpt found. Resuming step 3"); break;
    case 3: logger->info("chkpt found. Resuming step 4"); break;
    case -2: logger->info("chkpt found. Resuming PrepSdc"); break;
    case -1: logger->info("chkpt found. Resuming InitSdc"); break;
    default: throw std::runtime_error("Impossible condition");
  }
  logger->debug("Engine::get_stage_from_checkpoint() complete");
  return stage;
}

std::string Engine::job_error_text(bool standard_exception) const {
  const bool alpha = alpha_logs_enabled();
  const std::string first = standard_exception ? "An error occurred." : "An unknown error occurred.";
  const std::string middle =
      alpha ? " Alpha logging is enabled, but it'd be great if you send additional details to the Skyvane team to "
              "notify us and make it easier to fix."
            : " Alpha logging is disabled, so the issue won't be addressed unless you notify the Skyvane team.";
  return first + middle +
         link_sentence(" You can post details on the ", "Skyvane Discord channel", deployment.chat_invite_link, ".") +
         " Thanks for your help!";
}

void Engine::engine_thread_func() {
  std::signal(SIGPIPE, SIG_IGN);
  logger->debug("Engine::engine_thread_func()");
  const auto stopped = [this] { return stop_reason.load() != StopReason::CONTINUE; };
  const auto end_stopped = [this] {
    if (stop_reason.load() == StopReason::LOW_DISK_SPACE) {
      progress.set_state(JobState::LOW_DISK_SPACE);
      logger->info("Low disk space detected");
    } else {
      logger->info("Processing stopped");
      progress.set_state(JobState::STOPPED);
    }
    running.store(false);
  };
  try {
    // The live descriptor belongs to this thread; others read published copies.
    std::shared_ptr<SDCMetadata> d;
    JobParams params;
    {
      std::lock_guard lock(progress.mutex);
      params = progress.job_params;
    }
    d = params.sdc_metadata();
    {
      std::lock_guard lock(progress.mutex);
      progress.collection_id = d->basename;
    }
    publish_descriptor(d);
    // Reading the checkpoint and the key is preparation: a failure there
    // marks the prep line, not the download that has not begun.
    progress.set_stage(JobStage::PREP);
    const std::string prep = progress.prep_dir;
    if (params.force_clean) {
      logger->info("Cleaning prep directory of old {} files", d->basename);
      force_clean(prep, d->basename, logger);
    }
    const int32_t c = get_stage_from_checkpoint(d);
    publish_descriptor(d);
    progress.set_state(JobState::RUNNING);
    if (c < -2) {
      logger->info("Starting with no checkpoint");
      gen_and_save_encryption_key(d);
    }

    progress.set_stage(JobStage::DOWNLOAD);
    const int32_t code = download_files();
    if (code != 1) {
      running.store(false);
      if (stop_reason.load() == StopReason::LOW_DISK_SPACE) {
        progress.set_state(JobState::LOW_DISK_SPACE);
        logger->info("Low disk space detected");
      } else if (code == 7) {
        progress.set_state(JobState::STOPPED);
        logger->info("Download stopped");
      } else if (code == 8) {
        progress.set_state(JobState::PREVENT_DAV_DOWNLOADS);
        logger->info("Prevent dav downloads switch");
      } else if (code == 9) {
        progress.set_state(JobState::THROTTLE_DAV_DOWNLOADS);
        logger->info("Max concurrent downloads reached");
      } else {
        progress.set_state(JobState::FAILED);
        logger->error("Download failed");
      }
      return;
    }
    if (params.download_only) {
      logger->info("Processing disabled. Download completed.");
      progress.set_state(JobState::COMPLETED);
      running.store(false);
      return;
    }
    if (stopped()) return end_stopped();

    progress.set_stage(JobStage::PREP);
    initialize_sdc_metadata(params, downloads_dir, progress.prep_progress, d, logger, c);
    log_collection_info(d, logger);
    publish_descriptor(d);
    if (stopped()) return end_stopped();

    progress.set_stage(JobStage::ONE);
    if (c < 1) process_level_0(d);
    if (stopped()) return end_stopped();
    // Skipped, or complete by its own checkpoint: the stage shows its end value.
    progress.one_progress.progress.store(progress.prep_progress.total.load());
    publish_descriptor(d);

    progress.set_stage(JobStage::TWO);
    pause_one_second();
    if (stopped()) return end_stopped();
    if (c <= 1) process_level_0_merge(d);
    if (stopped()) return end_stopped();
    progress.two_progress.progress.store(100.0);

    progress.set_stage(JobStage::THREE);
    pause_one_second();
    if (stopped()) return end_stopped();
    if (c <= 2) process_level_N(d);
    if (stopped()) return end_stopped();
    progress.three_progress.progress.store(100.0);
    publish_descriptor(d);

    progress.set_stage(JobStage::FINALIZE);
    pause_one_second();
    if (stopped()) return end_stopped();
    finalize_and_cleanup(d);
    publish_descriptor(d);
    progress.set_state(JobState::COMPLETED);
    running.store(false);
    logger->debug("Engine::engine_thread_func() complete");
  } catch (const CollectionKeyNotFound& e) {
    logger->error("Engine::engine_thread_func() exception: {}", e.what());
    progress.set_failed(kKeyNotFoundText, e.what());
    running.store(false);
  } catch (const std::exception& e) {
    logger->error("Engine::engine_thread_func() exception: {}", e.what());
    progress.set_failed(job_error_text(true), e.what());
    running.store(false);
  } catch (...) {
    logger->error("Engine::engine_thread_func() unknown error");
    progress.set_failed(job_error_text(false), "");
    running.store(false);
  }
}

void Engine::stop_disk_monitor() {
  {
    std::lock_guard lock(monitor_mutex);
    monitor_stop = true;
  }
  monitor_cv.notify_all();
  if (disk_monitor_thread && disk_monitor_thread->joinable()) disk_monitor_thread->join();
  disk_monitor_thread.reset();
}

void Engine::disk_space_monitor() {
  int counter = 60;
  const float min_gb = job_settings.min_disk_space_GB;
  // One tick of 1 s; false as soon as the monitor is told to stop.
  const auto tick = [this] {
    std::unique_lock lock(monitor_mutex);
    return !monitor_cv.wait_for(lock, std::chrono::seconds(1), [this] { return monitor_stop; });
  };
  while (running.load()) {
    if (!tick() || !running.load()) break;
    ++counter;
    if (counter <= 59) {
      logger->trace("Disk space monitor: {} of {}", counter, 60);
      continue;
    }
    std::error_code ec;
    const auto space = fs::space(downloads_dir, ec);
    if (ec) {
      logger->warn("Disk space monitor: {}", ec.message());
      continue;
    }
    const uint64_t a = space.available;
    if (static_cast<double>(min_gb) > static_cast<double>(a) * 1e-9) {
      logger->warn("Low disk space: {} bytes", a);
      // A job that has ended keeps its end state and the next job its stop reason.
      {
        std::lock_guard lock(monitor_mutex);
        if (monitor_stop || !running.load()) return;
      }
      request_stop(StopReason::LOW_DISK_SPACE);
      progress.set_state_while_live(JobState::LOW_DISK_SPACE);
      return;
    }
    logger->trace("Disk space monitor: {} bytes available", a);
    counter = 0;
  }
}
