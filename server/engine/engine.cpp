#include "server/engine/engine.h"

#include "common/config.h"
#include "common/loggers.h"
#include "records/sdc_metadata.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"

#include <spdlog/spdlog.h>

Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> auth)
    : progress(auth), logger(named_logger("Engine")), config(Config::config_struct()), authenticator(std::move(auth)) {
  job_settings = config->server.engine;
  if (authenticator && authenticator->deployment()) deployment = *authenticator->deployment();
  logger->debug("Engine()");
}

Engine::~Engine() {
  logger->debug("~Engine()");
  request_stop(StopReason::ENGINE_DESTRUCT);
  if (job_thread && job_thread->joinable()) job_thread->join();
  job_thread.reset();
  stop_disk_monitor();
  if (download_thread && download_thread->joinable()) download_thread->join();
  download_thread.reset();
  if (multi_handle) {
    curl_multi_cleanup(multi_handle);
    multi_handle = nullptr;
  }
  authenticator.reset();
}

void Engine::request_stop(StopReason reason) {
  logger->debug("Engine::request_stop({})", stop_reason_name(reason));
  stop_reason.exchange(reason);
  {
    std::lock_guard lock(stage_mutex);
    if (tiler0) tiler0->requestStop();
    if (merger) merger->requestStop();
    if (tilerN) tilerN->requestStop();
  }
  logger->debug("Engine::request_stop() complete");
}

void Engine::set_job_params(const ODAFileSet& files, const JobParams& params) {
  JobParams p = params;
  p.files = files;
  p.prepare();
  std::lock_guard lock(progress.mutex);
  progress.job_params = std::move(p);
  progress.start_time.store(unix_now_seconds());
  progress.prep_dir = local_backend.prep_path().string();
  progress.public_dir = local_backend.public_path().string();
}

void Engine::publish_descriptor(const std::shared_ptr<SDCMetadata>& d) {
  auto copy = std::make_shared<SDCMetadata>(*d);  // without key and IV
  // The copy is made before locking, so threads reading progress wait only for a pointer move.
  std::lock_guard lock(progress.mutex);
  progress.job_params.sdc = std::move(copy);
}

