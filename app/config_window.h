#pragma once
// The modal "Configuration": the settings this application exposes and the
// local backend list (choose, add with the directory chooser, remove with
// optional deletion of its files). Every change reaches the file in the same
// frame. Owned by the main window, drawn every frame on the GUI thread.

#include "app/local_backend_edits.h"
#include "platform/dir_chooser/dir_chooser.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace spdlog { class logger; }
class Engine;

// The data directory of the engine's running job (the backend it started on,
// whichever is active now); none while no job runs.
std::optional<std::filesystem::path> running_job_directory(const Engine& engine);

// Dear ImGui's global font scale for a chosen font size: against the size the
// fonts were loaded at, so a start with size 20 and the slider at 20 is 1.
float font_scale_for(float font_size);

class ConfigWindow {
 public:
  ConfigWindow();

  // What the window needs of the rest of the application this frame.
  struct Hooks {
    // Called after a change was written (the browser re-reads the active backend).
    std::function<void()> settings_changed;
    // The data directory of the job now running, if any.
    std::optional<std::filesystem::path> running_job_directory;
    // Data directories found unusable at the last check, with the reason.
    const std::map<std::string, std::string>* unusable_directories = nullptr;
  };

  // Draws the window while show_configuration is set.
  void show_configuration(const Hooks& hooks);

  // Rows in drawing order; each sets `changed` when it changed a setting.
  void setting_language(bool& changed);
  void setting_enable_viewports(bool& changed);
  void setting_dark_mode(bool& changed);
  void setting_font_size(bool& changed);
  void setting_memory_limit(bool& changed);
  void setting_min_disk_space(bool& changed);
  void setting_iq_default(bool& changed);
  void show_local_backends_table(bool& changed, int& remove_index,
                                 const std::map<std::string, std::string>* unusable_directories = nullptr);
  void show_add_local_backend(bool& changed);
  void show_remove_local_backend(bool& changed, int& remove_index,
                                 const std::optional<std::filesystem::path>& running_job_directory);

  // Open flags: the window (the menu item toggles it) and its two dialogs.
  bool open = false;
  bool add_backend_open = false;
  bool remove_backend_open = false;

  // The dialogs' texts, kept between openings.
  char name_buffer[128] = {};
  char directory_buffer[1024] = {};
  std::string add_error;
  std::string remove_error;
  BackendDeletion deletion;
  int remove_index = -1;
  bool cannot_remove_open = false;

  DirChooser directory_chooser;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  int language_index_ = -1;  // the combo's item; taken from the settings on first display
};
