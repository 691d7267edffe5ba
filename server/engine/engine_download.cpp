// Stage DOWNLOAD: one transfer at a time on the multi interface, each file
// resumed from what is on disk and checked against its MD5 sum in the
// background while the next one downloads.

#include "server/engine/engine.h"

#include "common/config.h"
#include "common/hash.h"
#include "platform/aws/curl_handle.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/download_link.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>

namespace {

// The head probe asks for the first 10000 bytes of a file on the archive's
// own server before the rest.
constexpr int64_t kHeadProbeBytes = 10000;

// A block that would take the file past its listed size is not written: the
// short count ends the transfer, so a server cannot fill the disk.
size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<ActiveTransfer*>(user);
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (bytes > transfer->write_limit - transfer->written) {
    transfer->oversize = true;
    return 0;
  }
  const size_t items = std::fwrite(data, size, count, transfer->file);
  transfer->written += static_cast<uint64_t>(items) * size;
  return items;
}

// Called by libcurl while the job thread drives the transfers; the transfer's own mutex is for
// other threads that read these numbers. Returning anything but 0 would abort the transfer.
int transfer_progress_callback(void* data, curl_off_t dl_total, curl_off_t dl_now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<ActiveTransfer*>(data);
  std::lock_guard lock(transfer->mutex);
  transfer->dl_total = dl_total;
  transfer->dl_now = dl_now;
  transfer->last_update = std::chrono::steady_clock::now();
  return 0;
}

// On a thread of its own; deferred to the first wait when no thread can be
// started.
std::future<std::string> start_md5_task(const std::string& path) {
  return std::async(std::launch::async | std::launch::deferred, [path] { return md5_file_hex(path); });
}

// Takes the task's value on the job thread: the wait (which runs a deferred
// task) happens without the transfer mutex, the store under it.
void take_md5(DownloadResult& result, std::mutex& transfer_mutex) {
  // After this wait get() returns at once, so the mutex is held only for the store. get() also
  // empties the future, and its valid() is false from then on, which keeps download_many from
  // taking the same sum twice.
  result.md5_task.wait();
  std::lock_guard lock(transfer_mutex);
  result.computed_md5 = result.md5_task.get();
  result.md5_progress = 100.0;
}

bool on_archive_server(const std::string& url, const DeploymentSettings& settings) {
  return on_archive_host(url, settings.archive_host_suffix);
}

// Removes a file whose download failed; the texts are those of an HTTP error.
void remove_failed_download(const std::string& path, spdlog::logger& logger) {
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) {
    logger.info("Download failed. Removed file: {}", path);
  } else {
    logger.info("Download failed, and unable to remove file: {}", ec.message());
  }
}

std::string not_regular_text(const std::string& path) {
  return fmt::format("Refusing to write {}: it is not a regular file", path);
}

// Opens the download's local file without following a symbolic link, and
// only when it is a regular file (a FIFO fails at once instead of blocking);
// "wb" truncates only after that check. Null with errno set otherwise
// (ELOOP for a link, EISDIR, ENXIO or EINVAL for another kind of file).
FILE* open_download_file(const std::string& path, bool append) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0),
                        0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  if ((!append && ftruncate(fd, 0) != 0) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  FILE* file = fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

// Without a settings file no link is on the archive's server and the system
// store decides whom to trust.
DeploymentSettings load_download_settings(spdlog::logger& logger) {
  auto load = load_deployment_settings(Config::share_path());
  if (!load.error.empty()) logger.error("{}", load.error);
  return load.settings.value_or(DeploymentSettings{});
}

} // namespace

std::string http_error_text(int64_t http_code, const std::string& url, const DeploymentSettings& settings) {
  return fmt::format("A {} HTTP error occurred while downloading {}.", http_code, markdown_link(url, url)) +
         link_sentence(" Please visit the ", "Skyvane Discord channel", settings.chat_invite_link,
                       " if you'd like to help investigate the issue further.") +
         link_sentence(" Or try downloading the file directly from ", settings.archive_search_link,
                       settings.archive_search_link, "");
}

