/*
 * Asks a cloud function, a stored switch object and a database row whether downloads may run, and
 * reports transfer results back. Free functions build the JSON payloads and judge the replies; the
 * Engine's methods send them through clients obtained from the authenticator. The heartbeat loop
 * drives both checks and turns a refusal into a stop request, then sends a closing message
 * whatever ended the loop. In the two checks true means "stop", and both lean that way: a failed
 * request or an unexpected answer counts as a refusal, while a missing client lets the download go
 * on.
 */
#include "server/engine/remote_controls.h"

#include "common/safe_name.h"
#include "platform/aws/json_reply.h"

#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/engine.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <optional>
#include <csignal>


namespace {

// The cloud SDK's readable form: one member per line, tab-indented. Bytes
// that are not UTF-8 become U+FFFD instead of throwing.
std::string readable(const nlohmann::ordered_json& value) {
  return value.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The function's reply as JSON (discarded when it is none), or nothing, with
// the reason logged, when it nests deeper than any reply of the service.
std::optional<nlohmann::json> parse_reply(std::string_view text, spdlog::logger& logger) {
  bool too_deep = false;
  auto reply = parse_json_reply(text, kMaxReplyDepth, PastDepth::Refused, &too_deep);
  // Text that is no JSON still comes back as a value, a discarded one, which reply_allows then
  // refuses because it is not an object. An empty optional therefore means too deep and nothing
  // else.
  if (!too_deep) return reply;
  logger.error("Failed to get status from Lambda function: reply nested more than {} levels deep", kMaxReplyDepth);
  return std::nullopt;
}

// First matching row wins; only "success" goes on.
bool reply_allows(const nlohmann::json& reply, spdlog::logger& logger) {
  // The object test comes first because a discarded value, an array or a bare string can reach
  // this point. The key must be known to exist before the const operator[] below, which has
  // undefined behaviour on a missing key.
  if (!reply.is_object() || !reply.contains("status")) {
    logger.error("Failed to get status from Lambda function: no status");
    return false;
  }
  const auto& status = reply["status"];
  if (!status.is_string()) {
    logger.error("Failed to get status from Lambda function: status not string");
    return false;
  }
  // Exact, case-sensitive match: "Success" is refused. From here on the result is false, and the
  // rest just picks the line to log.
  if (status.get<std::string>() == "success") return true;
  if (!reply.contains("message")) {
    logger.error("Failed to get message from Lambda function: no message");
    return false;
  }
  const auto& message = reply["message"];
  if (!message.is_string()) {
    logger.error("Failed to get message from Lambda function: message not string");
    return false;
  }
  logger.error("Failed to get message from Lambda function: {}", printable_text(message.get<std::string>()));
  return false;
}

// Whole decimal text of a signed 32-bit number.
bool parse_int32(const std::string& text, int32_t& value) {
  // from_chars takes no leading space or plus sign. "12a" stops before the end and "3000000000" is
  // out of range, so both fail. "12a" still leaves 12 in value, so callers must test the result
  // before using the number.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

} // namespace

std::string throttling_id(std::string_view instance_id, uint64_t selection_hash) {
  return fmt::format("{}-{}", instance_id, selection_hash);
}

std::string throttle_check_payload(std::string_view id, double download_rate) {
  // ordered_json keeps the members in insertion order; the plain json type would sort them by
  // name.
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["type"] = "active";
  payload["restart"] = false;
  payload["download_rate"] = download_rate;
  return readable(payload);
}

std::string closing_heartbeat_payload(std::string_view id, double download_rate) {
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["type"] = "inactive";
  payload["download_rate"] = download_rate;
  return readable(payload);
}

std::string download_summary_payload(std::string_view id, std::string_view link, int32_t curl_code,
                                     uint64_t http_code, uint64_t size_on_disk, uint64_t expected_size,
                                     std::string_view computed_md5, std::string_view expected_md5) {
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["type"] = "summary";
  payload["host"] = link_host(std::string(link));
  payload["url"] = link;
  payload["curl_code"] = curl_code;
  payload["http_code"] = http_code;
  // Signed: a short file gives a negative difference.
  payload["bytes_delta"] = static_cast<int64_t>(size_on_disk) - static_cast<int64_t>(expected_size);
  // A non-empty md5 tells the receiver that the sums differ. An empty one is less definite: it is
  // sent when they agree, and also when no sum was computed.
  payload["md5"] = computed_md5 == expected_md5 ? std::string_view() : computed_md5;
  return readable(payload);
}

// The first match of "(https?://)?([^/]+)", found without std::regex, whose
// recursive matcher can exhaust the stack on a long link from outside.
std::string link_host(const std::string& link) {
  const std::string_view text(link);
  for (size_t p = 0; p < text.size(); ++p) {
    for (std::string_view scheme : {"https://", "http://"}) {
      const size_t start = p + scheme.size();
      if (text.substr(p, scheme.size()) == scheme && start < text.size() && text[start] != '/') {
        // Without a later slash, find returns npos and the count becomes huge; substr cuts it at
        // the end of the text.
        return std::string(text.substr(start, text.find('/', start) - start));
      }
    }
    if (text[p] != '/') return std::string(text.substr(p, text.find('/', p) - p));
  }
  return "";
}

bool throttle_reply_allows(std::string_view payload, spdlog::logger& logger) {
  const auto reply = parse_reply(payload, logger);
  return reply && reply_allows(*reply, logger);
}

// The Engine's side: the heartbeat of one download attempt and the requests
// it makes. Without a client (local-only mode, or no login) none is made and
// downloads run unchecked.

namespace {

// The authenticator's deployment names the bucket, function and table.
const DeploymentSettings* cloud_deployment(const std::shared_ptr<AnonAwsAuthenticator>& authenticator) {
  // Gives a pointer to settings reached through the authenticator, so it must not outlive them.
  // Null covers both a missing authenticator and one without a deployment.
  return authenticator && authenticator->deployment() ? &*authenticator->deployment() : nullptr;
}

std::shared_ptr<LambdaClient> lambda_of(const std::shared_ptr<AnonAwsAuthenticator>& authenticator) {
  return cloud_deployment(authenticator) ? authenticator->get_lambda_client() : nullptr;
}

// The reply's payload, or nothing when the invocation failed (logged).
std::optional<std::string> invoke_throttling(const std::shared_ptr<AnonAwsAuthenticator>& authenticator,
                                             LambdaClient& lambda, const std::string& payload,
                                             spdlog::logger& logger) {
  // Dereferences the deployment without a test: callers must have got their client from lambda_of,
  // which returns one only when a deployment exists.
  auto outcome = lambda.invoke(cloud_deployment(authenticator)->throttle_function, payload);
  if (!outcome) {
    logger.error("Failed to invoke Lambda function: {}", printable_text(outcome.message()));
    return std::nullopt;
  }
  return std::move(outcome.value().payload);
}

} // namespace

void Engine::download_heartbeat() {
  // Applies to the whole process, not just this thread. By default, writing to a connection the
  // peer has closed would end the process; ignored, the write returns an error instead.
  signal(SIGPIPE, SIG_IGN);
  while (download_running) {
    logger->debug("Download heartbeat");
    // Runs before the first wait, so a forbidden download is stopped at once and not after a
    // minute. When both checks would refuse, this one decides the stop reason and the throttling
    // request is not made.
    if (check_prevent_switch()) {
      logger->warn("Prevent switch detected. Stopping download");
      request_stop(StopReason::PREVENT_SWITCH);
      break;
    }
    if (check_throttle()) {
      logger->warn("Throttle DAV download triggered. Stopping download");
      request_stop(StopReason::THROTTLE_SWITCH);
      break;
    }
    std::unique_lock lock(heartbeat_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The predicate makes spurious wake-ups harmless, and the fixed deadline keeps them from
    // stretching the minute. Whoever clears download_running has to notify heartbeat_cv, or this
    // thread notices only at the deadline.
    heartbeat_cv.wait_until(lock, deadline, [this] { return !download_running; });
    if (!download_running) {
      logger->debug("Download not running, exit download_heartbeat thread");
      break;
    }
    // Takes the transfer mutex while heartbeat_mutex is still held; code that locks both must keep
    // this order to avoid a deadlock.
    progress.download_rate = progress.total_download_rate();
  }

  auto lambda = lambda_of(authenticator);
  if (!lambda) return;
  // Uses the rate stored by the last full round, not a fresh sum: leaving the loop by a break
  // skips the store.
  const auto payload = closing_heartbeat_payload(throttling_id(config->instance_uuid, progress.selection_hash),
                                                 progress.download_rate);
  logger->debug("Sending download heartbeat: {}", payload);
  // The verdict is only logged: the attempt is over.
  if (auto reply = invoke_throttling(authenticator, *lambda, payload, *logger)) throttle_reply_allows(*reply, *logger);
}

bool Engine::check_prevent_switch() {
  const DeploymentSettings* cloud = cloud_deployment(authenticator);
  auto s3 = cloud ? authenticator->get_s3_client() : nullptr;
  if (!s3) return false;
  // Permission needs a successful read. A network error or denied access stops the download just
  // as an absent object does.
  auto outcome = s3->get_object(cloud->archive_list_bucket, cloud->switch_object_key);
  if (!outcome) {
    logger->info("PREVENT_DAV_DOWNLOADS switch. Download not allowed");
    return true;
  }
  // A deployment without a switch text can never be switched on.
  if (cloud->switch_text.empty() || outcome.value().body != cloud->switch_text) {
    logger->error("ALLOW_DAV_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed");
    return true;
  }
  return false;
}

bool Engine::check_throttle() {
  auto lambda = lambda_of(authenticator);
  if (!lambda) return false;
  const auto payload = throttle_check_payload(throttling_id(config->instance_uuid, progress.selection_hash),
                                              progress.total_download_rate());
  logger->debug("Throttling: {}", payload);
  const auto text = invoke_throttling(authenticator, *lambda, payload, *logger);
  // No answer counts as throttled, unlike in the closing heartbeat and the summary, where a failed
  // request changes nothing.
  if (!text) return true;
  const auto reply = parse_reply(*text, *logger);
  if (!reply) return true;
  // ASCII only: a parsed reply's strings are already escaped, apart from what is not ASCII.
  logger->debug("Response: {}", reply->is_discarded() ? printable_text(*text) : reply->dump(1, '\t', true));
  return !reply_allows(*reply, *logger);
}

// Reports the outcome of one file. The reply is judged for its log lines alone, so a refusal here
// does not stop the job.
void Engine::send_download_summary(const std::string& link, int32_t curl_code, uint64_t http_code,
                                   uint64_t size_on_disk, uint64_t expected_size, const std::string& computed_md5,
                                   const std::string& expected_md5) {
  auto lambda = lambda_of(authenticator);
  if (!lambda) return;
  const auto payload = download_summary_payload(throttling_id(config->instance_uuid, progress.selection_hash), link,
                                                curl_code, http_code, size_on_disk, expected_size, computed_md5,
                                                expected_md5);
  logger->debug("Summary: {}", payload);
  if (auto reply = invoke_throttling(authenticator, *lambda, payload, *logger)) throttle_reply_allows(*reply, *logger);
}

bool Engine::reserve_download_slot() {
  const DeploymentSettings* cloud = cloud_deployment(authenticator);
  auto db = cloud ? authenticator->get_dynamodb_client() : nullptr;
  if (!db) return true;
  const AttributeMap key{{"id", AttributeValue::make_s(config->instance_uuid)}};
  GetItemRequest get;
  get.table = cloud->download_slots_table;
  get.key = key;
  auto got = db->get_item(get);
  if (!got) {
    logger->error("Failed to query number of active downloads");
    logger->debug("Error: {}", printable_text(got.message()));
    return true;
  }
  const auto& item = got.value().item;
  // These presence tests must precede the at() calls below, which throw on a missing attribute.
  if (!got.value().found || item.empty() || !item.count("num_downloads")) {
    logger->error("Failed to get number of active downloads");
    return true;
  }
  if (!item.count("max_downloads")) {
    logger->error("Failed to get max number of downloads");
    return true;
  }
  int32_t n = 0;
  int32_t m = 0;
  // Database numbers arrive as decimal text; a fraction or a value beyond 32 bits ends the attempt
  // here.
  if (!parse_int32(item.at("num_downloads").get_n(), n) || !parse_int32(item.at("max_downloads").get_n(), m)) {
    logger->error("Failed to get number of active downloads");
    return true;
  }
  // Equality is already full: 4 of 4 is turned away, 3 of 4 goes on to the update.
  if (n >= m) {
    logger->info("Max number of concurrent downloads ({} vs {}) reached", n, m);
    return true;
  }
  UpdateItemRequest update;
  update.table = cloud->download_slots_table;
  update.key = key;
  // The database does the addition on its current value. Writing n + 1 from here would overwrite
  // an increment made by another instance of the Engine since the read.
  update.update_expression = "SET num_downloads = num_downloads + :val";
  update.expression_attribute_values = {{":val", AttributeValue::make_n("1")}};
  update.return_values = "UPDATED_NEW";
  auto updated = db->update_item(update);
  if (!updated) {
    logger->error("Failed to update number of active downloads: {}", printable_text(updated.message()));
    return true;
  }
  logger->debug("Allowed to download");
  return false;
}
