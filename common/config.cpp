/*
 * Loads the YAML settings file, corrects or rejects its values, and keeps the result in globals
 * that the static Config methods share. The constructor fixes the file path, then either writes a
 * default file or installs the fonts and calls load_document, which checks schema, paths and
 * ranges before it decodes the document. Saving goes through write_instance, which refuses to
 * overwrite a file that did not load. Messages for the user gather in config_errors. A Config must
 * have been constructed before config_struct is called.
 */
#include "common/config.h"

#include "common/atomic_file.h"
#include "common/config_schema.h"
#include "common/config_struct.h"
#include "common/config_yaml.h"
#include "common/env_vars.h"
#include "common/fonts.h"
#include "common/loggers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

std::string Config::config_file_path;
std::string Config::config_errors;

namespace {

// Replaced as a whole, not edited, by a successful load. Since config_struct hands out the shared
// pointer, a caller that keeps it still holds the old settings after a reload or reset.
std::shared_ptr<ConfigStruct> g_settings;
std::shared_ptr<Config> g_instance;
fs::path g_share_path;
// Set once this run created the file or loaded it whole; a file that failed to
// load stays as the user wrote it until they fix it.
bool g_file_writable = false;
bool g_refusal_reported = false;
// Outcome of the last attempted save: empty after a success, otherwise the text that write_problem
// returns.
std::string g_write_error;

std::shared_ptr<spdlog::logger> config_logger() {
  if (auto logger = spdlog::get("Config")) return logger;
  return spdlog::default_logger();
}

// Passes the message as an argument to "{}", so braces inside a path are not taken for format
// fields.
void report(const std::string& message) {
  Config::config_errors += message;
  config_logger()->error("{}", message);
}

// The size is compared first, so a file of another length is never read. An error counts as a
// mismatch, which makes install_fonts write the font again.
bool holds_bytes(const fs::path& path, const BuiltinFont& font) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != font.size || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  return bytes.size() == font.size && std::memcmp(bytes.data(), font.data, font.size) == 0;
}

// The first start writes the default backend out with the result of its
// directory check, as a load would.
void check_local_backends(ConfigStruct& settings) {
  for (LocalBackendConfig& backend : settings.server.local_backends) {
    // Checked through a copy because validate_directory rewrites its argument: variables are
    // expanded and a relative path is made absolute. The rewritten path is stored even when the
    // backend ends up disabled.
    std::string directory = backend.data_directory;
    backend.enable = Config::validate_directory(directory, "server.local_backends.data_directory", true, true);
    backend.data_directory = directory;
    if (backend.enable) backend.populate();
  }
}

