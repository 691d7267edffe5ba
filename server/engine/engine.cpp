#include "server/engine/engine.h"

#include "common/config.h"
#include "common/loggers.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/tile0_merger.h"
#include "server/level_n/tiler_n.h"

#include <spdlog/spdlog.h>

Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> auth)
    : progress(auth), logger(named_logger("Engine")), config(Config::config_struct()), authenticator(std::move(auth)) {
  job_settings = config->server.engine;
  logger->debug("Engine()");
}

Engine::~Engine() {
  logger->debug("~Engine()");
  request_stop(StopReason::ENGINE_DESTRUCT);
  for (auto* t : {&job_thread, &disk_monitor_thread, &download_thread}) {
    if (*t && (*t)->joinable()) (*t)->join();
    t->reset();
  }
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
