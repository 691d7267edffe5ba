#pragma once
// What the main window checks and prepares once, before its first frame.

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace spdlog { class logger; }
struct ConfigStruct;

// The usage guide as a flat sequence of {heading, body} maps. Headings keep
// their depth as two spaces per level below the first and end in "##howto";
// a heading more than one level deeper than the one before stops the split.
YAML::Node build_usage_info(std::string_view text, spdlog::logger& logger);

// Lines of problems with the resource policy and the local backends (empty
// when there are none); creates missing data directories and, when all is
// well, their "downloads", "public" and "prep" sub-directories.
std::string validate_local_backends(const ConfigStruct& settings, spdlog::logger& logger);
