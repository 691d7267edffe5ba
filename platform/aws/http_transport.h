#pragma once
// One HTTP exchange over libcurl, and the retry loop every cloud client uses.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/url_parts.h"
#include "platform/aws/cloud_config.h"

// When a request must have ended at the latest; none: the config's deadline alone.
using RequestDeadline = std::optional<std::chrono::steady_clock::time_point>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST
  std::string url;             // already percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body of a 2xx response goes here instead of into
  // HttpResponse::body; a false return ends the transfer as a local error.
  std::function<bool(const char* data, size_t size)> body_sink;
  // Called before a retry of a request with a body_sink, so the sink can start over.
  std::function<bool()> reset_sink;
  // A storage read: its body may be as long as the object the reply announces
  // (up to CloudConfig::max_object_bytes); other bodies up to max_reply_bytes.
  bool object_body = false;
  // The request ends by then at the latest, besides the config's own deadline.
  RequestDeadline deadline;

  void set_header(const std::string& name, std::string value);  // replaces, case-insensitive
  const std::string* header(const std::string& name) const;      // case-insensitive
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  const std::string* header(const std::string& lower_name) const;
};

// Sends once. Transport failures come back as kErrorNetwork / kErrorTimeout /
// kErrorLocalFile outcomes, a body past its limit as kErrorBadResponse; any
// HTTP status is a successful exchange here. Ends by the request's deadline,
// or request_deadline_ms from now; soon after the config's stop flag is set,
// as kErrorStopped.
Outcome<HttpResponse> perform_http(const CloudConfig& config, const HttpRequest& request);

// Error type and message of a failed response, by the service's protocol.
using ErrorParser = std::function<CloudError(const HttpResponse&)>;

// Runs prepare (which signs a fresh copy of the request) and perform_http up
// to config.max_attempts times, with exponential back-off and full jitter
// between attempts, all within one deadline (request_deadline_ms from the
// call, or the request's own when sooner). Retried: transport failures, 5xx
// and 429 responses, and throttling error types; not a body past its limit
// nor a stopped request.
// Every non-2xx response ends as its parsed error.
Outcome<HttpResponse> send_with_retries(const CloudConfig& config, const HttpRequest& request,
                                        const std::function<Outcome<void>(HttpRequest&)>& prepare,
                                        const ErrorParser& parse_error);

bool is_throttling_error(const std::string& type);