void Engine::prepare_downloads() {
  {
    // Emptied in a scope of its own before the links are checked: when check_download_link throws,
    // readers find no requests or results of an earlier job. The lock is then free while the new
    // list is built.
    std::lock_guard lock(progress.transfer_mutex);
    progress.requests.clear();
    progress.active_transfers.clear();
    progress.results.clear();
    progress.selection_hash = 0;
    progress.file_count = 0;
  }
  deployment = authenticator && authenticator->deployment() ? *authenticator->deployment()
                                                            : load_download_settings(*logger);

  const auto files = progress.job_params_copy().files;
  std::vector<DownloadRequest> requests;
  int64_t number = 1;
  for (const auto& file : files) {
    check_download_link(file->downlink_link);
    requests.push_back(DownloadRequest{file->downlink_link,
                                       (downloads_dir / link_file_name(file->downlink_link)).string(),
                                       file->size_bytes, file->md5_sum, number++});
  }
  // Hash, count and requests change under one lock, so a reader holding it sees them match.
  // file_count is also the number of results download_many needs before it reports success.
  std::lock_guard lock(progress.transfer_mutex);
  progress.selection_hash = hash_file_selection(files);
  progress.file_count = files.size();
  progress.requests = std::move(requests);
}

// Returns 1 when the files are verified, 7 for a user stop or shutdown, 8 and 9 for the two remote
// switches, -1 for other stops, and otherwise the code of the last attempt. Requests are prepared
// once; up to three attempts walk the same list, and what earlier ones left on disk decides what
// is still fetched.
int32_t Engine::download_files() {
  prepare_downloads();
  int32_t code = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    code = download_many(1);
    // The reason decides here, not the code: download_many returns 7 for a stop of whatever kind,
    // and a stop that arrives just as the last file completes still ends the job.
    const StopReason reason = stop_reason.load();
    if (reason != StopReason::CONTINUE) {
      running = false;
      logger->info("Download stopped");
      switch (reason) {
        case StopReason::USER_REQUEST:
        case StopReason::ENGINE_DESTRUCT: return 7;
        case StopReason::PREVENT_SWITCH: return 8;
        case StopReason::THROTTLE_SWITCH: return 9;
        // Low disk space included: the job thread reads the stop reason
        // first and ends the job LOW_DISK_SPACE.
        default: return -1;
      }
    }
    if (code == 1) return 1;
  }
  running = false;
  return code;
}

