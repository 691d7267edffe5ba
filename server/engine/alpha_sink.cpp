#include "server/engine/alpha_sink.h"

#include "common/deployment_settings.h"
#include "common/loggers.h"
#include "common/utilities.h"
#include "server/engine/anon_aws_authenticator.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace {

std::atomic<bool> alpha_enabled{false};

struct UploadCount {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t done = 0;
};

// Never destroyed: detached upload threads may still end after main returns.
UploadCount& upload_count() {
  static auto* count = new UploadCount;
  return *count;
}

// Counts the upload as ended on every way out of upload_logs.
struct UploadEnded {
  ~UploadEnded() {
    auto& count = upload_count();
    {
      std::lock_guard lock(count.mutex);
      ++count.done;
    }
    count.changed.notify_all();
  }
};

}  // namespace

template <typename Mutex>
alpha_sink<Mutex>::alpha_sink(uint64_t limit, const std::shared_ptr<AnonAwsAuthenticator>& auth)
    : line_limit(limit), authenticator(auth) {}

template <typename Mutex>
void alpha_sink<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  this->formatter_->format(msg, formatted);
  std::lock_guard lock(ring_mutex);
  lines.emplace_back(formatted.data(), formatted.size());
  if (lines.size() > line_limit) lines.pop_front();
  if (msg.level == spdlog::level::err || msg.level == spdlog::level::critical) flush_held();
}

template <typename Mutex>
void alpha_sink<Mutex>::flush_() {
  std::lock_guard lock(ring_mutex);
  flush_held();
}

template <typename Mutex>
void alpha_sink<Mutex>::flush_held() {
  auto text = std::make_shared<std::stringstream>();
  for (auto& line : lines) *text << line;
  lines.clear();
  // Moved into the thread: the logging thread may be the authenticator's own
  // worker, which must never end up releasing the last handle.
  std::shared_ptr<AnonAwsAuthenticator> held = authenticator.lock();
  std::thread(&alpha_sink<Mutex>::upload_logs, text, std::move(held)).detach();
}

template <typename Mutex>
void alpha_sink<Mutex>::upload_logs(std::shared_ptr<std::stringstream> text,
                                    std::shared_ptr<AnonAwsAuthenticator> handle) {
  UploadEnded ended;
  // Released before the upload counts as ended, so a waiter that then drops its
  // own handle leaves no authenticator to this detached thread.
  std::shared_ptr<AnonAwsAuthenticator> auth = std::move(handle);
  if (!auth || auth->get_state() != LOGGED_IN) return;
  auto s3 = auth->get_s3_client();
  if (!s3 || !auth->deployment() || auth->deployment()->log_bucket.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (!gmtime_r(&now, &utc)) {
    spdlog::critical("failed to get UTC time, can't flush logs to server");
    return;
  }
  // The outcome is not examined: a failed upload is neither retried nor reported.
  (void)s3->put_object(
      {auth->deployment()->log_bucket, alpha_log_key(utc, generate_uuid()), text->str(), kAlphaLogContentType, {}});
}

template class alpha_sink<std::mutex>;

std::string alpha_log_key(const std::tm& utc, const std::string& uuid) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
  return fmt::format("logs/{}/{}/{}-{}.txt", kAlphaLogProduct, kAlphaLogVersion, stamp, uuid);
}

void enable_alpha_logging(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
  auto sink = std::make_shared<alpha_sink_mt>(100, authenticator);
  sink->set_level(spdlog::level::debug);
  std::lock_guard lock(logger_names_mutex);
  for (const auto& name : logger_names) {
    auto logger = spdlog::get(name);
    if (!logger) throw std::runtime_error(fmt::format("Logger {} not found", name));
    logger->sinks().push_back(sink);
  }
  alpha_enabled = true;
}

bool alpha_logs_enabled() { return alpha_enabled; }

uint64_t alpha_uploads_finished() {
  auto& count = upload_count();
  std::lock_guard lock(count.mutex);
  return count.done;
}

bool wait_for_alpha_uploads(uint64_t target, std::chrono::milliseconds limit) {
  auto& count = upload_count();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, limit, [&] { return count.done >= target; });
}
