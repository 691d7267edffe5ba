#pragma once
// The process-wide configuration: loads, checks and rewrites
// "skyvane_config.yml" and installs the built-in fonts. Problems never throw;
// each becomes a line of Config::config_errors.

#include <filesystem>
#include <memory>
#include <string>

namespace spdlog { class logger; }
struct ConfigStruct;

class Config {
 public:
  // The loader: defaults first, then the file when it is present and passes
  // every check (see config.cpp for the steps).
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Throws std::runtime_error "Config::config_struct is null" when none is loaded.
  static std::shared_ptr<ConfigStruct> config_struct();
  static void create_instance();
  static void reset();
  // Share directory in use: the default one, then the validated share_path.
  static std::filesystem::path share_path();

  // Rewrites the file from the current settings (atomically), then installs
  // the fonts. A file that failed to load this run is never overwritten.
  static void write_instance();
  // Why changes are not reaching the file: it failed to load this run, or the
  // last write failed. "" when the last write went through.
  static std::string write_problem();
  // Writes the built-in fonts into the share directory under their own names.
  static void install_fonts();

  // Expand ${VAR}s and resolve relative paths (files against the share
  // directory, directories against the configuration file's directory); the
  // resolved path is written back into `path`. Failures append to config_errors.
  static bool validate_file_in_share(std::string& path, const std::string& name, bool required);
  static bool validate_directory(std::string& path, const std::string& name, bool create, bool quiet);

  // The file always lives in the share directory found at start.
  static std::string config_file_path;
  // Markdown lines beginning "* "; shown instead of the main window's content.
  static std::string config_errors;

 private:
  bool load_document();

  std::shared_ptr<spdlog::logger> logger_;
};
