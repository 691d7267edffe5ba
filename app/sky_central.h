#pragma once
// The archive browser's model: the observed objects of the outside archive
// with their files (filled by one query thread), the user's next collection,
// the options of the next job, the active local backend and the one Engine.
//
// Locks: query_mutex guards the queue; objects_mutex the published objects;
// selected_object_mutex the viewed object; selection_mutex the next
// collection. The GUI takes selected_object_mutex before selection_mutex, and
// objects_mutex and selection_mutex are never held together.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/local_backend_config.h"
#include "records/oda_object.h"
#include "records/open_data_archive_file.h"
#include "server/engine/engine.h"

namespace spdlog { class logger; }
struct ConfigStruct;
class AnonAwsAuthenticator;
class BaseAuthenticator;
class DynamoDbClient;
class S3Client;

// The archive list in the archive-list bucket; its user metadata "md5" holds
// the object's MD5 as 32 lower-case hexadecimal characters.
inline constexpr const char* kArchiveListObjectKey = "oda_file_lists/oda_files_valid.fb";

// Kinds of archive query; the smallest queued kind runs first.
enum CentralQuery : int {
  CENTRAL_QUERY_IDLE = 0,
  CENTRAL_QUERY_OPEN_DATA_ARCHIVE = 1,  // database table scan; nothing queues it
  CENTRAL_QUERY_EXTERNAL_TAGS = 2,      // worker disabled
  CENTRAL_QUERY_ODA_LOCAL_FBS = 4,      // the list in the share directory
  CENTRAL_QUERY_ODA_S3_FBS = 5,         // the list refreshed from object storage first
};

using ODAObjectList = std::vector<std::shared_ptr<ODAObject>>;

// Files of earlier jobs (inputs named by a descriptor in a prep directory)
// and downloaded files (".raw" in a download directory), by local file name.
struct FileMarks {
  std::unordered_set<std::string> earlier_job_files;
  std::unordered_set<std::string> downloaded_files;
  // Sets the file's previous_job and downloaded flags.
  void apply(OpenDataArchiveFile& file) const;
};

class SkyCentral {
 public:
  // Starts the query thread; queues nothing. `authenticator` is empty in
  // local-only mode.
  explicit SkyCentral(std::shared_ptr<BaseAuthenticator> authenticator);
  // Stops and joins the query thread (a running worker finishes first), then
  // the engine stops and joins its job.
  ~SkyCentral();
  SkyCentral(const SkyCentral&) = delete;
  SkyCentral& operator=(const SkyCentral&) = delete;

  // Queues the query kind of server.skyvane_public.local.
  void request_archive_query();
  // The same with a stricter check of the policy; nothing calls it now.
  void query_open_data_archive();
  // Tags of other users are not supported; nothing calls it now.
  void query_external_tags();
  // The kind being run, 0 when idle (a queued kind that has not started is 0).
  int query_in_progress();
  void request_stop();

  // The active backend's copy, its directory text and the disk figures.
  void update_directories();
  // Never throws; the figures fall to 0 on any problem.
  void update_disk_space();
  // Takes selection_mutex; call update_collection_size_locked when holding it.
  void update_collection_size();
  void update_collection_size_locked();

  // Marks earlier-job and downloaded files, groups the files by object and
  // publishes the objects. Runs on the query thread.
  void populate_oda_objects(const std::shared_ptr<ODAFileSet>& files);
  // Reads the backends' prep and download directories again on the query
  // thread (a job ended); the next frame's apply_file_marks shows the result.
  void request_file_marks_refresh();
  // GUI thread: the refreshed marks onto the records on show, if any came.
  void apply_file_marks();

  // Selection (GUI thread).
  // Views `object`. When the next collection holds files of that object the
  // allowed files follow the rule; otherwise every file is allowed (a click
  // on one then asks whether to switch).
  void select_object(const std::shared_ptr<ODAObject>& object);
  // Empty when added; the file itself when it belongs to another object than
  // the next collection's (a switch request).
  std::shared_ptr<OpenDataArchiveFile> add_to_next_collection(const std::shared_ptr<OpenDataArchiveFile>& file);
  void remove_from_next_collection(const std::shared_ptr<OpenDataArchiveFile>& file);
  // "Yes" to "Switch Object?": the collection becomes exactly `file`.
  void switch_next_collection(const std::shared_ptr<OpenDataArchiveFile>& file);
  // Recomputes `allowed` on the viewed object's files; the caller holds selection_mutex.
  void update_allowed_files();

