#pragma once
// The remote log sink: keeps the last formatted log lines and, on every error
// or critical line, uploads them as one object to the deployment's log bucket
// with the login's object-storage client.
//
// Uploads run one at a time on a thread of their own and start at most once
// per interval: an error line that arrives meanwhile only marks the lines
// buffered by then (and those that follow) for the next upload, which the same
// thread sends once the interval has passed. An error repeated every frame so
// costs one upload per interval, not one thread per line. Every upload thread
// is joined: by the sink's next upload, by the sink's end, or by
// end_alpha_uploads.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>

class AnonAwsAuthenticator;
// The lines and upload state of one sink, shared with its upload thread.
struct AlphaRing;

inline constexpr const char* kAlphaLogProduct = "skyvane";
inline constexpr const char* kAlphaLogVersion = "2.4.0";
inline constexpr const char* kAlphaLogContentType = "binary/octet-stream";
// Least time from the start of one upload to the start of the next.
inline constexpr std::chrono::milliseconds kAlphaUploadInterval{10000};

template <typename Mutex>
class alpha_sink : public spdlog::sinks::base_sink<Mutex> {
 public:
  alpha_sink(uint64_t line_limit, const std::shared_ptr<AnonAwsAuthenticator>& authenticator,
             std::chrono::milliseconds min_interval = kAlphaUploadInterval);
  // Waits for an upload under way (lines waiting for the next round are dropped).
  ~alpha_sink() override;
  alpha_sink(const alpha_sink&) = delete;
  alpha_sink& operator=(const alpha_sink&) = delete;

  // One upload: dropped unless the authenticator is logged in.
  static void upload_logs(std::shared_ptr<std::stringstream> text, std::shared_ptr<AnonAwsAuthenticator> authenticator);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::shared_ptr<AlphaRing> ring;
};

using alpha_sink_mt = alpha_sink<std::mutex>;

// Adds one sink (level debug) to every registered logger through the loggers'
// shared sink, so no logger's sink list changes while other threads log
// through it, and sets the process-wide flag. Throws "Logger {} not found" for
// a name without a logger.
void enable_alpha_logging(std::shared_ptr<AnonAwsAuthenticator> authenticator);
bool alpha_logs_enabled();

// "logs/skyvane/2.4.0/{%Y%m%d_%H%M%S of utc}-{uuid}.txt"
std::string alpha_log_key(const std::tm& utc, const std::string& uuid);

// For the end of the process: no upload starts any more, lines waiting for
// the next upload are dropped, and this waits until every upload thread has
// ended or `limit` passes; returns whether they had, and then has joined them
// all (past the limit none is joined).
bool end_alpha_uploads(std::chrono::milliseconds limit);

// How many uploads have ended (sent, dropped or failed); tests wait on it
// while the sink lives.
uint64_t alpha_uploads_finished();
// Waits until at least `count` uploads have ended or `limit` passes; returns
// whether they had.
bool wait_for_alpha_uploads(uint64_t count, std::chrono::milliseconds limit);
// The most uploads that were ever in flight at once in this process.
uint64_t alpha_uploads_most_in_flight();
