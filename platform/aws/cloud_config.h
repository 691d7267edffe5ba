#pragma once
// Settings shared by every cloud client and the result type of every request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace spdlog { class logger; }
struct DeploymentSettings;

struct CloudConfig {
  std::string region = "us-east-1";
  std::string scheme = "https";
  long request_timeout_ms = 3000;
  long connect_timeout_ms = 1000;
  int max_attempts = 3;           // first try included
  long retry_base_delay_ms = 25;  // doubled per retry, with full jitter
  long retry_max_delay_ms = 2000;
  // Every request ends within this time, its attempts and back-off included;
  // request_timeout_ms still ends a silent one sooner.
  long request_deadline_ms = 120000;
  // Reply bodies held for parsing (JSON, error texts) are refused past this size.
  uint64_t max_reply_bytes = 8u << 20;
  // A storage read is refused past the object's announced size, and any past this.
  uint64_t max_object_bytes = 256u << 20;
  // Service name ("s3", "dynamodb", "lambda", "cognito-identity") to a base URL
  // such as "http://127.0.0.1:5000". Absent: "{scheme}://{service}.{region}.amazonaws.com".
  std::map<std::string, std::string> endpoint_overrides;
  // CA bundle for private endpoints (CURLOPT_CAINFO); empty = the system store.
  // Certificate verification is never switched off.
  std::string ca_file;
  // Retries and transport failures are logged here at debug level when set.
  std::shared_ptr<spdlog::logger> logger;
  // Once it is true, requests made with this config end within about a second
  // (kErrorStopped) and no attempt starts: set when their owner goes away.
  std::shared_ptr<const std::atomic<bool>> stop;

  std::string endpoint(const std::string& service) const;
};

// The defaults above with the deployment's endpoint overrides and CA file.
CloudConfig make_cloud_config(const DeploymentSettings& deployment);

// Why a request failed. `type` is the service's error code (for example
// "ConditionalCheckFailedException", "NoSuchKey") or one of the transport
// kinds below; `http_status` is 0 when no response arrived.
struct CloudError {
  std::string type;
  std::string message;
  long http_status = 0;
};

inline constexpr const char* kErrorNetwork = "NetworkConnection";
inline constexpr const char* kErrorTimeout = "RequestTimeout";
inline constexpr const char* kErrorLocalFile = "LocalFileError";
inline constexpr const char* kErrorBadResponse = "MalformedResponse";
inline constexpr const char* kErrorNoCredentials = "NoCredentials";
inline constexpr const char* kErrorFunction = "FunctionError";
inline constexpr const char* kErrorStopped = "RequestStopped";

template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  Outcome(CloudError error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const CloudError& error() const { return error_; }
  const std::string& error_type() const { return error_.type; }
  const std::string& message() const { return error_.message; }
  long http_status() const { return error_.http_status; }

 private:
  std::optional<T> value_;
  CloudError error_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(CloudError error) : failed_(true), error_(std::move(error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const CloudError& error() const { return error_; }
  const std::string& error_type() const { return error_.type; }
  const std::string& message() const { return error_.message; }
  long http_status() const { return error_.http_status; }

 private:
  bool failed_ = false;
  CloudError error_;
};
