/*
 * Expands environment references in a text by repeated substitution: each pass finds the first
 * ${NAME}, looks it up and splices in the value, until none is left.
 */
#include "common/env_vars.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

namespace {

// A value that refers to itself would otherwise expand forever.
constexpr int kMaxReplacements = 64;

const std::regex& reference_pattern() {
  static const std::regex pattern(R"(\$\{([^}]+)\})", std::regex::ECMAScript);
  return pattern;
}

}  // namespace

std::string expand_env_vars(const std::string& input, std::string& output) {
  output = input;
  int replacements = 0;
  std::smatch match;
  while (std::regex_search(output, match, reference_pattern())) {
    const std::string name = match[1].str();
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      return fmt::format("\n* Unable to resolve {}. {} not found in environment variables.", input, name);
    }
    // The limit is tested only once a further reference has been found and resolved, so exactly 64
    // replacements succeed and the 65th gives the error.
    if (replacements == kMaxReplacements) {
      return fmt::format("\n* Unable to resolve {}. More than {} nested environment variable references.",
                         input, kMaxReplacements);
    }
    output.replace(static_cast<size_t>(match.position(0)), static_cast<size_t>(match.length(0)), value);
    ++replacements;
  }
  return "";
}