// Makes one attempt at the whole list: starts transfers, drives them in a loop, tears them down,
// then judges the results. Returns 1 for success, 4 for a failed curl setup or poll, 7 for a stop,
// 0 for missing results, or the number of the first bad result state. The lists are changed on
// this job thread, so it reads them without the transfer mutex and locks only to write, for the
// sake of other threads' reads.
int32_t Engine::download_many(int32_t max_concurrent) {
  logger->debug("Setup download");
  progress.set_stage(JobStage::DOWNLOAD);
  {
    std::lock_guard lock(progress.transfer_mutex);
    progress.results.clear();
  }
  if (multi_handle) {
    curl_multi_cleanup(multi_handle);
    multi_handle = nullptr;
  }
  // libcurl's global state lives at least as long as this attempt's handles.
  CurlGlobal curl_global;

  {
    std::lock_guard lock(heartbeat_mutex);
    // Set before the thread exists, or the heartbeat could read false at its first look.
    download_running = true;
  }
  download_thread = std::make_shared<std::thread>([this] { download_heartbeat(); });

  // Ends the heartbeat and drops every transfer also when a step below throws.
  struct AttemptGuard {
    Engine& engine;
    bool armed = true;
    ~AttemptGuard() {
      if (!armed) return;
      engine.drop_active_transfers();
      engine.stop_heartbeat();
    }
  } guard{*this};

  multi_handle = curl_multi_init();
  if (!multi_handle) {
    logger->error("Failed to initialized downloader");
    guard.armed = false;
    stop_heartbeat();
    return 4;
  }
  curl_multi_setopt(multi_handle, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_concurrent));
  curl_multi_setopt(multi_handle, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
  curl_multi_setopt(multi_handle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);

  // Works on a copy, because head probes put their file back into the queue while
  // progress.requests must stay whole for the next attempt.
  std::deque<DownloadRequest> pending(progress.requests.begin(), progress.requests.end());
  for (int32_t i = 0; i < max_concurrent && !pending.empty(); ++i) {
    start_next_transfer(pending, progress.results, progress.active_transfers);
  }
  int running_count = 0;
  curl_multi_perform(multi_handle, &running_count);

  // -1 marks a loop that ran to its natural end and leaves the verdict to the results. A stop or
  // poll error replaces it and is returned once the finished files have been checked.
  int32_t code = -1;
  for (;;) {
    // running_count alone is not enough: it can be 0 while an ended transfer still waits in the
    // message queue. If the files were already on disk, the loop ends here on its first pass and
    // their sums are taken after it.
    if (running_count == 0 && progress.active_transfers.empty() && pending.empty()) break;

    // At most 1 ms per running sum, so the next transfer hardly waits.
    for (auto& result : progress.results) {
      if (!result.md5_task.valid() || !result.computed_md5.empty()) continue;
      const auto status = result.md5_task.wait_for(std::chrono::milliseconds(1));
      // A deferred task never becomes ready through wait_for, so it is treated like a finished
      // one: take_md5 then computes the sum on this thread, and transfers are not driven
      // meanwhile.
      if (status == std::future_status::ready || status == std::future_status::deferred) {
        take_md5(result, progress.transfer_mutex);
      }
    }

    if (stop_reason.load() != StopReason::CONTINUE) {
      logger->info("Download stopped inside download_many loop");
      code = 7;
      break;
    }

    // Half a second is the longest wait without network activity, which bounds how late a stop is
    // noticed while no data flows.
    if (CURLMcode mc = curl_multi_poll(multi_handle, nullptr, 0, 500, nullptr); mc != CURLM_OK) {
      logger->error("curl_multi_poll: {}", curl_multi_strerror(mc));
      code = 4;
      break;
    }
    curl_multi_perform(multi_handle, &running_count);

    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_handle, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Handle and result are passed by value because removing the handle inside the call
      // invalidates the message. A follow-up transfer added there keeps active_transfers
      // non-empty, so the loop goes on even with running_count at 0.
      handle_ended_transfer(message->easy_handle, message->data.result, pending);
    }
  }

  // The teardown is done by hand from here, so the guard is disarmed first and does not repeat it
  // on return.
  guard.armed = false;
  drop_active_transfers();
  stop_heartbeat();
  // Reached after a stop or poll error as well: files that finished before it are still checked
  // and reported, at the cost of waiting for their sums. Results that already carry an error state
  // are passed over and keep it.
  for (auto& result : progress.results) {
    logger->debug("Checking result {}", result.file_number);
    if (result.state != DownloadFileState::UNKNOWN) continue;
    logger->debug("result {} in unknown state", result.file_number);
    if (result.md5_task.valid()) {
      logger->debug("Waiting for md5 for {}", result.file_number);
      take_md5(result, progress.transfer_mutex);
    } else {
      logger->debug("md5 future not valid");
    }
    const uint64_t size_on_disk = std::filesystem::file_size(result.path);
    if (result.computed_md5 == result.expected_md5) {
      logger->info("Download succeeded");
      std::lock_guard lock(progress.transfer_mutex);
      result.state = DownloadFileState::SUCCESS;
    } else {
      logger->error("MD5 sum mismatch: {} vs {} for file {}", result.computed_md5, result.expected_md5, result.url);
      {
        std::lock_guard lock(progress.transfer_mutex);
        result.state = DownloadFileState::MD5_MISMATCH;
      }
      progress.set_error_msg(fmt::format(
          "The download claimed to be successful, but {} had an unexpected MD5 sum: {} vs {}. You can try to "
          "download it again.",
          markdown_escape(result.url), markdown_escape(result.computed_md5), markdown_escape(result.expected_md5)));
      // A wrong file would give the same sum in every later attempt; without
      // it the next attempt fetches the file anew.
      std::error_code ec;
      if (std::filesystem::remove(result.path, ec)) {
        logger->info("Removed file with a wrong MD5 sum: {}", result.path);
      } else if (ec) {
        logger->warn("Unable to remove file with a wrong MD5 sum: {}", ec.message());
      }
    }
    logger->debug("Notify download complete for {}", result.file_number);
    send_download_summary(result.url, result.curl_code, static_cast<uint64_t>(result.http_code), size_on_disk,
                          result.expected_size, result.computed_md5, result.expected_md5);
  }

  if (code != -1) {
    logger->debug("state != DownloadFileState::UNKNOWN. Returning");
    return code;
  }
  logger->debug("Determining download result states");
  for (const auto& result : progress.results) {
    if (result.state != DownloadFileState::SUCCESS) return static_cast<int32_t>(result.state);
  }
  // A count short of file_count means that make_transfer gave up on a file, which leaves no result
  // behind. The 0 makes download_files try again.
  return progress.results.size() == progress.file_count.load() ? 1 : 0;
}

