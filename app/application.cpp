#include "app/application.h"

#include "app/server.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "server/engine/alpha_sink.h"
#include "server/engine/anon_aws_authenticator.h"

#include <cxxopts.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// The configured loglevel as the console sink's level; other values change nothing.
void apply_loglevel(int loglevel) {
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::err,   spdlog::level::warn,
                                                         spdlog::level::info,  spdlog::level::debug,
                                                         spdlog::level::trace, spdlog::level::critical};
  if (loglevel < 0 || loglevel > 5) return;
  set_logger_levels(0, levels[loglevel]);
}

// How long a closed application waits for cloud requests still under way (log
// uploads); past it the process ends without them.
constexpr std::chrono::seconds kCloudRequestsBound{5};

// Ends the process once no thread uses libcurl or OpenSSL any more: their
// state is torn down by the static destruction after main, under any thread
// still using it (a log upload under way crashed the closed application).
// The window and the job are gone by now, their threads joined; only log
// uploads can remain, each holding its login while it sends, and ending them
// joins their threads (OpenSSL cleans up after a thread at its exit).
int end_process(int code, spdlog::logger& logger) {
  const auto deadline = std::chrono::steady_clock::now() + kCloudRequestsBound;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const bool uploads_ended = end_alpha_uploads(left());
  if (!uploads_ended || !AnonAwsAuthenticator::wait_until_none_alive(left())) {
    logger.warn("Cloud requests still under way after {} s; ending without them", kCloudRequestsBound.count());
    std::fflush(nullptr);
    std::_Exit(code);
  }
  drop_loggers();
  return code;
}

}  // namespace

int run_application(int argc, char** argv, const std::function<void(Server&)>& drive) {
  std::signal(SIGPIPE, SIG_IGN);
  // A full file system must surface as a failed write, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
  register_engine_logger_names();
  setup_loggers();
  auto logger = named_logger("main");
  try {
    cxxopts::Options options("Skyvane", "GUI server");
    options.add_options()("h,help", "Print help");
    auto result = options.parse(argc, argv);
    if (result.count("help")) {
      std::cout << options.help() << std::endl;
      return 0;
    }
    Config::create_instance();
    apply_loglevel(Config::config_struct()->loglevel);
    {
      auto server = std::make_shared<Server>();
      if (drive) {
        drive(*server);
      } else {
        server->custom_main_loop();
      }
      logger->debug("Teardown...");
    }
    Config::reset();
    logger->debug("Teardown complete");
  } catch (const std::exception& e) {
    logger->critical("{}", e.what());
    std::fprintf(stderr, "Skyvane: %s\n", e.what());
    Config::reset();
    return end_process(1, *logger);
  }
  return end_process(0, *logger);
}
