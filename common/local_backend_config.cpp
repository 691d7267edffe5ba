/*
 * Takes stock of one local data directory: which recognised files it holds, their sizes and the
 * space left on its file system. populate() drives the work, running one scan each for downloads,
 * public, prep and tag files, then querying free space and adding up the totals. Each scan resets
 * its own lists and total and refills them through scan_entries, so a repeated populate() replaces
 * the earlier figures. Two of the constructors scan at once, so creating such an object already
 * reads the disk.
 */
#include "common/local_backend_config.h"

#include "common/env_vars.h"
#include "common/share_path.h"

#include <spdlog/spdlog.h>

#include <regex>

namespace fs = std::filesystem;

namespace {

// Whole-name patterns of the files each scan counts; a collection id is 32
// lower-case hex digits, so IQ, ".uuid" and temporary files stay out.
const std::regex& download_pattern() {
  // Names ending in .raw.partial match too, so those files count towards download_bytes. As a
  // function-local static, the pattern is compiled once, on first use.
  static const std::regex re(R"(^blc.*_guppi_.*\.raw(\.partial)?$)");
  return re;
}
const std::regex& public_pattern() {
  static const std::regex re(R"(^[a-f0-9]{32}\.(sdc|sdm)$)");
  return re;
}
const std::regex& prep_pattern() {
  // Accepts .chk besides the two extensions of public_pattern, so such a file is counted in prep
  // but not in public.
  static const std::regex re(R"(^[a-f0-9]{32}\.(sdc|sdm|chk)$)");
  return re;
}
const std::regex& data_file_pattern() {
  static const std::regex re(R"(^[a-f0-9]{32}-[0-9]+\.sds$)");
  return re;
}
const std::regex& tag_directory_pattern() {
  static const std::regex re(R"(^[a-f0-9]{32}$)");
  return re;
}
const std::regex& tag_file_pattern() {
  static const std::regex re(R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\.sdt$)");
  return re;
}

// Not found, or no status at all: the scan has nothing to walk.
bool directory_missing(const fs::path& dir) {
  // The error_code overload keeps a failed status query from throwing. A plain file in the
  // directory's place is not reported as missing; the walk then throws and the calling scan logs a
  // warning.
  std::error_code ec;
  fs::file_status status = fs::status(dir, ec);
  return ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none;
}

// Refers to the config's own members, so entries gathered before an exception stay there. names
// and paths grow together: the same index means the same file in both.
struct ScanOutput {
  std::vector<std::string>& names;
  std::vector<std::string>& paths;
  int64_t& total;
};

// One level of `dir`; throws on any walk error, keeping what was gathered.
// `relative` is dir's path relative to the data directory.
void scan_entries(const fs::path& dir, const fs::path& relative, const std::regex& first,
                  const std::regex* second, ScanOutput out, bool trace_public = false) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string file_name = entry.path().filename().string();
    if (trace_public) spdlog::trace("Looking for sdc and sdm files: {}", dir.string());
    bool counted = std::regex_match(file_name, first);
    if (!counted && second) {
      if (trace_public) spdlog::trace("Looking for sds files: {}", dir.string());
      counted = std::regex_match(file_name, *second);
    }
    if (!counted) continue;
    // file_size() can throw, for instance when the file has vanished since it was listed. Asking
    // before the lists are extended keeps names, paths and total in step.
    auto size = static_cast<int64_t>(entry.file_size());
    out.names.push_back(file_name);
    // Stored with forward slashes and relative to the data directory, for example
    // "prep/fragmented/" followed by the file name.
    out.paths.push_back((relative / file_name).generic_string());
    out.total += size;
  }
}

}  // namespace

LocalBackendConfig::LocalBackendConfig() : data_directory((default_share_path() / "engine_data").string()) {
  populate();
}

LocalBackendConfig::LocalBackendConfig(std::string name, std::string data_directory, bool check_data_hash)
    : data_directory(std::move(data_directory)), name(std::move(name)), check_data_hash(check_data_hash) {
  populate();
}