void Engine::handle_ended_transfer(CURL* easy, CURLcode curl_code, std::deque<DownloadRequest>& pending) {
  logger->debug("downloaded ended for a transfer");
  auto found = std::find_if(progress.active_transfers.begin(), progress.active_transfers.end(),
                            [easy](const auto& t) { return t->easy == easy; });
  if (found == progress.active_transfers.end()) return;
  ActiveTransfer& transfer = **found;
  logger->debug("downloaded ended for {}", transfer.file_number);

  transfer.update_stats();
  DownloadResult result;
  result.url = transfer.url;
  result.path = transfer.path;
  result.expected_size = transfer.expected_size;
  result.expected_md5 = transfer.expected_md5;
  result.file_number = transfer.file_number;
  result.curl_code = curl_code;
  long http_code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &http_code);
  result.http_code = http_code;
  result.rate = transfer.rate;
  result.percent = transfer.percent;
  result.md5_progress = 0.0;
  result.bytes_received = transfer.written;
  if (curl_code != CURLE_OK && transfer.error_buffer[0] != '\0') result.error_text = transfer.error_buffer;
  // libcurl refuses a Content-Length past the limit before any byte arrives;
  // the write callback catches replies of no stated length.
  const bool oversize = transfer.oversize || curl_code == CURLE_FILESIZE_EXCEEDED;

  curl_multi_remove_handle(multi_handle, easy);
  curl_easy_cleanup(easy);
  transfer.easy = nullptr;
  std::fclose(transfer.file);
  transfer.file = nullptr;

  const uint64_t size_on_disk = std::filesystem::file_size(transfer.path);
  const bool head_probe = curl_code == CURLE_OK && http_code == 206 && on_archive_server(transfer.url, deployment) &&
                          transfer.range_end == kHeadProbeBytes;
  bool keep = true;
  if (head_probe && size_on_disk == transfer.expected_size) {
    // The probe brought the whole file (one of at most 10000 bytes).
    result.md5_progress = 1.0;
    result.md5_task = start_md5_task(result.path);
  } else if (head_probe && size_on_disk == static_cast<uint64_t>(kHeadProbeBytes)) {
    logger->debug("Head was successfully transferred for {}", transfer.file_number);
    pending.push_back(DownloadRequest{transfer.url, transfer.path, transfer.expected_size, transfer.expected_md5,
                                      transfer.file_number});
    keep = false;
  } else if (head_probe) {
    logger->debug("Head attempted to transfer, but failed for {}", transfer.file_number);
  } else if (oversize && (http_code == 200 || http_code == 206)) {
    logger->error("Download failed: the server sent more than the listed {} bytes of {}", transfer.expected_size,
                  transfer.url);
    remove_failed_download(transfer.path, *logger);
    result.state = DownloadFileState::SIZE_MISMATCH;
    progress.set_error_msg(fmt::format("The server sent more than the listed {} bytes of {}. The file was removed.",
                                       transfer.expected_size, markdown_escape(transfer.url)));
  } else if (curl_code != CURLE_OK && !oversize) {
    logger->error("Download failed: Curl error {}. Only {} of {} bytes downloaded.", curl_easy_strerror(curl_code),
                  size_on_disk, transfer.expected_size);
    result.state = DownloadFileState::CURL_ERROR;
    if (curl_code == CURLE_RANGE_ERROR) {
      // The server will not send the rest: only a fresh start can complete
      // the file, so the next attempt must not resume this prefix again.
      std::error_code ec;
      if (std::filesystem::remove(transfer.path, ec)) {
        logger->info("The server cannot resume the download. Removed file: {}", transfer.path);
      } else if (ec) {
        logger->warn("The server cannot resume the download, and unable to remove file: {}", ec.message());
      }
    }
  } else if ((http_code == 200 || http_code == 206) && size_on_disk == transfer.expected_size) {
    result.md5_progress = 1.0;
    result.md5_task = start_md5_task(result.path);
  } else if (http_code == 200 || http_code == 206) {
    logger->warn("Unexpected number of bytes downloaded: {} vs {}", size_on_disk, transfer.expected_size);
    result.state = DownloadFileState::SIZE_MISMATCH;
    progress.set_error_msg(fmt::format(
        "The download claimed to be successful, but had an unexpected size of {} vs {} bytes", size_on_disk,
        transfer.expected_size));
  } else {
    // Also an error reply whose body passed the limit.
    remove_failed_download(transfer.path, *logger);
    logger->error("Downloaded failed with code {}. Only {} byte downloaded.", http_code, size_on_disk);
    result.state = DownloadFileState::HTTP_ERROR;
    progress.set_error_msg(http_error_text(http_code, transfer.url, deployment));
  }

  std::unique_ptr<ActiveTransfer> ended;
  {
    std::lock_guard lock(progress.transfer_mutex);
    if (keep) progress.results.push_back(std::move(result));
    ended = std::move(*found);
    progress.active_transfers.erase(found);
  }
  ended.reset();
  start_next_transfer(pending, progress.results, progress.active_transfers);
}

