/*
 * Carries out HTTP requests with libcurl, one attempt at a time in perform_http(), and repeats
 * failed ones in send_with_retries(). During a transfer, callbacks fill an Exchange on the
 * caller's stack and note there why they aborted, which perform_http() then turns into a
 * CloudError. A reply of any status counts as success in perform_http(); only send_with_retries()
 * sorts statuses into results, final errors and errors worth another try. One deadline spans all
 * attempts and the pauses between them, and the config's stop flag is checked before, during and
 * between attempts.
 */
#include "platform/aws/http_transport.h"

#include "common/safe_name.h"
#include "platform/aws/curl_handle.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be as plain char.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// What the libcurl callbacks share with perform_http(). They can only return a number to libcurl,
// so the reason for an abort is kept in the flags here.
struct Exchange {
  const HttpRequest* request = nullptr;
  const CloudConfig* config = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  bool sink_failed = false;
  uint64_t body_bytes = 0;
  uint64_t refused_past = 0;  // the limit a body passed, 0 while none did
  // The request time-out bounds the time without any byte moving, so a large
  // object may take longer in total while a silent server does not.
  long idle_limit_ms = 0;
  // Starts at -1 so that the first progress call, at 0 bytes, counts as movement and starts the
  // idle clock.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool timed_out = false;
  bool stopped = false;
};

bool stop_requested(const CloudConfig& config) { return config.stop && config.stop->load(); }

// libcurl calls this about once a second even when nothing moves, which is what lets a stop or a
// silent server be noticed. Bytes in both directions are added up, so a long upload does not count
// as idle. With a limit of 3000 ms, a call 2900 ms after the last change continues and one at 3100
// ms aborts.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* ex = static_cast<Exchange*>(user);
  if (stop_requested(*ex->config)) {
    ex->stopped = true;
    return 1;  // aborts the transfer
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != ex->moved) {
    ex->moved = dlnow + ulnow;
    ex->last_activity = now;
    return 0;
  }
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - ex->last_activity).count() > ex->idle_limit_ms) {
    ex->timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Receives one header line per call, not null-terminated and with its line end, which trim()
// removes. Names are stored in lower case, as HttpResponse::header() expects, and a repeated name
// keeps its last value. Only the first colon splits, so a value such as a time keeps its own. The
// blank closing line has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a later status line (100 Continue) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

// A storage read's successful body may be as long as the object (libcurl stops
// at the announced length); anything else is held for parsing.
uint64_t body_limit(const CloudConfig& config, const HttpRequest& request, long status) {
  const bool object = request.object_body && status >= 200 && status < 300;
  return object ? config.max_object_bytes : config.max_reply_bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t bytes = size * count;
  long status = 0;
  // Asked of libcurl because response.status is filled in only after the transfer.
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  const uint64_t limit = body_limit(*ex->config, *ex->request, status);
  // Counted across calls, whether the bytes go to the sink or to memory, so a reply that announces
  // no length is bounded too. A body of exactly the limit passes; one byte more is refused.
  ex->body_bytes += bytes;
  if (ex->body_bytes > limit) {
    ex->refused_past = limit;
    return 0;  // aborts the transfer
  }
  // An error reply is collected in memory even when a sink is set, so its text can be parsed and
  // does not end up in the caller's file.
  if (ex->request->body_sink && status >= 200 && status < 300) {
    if (!ex->request->body_sink(data, bytes)) {
      ex->sink_failed = true;
      return 0;  // aborts the transfer
    }
    return bytes;
  }
  ex->response.body.append(data, bytes);
  return bytes;
}

constexpr long kTimerSlackMs = 50;

// The earlier of the config's limit and the request's own deadline. The config's limit counts from
// this call, which is why send_with_retries() calls it once and stores the result in each attempt.
std::chrono::steady_clock::time_point deadline_of(const CloudConfig& config, const HttpRequest& request) {
  const auto own = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(1L, config.request_deadline_ms));
  return request.deadline ? std::min(own, *request.deadline) : own;
}