// Out-of-range values: each check stores its default into the document and
// appends one message. The first {} of every message is the rejected value.
void correct_ranges(YAML::Node document) {
  // A YAML::Node is a handle to shared data, so although `document` is passed by value,
  // assignments through it and its child nodes change the caller's document.
  std::string& errors = Config::config_errors;
  YAML::Node portal = document["client"]["portal"];

  int32_t direction = portal["time_direction"].as<int32_t>();
  if (direction < 0 || direction > 7) {
    portal["time_direction"] = 0;
    errors += fmt::format(
        "* client.portal.time_direction {} is not valid. Please edit your config to use available time_direction:\n"
        "    {} = Vertical, Time Ascending, Freq Ascending \n"
        "    {} = Horizontal, Time Ascending, Freq Ascending\n"
        "    {} = Vertical, Time Descending, Freq Ascending \n"
        "    {} = Horizontal, Time Descending, Freq Ascending\n"
        "    {} = Vertical, Time Ascending, Freq Descending \n"
        "    {} = Horizontal, Time Ascending, Freq Descending\n"
        "    {} = Vertical, Time Descending, Freq Descending \n"
        "    {} = Horizontal, Time Descending, Freq Descending\n"
        "  Defaulting to {}\n",
        direction, 0, 1, 2, 3, 4, 5, 6, 7, 0);
  }

  // Comparisons are written so that NaN fails them too.
  YAML::Node audible = portal["audible_range"];
  float min = audible["min"].as<float>();
  if (!(min >= 5.0f)) {
    audible["min"] = 5;
    errors += fmt::format(
        "* client.portal.audible_range.min {} is not valid. Please edit your config to use a value greater than 5\n"
        "  Defaulting to 5\n",
        min);
  }
  float max = audible["max"].as<float>();
  if (!(max <= 20000.0f)) {
    audible["max"] = 20000;
    errors += fmt::format(
        "* client.portal.audible_range.max {} is not valid. Please edit your config to use a value less than 20000\n"
        "  Defaulting to 20000\n",
        max);
  }
  // Read again because the two checks above may have replaced either value. With min 19500 and max
  // 30000, max first becomes 20000; the gap of 500 then fails here, and the pair falls back to 20
  // and 10000.
  min = audible["min"].as<float>();
  max = audible["max"].as<float>();
  if (!(max - min >= 1000.0f)) {
    audible["max"] = 10000;
    audible["min"] = 20;
    errors += fmt::format(
        "* client.portal.audible_range.min/max {}/{} is not valid. Please edit your config to ensure max - min > 1000\n"
        "  Defaulting to 20, 10000\n",
        min, max);
  }

  YAML::Node engine = document["server"]["engine"];
  int32_t method = engine["memory_limit_method"].as<int32_t>();
  if (method < 0 || method > 3) {
    engine["memory_limit_method"] = 0;
    errors += fmt::format(
        "* server.engine.memory_limit_method {} is not valid. Please edit your config to use available "
        "memory_limit_method:\n"
        "    {} = percent used\n    {} = percent free\n    {} = GB used\n    {} = GB free\n"
        "  Defaulting to {}\n",
        method, 0, 1, 2, 3, 0);
  } else {
    double limit = engine["memory_limit"].as<double>();
    auto limit_message = [&](const char* range, int stored) {
      engine["memory_limit"] = stored;
      errors += fmt::format(
          "* server.engine.memory_limit {} is not valid. Please edit your config to use a value {}\n"
          "  Defaulting to {}\n",
          limit, range, stored);
    };
    // The limit's range depends on the method. Percent values move to the nearer end, so method 0
    // with 95 is stored as 80, while NaN fails the first test and takes the lower end. Methods 2
    // and 3 have only the lower bound of 1.
    if (method == 0) {
      if (!(limit >= 10)) limit_message("between 10 and 80", 10);
      else if (limit > 80) limit_message("between 10 and 80", 80);
    } else if (method == 1) {
      if (!(limit >= 20)) limit_message("between 20 and 90", 20);
      else if (limit > 90) limit_message("between 20 and 90", 90);
    } else if (!(limit >= 1)) {
      limit_message("greater than 1", 1);
    }
  }

  float disk = engine["min_disk_space_GB"].as<float>();
  if (!(disk >= 1.0f)) {
    engine["min_disk_space_GB"] = 1;
    errors += fmt::format(
        "* server.engine.min_disk_space_GB {} is not valid. Please edit your config to use a value greater than 1\n"
        "  Defaulting to 1\n",
        disk);
  }

  YAML::Node server = document["server"];
  auto backend_message = [&](int32_t value) {
    server["current_local_backend"] = 0;
    errors += fmt::format(
        "* server.current_local_backend {} is not valid. Please edit your config to use available local_backends:\n"
        "    0 = default\n  Defaulting to 0 = default\n",
        value);
  };
  int32_t current = server["current_local_backend"].as<int32_t>();
  if (current < 0) backend_message(current);
  // Read again so that a negative index, already replaced by 0, is not tested under its old value.
  current = server["current_local_backend"].as<int32_t>();
  // Both sides are widened to a signed type, so the comparison does not mix a signed index with an
  // unsigned size.
  if (static_cast<int64_t>(current) >= static_cast<int64_t>(server["local_backends"].size())) backend_message(current);

  // A font or window the GUI cannot use.
  YAML::Node imgui = document["imgui"];
  float font_size = imgui["font_size"].as<float>();
  if (!(font_size >= 8.0f && font_size <= 32.0f)) {
    imgui["font_size"] = 13;
    errors += fmt::format(
        "* imgui.font_size {} is not valid. Please edit your config to use a value between 8 and 32\n"
        "  Defaulting to 13\n",
        font_size);
  }
  // Ties a window size to the key printed in its message and to its default width and height, so
  // one loop covers all three windows.
  struct SizeKey {
    const char* key;
    YAML::Node node;
    int width;
    int height;
  };
  const SizeKey sizes[] = {
      {"client.imgui.display_size", document["client"]["imgui"]["display_size"], 1200, 800},
      {"client.portal.default_size", portal["default_size"], 480, 400},
      {"server.imgui.display_size", server["imgui"]["display_size"], 1200, 800},
  };
  for (const SizeKey& size : sizes) {
    for (auto [field, fallback] : {std::pair{"width", size.width}, std::pair{"height", size.height}}) {
      // The array elements are const, and a const node cannot be assigned through. This copy
      // refers to the same data, so the fallback still reaches the document.
      YAML::Node node = size.node;
      int32_t value = node[field].as<int32_t>();
      if (value > 0) continue;
      node[field] = fallback;
      errors += fmt::format(
          "* {}.{} {} is not valid. Please edit your config to use a value greater than 0\n  Defaulting to {}\n",
          size.key, field, value, fallback);
    }
  }
}

}  // namespace

