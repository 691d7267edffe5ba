#pragma once
// What the main window checks and prepares once, before its first frame.

#include <map>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace spdlog { class logger; }
struct ConfigStruct;

// The usage guide as a flat sequence of {heading, body} maps. Headings keep
// their depth as two spaces per level below the first and end in "##howto";
// a heading more than one level deeper than the one before stops the split.
YAML::Node build_usage_info(std::string_view text, spdlog::logger& logger);

// What the start-up checks found, as lines.
struct StartupProblems {
  // The configuration file's own problems (the resource policy, or errors of
  // the file itself): the landing page cannot go on until the file is fixed.
  std::string settings;
  // Problems of single backends: the user can fix or remove them in the
  // configuration window, so the way on stays open.
  std::string backends;
  // Data directory -> why the application cannot work in it.
  std::map<std::string, std::string> unusable;

  std::string text() const { return settings + backends; }
};

// Checks the resource policy and the local backends; creates missing data
// directories and, when all is well, their "downloads", "public" and "prep"
// sub-directories, and checks that files can be made in each.
StartupProblems validate_local_backends(const ConfigStruct& settings, spdlog::logger& logger);
