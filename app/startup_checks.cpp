#include "app/startup_checks.h"

#include "app/local_backend_edits.h"
#include "common/config.h"
#include "common/config_struct.h"

#include <spdlog/spdlog.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

YAML::Node build_usage_info(std::string_view text, spdlog::logger& logger) {
  YAML::Node sections(YAML::NodeType::Sequence);
  size_t start = text.find_first_not_of(blanks);
  // Blank or empty text becomes an empty view, so the loop does not run and the result is an empty
  // sequence, not a null node.
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  size_t previous = 0;
  while (!text.empty() && text.front() == '#') {
    size_t h = text.find_first_not_of('#');
    if (h == std::string_view::npos) h = text.size();
    // The loop condition guarantees h >= 1, so h - 1 cannot wrap. With previous = 1, "##" passes
    // (1 > 1 is false) and "###" stops (2 > 1). Sections gathered so far are still returned.
    if (h - 1 > previous) {
      logger.error("Invalid usage info section depth: {}", h);
      break;
    }
    size_t line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    // The character after the '#'s separates them from the heading's words.
    std::string_view words = line.size() > h ? trim(line.substr(h + 1)) : std::string_view();
    std::string heading = std::string(2 * (h - 1), ' ') + std::string(words) + "##howto";
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    size_t next = text.find('#');
    std::string_view body = trim(text.substr(0, next));
    text = next == std::string_view::npos ? std::string_view() : text.substr(next);
    YAML::Node section(YAML::NodeType::Map);
    section["heading"] = heading;
    section["body"] = std::string(body);
    sections.push_back(section);
    previous = h;
  }
  return sections;
}

StartupProblems validate_local_backends(const ConfigStruct& settings, spdlog::logger& logger) {
  StartupProblems problems;
  if (Config::config_errors.size() >= 2) {
    problems.settings = Config::config_errors;
    return problems;
  }
  const std::string& local = settings.server.skyvane_public.local;
  if (local != "require" && local != "allow" && local != "prevent")
    problems.settings += "server.local must be one of: require, allow, prevent\n";
  std::string& errors = problems.backends;
  const auto& backends = settings.server.local_backends;
  for (size_t i = 0; i < backends.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (backends[i].name == backends[j].name) {
        errors += fmt::format("server.local_backends[{}].name = {} is not unique\n", i, backends[i].name);
        break;
      }
  for (size_t i = 0; i < backends.size(); ++i) {
    const auto& b = backends[i];
    if (!b.enable) continue;
    fs::path dir(b.data_directory);
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      logger.debug("Creating data directory: {}", b.data_directory);
      fs::create_directories(dir, ec);
      if (ec) logger.error("Failed to create {}: {}", b.data_directory, ec.message());
    }
    if (!fs::is_directory(dir, ec)) {
      errors += fmt::format("server.local_backends[{}].data_directory = {} is not a directory\n", i, b.data_directory);
      problems.unusable[b.data_directory] = "This isn't a directory";
    }
  }
  if (!problems.text().empty()) return problems;
  for (const auto& b : backends) {
    if (!b.enable) continue;
    const std::pair<const char*, fs::path> subs[] = {
        {"Creating download directory: {}", b.downloads_path()},
        {"Creating public directory: {}", b.public_path()},
        {"Creating prep directory: {}", b.prep_path()},
    };
    for (const auto& [message, path] : subs) {
      std::error_code ec;
      if (!fs::exists(path, ec)) {
        logger.debug(fmt::runtime(message), path.string());
        if (!fs::create_directory(path, ec) && ec) {
          errors += fmt::format("Failed to create {}: {}\n", path.string(), ec.message());
          problems.unusable.emplace(b.data_directory, ec.message());
          continue;
        }
      }
      // A directory that exists but takes no files fails every job later.
      if (const std::string why = directory_write_problem(path); !why.empty()) {
        errors += fmt::format("Cannot write to {}: {}\n", path.string(), why);
        problems.unusable.emplace(b.data_directory, why);
      }
    }
  }
  return problems;
}