Config::Config() : logger_(named_logger("Config")) {
  // These globals outlive an instance, so what an earlier Config left in them is cleared before
  // this one loads.
  g_file_writable = false;
  g_refusal_reported = false;
  g_write_error.clear();
  g_settings.reset();
  // The defaults are in force from here on and stay so if the load fails. They also supply the
  // directory in which the settings file is looked for.
  g_settings = std::make_shared<ConfigStruct>();
  g_share_path = g_settings->share_path;
  // Fixed from the default share path before the document is read. A different share_path in the
  // document moves the fonts and share-relative files, but not the settings file itself.
  config_file_path = (g_share_path / "skyvane_config.yml").string();

  std::error_code ec;
  if (!fs::is_regular_file(config_file_path, ec)) {
    logger_->debug("Config file {} does not exist. Creating default config file.", config_file_path);
    check_local_backends(*g_settings);
    // Must be set before write_instance, which would otherwise refuse to create the file. That
    // call also installs the fonts, so the early return does not skip them.
    g_file_writable = true;
    write_instance();
    return;
  }

  logger_->debug("Loading config file: {}", config_file_path);
  // Runs before the load so that the font checks can find the built-in files, and so that they are
  // present even when the document is rejected and write_instance is not reached.
  install_fonts();
  if (!load_document()) {
    // The defaults are in force, their share directory with them.
    g_share_path = g_settings->share_path;
    return;
  }
  g_file_writable = true;
  // Rewrites the file from the decoded settings rather than from the loaded text, so YAML comments
  // in it are not kept.
  write_instance();
}

// Steps after parsing; false leaves the file untouched with the defaults in force.
bool Config::load_document() {
  YAML::Node document;
  try {
    document = YAML::LoadFile(config_file_path);
  } catch (const std::exception& e) {
    config_errors = fmt::format("* Unable to parse config file: {}\n", e.what());
    logger_->error("{}", config_errors);
    return false;
  }

  try {
    // config_errors may already hold messages, so its growth, not its being non-empty, tells
    // whether the schema check failed.
    size_t before = config_errors.size();
    validate_schema(document, config_schema(), "", config_errors);
    if (config_errors.size() != before) {
      logger_->error("Schema comparison error: {}", config_errors);
      return false;
    }

    std::string share = document["share_path"].as<std::string>();
    // Comes before the font and certificate checks because both resolve relative paths against the
    // share directory.
    if (!validate_directory(share, "share_path", false, false)) return false;
    document["share_path"] = share;
    fs::path previous = g_share_path;
    // Takes effect before the rest of the document is accepted; if a later step fails, the
    // constructor puts the default share path back.
    g_share_path = share;
    // The fonts must be there before they are checked.
    if (g_share_path != previous) install_fonts();

    for (const char* key : {"font", "font_bold"}) {
      std::string font = document["imgui"][key].as<std::string>();
      // A missing font rejects the whole document, because the file is passed as required. The
      // certificate check further down passes false and tolerates an absent file.
      if (!validate_file_in_share(font, fmt::format("imgui.{}", key), true)) return false;
      document["imgui"][key] = font;
    }

    correct_ranges(document);

    for (YAML::Node backend : document["server"]["local_backends"]) {
      std::string directory = backend["data_directory"].as<std::string>();
      bool usable = validate_directory(directory, "server.local_backends.data_directory", true, true);
      // An unusable directory disables this one backend and the load goes on. The check's result
      // overwrites whatever `enable` held in the file.
      backend["enable"] = usable;
      backend["data_directory"] = directory;
    }

    for (YAML::Node backend : document["server"]["http_backends"]) {
      YAML::Node ssl = backend["ssl"];
      // A certificate matters only when both the backend and its SSL are enabled, so a stale path
      // in a disabled entry does not block the load.
      if (!backend["enable"].as<bool>() || !ssl["enable"].as<bool>()) continue;
      std::string cacert = ssl["cacert"].as<std::string>();
      if (cacert.empty()) continue;
      if (!validate_file_in_share(cacert, "server.http_backends.ssl.cacert", false)) return false;
      ssl["cacert"] = cacert;
    }

    int32_t language = document["language"].as<int32_t>();
    // Like the range checks, an unsupported language or log level is corrected and reported
    // without failing the load.
    if (language != 0) {
      config_errors += fmt::format(
          "* Language {} not supported.\n  Please edit your config to use available language:\n    0 = English\n"
          "  Defaulting to 0 = English\n",
          language);
      document["language"] = 0;
    }
    int32_t loglevel = document["loglevel"].as<int32_t>();
    if (loglevel != 2) {
      config_errors += fmt::format(
          "* Loglevel {} not supported.\n  Please edit your config to use available loglevel:\n    2 = info\n"
          "  Defaulting to 2 = info\n",
          loglevel);
      document["loglevel"] = 2;
    }

    // Decoded into a new object first, so an exception here leaves the defaults in g_settings.
    auto settings = std::make_shared<ConfigStruct>(decode_config_struct(document));
    g_settings = std::move(settings);
    return true;
  } catch (const std::exception& e) {
    // A value the schema let through but the settings cannot hold.
    std::string message = fmt::format("* Unable to load config file: {}\n", e.what());
    config_errors += message;
    logger_->error("{}", message);
    return false;
  }
}

