#pragma once
// The records one job shares between the job thread, its helper threads and
// the job panel: the enumerations with their names, the job options, the
// per-stage progress records, the download records and the progress block.
//
// Numbers the panel reads every frame without a lock are atomics; texts, the
// job options and the download lists are read under their mutexes.

#include "platform/aws/attribute_value.h"
#include "records/open_data_archive_file.h"
#include "common/stage_progress.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog { class logger; }
class AnonAwsAuthenticator;
class SDCMetadata;

enum class JobState : int32_t {
  NOT_STARTED = 0,
  IDLE = 1,
  RUNNING = 2,
  FAILED = 3,
  STOPPED = 4,
  COMPLETED = 5,
  PREVENT_DAV_DOWNLOADS = 6,
  THROTTLE_DAV_DOWNLOADS = 7,
  LOW_DISK_SPACE = 8,
};

enum class JobStage : int32_t {
  DOWNLOAD = 0,
  VERIFY_MD5 = 1,  // never set: MD5 checks run inside DOWNLOAD
  PREP = 2,
  ONE = 3,
  TWO = 4,
  THREE = 5,
  FINALIZE = 6,
};

enum class StopReason : int32_t {
  CONTINUE = 0,
  LOW_DISK_SPACE = 1,
  USER_REQUEST = 2,
  ENGINE_DESTRUCT = 3,
  PREVENT_SWITCH = 4,
  THROTTLE_SWITCH = 5,
};

enum class DownloadFileState : int32_t {
  UNKNOWN = -1,
  SUCCESS = 1,
  SIZE_MISMATCH = 2,
  MD5_MISMATCH = 3,
  CURL_ERROR = 4,
  HTTP_ERROR = 6,
};

// Names as logs and cloud records use them; other values give "UNKNOWN-{n}"
// (state, stage) or "UNKNOWN" (stop reason, download state).
std::string job_state_name(JobState state);
std::string job_stage_name(JobStage stage);
std::string stop_reason_name(StopReason reason);
std::string download_file_state_name(DownloadFileState state);

// The checkpoint stage of a collection that has none.
inline constexpr int32_t kNoCheckpoint = INT32_MIN;

// Largest FFT length a job accepts: 2^24 samples (a 128 MiB complex double
// row per polarisation); bin sizes asking for more are refused.
inline constexpr uint64_t kMaxNfft = uint64_t{1} << 24;

// The options of one job.
struct JobParams {
  // Defaults; enable_iq from server.engine.iq_default (false without a configuration).
  JobParams();

  bool swap_iq = false;
  bool inv_chan_order = false;
  bool enable_iq = false;
  bool download_only = false;
  float desired_bin_size = 10.0f;  // Hz
  bool force_clean = false;
  int64_t limit_num_ffts = 0;  // 0: no limit
  ODAFileSet files;
  std::string uuid;           // the job's id, made by prepare
  std::string collection_id;  // made by prepare
  std::shared_ptr<SDCMetadata> sdc;  // made on first use by sdc_metadata

  // 1 / tbin of the first file (Hz); throws when there is no file or tbin <= 0.
  double sample_rate() const;
  // nfft for this sample rate and bin size; throws on a bin size that gives
  // no usable FFT length (<= 0, not finite, too small, at or above the rate).
  uint64_t nfft() const;
  // Checks every link as the download step does, makes a new uuid, checks
  // every file's rate against the first, computes the collection id. Throws
  // std::runtime_error on bad options.
  void prepare();
  // The job's descriptor holder itself, made on first use, so a replacement
  // is seen by every later step.
  std::shared_ptr<SDCMetadata>& sdc_metadata();
  // The database "job_params" map.
  AttributeValue toDynamo() const;
};

struct PrepProgress {
  std::atomic<int64_t> file_index{-1};  // index in files of the file being read; -1 before the first
  std::atomic<double> total{0.0};      // stage ONE's work: sum of bandwidth (Hz) x duration (s)
};

struct FinalizeProgress {
  std::atomic<uint64_t> file_index{0};  // data file being moved
  std::atomic<uint64_t> file_count{0};
  std::atomic<int64_t> start_time{0};
  std::atomic<int64_t> elapsed{0};

  void reset(int64_t now_seconds) {
    file_index.store(0);
    file_count.store(0);
    start_time.store(now_seconds);
    elapsed.store(0);
  }
};

struct DownloadRequest {
  std::string url;
  std::string path;  // downloads directory / file name of the link
  uint64_t expected_size = 0;
  std::string expected_md5;
  int64_t file_number = 0;  // 1-based position in the file set
};