  // Views (GUI thread, Dear ImGui); defined in sky_central_views.cpp.
  void show_object_table();
  void show_object_info();
  void show_system_info();
  void show_file_plot(float height);
  void show_file_table(float height);
  void show_file_table_rows();
  void switch_object_modal(std::shared_ptr<OpenDataArchiveFile>& request);
  // The job panel's cells of the "controls_progress" row.
  void show_job_controls();
  void show_job_status();

  // Snapshots for views and tests.
  std::shared_ptr<const ODAObjectList> objects();
  std::shared_ptr<ODAObject> current_object();
  ODAFileSet next_collection_files();
  std::string next_collection_object_name();

 private:
  void handle_queries();
  FileMarks scan_file_marks();
  void query_open_data_archive_local_fbs_worker();
  void query_open_data_archive_s3_fbs_worker();
  void query_open_data_archive_worker();
  void query_external_tags_worker();
  void query_open_data_archive_local_yaml_worker();
  // Verifies and reads the list at `path`; the worker name leads its messages.
  void read_local_fbs(const std::filesystem::path& path, const char* worker);
  // Queues the policy's kind; false when the policy is not one of the three.
  bool queue_policy_query_locked();

  // The user-metadata "md5" of the object; empty on a failed request or
  // without a client; throws when the object carries no "md5".
  std::string s3_md5sum(const std::string& bucket, const std::string& key);
  // Replaces `path` atomically, and only with a body whose MD5 equals
  // `expected_md5` when that is given; nothing is replaced otherwise.
  enum class ListDownload { Written, Failed, WrongDigest };
  ListDownload download_s3_to_file(const std::string& bucket, const std::string& key, const std::string& path,
                                   bool overwrite, const std::string& expected_md5 = {});
  // The authenticator's clients; empty in local-only mode or when logged out.
  std::shared_ptr<S3Client> s3_client();
  std::shared_ptr<DynamoDbClient> dynamodb_client();
  // The deployment's archive-list bucket; empty without a login.
  std::string archive_list_bucket();
  // The engine's share of the login; none in local-only mode.
  static std::shared_ptr<AnonAwsAuthenticator> engine_authenticator(
      const std::shared_ptr<BaseAuthenticator>& authenticator);

 public:
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ConfigStruct> config;

  std::shared_ptr<std::thread> query_thread;
  std::mutex query_mutex;
  std::condition_variable query_cv;
  std::set<int> queued_queries;
  int current_query = CENTRAL_QUERY_IDLE;
  bool file_marks_refresh_requested = false;  // under query_mutex

  std::mutex file_marks_mutex;
  std::optional<FileMarks> pending_file_marks;  // from the query thread to the GUI

  std::mutex selection_mutex;
  ODAFileSet next_collection;
  std::string next_collection_object;

  double download_size_gb = 0.0;
  double collection_size_gb = 0.0;
  double free_space_gb = 0.0;
  double capacity_gb = 0.0;

  JobParams job_params;
  LocalBackendConfig local_backend{LocalBackendConfig::Unpopulated{}};
  std::string data_directory_text;
  std::shared_ptr<BaseAuthenticator> authenticator;
  std::atomic<bool> stop_requested{false};

  std::mutex objects_mutex;
  std::shared_ptr<ODAObjectList> oda_objects;

  std::mutex selected_object_mutex;
  int plot_axis_flags = 0;  // auto-fit for the one frame after an object was selected
  std::shared_ptr<ODAObject> selected_object;

  // The deployment's chat link for the job panel's texts; empty when none is set.
  std::string chat_invite_link;
  bool job_started = false;  // GUI thread: a job started here has not been seen ending

  Engine engine;
};
