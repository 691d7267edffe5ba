#pragma once
// Runs one processing job at a time on its own thread: DOWNLOAD, PREP, stages
// ONE to THREE and FINALIZE, resuming from the collection's checkpoint. The GUI
// thread starts jobs, requests stops and reads `progress` every frame.
//
// Locks (start, progress, transfer, stage-object, heartbeat) are never held two
// at a time.

#include "common/config_struct.h"
#include "common/deployment_settings.h"
#include "common/local_backend_config.h"
#include "platform/aws/cloud_config.h"
#include "records/iq_metadatum.h"
#include "records/sky_metadatum.h"
#include "server/engine/job_records.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace spdlog { class logger; }
class AnonAwsAuthenticator;
class SDCMetadata;
class Tiler0;
class Tile0Merger;
class TilerN;

// The key table answered that it holds no key for a collection's uuid: a
// definite answer, unlike a request that failed.
class CollectionKeyNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The job's text when the key of its work in progress is not in the database.
extern const char* const kKeyNotFoundText;

// The user text of a download that ended with an HTTP error; each sentence
// with a link only when the deployment sets that link.
std::string http_error_text(int64_t http_code, const std::string& url, const DeploymentSettings& settings);

// Logs a summary of the collection's descriptor.
void log_collection_info(const std::shared_ptr<SDCMetadata>& d, const std::shared_ptr<spdlog::logger>& logger);

class Engine {
 public:
  // The authenticator may be none: local-only mode, no cloud request at all.
  explicit Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // False when a job runs; true once the job thread is started. Errors before
  // the thread starts (directories, bad options) are thrown with the running
  // flag cleared again.
  bool start(const ODAFileSet& files, const JobParams& params);
  // Any thread; returns at once.
  void request_stop(StopReason reason);
  bool is_running() const { return running.load(); }

  // Collection keys and cloud records.
  void gen_and_save_encryption_key(std::shared_ptr<SDCMetadata>& d);
  // False when the collection has no uuid file or no key can be looked up
  // (no login); throws on a failed lookup or an unusable key, and
  // CollectionKeyNotFound when the key table holds none.
  bool load_existing_encryption_key(std::string& uuid, std::array<uint8_t, 32>& key, std::array<uint8_t, 16>& iv,
                                    const std::string& directory, const std::string& collection_id);

  // The put outcomes of the collection record (new collection) and of the
  // final record; no request without a database client.
  Outcome<void> put_collection_record(const SDCMetadata& d);
  Outcome<void> update_collection_record(const SDCMetadata& d);
  // The collection record of a new collection while a login exists; adopts
  // the stored uuid, key and IV when the collection is already recorded.
  void save_collection_record(std::shared_ptr<SDCMetadata>& d);
  // The key table's key and IV of (uuid, collection id); false without a login.
  bool lookup_collection_key(const std::string& uuid, std::array<uint8_t, 32>& key, std::array<uint8_t, 16>& iv,
                             const std::string& collection_id);
  // The final collection record while a login exists; throws when it cannot
  // be written.
  void finalize_cloud_record(const std::shared_ptr<SDCMetadata>& d);

  // Stage PREP. The power range is reset only without a checkpoint
  // (checkpoint_stage < 0): stage ONE alone measures it, and a resumed job
  // skips stage ONE.
  static void initialize_sdc_metadata(const JobParams& params, const std::filesystem::path& downloads_directory,
                                      PrepProgress& prep, std::shared_ptr<SDCMetadata>& d,
                                      const std::shared_ptr<spdlog::logger>& logger,
                                      int32_t checkpoint_stage = kNoCheckpoint);

  // Stage FINALIZE and the forced clean.
  void finalize_and_cleanup(std::shared_ptr<SDCMetadata>& d);
  // Its steps up to the finalisation checkpoint of step 1: validate, write the
  // public metadata, move the data files, the final record, the public
  // descriptor and the uuid file.
  void publish_collection(std::shared_ptr<SDCMetadata>& d);
  bool validate_sds(const std::shared_ptr<SkyMetadataSet>& records);
  bool validate_iqs(const std::shared_ptr<IQMetadataSet>& records);
  static void force_clean(const std::string& prep_directory, const std::string& collection_id,
                          const std::shared_ptr<spdlog::logger>& logger);

