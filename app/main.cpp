// Skyvane Engine: the windowed application.
#include "app/server.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"

#include <cxxopts.hpp>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace {

// The configured loglevel as the console sink's level; other values change nothing.
void apply_loglevel(int loglevel) {
  // Verbosity rises from 0 (errors) to 4 (trace), but 5 is the quietest: 3 shows debug and above,
  // 5 only critical messages.
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::err,   spdlog::level::warn,
                                                         spdlog::level::info,  spdlog::level::debug,
                                                         spdlog::level::trace, spdlog::level::critical};
  if (loglevel < 0 || loglevel > 5) return;
  set_logger_levels(0, levels[loglevel]);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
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
      // Help returns before any configuration is loaded or a window opened.
      return 0;
    }
    Config::create_instance();
    apply_loglevel(Config::config_struct()->loglevel);
    {
      // The inner scope destroys the server before Config::reset(), because its destructor may
      // still write a pending window size through Config.
      auto server = std::make_shared<Server>();
      server->custom_main_loop();
      logger->debug("Teardown...");
    }
    Config::reset();
    logger->debug("Teardown complete");
  } catch (const std::exception& e) {
    logger->critical("{}", e.what());
    std::fprintf(stderr, "Skyvane: %s\n", e.what());
    // Unwinding has already destroyed the server here, so the order of teardown is the same as in
    // the normal path.
    Config::reset();
    drop_loggers();
    return 1;
  }
  drop_loggers();
  return 0;
}