// Runs no scan, so lists and totals keep their initial values until populate() is called.
LocalBackendConfig::LocalBackendConfig(Unpopulated) {}

// Delegates to the move assignment, so a new member has to be added there or it is lost in both
// kinds of move. Nothing is rescanned.
LocalBackendConfig::LocalBackendConfig(LocalBackendConfig&& other) noexcept { *this = std::move(other); }

LocalBackendConfig& LocalBackendConfig::operator=(LocalBackendConfig&& other) noexcept {
  // Without this test a self-move would reach the clearing code at the end and empty the object.
  if (this == &other) return *this;
  authentication_method = std::move(other.authentication_method);
  data_directory = std::move(other.data_directory);
  name = std::move(other.name);
  check_data_hash = other.check_data_hash;
  enable = other.enable;
  available_bytes = other.available_bytes;
  used_bytes = other.used_bytes;
  download_bytes = other.download_bytes;
  public_bytes = other.public_bytes;
  prep_bytes = other.prep_bytes;
  tag_bytes = other.tag_bytes;
  download_files = std::move(other.download_files);
  public_files = std::move(other.public_files);
  prep_files = std::move(other.prep_files);
  tag_files = std::move(other.tag_files);
  download_file_paths = std::move(other.download_file_paths);
  public_file_paths = std::move(other.public_file_paths);
  prep_file_paths = std::move(other.prep_file_paths);
  tag_file_paths = std::move(other.tag_file_paths);
  // The source keeps its flags and totals; only texts and lists are emptied.
  other.authentication_method.clear();
  other.data_directory.clear();
  other.name.clear();
  other.clear_lists();
  return *this;
}

// The stored text keeps its references and is expanded on each call, so the result follows the
// current environment. With HOME=/home/u, "${HOME}/data" gives /home/u/data; a reference that
// cannot be resolved stays in the path literally.
fs::path LocalBackendConfig::data_directory_path() const {
  std::string expanded;
  expand_env_vars(data_directory, expanded);  // the loader reports unresolved references
  return fs::path(expanded);
}

fs::path LocalBackendConfig::downloads_path() const { return data_directory_path() / "downloads"; }
fs::path LocalBackendConfig::public_path() const { return data_directory_path() / "public"; }
fs::path LocalBackendConfig::prep_path() const { return data_directory_path() / "prep"; }

// Directories that already exist are accepted; any other failure throws
// std::filesystem::filesystem_error. The per-collection tag directories and prep/fragmented are
// not created here.
void LocalBackendConfig::create_directories() const {
  fs::create_directories(data_directory_path());
  fs::create_directories(downloads_path());
  fs::create_directories(public_path());
  fs::create_directories(prep_path());
}

void LocalBackendConfig::clear_inventory() {
  available_bytes = 0;
  used_bytes = download_bytes = public_bytes = prep_bytes = tag_bytes = 0;
  clear_lists();
}

void LocalBackendConfig::clear_lists() {
  download_files.clear();
  public_files.clear();
  prep_files.clear();
  tag_files.clear();
  download_file_paths.clear();
  public_file_paths.clear();
  prep_file_paths.clear();
  tag_file_paths.clear();
}

