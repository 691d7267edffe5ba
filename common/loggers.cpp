/*
 * Keeps the list of component logger names and builds the spdlog loggers from it. The register
 * functions fill the list first, then setup_loggers gives each name a logger writing to a common
 * console sink and to one distributing sink. Sinks added later go into that distributing sink and
 * so reach existing loggers. Functions that walk the names copy the list under its mutex and
 * release it before calling spdlog.
 */
#include "common/loggers.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <stdexcept>

std::vector<std::string> logger_names;
std::mutex logger_names_mutex;

namespace {

// Hands each message to the sinks added so far, under its own mutex, which
// add_sink takes too.
class SharedSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  // Returns a snapshot, so the caller can walk it while other threads add sinks.
  std::vector<std::shared_ptr<spdlog::sinks::sink>> copy() {
    std::lock_guard lock(mutex_);
    return sinks_;
  }
};

// Never destroyed: loggers keep their own handles, and detached threads may
// log after main returns.
const std::shared_ptr<SharedSink>& shared_sink() {
  static const auto* sink = [] {
    // With the level off, loggers skip this sink until add_shared_sink lowers it.
    auto* s = new std::shared_ptr<SharedSink>(std::make_shared<SharedSink>());
    (*s)->set_level(spdlog::level::off);
    return s;
  }();
  return *sink;
}

void append_names(std::initializer_list<const char*> names) {
  std::lock_guard lock(logger_names_mutex);
  for (const char* n : names) logger_names.emplace_back(n);
}

}  // namespace

void register_common_logger_names() {
  append_names({"AnonAwsAuth", "AwsLogin", "Config", "Eula", "PluginFactories"});
}

void register_engine_logger_names() {
  // Takes and releases the names mutex before append_names locks it again; the mutex is not
  // recursive, so the calls must not be nested under one lock.
  register_common_logger_names();
  append_names({"Engine", "EngineProgress", "Stage1Plane", "Stage1", "Stage1Writer", "IQPlane",
                "IQWriter", "GupHead", "GupRead", "main", "SkyCentral", "Server", "Stage2", "Stage3",
                "Stage3Writer"});
}

void register_explorer_logger_names() {
  // The viewer's own component names are not part of this program; only the shared ones are.
  register_common_logger_names();
}

void setup_loggers() {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>(
      spdlog::color_mode::automatic);
  // The filtering is done by the sinks: loggers pass everything from trace up, so the shared sink
  // can receive debug messages that the console drops.
  sink->set_level(spdlog::level::info);
  std::vector<std::string> names;
  {
    std::lock_guard lock(logger_names_mutex);
    names = logger_names;
  }
  for (const auto& name : names) {
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{sink, shared_sink()});
    logger->set_level(spdlog::level::trace);
    // Throws if the name is already registered, so a name listed twice, or a second setup without
    // drop_loggers in between, ends here.
    spdlog::register_logger(logger);
  }
}

void add_shared_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  const auto& shared = shared_sink();
  shared->add_sink(sink);
  // Lower values are more verbose. From off (6), adding a debug sink (1) sets 1; a warning sink
  // (3) added next leaves it at 1.
  if (sink->level() < shared->level()) shared->set_level(sink->level());
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> shared_sinks() { return shared_sink()->copy(); }

void set_logger_levels(int32_t sink_index, int level) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(logger_names_mutex);
    names = logger_names;
  }
  for (const auto& name : names) {
    auto logger = spdlog::get(name);
    if (!logger) throw std::runtime_error(fmt::format("Logger {} not found", name));
    auto& sinks = logger->sinks();
    // The order matches the sink list in setup_loggers. Both sinks are common to those loggers, so
    // each pass sets the same sink; other indexes change nothing.
    if (sink_index >= 0 && sink_index <= 1 && static_cast<size_t>(sink_index) < sinks.size()) {
      sinks[static_cast<size_t>(sink_index)]->set_level(static_cast<spdlog::level::level_enum>(level));
    }
  }
}

std::shared_ptr<spdlog::logger> get_child_logger(const std::string& parent, const std::string& suffix) {
  auto parent_logger = spdlog::get(parent);
  if (!parent_logger) throw std::runtime_error(fmt::format("Parent logger {} not found", parent));
  if (suffix.empty()) return parent_logger;
  std::string child_name = fmt::format("{}_{}", parent, suffix);
  // Held from the lookup to the registration, so two threads asking for the same child cannot both
  // create it and have the second registration throw.
  std::lock_guard lock(logger_names_mutex);
  if (auto existing = spdlog::get(child_name)) return existing;
  logger_names.push_back(child_name);
  // The clone takes over the parent's sinks and level, and so carries the shared sink too.
  auto child = parent_logger->clone(child_name);
  spdlog::register_logger(child);
  return child;
}

void drop_loggers() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(logger_names_mutex);
    names = logger_names;
  }
  // Removes only the registry's handles; a logger still held elsewhere keeps working. The names
  // stay listed, so set_logger_levels throws until setup_loggers runs again.
  for (const auto& name : names) spdlog::drop(name);
}

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  auto logger = spdlog::get(name);
  if (!logger) throw std::runtime_error(fmt::format("Logger {} not found", name));
  return logger;
}