  // Stage DOWNLOAD (engine_download.cpp).
  int32_t download_files();
  // download_files' first steps: the bookkeeping emptied, the deployment
  // settings read, one request per file. Every link is checked before any
  // request is made; a refused one throws naming it.
  void prepare_downloads();
  int32_t download_many(int32_t max_concurrent);
  void start_next_transfer(std::deque<DownloadRequest>& pending, std::vector<DownloadResult>& results,
                           std::vector<std::unique_ptr<ActiveTransfer>>& active);
  std::unique_ptr<ActiveTransfer> make_transfer(const DownloadRequest& request);
  void handle_ended_transfer(CURL* easy, CURLcode result, std::deque<DownloadRequest>& pending);
  // An attempt's teardown: transfers dropped (partial files stay), the multi
  // handle cleaned up, then the heartbeat thread stopped and joined.
  void drop_active_transfers();
  void stop_heartbeat();

  // Remote download controls (remote_controls.cpp).
  void download_heartbeat();
  bool check_prevent_switch();
  bool check_throttle();
  void send_download_summary(const std::string& link, int32_t curl_code, uint64_t http_code, uint64_t size_on_disk,
                             uint64_t expected_size, const std::string& computed_md5,
                             const std::string& expected_md5);
  bool reserve_download_slot();

  // The job and its stages.
  void set_job_params(const ODAFileSet& files, const JobParams& params);
  int32_t get_stage_from_checkpoint(std::shared_ptr<SDCMetadata>& d);
  void process_level_0(const std::shared_ptr<SDCMetadata>& d);
  void process_level_0_merge(const std::shared_ptr<SDCMetadata>& d);
  void process_level_N(const std::shared_ptr<SDCMetadata>& d);
  void engine_thread_func();
  void disk_space_monitor();

  EngineProgress progress;

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ConfigStruct> config;
  std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
  std::mutex start_mutex;
  std::atomic<bool> running{false};
  std::shared_ptr<std::thread> job_thread;

  std::mutex stage_mutex;  // the three live stage objects
  std::shared_ptr<Tiler0> tiler0;
  std::shared_ptr<Tile0Merger> merger;
  std::shared_ptr<TilerN> tilerN;

  CURLM* multi_handle = nullptr;  // only while download_many runs
  std::shared_ptr<AnonAwsAuthenticator> authenticator;
  std::shared_ptr<std::thread> disk_monitor_thread;
  // The monitor's own end: the running flag alone cannot tell it, since the
  // next start sets the flag again before it joins the old monitor.
  bool monitor_stop = false;  // under monitor_mutex
  std::mutex monitor_mutex;
  std::condition_variable monitor_cv;
  void stop_disk_monitor();

  // Heartbeat of the running download attempt.
  std::shared_ptr<std::thread> download_thread;
  std::atomic<bool> download_running{false};  // set and cleared under heartbeat_mutex
  std::condition_variable heartbeat_cv;
  std::mutex heartbeat_mutex;

  std::filesystem::path downloads_dir;
  LocalBackendConfig local_backend{LocalBackendConfig::Unpopulated{}};
  // Settings the running job reads, copied by start: the GUI edits the
  // configuration while jobs run.
  ConfigStruct::Server::Engine job_settings;
  // The deployment's names and links, copied by start and by the download
  // step: the job thread's. Other threads read the authenticator's.
  DeploymentSettings deployment;
  // The step of the finalisation checkpoint the job resumes from, -1 without
  // one; job thread only. From step 1 on the collection is published.
  int32_t finalize_step = -1;
  // A copy of the job thread's descriptor for other threads (the panel, the
  // archive query), stored under the progress mutex.
  void publish_descriptor(const std::shared_ptr<SDCMetadata>& d);
  // Text of a failed job: the kind of error and whether alpha logs are sent;
  // the sentence with the chat link only when the deployment sets one.
  std::string job_error_text(bool standard_exception) const;
};