// A disabled backend reports an empty inventory and its disk is not touched.
void LocalBackendConfig::populate() {
  if (!enable) {
    clear_inventory();
    return;
  }
  spdlog::trace("Populating downloads for LocalBackendConfig: {}", name);
  read_download_files();
  spdlog::trace("Populating public for LocalBackendConfig: {}", name);
  read_public_files();
  spdlog::trace("Populating prep for LocalBackendConfig: {}", name);
  read_prep_files();
  spdlog::trace("Populating tag for LocalBackendConfig: {}", name);
  read_tag_files();

  spdlog::trace("Checking available space: {}", name);
  std::error_code ec;
  // The query also fails when the data directory does not exist. The backend is then disabled but
  // keeps the figures of this run; the next populate() clears them, and populate() itself never
  // sets enable back to true.
  fs::space_info space = fs::space(data_directory_path(), ec);
  if (ec) {
    spdlog::warn("Unable to get available space for local backend {}: {}", name, ec.message());
    enable = false;
    available_bytes = 0;
  } else {
    // available, unlike free, counts only what an unprivileged process may use.
    available_bytes = space.available;
  }
  // Must follow the four scans. It sums recognised files only, so it can be less than the
  // directory really occupies.
  used_bytes = download_bytes + public_bytes + prep_bytes + tag_bytes;
  spdlog::trace("{} used, {} download, {} public, {} prep, {} tags, {}", used_bytes, download_bytes, public_bytes,
                prep_bytes, tag_bytes, name);
}

void LocalBackendConfig::read_download_files() {
  download_files.clear();
  download_file_paths.clear();
  download_bytes = 0;
  fs::path dir = downloads_path();
  if (directory_missing(dir)) return;
  try {
    // An error part-way is caught below and only logged, so the list and total then cover the
    // entries seen up to that point.
    scan_entries(dir, "downloads", download_pattern(), nullptr,
                 {download_files, download_file_paths, download_bytes});
  } catch (const std::exception& e) {
    spdlog::warn("Error reading download files: {}", e.what());
  }
}

void LocalBackendConfig::read_public_files() {
  public_files.clear();
  public_file_paths.clear();
  public_bytes = 0;
  fs::path dir = public_path();
  spdlog::trace("Checking public dir: {}", dir.string());
  if (directory_missing(dir)) return;
  spdlog::trace("Iterating through: {}", dir.string());
  try {
    scan_entries(dir, "public", public_pattern(), &data_file_pattern(), {public_files, public_file_paths, public_bytes},
                 true);
  } catch (const std::exception& e) {
    spdlog::warn("Error reading public files: {}", e.what());
  }
}

void LocalBackendConfig::read_prep_files() {
  prep_files.clear();
  prep_file_paths.clear();
  prep_bytes = 0;
  fs::path dir = prep_path();
  // There is no early return here, and each walk has its own try block, so an error in prep does
  // not keep prep/fragmented from being scanned.
  if (!directory_missing(dir)) {
    try {
      scan_entries(dir, "prep", prep_pattern(), &data_file_pattern(), {prep_files, prep_file_paths, prep_bytes});
    } catch (const std::exception& e) {
      spdlog::warn("Error reading prep files: {}", e.what());
    }
  }
  fs::path fragmented = dir / "fragmented";
  if (directory_missing(fragmented)) return;
  try {
    // Appends to the same lists and total as the walk above. A name present in both directories
    // appears twice in prep_files, and only its path tells the two apart.
    scan_entries(fragmented, fs::path("prep") / "fragmented", prep_pattern(), &data_file_pattern(),
                 {prep_files, prep_file_paths, prep_bytes});
  } catch (const std::exception& e) {
    spdlog::warn("Error reading fragmented prep files: {}", e.what());
  }
}

void LocalBackendConfig::read_tag_files() {
  tag_files.clear();
  tag_file_paths.clear();
  tag_bytes = 0;
  fs::path root = data_directory_path();
  if (directory_missing(root)) return;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      std::string collection = entry.path().filename().string();
      // Tag directories lie directly in the data directory, named by 32 hex digits; downloads,
      // public and prep do not match and are passed over.
      if (!std::regex_match(collection, tag_directory_pattern())) continue;
      // One try block spans all collections, so an error in one ends the whole tag scan and keeps
      // what was counted before it.
      scan_entries(entry.path(), collection, tag_file_pattern(), nullptr, {tag_files, tag_file_paths, tag_bytes});
    }
  } catch (const std::exception& e) {
    spdlog::warn("Error reading tag files: {}", e.what());
  }
}
