/*
 * Keeps the two licence answers in memory and mirrors them in small YAML files. Readers take the
 * cached value unless a write has marked it stale, in which case both files are loaded again
 * first. The constructor loads once, so a file that cannot be parsed makes construction throw.
 */
#include "app/eula.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <chrono>

namespace {
constexpr const char* engine_file = "engine_eula.yml";
constexpr const char* explorer_file = "explorer_eula.yml";
}  // namespace

Eula::Eula() : settings_(Config::config_struct()), logger_(named_logger("Eula")) { reload(); }

bool Eula::reload() {
  load_explorer();
  load_engine();
  // Cleared only after both loads succeeded. If one throws, the flag stays set and the next query
  // tries again.
  return reload_needed_.exchange(false);
}

void Eula::load_engine() { engine_accepted_ = load(engine_file); }
void Eula::load_explorer() { explorer_accepted_ = load(explorer_file); }

bool Eula::load(const char* file_name) {
  std::filesystem::path path = Config::share_path() / file_name;
  std::error_code ec;
  // A missing file, or one whose existence cannot be determined, counts as not accepted.
  if (!std::filesystem::exists(path, ec)) return false;
  YAML::Node doc = YAML::LoadFile(path.string());
  // Any non-null value counts as acceptance; the timestamp itself is not interpreted.
  return doc.IsMap() && doc["accepted"] && !doc["accepted"].IsNull();
}

bool Eula::engine_accepted() {
  if (reload_needed_) reload();
  return engine_accepted_;
}

bool Eula::explorer_accepted() {
  if (reload_needed_) reload();
  return explorer_accepted_;
}

void Eula::set_engine_accepted(bool& accepted) {
  engine_accepted_.exchange(accepted);
  store(engine_file, accepted);
}

void Eula::set_explorer_accepted(bool& accepted) {
  explorer_accepted_.exchange(accepted);
  store(explorer_file, accepted);
}

void Eula::store(const char* file_name, bool accepted) {
  YAML::Node doc(YAML::NodeType::Map);
  if (accepted) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    doc["accepted"] = static_cast<long long>(now.count());
  } else {
    doc["accepted"] = YAML::Null;
  }
  YAML::Emitter out;
  out << doc;
  std::string text = std::string(out.c_str()) + "\n";
  // All or nothing: a crash mid-write must not leave a half answer behind.
  std::string error;
  std::filesystem::path path = Config::share_path() / file_name;
  if (!write_file_atomic(path, text.data(), text.size(), &error))
    logger_->warn("Failed to write {}: {}", path.string(), error);
  // Set even when the write failed: the next query then returns what the file really holds, not
  // the answer just given.
  reload_needed_ = true;
}
