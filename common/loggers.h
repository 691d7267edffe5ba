#pragma once
// Named loggers: one colour console sink shared by every component logger.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks { class sink; }
}  // namespace spdlog

// Ordered names of every registered component logger. Grows only; guard with
// logger_names_mutex when another thread may touch it.
extern std::vector<std::string> logger_names;
extern std::mutex logger_names_mutex;

void register_common_logger_names();
void register_engine_logger_names();
void register_explorer_logger_names();

// Creates the console sink (level info) and one logger (level trace) per
// name, each with the console sink and then the shared sink below.
void setup_loggers();

// Sinks added after start-up (the upload sink) go into one distributing sink
// that every logger of setup_loggers, and every child of one, carries from
// the start: no logger's own sink list, which spdlog walks without a lock
// while other threads log, changes. The shared sink's level follows the most
// verbose sink added (off while none is).
void add_shared_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
std::vector<std::shared_ptr<spdlog::sinks::sink>> shared_sinks();

// sink_index 0: console sink, 1: the shared (upload) sink; level is spdlog's (0 trace .. 6 off).
void set_logger_levels(int32_t sink_index, int level);

// "{parent}_{suffix}", cloned from the parent on first use; empty suffix gives the parent.
std::shared_ptr<spdlog::logger> get_child_logger(const std::string& parent, const std::string& suffix);

// Drops the named loggers only; the library's default logger stays for detached threads.
void drop_loggers();

// Registry lookup; throws "Logger {} not found" when the name is not registered.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);
