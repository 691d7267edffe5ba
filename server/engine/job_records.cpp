#include "server/engine/job_records.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "common/utilities.h"
#include "records/sdc_metadata.h"
#include "server/engine/download_link.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

namespace {

constexpr int32_t kTileSide = 1024;

// There is no default case, so compilers can warn when a new enumerator is not listed. A value
// outside the enum ends in nullptr, which job_state_name turns into a numbered text, such as
// "UNKNOWN-42" for 42.
const char* state_text(JobState state) {
  switch (state) {
    case JobState::NOT_STARTED: return "NOT_STARTED";
    case JobState::IDLE: return "IDLE";
    case JobState::RUNNING: return "RUNNING";
    case JobState::FAILED: return "FAILED";
    case JobState::STOPPED: return "STOPPED";
    case JobState::COMPLETED: return "COMPLETED";
    case JobState::PREVENT_DAV_DOWNLOADS: return "PREVENT_DAV_DOWNLOADS";
    case JobState::THROTTLE_DAV_DOWNLOADS: return "THROTTLE_DAV_DOWNLOADS";
    case JobState::LOW_DISK_SPACE: return "LOW_DISK_SPACE";
  }
  return nullptr;
}

const char* stage_text(JobStage stage) {
  switch (stage) {
    case JobStage::DOWNLOAD: return "DOWNLOAD";
    case JobStage::VERIFY_MD5: return "VERIFY_MD5";
    case JobStage::PREP: return "PREP";
    case JobStage::ONE: return "ONE";
    case JobStage::TWO: return "TWO";
    case JobStage::THREE: return "THREE";
    case JobStage::FINALIZE: return "FINALIZE";
  }
  return nullptr;
}

// Both prepare() and sdc_metadata() take their inputs from here, so the collection id and the
// metadata are built from the same names and MD5 sums in the same order.
std::vector<IQFile> input_list(const ODAFileSet& files) {
  std::vector<IQFile> list;
  list.reserve(files.size());
  for (const auto& f : files) list.emplace_back(link_file_name(f->downlink_link), f->md5_sum);
  return list;
}

// Turns the time per sample into samples per second: a tbin of 0.00001 gives 100000. The negated
// test also catches NaN, and an infinite tbin is refused because it would give a rate of 0.
double rate_of(const OpenDataArchiveFile& file) {
  if (!(file.tbin > 0.0) || !std::isfinite(file.tbin)) {
    throw std::runtime_error(
        fmt::format("Archive file {} has no usable time per sample (tbin {})", file.downlink_link, file.tbin));
  }
  return 1.0 / file.tbin;
}

}  // namespace

std::string job_state_name(JobState state) {
  if (const char* t = state_text(state)) return t;
  return fmt::format("UNKNOWN-{:d}", static_cast<int32_t>(state));
}

std::string job_stage_name(JobStage stage) {
  if (const char* t = stage_text(stage)) return t;
  return fmt::format("UNKNOWN-{:d}", static_cast<int32_t>(stage));
}

std::string stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::CONTINUE: return "CONTINUE";
    case StopReason::LOW_DISK_SPACE: return "LOW_DISK_SPACE";
    case StopReason::USER_REQUEST: return "USER_REQUEST";
    case StopReason::ENGINE_DESTRUCT: return "ENGINE_DESTRUCT";
    case StopReason::PREVENT_SWITCH: return "PREVENT_SWITCH";
    case StopReason::THROTTLE_SWITCH: return "THROTTLE_SWITCH";
  }
  return "UNKNOWN";
}

std::string download_file_state_name(DownloadFileState state) {
  switch (state) {
    case DownloadFileState::UNKNOWN: return "UNKNOWN";
    case DownloadFileState::SUCCESS: return "SUCCESS";
    case DownloadFileState::SIZE_MISMATCH: return "SIZE_MISMATCH";
    case DownloadFileState::MD5_MISMATCH: return "MD5_MISMATCH";
    case DownloadFileState::CURL_ERROR: return "CURL_ERROR";
    case DownloadFileState::HTTP_ERROR: return "HTTP_ERROR";
  }
  return "UNKNOWN";
}

// Wall-clock time, which can jump when the system clock is set. Transfer timing uses the steady
// clock instead.
int64_t unix_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- JobParams ----

JobParams::JobParams() {
  try {
    enable_iq = Config::config_struct()->server.engine.iq_default;
  } catch (const std::runtime_error&) {
    enable_iq = false;  // no configuration loaded (tools, tests)
  }
}

// Only the first file is looked at; prepare() is what checks that the others agree with it.
double JobParams::sample_rate() const {
  if (files.empty()) throw std::runtime_error("The job has no files");
  return rate_of(**files.begin());
}