// One running transfer. The destructor cleans up a non-null easy handle and
// closes a non-null file; the owner removes the handle from the multi handle
// first (or nulls the members after releasing them itself).
struct ActiveTransfer {
  ActiveTransfer();
  explicit ActiveTransfer(const DownloadRequest& request);
  ~ActiveTransfer();
  ActiveTransfer(const ActiveTransfer&) = delete;
  ActiveTransfer& operator=(const ActiveTransfer&) = delete;

  CURL* easy = nullptr;
  FILE* file = nullptr;
  std::string url;
  std::string path;
  char error_buffer[256] = {};
  uint64_t expected_size = 0;
  std::string expected_md5;
  int64_t file_number = 0;
  int64_t range_start = 0;
  int64_t range_end = 0;  // one past the last byte; 0: open-ended or no range
  // The write callback's bound: the listed size less what was on disk.
  uint64_t write_limit = 0;
  uint64_t written = 0;   // bytes this transfer wrote to file
  bool oversize = false;  // the server sent more than write_limit
  int64_t dl_total = 0;
  int64_t dl_now = 0;
  std::chrono::steady_clock::time_point start_time;
  std::chrono::steady_clock::time_point last_update;
  std::mutex mutex;  // dl_total, dl_now, last_update and the statistics' computation
  std::atomic<double> elapsed{0.0};
  std::atomic<double> rate{0.0};
  std::atomic<double> eta{-1.0};
  std::atomic<double> percent{0.0};

  void update_stats();
};

struct DownloadResult {
  DownloadResult() = default;
  explicit DownloadResult(const DownloadRequest& request);

  std::string url;
  std::string path;
  uint64_t expected_size = 0;
  std::string expected_md5;
  int64_t file_number = 0;
  int32_t curl_code = 0;
  int64_t http_code = 0;
  std::string error_text;
  uint64_t bytes_received = 0;  // written by the transfer that made this result; 0 when none ran
  double rate = 0.0;
  double percent = 100.0;
  double md5_progress = 0.0;  // 0 none, 1 running, 100 known
  std::future<std::string> md5_task;
  std::string computed_md5;
  DownloadFileState state = DownloadFileState::UNKNOWN;
};

// The progress block of the Engine.
class EngineProgress {
 public:
  explicit EngineProgress(std::shared_ptr<AnonAwsAuthenticator> authenticator);

  void reset();
  void set_error_msg(const std::string& text);
  // Stores the value under the progress mutex, then writes the progress item.
  void set_state(JobState value);
  void set_stage(JobStage value);
  // State FAILED with its user text and its cause (the failure's own
  // message, for the panel; never sent with the progress item), stored
  // together, then the progress item: the item that ends the job carries the text.
  void set_failed(const std::string& text, const std::string& cause);
  // set_state only while the job has not ended (NOT_STARTED or RUNNING), in
  // one step with that test: a helper thread never replaces an end state.
  bool set_state_while_live(JobState value);
  // The progress item of the job; failures are only logged.
  void put_item();
  JobState stage_state(JobStage s) const;
  // Sum of the active transfers' rates, under the transfer mutex.
  double total_download_rate();

  // Copies under the progress mutex, for other threads.
  std::string error_msg_copy() const;
  std::string error_cause_copy() const;
  std::string collection_id_copy() const;
  JobParams job_params_copy() const;

  mutable std::mutex mutex;  // the texts and the job options
  std::atomic<JobState> state{JobState::NOT_STARTED};
  std::atomic<JobStage> stage{JobStage::DOWNLOAD};
  std::string error_msg;
  std::string error_cause;
  JobParams job_params;
  std::string collection_id;
  std::string prep_dir;
  std::string public_dir;
  std::atomic<int64_t> start_time{0};
  std::atomic<int64_t> duration{0};

  // Download bookkeeping (filled by the download step).
  std::vector<DownloadRequest> requests;
  std::vector<std::unique_ptr<ActiveTransfer>> active_transfers;
  std::vector<DownloadResult> results;
  std::mutex transfer_mutex;  // active_transfers and results
  std::atomic<uint64_t> selection_hash{0};
  std::atomic<uint64_t> file_count{0};
  std::atomic<double> download_rate{0.0};  // last total_download_rate, stored by the heartbeat

  PrepProgress prep_progress;
  StageProgress one_progress;
  StageProgress two_progress;
  StageProgress three_progress;
  FinalizeProgress finalize_progress;

  std::shared_ptr<AnonAwsAuthenticator> authenticator;
  std::shared_ptr<spdlog::logger> logger;
};

int64_t unix_now_seconds();
