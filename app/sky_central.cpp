#include "app/sky_central.h"

#include <spdlog/spdlog.h>

#include <array>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "app/collection_selection.h"
#include "common/atomic_file.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/deployment_settings.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/collection_file.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/download_link.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kListFileName = "oda_files_valid.fb";
constexpr const char* kListYamlFileName = "oda_files_valid.yaml";
constexpr int kAutoFitAxisFlag = 2048;
constexpr int kS3Attempts = 3;  // downloads per refresh; the digest is read once more after them

// The whole file, or nothing after an error line.
std::optional<std::string> read_whole_file(const fs::path& path, spdlog::logger& logger) {
  // The deleter closes the file on every return path and is not called for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    logger.error("Failed to open {}", path.string());
    return std::nullopt;
  }
  std::string bytes;
  std::array<char, 1 << 16> buffer;
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) bytes.append(buffer.data(), n);
  // fread gives 0 both at the end and on an error. Only ferror tells them apart, and after an
  // error the bytes read so far are dropped.
  if (std::ferror(file.get())) {
    logger.error("Failed to read {}", path.string());
    return std::nullopt;
  }
  return bytes;
}

// The list's root offset must be a positive multiple of 4 inside a buffer of
// at least 12 bytes before the FlatBuffers verifier walks the tables.
std::optional<ODAFileList> verify_and_read_list(const std::string& bytes) {
  if (bytes.size() < 12) return std::nullopt;
  int32_t root = 0;
  std::memcpy(&root, bytes.data(), sizeof root);  // little-endian host
  // In a 12-byte buffer a root of 8 passes, 10 fails as no multiple of 4, and 12 fails as outside
  // the buffer. The sign is tested before the cast, which would turn a negative value into a huge
  // one.
  if (root <= 0 || root % 4 != 0 || static_cast<size_t>(root) >= bytes.size()) return std::nullopt;
  return read_oda_file_list(bytes.data(), bytes.size());
}

// Entries that the set treats as equal collapse into one, so the logged counts can be lower than
// the list's length.
std::shared_ptr<ODAFileSet> to_set(const ODAFileList& list) {
  auto set = std::make_shared<ODAFileSet>();
  for (const auto& file : list) set->insert(file);
  return set;
}

// Entries with the extension `ext` (not recursive) in one directory of every
// backend, enabled or not; a missing directory is logged with `missing`, a
// directory that cannot be read gives what was read before the error.
std::vector<fs::path> backend_entries(const std::vector<LocalBackendConfig>& backends,
                                      fs::path (LocalBackendConfig::*directory_of)() const,
                                      fmt::format_string<std::string> missing, const std::string& ext,
                                      spdlog::logger& logger) {
  std::vector<fs::path> found;
  for (const auto& backend : backends) {
    // The member pointer chooses the directory, so one scan serves both the prep and the download
    // directories.
    const fs::path dir = (backend.*directory_of)();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      logger.info(missing, dir.string());
      continue;
    }
    fs::directory_iterator it(dir, ec);
    // increment(ec) reports an error instead of throwing, as the ++ of a range-based loop would,
    // so one bad directory does not end the scan of the others.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ext) found.push_back(it->path());
    }
    if (ec) logger.error("populate_oda_objects: cannot read {}: {}", dir.string(), ec.message());
  }
  return found;
}

}  // namespace

SkyCentral::SkyCentral(std::shared_ptr<BaseAuthenticator> authenticator_in)
    : config(Config::config_struct()), job_params(), engine(engine_authenticator(authenticator_in)) {
  logger = named_logger("SkyCentral");
  logger->debug("SkyCentral constructor");
  update_directories();
  authenticator = std::move(authenticator_in);
  if (const auto login = engine_authenticator(authenticator); login && login->deployment()) {
    chat_invite_link = login->deployment()->chat_invite_link;
  } else if (const auto load = load_deployment_settings(Config::share_path()); load.settings) {
    chat_invite_link = load.settings->chat_invite_link;
  }
  update_disk_space();
  query_thread = std::make_shared<std::thread>(&SkyCentral::handle_queries, this);
}

SkyCentral::~SkyCentral() {
  logger->debug("SkyCentral destructor");
  // The flag must be set before the join, or the worker would never leave its loop. A query that
  // is already running is waited for.
  request_stop();
  logger->debug("SkyCentral destructor: requested stop");
  if (query_thread && query_thread->joinable()) {
    logger->debug("SkyCentral destructor: joining thread");
    query_thread->join();
    logger->debug("SkyCentral destructor: joined thread");
  }
  query_thread.reset();
  {
    std::lock_guard lock(query_mutex);
    queued_queries.clear();
  }
  authenticator.reset();
  logger->debug("SkyCentral destructor complete");
}