// Derives the FFT length from the wanted bin size and the sample rate. It throws rather than
// adjusting an unusable bin size, so a returned length lies between 2 and kMaxNfft.
uint64_t JobParams::nfft() const {
  const double r = sample_rate();
  const double bin = desired_bin_size;
  if (!std::isfinite(bin) || !(bin > 0.0)) {
    throw std::runtime_error(fmt::format("Frequency resolution {} Hz is not a positive number", bin));
  }
  // Below this the FFT would be longer than kMaxNfft.
  const double finest = r / static_cast<double>(kMaxNfft);
  // A bin size exactly equal to the limit is refused too, as the message says "above".
  if (!(bin > finest)) {
    throw std::runtime_error(
        fmt::format("Frequency resolution {} Hz is too fine: it must be above {} Hz", bin, finest));
  }
  const uint64_t n = next_pow2_above_ratio(bin, r);
  if (n < 2) {
    throw std::runtime_error(fmt::format(
        "Frequency resolution {} Hz is too coarse: the largest usable bin size is {} Hz", bin, r));
  }
  // The helper's result is tested as well, so the upper bound holds whatever rounding it does.
  if (n > kMaxNfft) {
    throw std::runtime_error(
        fmt::format("Frequency resolution {} Hz is too fine: it must be above {} Hz", bin, finest));
  }
  return n;
}

void JobParams::prepare() {
  // Before anything of the job is written: a link the download step would
  // refuse ends the job here, not after its key, record and files exist.
  for (const auto& f : files) {
    check_download_link(f->downlink_link);
    link_file_name(f->downlink_link);
  }
  uuid = generate_uuid();
  const double r = sample_rate();
  for (const auto& f : files) {
    if (std::fabs(r - rate_of(*f)) > 1e-5) throw std::runtime_error("Sample rate is inconsistent!");
  }
  const std::vector<IQFile> inputs = input_list(files);
  const uint64_t n = nfft();
  if (limit_num_ffts < 0) {
    throw std::runtime_error(fmt::format("FFT limit {} is negative", limit_num_ffts));
  }
  collection_id = compute_collection_id(inputs, enable_iq, swap_iq, inv_chan_order,
                                        static_cast<uint64_t>(limit_num_ffts), n, n / 2,
                                        TileSize{kTileSide, kTileSide});
}

// Built on the first call and then kept, so later changes to the settings do not reach an existing
// object. The result is a reference to the member itself, which lets a caller replace it.
std::shared_ptr<SDCMetadata>& JobParams::sdc_metadata() {
  if (sdc) return sdc;
  const double r = sample_rate();
  const uint64_t n = nfft();
  const uint64_t overlap = n / 2;
  // A tile spans kTileSide bins in frequency and kTileSide FFT steps in time. With r = 1048576 and
  // n = 1024, a bin is 1024 Hz wide, so gridHz is 1048576. The step is 512 samples, so gridSec is
  // 512 / 1048576 * 1024 = 0.5.
  const double gridHz = r / static_cast<double>(n) * kTileSide;
  const double gridSec = static_cast<double>(n - overlap) / r * kTileSide;
  auto d = std::make_shared<SDCMetadata>(input_list(files), enable_iq, swap_iq, inv_chan_order,
                                         static_cast<uint64_t>(std::max<int64_t>(limit_num_ffts, 0)), gridHz,
                                         gridSec, n, overlap, TileSize{kTileSide, kTileSide});
  d->provider = static_cast<BackendKind>(-1);
  d->description.clear();
  d->bounds = TagBounds{};
  d->timestamp = 0;
  d->maxTimeZoom = 0;
  d->maxFreqZoom = 0;
  d->uiFreqSpanHz = {0.0, 0.0};
  d->uiTimeSpanSec = {0.0, 0.0};
  d->version = kSdcVersion;
  d->uuid = generate_uuid();
  sdc = std::move(d);
  return sdc;
}

// DynamoDB carries numbers as text, hence the formatting. The bin size keeps six decimals, so
// 2.7939677 is stored as 2.793968. The collection id is not part of the map.
AttributeValue JobParams::toDynamo() const {
  AttributeList list;
  for (const auto& f : files) {
    list.push_back(AttributeValue::make_m({{"download_link", AttributeValue::make_s(f->downlink_link)},
                                           {"md5_sum", AttributeValue::make_s(f->md5_sum)}}));
  }
  AttributeMap m;
  m.emplace("files", AttributeValue::make_l(std::move(list)));
  m.emplace("swap_iq", AttributeValue::make_bool(swap_iq));
  m.emplace("inv_chan_order", AttributeValue::make_bool(inv_chan_order));
  m.emplace("enable_iq", AttributeValue::make_bool(enable_iq));
  m.emplace("download_only", AttributeValue::make_bool(download_only));
  m.emplace("desired_bin_size", AttributeValue::make_n(fmt::format("{:f}", desired_bin_size)));
  m.emplace("force_clean", AttributeValue::make_bool(force_clean));
  m.emplace("limit_num_ffts", AttributeValue::make_n(fmt::format("{:d}", limit_num_ffts)));
  m.emplace("uuid", AttributeValue::make_s(uuid));
  return AttributeValue::make_m(std::move(m));
}

// ---- download records ----

ActiveTransfer::ActiveTransfer() : start_time(std::chrono::steady_clock::now()), last_update(start_time) {}

