#pragma once
// Whether the user accepted the licence agreement of this application
// ("engine_eula.yml") and of the sibling viewer ("explorer_eula.yml"), each a
// YAML map {accepted: <epoch seconds> | ~} in the share directory.

#include <atomic>
#include <filesystem>
#include <memory>

namespace spdlog { class logger; }
struct ConfigStruct;

class Eula {
 public:
  Eula();

  // Re-read both files first after any write; a file that cannot be parsed
  // throws the YAML library's error (and again on every later call).
  bool engine_accepted();
  bool explorer_accepted();
  void set_engine_accepted(bool& accepted);
  void set_explorer_accepted(bool& accepted);

  // Returns the previous value of the reload flag.
  bool reload();
  void load_engine();
  void load_explorer();

 private:
  bool load(const char* file_name);
  void store(const char* file_name, bool accepted);

  std::atomic<bool> explorer_accepted_{false};
  std::atomic<bool> engine_accepted_{false};
  std::atomic<bool> reload_needed_{true};
  std::shared_ptr<ConfigStruct> settings_;
  std::shared_ptr<spdlog::logger> logger_;
};