Config::~Config() {
  logger_->debug("Config::~Config()");
  logger_.reset();
}

std::shared_ptr<ConfigStruct> Config::config_struct() {
  if (!g_settings) throw std::runtime_error("Config::config_struct is null");
  return g_settings;
}

// The new Config is built before the old one is released. That order works because the destructor
// touches only its own logger, not the globals the new instance has just filled.
void Config::create_instance() { g_instance = std::make_shared<Config>(); }

// Drops the settings and the instance but keeps the paths, the collected messages and the write
// flag. Until a new Config is built, config_struct throws and write_instance returns without
// saving.
void Config::reset() {
  if (g_settings || g_instance) {
    g_settings.reset();
    g_instance.reset();
  }
}

fs::path Config::share_path() { return g_share_path; }

void Config::write_instance() {
  // The local shared pointer keeps the settings alive while they are encoded.
  std::shared_ptr<ConfigStruct> settings = g_settings;
  if (!settings) {
    spdlog::critical("Config::write_instance() config_struct is null");
    return;
  }
  if (!g_file_writable) {
    // Called on every resize: say it once per run.
    if (!g_refusal_reported)
      spdlog::warn("Config::write_instance() leaves {} untouched: it failed to load. Fix it and restart.",
                   config_file_path);
    g_refusal_reported = true;
  } else {
    YAML::Emitter out;
    out << YAML::convert<ConfigStruct>::encode(*settings);
    std::string error;
    // The emitter is checked before anything is written, so incomplete YAML does not replace the
    // existing file.
    if (!out.good()) {
      g_write_error = fmt::format("Unable to write config file {}: {}", config_file_path, out.GetLastError());
    } else if (!write_file_atomic(config_file_path, out.c_str(), out.size(), &error)) {
      g_write_error = fmt::format("Unable to write config file {}: {}", config_file_path, error);
    } else {
      g_write_error.clear();
    }
    if (!g_write_error.empty()) spdlog::error("{}", g_write_error);
  }
  // Also reached when the save was refused or failed, so a missing or altered font is restored
  // either way.
  install_fonts();
}

// Returns an empty string when there is nothing to tell. A failed load takes precedence over the
// last write error.
std::string Config::write_problem() {
  if (g_settings && !g_file_writable) {
    return fmt::format("Settings cannot be saved: {} failed to load. Changes last until the application "
                       "closes; fix the file and restart.",
                       config_file_path);
  }
  return g_write_error;
}