// Setting last_update from start_time relies on start_time being declared first, since members are
// initialised in declaration order.
ActiveTransfer::ActiveTransfer(const DownloadRequest& request)
    : url(request.url),
      path(request.path),
      expected_size(request.expected_size),
      expected_md5(request.expected_md5),
      file_number(request.file_number),
      start_time(std::chrono::steady_clock::now()),
      last_update(start_time) {}

// The curl handle goes first, so curl cannot touch the file after it is closed. A handle added to
// a multi handle must be removed from it before this runs.
ActiveTransfer::~ActiveTransfer() {
  if (easy) curl_easy_cleanup(easy);
  if (file) std::fclose(file);
}

// The rate is the average since the start, not the current speed. With 50 MB of 200 MB after 5 s,
// it is 10 MB/s, the eta is 15 s and percent is 25. An eta of -1 means unknown: no total size yet,
// or almost no data flowing.
void ActiveTransfer::update_stats() {
  std::lock_guard lock(mutex);
  double e = std::chrono::duration<double>(last_update - start_time).count();
  // Before the first update both times are equal, and the division below would be by zero.
  if (e <= 0.0) e = 1e-6;
  const double r = static_cast<double>(dl_now) / e;
  elapsed.store(e);
  rate.store(r);
  eta.store(dl_total > 0 && r > 1e-6 ? static_cast<double>(dl_total - dl_now) / r : -1.0);
  percent.store(dl_total > 0 ? static_cast<double>(dl_now) * 100.0 / static_cast<double>(dl_total) : 0.0);
}

DownloadResult::DownloadResult(const DownloadRequest& request)
    : url(request.url),
      path(request.path),
      expected_size(request.expected_size),
      expected_md5(request.expected_md5),
      file_number(request.file_number) {}

// ---- EngineProgress ----

EngineProgress::EngineProgress(std::shared_ptr<AnonAwsAuthenticator> auth)
    : authenticator(std::move(auth)), logger(named_logger("EngineProgress")) {
  const int64_t now = unix_now_seconds();
  one_progress.reset(now);
  two_progress.reset(now);
  three_progress.reset(now);
  finalize_progress.reset(now);
}

void EngineProgress::reset() {
  std::vector<std::unique_ptr<ActiveTransfer>> released;
  {
    std::lock_guard lock(mutex);
    state.store(JobState::NOT_STARTED);
    stage.store(JobStage::DOWNLOAD);
    error_msg.clear();
    error_cause.clear();
    requests.clear();
    selection_hash.store(0);
    file_count.store(0);
    prep_progress.file_index.store(-1);  // no header read yet
    prep_progress.total.store(0.0);
    const int64_t now = unix_now_seconds();
    one_progress.reset(now);
    two_progress.reset(now);
    three_progress.reset(now);
    finalize_progress.reset(now);
  }
  // The lists the panel reads live under the transfer mutex; one lock at a time.
  std::lock_guard lock(transfer_mutex);
  released.swap(active_transfers);
  results.clear();
}

// Only stores the text; unlike set_state and set_stage it does not call put_item.
void EngineProgress::set_error_msg(const std::string& text) {
  std::lock_guard lock(mutex);
  error_msg = text;
}

// The inner scope ends before put_item, so the mutex is not held while that call runs.
void EngineProgress::set_state(JobState value) {
  {
    std::lock_guard lock(mutex);
    state.store(value);
  }
  put_item();
}

void EngineProgress::set_failed(const std::string& text, const std::string& cause) {
  {
    std::lock_guard lock(mutex);
    error_msg = text;
    error_cause = cause;
    state.store(JobState::FAILED);
  }
  put_item();
}

bool EngineProgress::set_state_while_live(JobState value) {
  {
    std::lock_guard lock(mutex);
    const JobState now = state.load();
    if (now != JobState::NOT_STARTED && now != JobState::RUNNING) return false;
    state.store(value);
  }
  put_item();
  return true;
}

void EngineProgress::set_stage(JobStage value) {
  {
    std::lock_guard lock(mutex);
    stage.store(value);
  }
  put_item();
}

// Every stage but the current one reads as IDLE, finished ones included. The two atomics are read
// separately, so a change in between can briefly pair an old stage with a new state.
JobState EngineProgress::stage_state(JobStage s) const {
  return stage.load() == s ? state.load() : JobState::IDLE;
}

// The lock keeps the list from changing during the walk; the rates themselves are atomics, so no
// transfer's own mutex is needed.
double EngineProgress::total_download_rate() {
  std::lock_guard lock(transfer_mutex);
  double sum = 0.0;
  for (const auto& t : active_transfers) sum += t->rate.load();
  return sum;
}

std::string EngineProgress::error_msg_copy() const {
  std::lock_guard lock(mutex);
  return error_msg;
}

std::string EngineProgress::error_cause_copy() const {
  std::lock_guard lock(mutex);
  return error_cause;
}

std::string EngineProgress::collection_id_copy() const {
  std::lock_guard lock(mutex);
  return collection_id;
}

// The copy is shallow where members are shared pointers: metadata already built by sdc_metadata()
// is the same object in the copy.
JobParams EngineProgress::job_params_copy() const {
  std::lock_guard lock(mutex);
  return job_params;
}
