#pragma once
// The settings of "skyvane_config.yml", one shared instance per process.
// Members follow the file's key order; the section structs mirror its nesting.

#include "common/http_backend_config.h"
#include "common/local_backend_config.h"
#include "common/prec_time.h"
#include "common/strings.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct DisplaySize {
  int32_t width = 0;
  int32_t height = 0;
};

// How server.engine.memory_limit is read.
enum class MemoryLimitMethod : int32_t { PercentUsed = 0, PercentFree = 1, GbUsed = 2, GbFree = 3 };

// server.skyvane_public.local: "require", "allow" or "prevent".
enum class LocalResourcePolicy { Require, Allow, Prevent };

struct ConfigStruct {
  // Every default of the file; creates the default share directory when it is
  // missing (throws std::runtime_error when it cannot).
  ConfigStruct();

  // In-class values only: no directory, backend, uuid or strings. For the
  // decoder, which fills every member from a document.
  struct Blank {};
  explicit ConfigStruct(Blank);

  int32_t language = 0;
  int32_t loglevel = 2;

  struct Imgui {
    bool enable_viewports = false;
    bool enable_dark_mode = true;
    std::string font = "Cousine-Regular.ttf";
    std::string font_bold = "Cousine-Bold.ttf";
    float font_size = 13.0f;
  } imgui;

  std::string share_path;

  struct Client {
    struct Imgui {
      DisplaySize display_size{1200, 800};
    } imgui;
    struct Portal {
      int32_t colormap = 21;
      DisplaySize default_size{480, 400};
      TimeDirection time_direction = 0;
      struct AudibleRange {
        float min = 20.0f;
        float max = 10000.0f;
      } audible_range;
    } portal;
  } client;

  struct Server {
    struct Imgui {
      DisplaySize display_size{1200, 800};
    } imgui;
    struct Engine {
      int32_t memory_limit_method = 0;  // a MemoryLimitMethod
      float memory_limit = 80.0f;
      bool iq_default = false;
      float min_disk_space_GB = 5.0f;
    } engine;
    struct SkyvanePublic {
      std::string local = "prevent";  // a LocalResourcePolicy
    } skyvane_public;
    int32_t current_local_backend = 0;
    std::vector<LocalBackendConfig> local_backends;
    std::vector<HttpBackendConfig> http_backends;
  } server;

  // Identity of this running instance: new with every construction, never written.
  std::string instance_uuid;
  std::shared_ptr<Strings> strings;
};

// <share_path>/shareable_tags/<name>.png; throws when name is not a plain file name.
std::filesystem::path shareable_tag_path(const ConfigStruct& settings, const std::string& name);
// The same, creating the parent directory when nothing is there.
std::filesystem::path shareable_tag_path_create(const ConfigStruct& settings, const std::string& name);

// True when the file can be opened for reading.
bool file_exists(const std::filesystem::path& path);