void Config::install_fonts() {
  if (g_share_path.empty()) return;  // no share directory yet
  for (const BuiltinFont& font : builtin_fonts()) {
    fs::path target = g_share_path / std::string(font.file_name);
    if (holds_bytes(target, font)) continue;  // unchanged: spare the rewrite
    std::string error;
    // A failure is only logged and does not stop the remaining fonts; the next call tries this one
    // again.
    if (!write_file_atomic(target, font.data, font.size, &error))
      spdlog::warn("Unable to install font {}: {}", target.string(), error);
  }
}

namespace {

// Expands ${VAR}s into `path`; false (reported) when one cannot be resolved.
bool expand_path(std::string& path, const char* log_prefix) {
  std::string expanded;
  std::string error = expand_env_vars(path, expanded);
  // Assigned even when a variable could not be resolved, so callers must stop on false instead of
  // using the path.
  path = expanded;
  if (error.empty()) return true;
  Config::config_errors += error;
  config_logger()->error("{} error: {}", log_prefix, error);
  return false;
}

// Status of `path`, reporting errors other than "nothing there".
bool query_status(const fs::path& path, const std::string& name, fs::file_status& status) {
  std::error_code ec;
  status = fs::status(path, ec);
  // The type is tested as well as the error code, because a missing file may set both. True
  // therefore does not mean the path exists; callers handle not_found themselves.
  if (!ec || status.type() == fs::file_type::not_found) return true;
  report(fmt::format("* {} {} cannot be accessed: {}", name, path.string(), ec.message()));
  return false;
}

}  // namespace

bool Config::validate_file_in_share(std::string& path, const std::string& name, bool required) {
  if (!expand_path(path, "validate_file_in_share")) return false;
  fs::path file(path);
  // A relative name is joined to the share directory and normalised as text, without following
  // links: "a/../b.ttf" becomes "b.ttf" in that directory. A path with a root directory is taken
  // as it stands, so the file may lie elsewhere.
  if (!file.has_root_directory()) {
    file = (g_share_path / file).lexically_normal();
    path = file.string();
  }
  fs::file_status status;
  if (!query_status(file, name, status)) return false;
  if (status.type() == fs::file_type::not_found) {
    // An absent optional file passes, with `path` already expanded and made absolute for the
    // caller.
    if (!required) return true;
    report(fmt::format("* {} {} doesn't exist", name, path));
    return false;
  }
  if (status.type() != fs::file_type::regular) {
    report(fmt::format("* {} {} is not a file", name, path));
    return false;
  }
  return true;
}

// Unlike validate_file_in_share, resolves a relative path against the directory of the settings
// file. `create` makes a missing directory, parents included. `quiet` keeps only creation failures
// out of config_errors, though they are still logged; unresolved variables, access errors and a
// path that is not a directory are reported regardless.
bool Config::validate_directory(std::string& path, const std::string& name, bool create, bool quiet) {
  if (!expand_path(path, "validate_directory")) return false;
  fs::path directory(path);
  if (!directory.has_root_directory()) {
    directory = (fs::path(config_file_path).parent_path() / directory).lexically_normal();
    path = directory.string();
  }
  fs::file_status status;
  if (!query_status(directory, name, status)) return false;
  if (status.type() == fs::file_type::not_found) {
    if (!create) {
      report(fmt::format("* {} {} doesn't exist", name, path));
      return false;
    }
    bool created = false;
    try {
      created = fs::create_directories(directory);
    } catch (const std::exception& e) {
      std::string message =
          quiet ? std::string() : fmt::format("* {} {} doesn't exist and could not be created: {}", name, path, e.what());
      config_errors += message;
      config_logger()->info("Exception when creating directories {}: {} {}", path, message, e.what());
      return false;
    }
    std::error_code ec;
    // create_directories also returns false when the directory already exists, for instance
    // because another process made it after the status query. It counts as a failure only if no
    // directory is there now.
    if (!created && !fs::is_directory(directory, ec)) {
      std::string message =
          quiet ? std::string()
                : fmt::format("* {} {} doesn't exist and could not be created (unknown reason))", name, path);
      config_errors += message;
      config_logger()->info("Failed to create directories {}: {}", path, message);
      return false;
    }
    // The earlier status still says not_found, which would fail the type check below, so it is
    // queried again after creation.
    if (!query_status(directory, name, status)) return false;
  }
  if (status.type() != fs::file_type::directory) {
    report(fmt::format("* {} {} is not a directory", name, path));
    return false;
  }
  return true;
}