// Rounds up, so 0.2 ms left gives 1. A 0 passed as CURLOPT_TIMEOUT_MS would mean no time limit at
// all; perform_http() turns away 0 and less beforehand.
long ms_until(std::chrono::steady_clock::time_point deadline) {
  return static_cast<long>(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
}

CloudError deadline_passed() {
  return CloudError{kErrorTimeout, "The request's deadline passed before its reply was complete", 0};
}

CloudError body_too_long(uint64_t limit) {
  return CloudError{kErrorBadResponse, fmt::format("Reply body longer than {} bytes", limit), 0};
}

CloudError stopped_request() { return CloudError{kErrorStopped, "The request was stopped", 0}; }

// The back-off before a retry, cut short when the requests are stopped.
void back_off(const CloudConfig& config, long delay_ms) {
  // Sleeps in short slices so that a stop is seen within about 20 ms: a delay of 50 ms is slept as
  // 20, 20 and 10.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  while (!stop_requested(config) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, until - std::chrono::steady_clock::now()));
}

}  // namespace

// Replaces the first header whose name matches in any case and keeps its place and spelling;
// otherwise appends.
void HttpRequest::set_header(const std::string& name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequal(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

// The pointer refers into headers and is valid only until they change.
const std::string* HttpRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return &v;
  return nullptr;
}

// An exact lookup: a name with capitals finds nothing, because on_header() stores the names in
// lower case.
const std::string* HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

// Makes a single attempt and blocks until it ends. Errors from here carry http_status 0, since a
// response that arrived whole is returned as a value even for 404 or 500.
Outcome<HttpResponse> perform_http(const CloudConfig& config, const HttpRequest& request) {
  const auto deadline = deadline_of(config, request);
  const long remaining_ms = ms_until(deadline);
  if (stop_requested(config)) return stopped_request();
  if (remaining_ms <= 0) return deadline_passed();
  CurlEasy easy;
  CURL* curl = easy.get();
  // libcurl keeps plain pointers to this, to the header list and to the request's body, so all of
  // them must stay alive until curl_easy_perform() returns.
  Exchange ex;
  ex.request = &request;
  ex.config = &config;
  ex.curl = curl;

  CurlHeaderList headers;
  for (const auto& [name, value] : request.headers) headers.append(name + ": " + value);
  // No "Expect: 100-continue" round trip, and no implicit form content type.
  headers.append("Expect:");
  if (!request.header("Content-Type")) headers.append("Content-Type:");

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a 3xx response. Following it would send a request signed for one host
  // to another.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not work with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, config.connect_timeout_ms);
  // Bounds the whole transfer by the time left; silence is bounded separately in on_progress().
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining_ms);
  // Refuses an announced length past the limit before any of the body moves
  // (a HEAD reply announces the object's length without sending it).
  const uint64_t announced_limit = request.object_body ? config.max_object_bytes : config.max_reply_bytes;
  if (request.method != "HEAD")
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(announced_limit));
  ex.idle_limit_ms = std::max(1L, config.request_timeout_ms);
  // Despite its name this switches progress calls on; without it on_progress() would not run, and
  // neither the idle limit nor a stop would end a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; with only the method name changed it would wait for the
    // announced length.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy the data, and
    // the custom method above replaces the POST it implies.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode code = curl_easy_perform(curl);
  // Our own reasons are tested before the curl code, which says only that a callback aborted the
  // transfer or that a write failed.
  if (ex.stopped) return stopped_request();
  if (ex.sink_failed) return CloudError{kErrorLocalFile, "Failed to store the response body", 0};
  if (ex.refused_past) return body_too_long(ex.refused_past);
  if (code == CURLE_FILESIZE_EXCEEDED) return body_too_long(announced_limit);
  if (code != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    if (ex.timed_out)
      return CloudError{kErrorTimeout, fmt::format("No response within {} ms", config.request_timeout_ms), 0};
    // libcurl's clock may end the transfer a little before ours says the deadline passed.
    if (code == CURLE_OPERATION_TIMEDOUT && ms_until(deadline) <= kTimerSlackMs) return deadline_passed();
    // A connect time-out arrives here as well and is reported as kErrorTimeout.
    const char* type = code == CURLE_OPERATION_TIMEDOUT ? kErrorTimeout : kErrorNetwork;
    return CloudError{type, fmt::format("{} (curl {})", text, static_cast<int>(code)), 0};
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

// Some services report throttling with status 400, which alone would look final, so the error code
// is compared too. The match is exact, including case.
bool is_throttling_error(const std::string& type) {
  static const char* kinds[] = {"Throttling", "ThrottlingException", "ThrottledException",
                                "RequestThrottledException", "TooManyRequestsException",
                                "ProvisionedThroughputExceededException", "RequestLimitExceeded",
                                "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
                                "BandwidthLimitExceeded", "LimitExceededException"};
  return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

Outcome<HttpResponse> send_with_retries(const CloudConfig& config, const HttpRequest& request,
                                        const std::function<Outcome<void>(HttpRequest&)>& prepare,
                                        const ErrorParser& parse_error) {
  // One generator per thread needs no lock, and separate seeds keep clients that failed together
  // from retrying together.
  thread_local std::mt19937_64 jitter(std::random_device{}());
  int attempts = std::max(1, config.max_attempts);
  const auto deadline = deadline_of(config, request);
  CloudError last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // With the defaults the cap is 25 ms before the second attempt and 50 ms before the third; a
      // ninth would get 3200, cut to 2000. The shift stops at 20 to keep the doubling bounded when
      // many attempts are configured.
      long cap = std::min(config.retry_max_delay_ms, config.retry_base_delay_ms << std::min(attempt - 2, 20));
      // The delay is drawn evenly from 0 to the cap. The inner max keeps the range valid if a
      // negative delay is configured.
      long delay = std::uniform_int_distribution<long>(0, std::max(0L, cap))(jitter);
      // No attempt starts once the deadline has (about) passed.
      if (delay + kTimerSlackMs >= ms_until(deadline)) break;
      back_off(config, delay);
      // back_off() also returns early on a stop, so this must be checked before the next attempt.
      if (stop_requested(config)) return stopped_request();
      // The failed attempt may already have given part of the body to the sink; without a restart
      // the new body would be appended to it.
      if (request.reset_sink && !request.reset_sink())
        return CloudError{kErrorLocalFile, "Failed to restart the response body", 0};
    }
    // prepare() may change headers, so each attempt starts from a fresh copy and nothing from an
    // earlier preparation is carried along.
    HttpRequest signed_request = request;
    // Without this, perform_http() would grant every attempt the full request_deadline_ms again.
    signed_request.deadline = deadline;
    if (auto prepared = prepare(signed_request); !prepared) return prepared.error();
    auto exchange = perform_http(config, signed_request);
    bool retryable;
    if (!exchange) {
      last = exchange.error();
      // Network failures and time-outs are tried again. A local file error, an oversized reply or
      // a stop would not be helped by repeating the request.
      retryable = last.type != kErrorLocalFile && last.type != kErrorBadResponse && last.type != kErrorStopped;
    } else {
      const HttpResponse& response = exchange.value();
      if (response.status >= 200 && response.status < 300) return exchange;
      last = parse_error(response);
      last.http_status = response.status;
      // Other statuses are final, such as a 400 for a failed condition or a 404; a 503 or 429 is
      // tried again.
      retryable = response.status >= 500 || response.status == 429 || is_throttling_error(last.type);
    }
    if (!retryable) break;
    if (config.logger && attempt < attempts)
      config.logger->debug("Attempt {} of {} failed ({}: {}), retrying", attempt, attempts, printable_text(last.type),
                           printable_text(last.message));
  }
  // The error of the latest attempt, whether it was final, the attempts ran out, or the deadline
  // left no room for another pause.
  return last;
}
