#pragma once
// The configuration window's edits of the settings, apart from the widgets:
// the memory-limit slider range, and adding and removing local backends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct ConfigStruct;

struct MemoryLimitSlider {
  float min;
  float max;
  const char* format;  // a printf format of one float
};
MemoryLimitSlider memory_limit_slider(int32_t method);

// The add dialog's directory text with ${VAR}s expanded and made absolute
// against the working directory, where the chooser and the checks see it; the
// loader would otherwise resolve a relative text against the configuration
// file's directory. Unresolved references stay as written.
std::string resolve_backend_directory(const std::string& text);

// Why no file can be made in `directory` ("" when one can): a file is created
// there and removed again, since permission bits do not bind every user.
std::string directory_write_problem(const std::filesystem::path& directory);

// The add dialog's checks in order; the first failure's text, or "" when the
// entry may be added. `directory` is the resolved text.
std::string check_new_local_backend(const ConfigStruct& settings, const std::string& name,
                                    const std::string& directory);

// Checks, then appends a backend with the default settings, the name as typed
// and the resolved directory, its inventory filled. Returns the check's text
// ("" when added).
std::string add_local_backend(ConfigStruct& settings, const std::string& name,
                              const std::string& directory_text);

// The remove dialog's four ticks.
struct BackendDeletion {
  bool downloads = false;
  bool public_files = false;
  bool prep = false;
  bool tags = false;
  bool any() const { return downloads || public_files || prep || tags; }
};

// Why entry `index` cannot be removed with these ticks, or "": not the active
// entry, and no deletion from a data directory that the running job uses
// (its files would go from under it).
std::string check_remove_local_backend(const ConfigStruct& settings, int32_t index,
                                       const BackendDeletion& deletion,
                                       const std::optional<std::filesystem::path>& running_job_directory);

// Deletes the ticked kinds of the entry's inventoried files (an enabled entry
// only), erases the entry and keeps the same backend active. Call after
// check_remove_local_backend passed.
void remove_local_backend(ConfigStruct& settings, int32_t index, const BackendDeletion& deletion);
