#include "app/local_backend_edits.h"

#include "common/config_struct.h"
#include "common/env_vars.h"
#include "common/loggers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Identity on disk is asked first and sees through links. If that gives no match, for example
  // because a path is missing, the resolved names are compared.
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec).lexically_normal() == fs::weakly_canonical(b, ec).lexically_normal();
}

std::shared_ptr<spdlog::logger> server_logger() { return named_logger("Server"); }

}  // namespace

MemoryLimitSlider memory_limit_slider(int32_t method) {
  switch (method) {
    case 0: return {10.0f, 80.0f, "%.1f %%"};
    case 1: return {20.0f, 90.0f, "%.1f %%"};
    case 2: return {1.0f, 64.0f, "%.1f GB"};
    case 3: return {1.0f, 64.0f, "%.1f GB"};
    // An unknown method gets the full percent range, so the slider stays usable.
    default: return {0.0f, 100.0f, "%.1f %%"};
  }
}

std::string resolve_backend_directory(const std::string& text) {
  // Empty text stays empty, so that the check can ask for a directory.
  if (text.empty()) return text;
  std::string expanded;
  // Any returned text discards the expansion as a whole, and the directory is used as typed.
  if (!expand_env_vars(text, expanded).empty()) expanded = text;
  std::error_code ec;
  fs::path absolute = fs::absolute(expanded, ec);
  if (ec) return expanded;
  // Purely textual: in /home/u, "data/../x" becomes "/home/u/x" whether or not it exists.
  return absolute.lexically_normal().string();
}

std::string directory_write_problem(const fs::path& directory) {
  const fs::path probe = directory / fmt::format(".skyvane-write-check-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::generic_category().message(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

std::string check_new_local_backend(const ConfigStruct& settings, const std::string& name,
                                    const std::string& directory) {
  if (name.empty()) return "Must specify a name";
  const std::string key = lower(name);
  if (key == "skyvane public") return "Name is reserved";
  for (const LocalBackendConfig& backend : settings.server.local_backends) {
    if (lower(backend.name) == key) return "Name is not unique";
  }
  for (const HttpBackendConfig& backend : settings.server.http_backends) {
    if (lower(backend.host) == key || lower(http_backend_address(backend.host, backend.port)) == key) {
      return "Name is not unique";
    }
  }
  if (directory.empty()) return "Must specify a directory";
  std::error_code ec;
  if (!fs::exists(directory, ec)) return "Directory doesn't exist";
  if (!fs::is_directory(directory, ec)) return "This isn't a directory";
  if (const std::string why = directory_write_problem(directory); !why.empty()) {
    return "Can't write to this directory: " + why;
  }
  return "";
}

std::string add_local_backend(ConfigStruct& settings, const std::string& name,
                              const std::string& directory_text) {
  const std::string directory = resolve_backend_directory(directory_text);
  std::string error = check_new_local_backend(settings, name, directory);
  if (!error.empty()) return error;
  LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
  backend.name = name;
  backend.data_directory = directory;
  // Comes after data_directory is set, since the inventory is taken from there.
  backend.populate();
  settings.server.local_backends.push_back(std::move(backend));
  return "";
}

std::string check_remove_local_backend(const ConfigStruct& settings, int32_t index,
                                       const BackendDeletion& deletion,
                                       const std::optional<fs::path>& running_job_directory) {
  const auto& backends = settings.server.local_backends;
  if (index < 0 || static_cast<size_t>(index) >= backends.size()) return "No such backend";
  if (index == settings.server.current_local_backend) {
    return "Sorry, you can't remove the currently selected local backend.";
  }
  const LocalBackendConfig& backend = backends[index];
  // Only a removal that would delete files can hurt the job: without ticks, or for a disabled
  // entry, no file is touched.
  if (deletion.any() && backend.enable && running_job_directory &&
      same_directory(backend.data_directory_path(), *running_job_directory)) {
    return "A running job uses this data directory. Untick the deletions or wait for the job to end.";
  }
  return "";
}

void remove_local_backend(ConfigStruct& settings, int32_t index, const BackendDeletion& deletion) {
  auto& backends = settings.server.local_backends;
  if (index < 0 || static_cast<size_t>(index) >= backends.size()) return;
  const LocalBackendConfig& backend = backends[index];
  auto logger = server_logger();
  if (backend.enable) {
    struct Kind {
      bool ticked;
      const char* message;
      // References into the entry's own lists, so the deletions must be finished before the entry
      // is erased.
      const std::vector<std::string>& paths;
    };
    const Kind kinds[] = {
        {deletion.downloads, "Deleting {} download files", backend.download_file_paths},
        {deletion.public_files, "Deleting {} public files", backend.public_file_paths},
        {deletion.prep, "Deleting {} prep files", backend.prep_file_paths},
        {deletion.tags, "Deleting {} tag files", backend.tag_file_paths},
    };
    const fs::path root = backend.data_directory_path();
    for (const Kind& kind : kinds) {
      if (!kind.ticked) continue;
      logger->debug(fmt::runtime(kind.message), kind.paths.size());
      for (const std::string& relative : kind.paths) {
        std::error_code ec;
        fs::path file = root / relative;
        // A file that is already gone returns false without an error and is passed over. A real
        // failure is logged and the loop goes on.
        if (!fs::remove(file, ec) && ec) logger->warn("Unable to delete {}: {}", file.string(), ec.message());
      }
    }
  }
  backends.erase(backends.begin() + index);
  // Later entries move down by one: with entry 2 active, removing entry 0 makes the active index
  // 1.
  if (index < settings.server.current_local_backend) --settings.server.current_local_backend;
}