// ---- queries --------------------------------------------------------------

bool SkyCentral::queue_policy_query_locked() {
  // The caller holds query_mutex. "require" and "allow" both read the list on disk, "prevent"
  // compares it with S3 first, and other values queue nothing and return false.
  const std::string& policy = config->server.skyvane_public.local;
  if (policy == "require" || policy == "allow") {
    queued_queries.insert(CENTRAL_QUERY_ODA_LOCAL_FBS);
  } else if (policy == "prevent") {
    queued_queries.insert(CENTRAL_QUERY_ODA_S3_FBS);
  } else {
    return false;
  }
  return true;
}

// The form used by the window: a wrong policy gives a warning and no query, unlike
// query_open_data_archive(), which throws.
void SkyCentral::request_archive_query() {
  {
    std::lock_guard lock(query_mutex);
    if (!queue_policy_query_locked())
      logger->warn("Invalid value for server.local. Must be one of require, allow, prevent");
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  query_cv.notify_all();
}

void SkyCentral::query_open_data_archive() {
  logger->debug("query_open_data_archive");
  // Once a stop is requested the worker takes no more work, so nothing is queued.
  if (stop_requested) {
    logger->info("query_open_data_archive stop requested");
    return;
  }
  {
    std::lock_guard lock(query_mutex);
    if (!queue_policy_query_locked()) throw std::runtime_error("DEVELOPER ERROR. Unhandled CentralQuery type");
  }
  query_cv.notify_all();
}

void SkyCentral::query_external_tags() {
  logger->debug("query_external_tags");
  if (stop_requested)
    logger->info("query_external_tags stop requested");
  else
    logger->error("query_external_tags not currently supported.");
}

int SkyCentral::query_in_progress() {
  std::lock_guard lock(query_mutex);
  // Gives the kind being worked on. A request still waiting in the queue does not show here.
  return current_query;
}

void SkyCentral::request_stop() {
  stop_requested = true;
  query_cv.notify_all();
}

void SkyCentral::handle_queries() {
  logger->debug("handle_queries");
  while (!stop_requested) {
    int kind = CENTRAL_QUERY_IDLE;
    bool refresh_marks = false;
    {
      std::unique_lock lock(query_mutex);
      while (queued_queries.empty() && !file_marks_refresh_requested) {
        query_cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (stop_requested) return;
      }
      if (queued_queries.empty()) {
        refresh_marks = true;
        file_marks_refresh_requested = false;
      } else {
        kind = *queued_queries.begin();
        queued_queries.erase(queued_queries.begin());
        current_query = kind;
      }
    }
    if (refresh_marks) {
      // Not a query (nothing reports it in progress): the browser stays
      // usable while the directories are read.
      try {
        FileMarks marks = scan_file_marks();
        std::lock_guard lock(file_marks_mutex);
        pending_file_marks = std::move(marks);
      } catch (const std::exception& e) {
        logger->error("Exception in handle_queries: {}", e.what());
      }
      continue;
    }
    logger->debug("handle_queries: Got query request {}", kind);
    try {
      switch (kind) {
        case CENTRAL_QUERY_IDLE:
          logger->debug("handle_queries: How was an idle query added to the queue?");
          break;
        case CENTRAL_QUERY_OPEN_DATA_ARCHIVE:
          query_open_data_archive_worker();
          break;
        case CENTRAL_QUERY_EXTERNAL_TAGS:
          query_external_tags_worker();
          break;
        case CENTRAL_QUERY_ODA_LOCAL_FBS:
          query_open_data_archive_local_fbs_worker();
          break;
        case CENTRAL_QUERY_ODA_S3_FBS:
          query_open_data_archive_s3_fbs_worker();
          break;
        default:
          logger->critical("IMPLEMENT ME");
          break;
      }
    } catch (const std::exception& e) {
      logger->error("Exception in handle_queries: {}", e.what());
    } catch (...) {
      // Anything else would end the process from this thread.
      logger->error("Exception in handle_queries: unknown error");
    }
    logger->debug("handle_queries complete. notify idle");
    {
      std::lock_guard lock(query_mutex);
      current_query = CENTRAL_QUERY_IDLE;
    }
    query_cv.notify_all();
  }
}

void SkyCentral::query_external_tags_worker() { logger->error("query_external_tags_worker currently disabled"); }

// Shared by both FlatBuffers workers; `worker` only names the caller in the log. Each early return
// comes before populate_oda_objects(), so the list on display is kept.
void SkyCentral::read_local_fbs(const fs::path& path, const char* worker) {
  const auto bytes = read_whole_file(path, *logger);
  if (!bytes) return;
  const auto list = verify_and_read_list(*bytes);
  if (!list) {
    logger->error("Could not verify {}", path.string());
    return;
  }
  logger->debug("Reading data from {}", path.string());
  const auto files = to_set(*list);
  logger->debug("{} returned {} items", worker, files->size());
  populate_oda_objects(files);
}

void SkyCentral::query_open_data_archive_local_fbs_worker() {
  logger->debug("query_oda_local_fbs");
  const fs::path path = Config::share_path() / kListFileName;
  // This worker never downloads: without the file on disk the query ends here.
  if (!file_exists(path)) {
    logger->error("{} doesn't exist. Cannot perform query", path.string());
    return;
  }
  read_local_fbs(path, "query_open_data_archive_local_fbs_worker");
  logger->debug("query_open_data_archive_local_fbs_worker complete.");
}

void SkyCentral::query_open_data_archive_s3_fbs_worker() {
  logger->debug("query_oda_local_fbs");
  const fs::path path = Config::share_path() / kListFileName;
  const std::string bucket = archive_list_bucket();
  const std::string key = kArchiveListObjectKey;
  std::string local_md5;
  if (file_exists(path)) {
    local_md5 = md5_file_hex(path);
    logger->debug("current oda_file_valid.fb from s3 md5sum = {}", local_md5);
  }

  for (int attempt = 0; attempt < kS3Attempts; ++attempt) {
    const std::string remote = s3_md5sum(bucket, key);
    if (remote == local_md5) {
      logger->debug("oda_file_valid.fb md5sum matches");
      break;
    }
    logger->debug("oda_file_valid.fb md5sum differs");
    const ListDownload got = download_s3_to_file(bucket, key, path.string(), true, remote);
    // A body that is not the published one (a copy in the middle of being
    // replaced) is fetched again; a request that failed ends the query.
    if (got == ListDownload::WrongDigest) continue;
    if (got == ListDownload::Failed) {
      logger->error("{} download failed. Cannot perform query", path.string());
      return;
    }
    local_md5 = md5_file_hex(path);
  }
  if (s3_md5sum(bucket, key) != local_md5) {
    logger->error("{} download failed. Cannot perform query", path.string());
    return;
  }
  logger->debug("oda_file_valid.fb md5sum matches");

  read_local_fbs(path, "query_open_data_archive_s3_fbs_worker");
  logger->debug("query_open_data_archive_s3_fbs_worker complete");
}

void SkyCentral::query_open_data_archive_local_yaml_worker() {
  logger->debug("query_oda_local_yaml");
  const fs::path path = Config::share_path() / kListYamlFileName;
  if (!file_exists(path)) {
    logger->error("{} doesn't exist. Cannot perform query", path.string());
    return;
  }
  logger->debug("Loading file {}", path.string());
  const auto text = read_whole_file(path, *logger);
  if (!text) return;
  logger->debug("Reading data from {}", path.string());
  // If the parser throws, the statement below is not reached and the current list stays.
  const auto files = to_set(read_oda_file_list_yaml(*text));
  logger->debug("query_open_data_archive_local_yaml_worker returned {} items", files->size());
  populate_oda_objects(files);
}

// ---- populate -------------------------------------------------------------

FileMarks SkyCentral::scan_file_marks() {
  const std::vector<LocalBackendConfig> backends = config->server.local_backends;

  FileMarks marks;
  for (const auto& entry : backend_entries(backends, &LocalBackendConfig::prep_path,
                                           "populate_oda_objects: prep_dir {} does not exist", ".sdc", *logger)) {
    logger->debug("populate_oda_objects: reading {}", entry.string());
    // One unreadable descriptor or key record must not cost the whole list.
    try {
      std::string uuid;
      std::array<uint8_t, 32> key{};
      std::array<uint8_t, 16> iv{};
      bool loaded = false;
      try {
        loaded = engine.load_existing_encryption_key(uuid, key, iv, entry.parent_path().string(),
                                                     entry.stem().string());
      } catch (const std::exception& e) {
        logger->warn("populate_oda_objects: {}: {}", entry.string(), e.what());
      }
      if (!loaded) {
        logger->debug("Failed to load encryption key for {}", entry.string());
        continue;
      }
      const auto collection = loadSDC(entry.string(), logger, key.data(), iv.data());
      if (!collection) {
        logger->error("populate_oda_objects: failed to load {}", entry.string());
        continue;
      }
      for (const auto& input : collection->descriptor->iqFiles) {
        logger->debug("populate_oda_objects: adding {}", input.filename);
        marks.earlier_job_files.insert(input.filename);
      }
    } catch (const std::exception& e) {
      logger->error("populate_oda_objects: failed to load {}: {}", entry.string(), e.what());
    }
  }

  for (const auto& entry :
       backend_entries(backends, &LocalBackendConfig::downloads_path,
                       "populate_oda_objects: download directory {} does not exist", ".raw", *logger)) {
    logger->debug("populate_oda_objects: adding {}", entry.string());
    marks.downloaded_files.insert(entry.filename().string());
  }
  return marks;
}

void FileMarks::apply(OpenDataArchiveFile& file) const {
  // A link without a usable local name can be neither an input nor a download.
  std::string name;
  try {
    name = link_file_name(file.downlink_link);
  } catch (const std::exception&) {
    return;
  }
  file.previous_job = earlier_job_files.count(name) > 0;
  file.downloaded = downloaded_files.count(name) > 0;
}

void SkyCentral::populate_oda_objects(const std::shared_ptr<ODAFileSet>& files) {
  const FileMarks marks = scan_file_marks();

  logger->debug("populate_oda_objects...");
  auto objects = std::make_shared<ODAObjectList>();
  std::unordered_map<std::string, std::shared_ptr<ODAObject>> by_name;
  for (const auto& file : *files) {
    auto& object = by_name[file->object];
    if (!object) {
      object = std::make_shared<ODAObject>(file);
      objects->push_back(object);
    } else {
      object->add_file(file);
    }
    marks.apply(*file);
  }

  std::lock_guard lock(objects_mutex);
  oda_objects = std::move(objects);
}

void SkyCentral::request_file_marks_refresh() {
  {
    std::lock_guard lock(query_mutex);
    file_marks_refresh_requested = true;
  }
  query_cv.notify_all();
}

void SkyCentral::apply_file_marks() {
  std::optional<FileMarks> marks;
  {
    std::lock_guard lock(file_marks_mutex);
    marks.swap(pending_file_marks);
  }
  if (!marks) return;
  // The records on show: the published objects, the viewed object (perhaps
  // of an earlier query) and the next collection.
  {
    std::lock_guard lock(objects_mutex);
    if (oda_objects)
      for (const auto& object : *oda_objects)
        for (const auto& file : *object->files) marks->apply(*file);
  }
  {
    std::lock_guard lock(selected_object_mutex);
    if (selected_object)
      for (const auto& file : *selected_object->files) marks->apply(*file);
  }
  std::lock_guard lock(selection_mutex);
  for (const auto& file : next_collection) marks->apply(*file);
}

// ---- directories and sizes ------------------------------------------------

void SkyCentral::update_directories() {
  const auto& backends = config->server.local_backends;
  const int32_t index = config->server.current_local_backend;
  if (index >= 0 && static_cast<size_t>(index) < backends.size()) {
    // A copy: later edits of the settings have no effect here until this method is called again.
    local_backend = backends[static_cast<size_t>(index)];
  } else {
    // No usable backend: the start button then reports it missing.
    logger->warn("update_directories: server.current_local_backend {} is not a configured backend", index);
    local_backend = LocalBackendConfig(LocalBackendConfig::Unpopulated{});
    local_backend.enable = false;
  }
  data_directory_text = local_backend.data_directory_path().string();
  update_disk_space();
}

void SkyCentral::update_disk_space() {
  // Zeroed first, so a missing directory or a failed query shows 0 instead of the previous
  // backend's figures.
  free_space_gb = 0.0;
  capacity_gb = 0.0;
  const fs::path p = local_backend.data_directory_path();
  std::error_code ec;
  if (p.empty() || !fs::exists(p, ec)) {
    logger->info("update_disk_space: path {} does not exist", p.string());
    return;
  }
  const fs::space_info space = fs::space(p, ec);
  if (ec) {
    logger->error("update_disk_space: {}", ec.message());
    return;
  }
  // `available` is the space an unprivileged process may use, which can be less than the free
  // space. The unit is the decimal gigabyte: 500,000,000,000 bytes give 500.
  free_space_gb = static_cast<double>(space.available) * 1e-9;
  capacity_gb = static_cast<double>(space.capacity) * 1e-9;
}

// For callers without the lock. Those that already hold selection_mutex call the _locked form,
// since a plain mutex must not be locked twice by one thread.
void SkyCentral::update_collection_size() {
  std::lock_guard lock(selection_mutex);
  update_collection_size_locked();
}

void SkyCentral::update_collection_size_locked() {
  const auto size = estimate_collection_size(next_collection, job_params.download_only, job_params.enable_iq);
  download_size_gb = size.download_gb;
  collection_size_gb = size.collection_gb;
  update_disk_space();
}

// ---- selection ------------------------------------------------------------

void SkyCentral::select_object(const std::shared_ptr<ODAObject>& object) {
  logger->debug("selected_object = {}", object->name);
  // Two mutexes are held from here on, taken as selected object first, then selection. Code that
  // needs both has to keep this order to avoid a deadlock.
  std::lock_guard object_lock(selected_object_mutex);
  selected_object = object;
  plot_axis_flags = kAutoFitAxisFlag;
  std::lock_guard selection_lock(selection_mutex);
  // Only the object that the next collection belongs to has files restricted by the ones already
  // chosen; for another object every file is open to choice.
  if (!next_collection.empty() && next_collection_object == object->name) {
    update_allowed_files();
  } else {
    for (const auto& file : *object->files) file->allowed = true;
  }
  logger->debug("selected_object radio button done");
}

// Returns null when the file was added. A file of another object is handed back with nothing
// changed, and switch_next_collection() can then start over with it.
std::shared_ptr<OpenDataArchiveFile> SkyCentral::add_to_next_collection(
    const std::shared_ptr<OpenDataArchiveFile>& file) {
  logger->debug("add_to_next_collection");
  {
    std::lock_guard lock(selection_mutex);
    if (!next_collection_object.empty()) {
      logger->debug("next collection object is {}", next_collection_object);
      if (file->object != next_collection_object) {
        // Released before returning: the caller asks whether to switch.
        logger->debug("switch_object. Returning item");
        return file;
      }
    } else {
      logger->debug("next collection object is empty. Setting to {}", file->object);
      next_collection_object = file->object;
    }
  }
  std::lock_guard lock(selection_mutex);
  // The lock was released in between, so the object's name is checked again before the file goes
  // in.
  if (next_collection_object != file->object)
    throw std::runtime_error("DEVELOPER ERROR. next_collection_object != item->object");
  file->selected = true;
  next_collection.insert(file);
  // Follows the insertion, because the allowed files and the sizes are both worked out from
  // next_collection.
  update_allowed_files();
  update_collection_size_locked();
  logger->debug("{} items in next_collection", next_collection.size());
  return nullptr;
}

void SkyCentral::remove_from_next_collection(const std::shared_ptr<OpenDataArchiveFile>& file) {
  std::lock_guard lock(selection_mutex);
  file->selected = false;
  next_collection.erase(file);
  // An empty collection belongs to no object, so the next file added may come from any of them.
  if (next_collection.empty()) next_collection_object.clear();
  update_allowed_files();
  update_collection_size_locked();
  logger->debug("{} items in next_collection", next_collection.size());
}

void SkyCentral::switch_next_collection(const std::shared_ptr<OpenDataArchiveFile>& file) {
  std::lock_guard lock(selection_mutex);
  // The old members lose their mark before clear(), which drops the pointers needed to reach them.
  for (const auto& member : next_collection) member->selected = false;
  next_collection.clear();
  next_collection_object = file->object;
  file->selected = true;
  next_collection.insert(file);
  update_allowed_files();
  update_collection_size_locked();
}

// Called with selection_mutex held, since it reads next_collection. Without a selected object
// there are no files to mark.
void SkyCentral::update_allowed_files() {
  if (!selected_object) return;
  mark_allowed_files(*selected_object->files, next_collection, *logger);
}

// ---- snapshots ------------------------------------------------------------

std::shared_ptr<const ODAObjectList> SkyCentral::objects() {
  // The lock covers only the copy of the pointer. A later query replaces the list and does not
  // alter it, so the caller may walk the result without a lock.
  std::lock_guard lock(objects_mutex);
  return oda_objects;
}

std::shared_ptr<ODAObject> SkyCentral::current_object() {
  std::lock_guard lock(selected_object_mutex);
  return selected_object;
}

ODAFileSet SkyCentral::next_collection_files() {
  std::lock_guard lock(selection_mutex);
  // Copies the set, but its elements are shared pointers: membership is frozen for the caller,
  // while the files' flags can still change.
  return next_collection;
}

std::string SkyCentral::next_collection_object_name() {
  std::lock_guard lock(selection_mutex);
  return next_collection_object;
}
