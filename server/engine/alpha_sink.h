#pragma once
// The remote log sink: keeps the last formatted log lines and, on every error
// or critical line, uploads them as one object to the deployment's log bucket
// with the login's object-storage client.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>

class AnonAwsAuthenticator;

inline constexpr const char* kAlphaLogProduct = "skyvane";
inline constexpr const char* kAlphaLogVersion = "2.4.0";
inline constexpr const char* kAlphaLogContentType = "binary/octet-stream";

template <typename Mutex>
class alpha_sink : public spdlog::sinks::base_sink<Mutex> {
 public:
  alpha_sink(uint64_t line_limit, const std::shared_ptr<AnonAwsAuthenticator>& authenticator);

  // Body of each detached upload thread.
  static void upload_logs(std::shared_ptr<std::stringstream> text, std::shared_ptr<AnonAwsAuthenticator> authenticator);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // The ring mutex is held by the caller.
  void flush_held();

  uint64_t line_limit = 100;
  std::mutex ring_mutex;
  std::deque<std::string> lines;
  // Weak: the authenticator's own logger carries this sink, so a shared handle
  // would keep both alive for ever and its worker thread running into exit.
  // Each upload holds a shared handle while it runs.
  std::weak_ptr<AnonAwsAuthenticator> authenticator;
};

using alpha_sink_mt = alpha_sink<std::mutex>;

// Attaches one sink (level debug) to every registered logger and sets the
// process-wide flag. Throws "Logger {} not found" for a name without a logger.
void enable_alpha_logging(std::shared_ptr<AnonAwsAuthenticator> authenticator);
bool alpha_logs_enabled();

// "logs/skyvane/2.4.0/{%Y%m%d_%H%M%S of utc}-{uuid}.txt"
std::string alpha_log_key(const std::tm& utc, const std::string& uuid);

// How many upload threads have ended (sent, dropped or failed); tests wait on
// it because the threads are detached.
uint64_t alpha_uploads_finished();
// Waits until at least `count` upload threads have ended or `limit` passes;
// returns whether they had.
bool wait_for_alpha_uploads(uint64_t count, std::chrono::milliseconds limit);
