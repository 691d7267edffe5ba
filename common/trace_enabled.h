#pragma once
// Every logger is set to trace and its sinks filter, so a trace call formats its
// message even when nothing shows it. Hot loops ask first.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

inline bool trace_enabled(const spdlog::logger& logger) {
  if (!logger.should_log(spdlog::level::trace)) return false;
  for (const auto& sink : logger.sinks()) {
    if (sink->should_log(spdlog::level::trace)) return true;
  }
  return false;
}