void Engine::start_next_transfer(std::deque<DownloadRequest>& pending, std::vector<DownloadResult>& results,
                                 std::vector<std::unique_ptr<ActiveTransfer>>& active) {
  // Goes on until one transfer has started or the queue is empty. A file that needs no request, or
  // whose transfer cannot be made, must not use up the turn: with no transfer left to end, nothing
  // would call this again and download_many would loop on a queue that never drains.
  while (!pending.empty()) {
    const DownloadRequest request = pending.front();
    pending.pop_front();
    std::error_code ec;
    // Matching size only saves the request; the sum still decides. A wrong file of the right size
    // is found and removed by download_many, and the next attempt fetches it.
    if (std::filesystem::is_regular_file(request.path, ec) &&
        std::filesystem::file_size(request.path) == request.expected_size) {
      logger->debug("{} already downloaded. Check its md5 sum...", request.file_number);
      DownloadResult result(request);
      result.md5_progress = 1.0;
      result.md5_task = start_md5_task(request.path);
      std::lock_guard lock(progress.transfer_mutex);
      results.push_back(std::move(result));
      continue;
    }
    logger->debug("Make transfer for {}", request.file_number);
    auto transfer = make_transfer(request);
    if (!transfer) continue;
    logger->debug("Start transfer for {}", request.file_number);
    curl_multi_add_handle(multi_handle, transfer->easy);
    std::lock_guard lock(progress.transfer_mutex);
    active.push_back(std::move(transfer));
    return;
  }
}

