#pragma once
// One local data store: its settings and a snapshot inventory of what lies in it.
//
// Layout under D (data_directory with ${VAR} references expanded):
//   downloads/             raw recordings, possibly "<name>.partial" while downloading
//   public/                finished collections
//   prep/, prep/fragmented collections being prepared
//   <collection id>/       tag files "<uuid>.sdt"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class LocalBackendConfig {
 public:
  // Defaults: data directory "engine_data" in the default share directory,
  // name "default", both flags true; then populate().
  LocalBackendConfig();
  LocalBackendConfig(std::string name, std::string data_directory, bool check_data_hash);

  // Settings at their in-class values and no scan: for readers that fill the
  // settings themselves and populate afterwards.
  struct Unpopulated {};
  explicit LocalBackendConfig(Unpopulated);

  LocalBackendConfig(const LocalBackendConfig&) = default;
  LocalBackendConfig& operator=(const LocalBackendConfig&) = default;
  // Leaves the source's texts and lists empty; its flags and totals stay.
  LocalBackendConfig(LocalBackendConfig&& other) noexcept;
  LocalBackendConfig& operator=(LocalBackendConfig&& other) noexcept;
  ~LocalBackendConfig() = default;

  // data_directory with ${VAR} expanded; an unresolved reference stays as written.
  std::filesystem::path data_directory_path() const;
  std::filesystem::path downloads_path() const;
  std::filesystem::path public_path() const;
  std::filesystem::path prep_path() const;

  // Data directory, then downloads, public and prep; throws filesystem_error.
  void create_directories() const;

  // Recomputes the inventory; clears it without scanning when disabled. A free
  // space that cannot be read disables the backend.
  void populate();
  void read_download_files();
  void read_public_files();
  void read_prep_files();
  void read_tag_files();

  std::string authentication_method;
  std::string data_directory;
  std::string name = "default";
  bool check_data_hash = true;
  bool enable = true;

  // Inventory: derived, never written to the configuration file.
  uint64_t available_bytes = 0;
  int64_t used_bytes = 0;  // download + public + prep + tag bytes
  int64_t download_bytes = 0;
  int64_t public_bytes = 0;
  int64_t prep_bytes = 0;  // prep and prep/fragmented
  int64_t tag_bytes = 0;
  // File names as counted, and beside each (same index) its path relative to
  // the data directory: the same name may lie in prep/ and prep/fragmented/.
  std::vector<std::string> download_files;
  std::vector<std::string> public_files;
  std::vector<std::string> prep_files;  // prep first, then prep/fragmented
  std::vector<std::string> tag_files;
  std::vector<std::string> download_file_paths;
  std::vector<std::string> public_file_paths;
  std::vector<std::string> prep_file_paths;
  std::vector<std::string> tag_file_paths;

 private:
  void clear_inventory();
  void clear_lists();
};
