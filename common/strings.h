/*
 * Holds the UI texts as plain string members with their defaults in place, and the tag labels as a
 * map of maps. The defaults are set before the constructor body runs, and that body only has to
 * fill tag_labels. make_strings wraps a new table in a shared_ptr, and its second form stores one
 * in the settings.
 */
#pragma once
// The fixed English UI texts and the tag label taxonomy, shared read-only
// through the settings.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// A forward declaration is enough, as only a reference to it is used here.
struct ConfigStruct;

struct TagLabelInfo {
  // Takes the strings by value and moves them in, so literals and temporaries cost no extra copy.
  // In the initialisers, the name inside the parentheses is the parameter, not the member.
  TagLabelInfo(std::string name, std::string help) : name(std::move(name)), help(std::move(help)) {}

  std::string name;
  std::string help;
};

struct PrimaryTagLabelInfo {
  // The secondary map is copied, not moved or referenced, so the caller may clear and refill its
  // own map afterwards.
  PrimaryTagLabelInfo(std::string name, std::string help, const std::map<int64_t, TagLabelInfo>& secondary_labels)
      : name(std::move(name)), help(std::move(help)), secondary_labels(secondary_labels) {}

  std::string name;
  std::string help;
  // Ordered by id: -1 if present, then 0, then the specific labels from 1 up.
  std::map<int64_t, TagLabelInfo> secondary_labels;
};

class Strings {
 public:
  // Fills tag_labels; the text members already have their values by then.
  Strings();

  // Spelling is the program's own; several texts serve only the sibling viewer.
  std::string explorer_title = "Skyvane Explorer";
  std::string engine_title = "Skyvane Engine";
  std::string collections = "Collections";
  std::string tags = "Tags";
  std::string portal = "Portal";
  std::string plus = "+";
  std::string how_to_use = "How to use";
  std::string about = "About";
  std::string configuration = "Configuration";
  std::string language = "Language";
  std::string log_level = "Log Level";
  std::string enable_viewports = "Enable Viewports (experimental)";
  std::string enable_dark_mode = "Enable Dark Mode";
  std::string font_size = "Font Size";
  std::string colormap = "Colormap";
  std::string spectrogram_direction = "Spectrogram Direction";
  std::string min_audible_frequency = "Minimum Audible Frequency (Hz)";
  std::string max_audible_frequency = "Maximum Audible Frequency (Hz)";
  std::string test = "Test";
  std::string stop = "Stop";
  std::string lets_get_started = "Let's get started!";
  std::string local_backends = "Local Backends";
  std::string http_backends = "HTTP Backends";
  std::string available = "Available";
  std::string missing = "Missing";
  std::string enabled = "Enabled";
  std::string disabled = "Disabled";
  std::string memory_limit_method = "Memory Limit Method";
  std::string memory_limit = "Memory Limit";
  std::string min_disk_space = "Minimum Disk Space (GB)";
  std::string enable_iq_default = "Enable Raw Data Processing By Default";
  std::string add = "Add";
  std::string cancel = "Cancel";
  std::string delete_text = "Delete";
  std::string edit = "Edit";
  std::string ok = "OK";
  std::string next = "Next";
  std::string save = "Save";
  std::string save_as = "Save As";
  std::string accept = "Accept";
  std::string decline = "Decline";
  std::string eula_title = "End User License Agreement";
  std::string eula_prompt = "To continue, please accept the EULA detailed below.";
  std::string add_backend = "Add Backend";
  std::string add_new_backend = "Add New Backend";
  std::string backend_login = "Backend Login";
  std::string create_tag = "Create Tag";
  std::string primary_label = "Primary Label";
  std::string secondary_label = "Secondary Label";

  // Primary label id -> label; each holds its secondary labels by id.
  std::map<int64_t, PrimaryTagLabelInfo> tag_labels;

  std::string listen_to_audio = "Lisen to Audio";

  // printf formats of one double, except the strftime format of the centre time.
  std::string tag_bandwidth_format = "Bandwidth: %0.6f MHz";
  // The argument has to be in MHz already, as the format only adds the unit: 1420.4058 gives
  // "Center Freq: 1420.41 MHz".
  std::string tag_center_freq_format = "Center Freq: %0.2f MHz";
  std::string tag_duration_format = "Duration: %0.2f s";
  // Goes to strftime with a broken-down time; passed to printf, its % sequences would be read as
  // different conversions.
  std::string tag_center_time_format = "Center Time: %Y-%m-%d %H:%M:%S";
  std::string tag_min_power_format = "Min Power: %0.2f dB";
  std::string tag_max_power_format = "Max Power: %0.2f dB";
};

// Each call builds a separate table, so a change to one does not show in another.
std::shared_ptr<Strings> make_strings();

// Installs a new table into the settings, replacing the one they held.
void make_strings(ConfigStruct& settings);