std::unique_ptr<ActiveTransfer> Engine::make_transfer(const DownloadRequest& request) {
  auto transfer = std::make_unique<ActiveTransfer>(request);
  const bool archive = on_archive_server(request.url, deployment);

  bool append = false;
  int64_t resume_from = 0;
  std::error_code ec;
  // A planted symbolic link must not be sized, or written, through.
  const auto status = std::filesystem::symlink_status(request.path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    logger->error("{}", not_regular_text(request.path));
    progress.set_error_msg(not_regular_text(markdown_escape(request.path)));
    return nullptr;
  }
  if (!ec && std::filesystem::exists(status)) {
    const auto size = std::filesystem::file_size(request.path, ec);
    if (!ec) {
      const auto n = static_cast<int64_t>(size);
      if (archive && n >= kHeadProbeBytes) {
        append = true;
        transfer->range_start = n;
        resume_from = n;
      } else if (archive) {
        transfer->range_end = kHeadProbeBytes;
      } else if (n > 0) {
        append = true;
        resume_from = n;
      }
    }
  } else if (!ec || ec == std::errc::no_such_file_or_directory) {
    if (archive) transfer->range_end = kHeadProbeBytes;
  }

  transfer->file = open_download_file(request.path, append);
  if (!transfer->file) {
    if (errno == ELOOP || errno == EINVAL || errno == ENXIO || errno == EISDIR) {
      logger->error("{}", not_regular_text(request.path));
      progress.set_error_msg(not_regular_text(markdown_escape(request.path)));
    } else {
      logger->error("Unable to fopen {}: {}", request.path, std::strerror(errno));
    }
    return nullptr;
  }
  // What is on disk counts toward the listed size; a file already longer
  // may take no byte more.
  const auto on_disk = static_cast<uint64_t>(resume_from);
  transfer->write_limit = request.expected_size > on_disk ? request.expected_size - on_disk : 0;
  transfer->easy = curl_easy_init();
  if (!transfer->easy) {
    logger->error("curl_easy_init failed");
    return nullptr; // the destructor closes the file
  }
  transfer->start_time = std::chrono::steady_clock::now();

  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Links come from outside: neither the link nor a redirect may leave https.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, transfer_progress_callback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  // 0 would mean no limit; the write callback refuses every byte then.
  if (transfer->write_limit > 0) {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer->write_limit));
  }
  // The only way to trust a private CA; verification itself stays on.
  if (!deployment.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, deployment.ca_file.c_str());

  if (transfer->range_end != 0) {
    if (transfer->range_start >= transfer->range_end) throw std::runtime_error("Invalid start/end byte request");
    const auto range = fmt::format("{}-{}", transfer->range_start, transfer->range_end - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  } else if (transfer->range_start != 0) {
    const auto range = fmt::format("{}-", transfer->range_start);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  }
  if (resume_from > 0) {
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resume_from));
    logger->debug("Resuming {} from offset {} bytes", request.url, resume_from);
  }
  return transfer;
}

// Works with transfers still running, with none left and without a multi handle. Easy handles are
// detached first, then freed with their transfers, and the multi handle goes last, which is the
// order libcurl asks for.
void Engine::drop_active_transfers() {
  logger->debug("Exited still_running download loop");
  std::vector<std::unique_ptr<ActiveTransfer>> ended;
  {
    std::lock_guard lock(progress.transfer_mutex);
    for (auto& transfer : progress.active_transfers) {
      logger->debug("Cleaning up active download {}", transfer->file_number);
      if (multi_handle) curl_multi_remove_handle(multi_handle, transfer->easy);
    }
    logger->debug("Clearing {} active downloads", progress.active_transfers.size());
    ended.swap(progress.active_transfers);
  }
  ended.clear(); // each cleans up its easy handle and closes its file; partial files stay
  if (multi_handle) curl_multi_cleanup(multi_handle);
  multi_handle = nullptr;
}

void Engine::stop_heartbeat() {
  logger->debug("Joining download_thread");
  {
    // The flag changes under the mutex that goes with the condition variable; otherwise the
    // notification could fall between the heartbeat's test and its wait and be lost, delaying the
    // join.
    std::lock_guard lock(heartbeat_mutex);
    logger->debug("tell download thread to stop...");
    download_running = false;
  }
  logger->debug("notify download thread...");
  heartbeat_cv.notify_all();
  logger->debug("join download thread...");
  // The mutex has been released by now, because the heartbeat must take it again to leave its
  // wait.
  if (download_thread && download_thread->joinable()) download_thread->join();
  logger->debug("download thread joined.");
  download_thread.reset();
}
