#include "server/engine/remote_controls.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>


namespace {

// The cloud SDK's readable form: one member per line, tab-indented.
std::string readable(const nlohmann::ordered_json& value) { return value.dump(1, '\t'); }

// First matching row wins; only "success" goes on.
bool reply_allows(const nlohmann::json& reply, spdlog::logger& logger) {
  if (!reply.is_object() || !reply.contains("status")) {
    logger.error("Failed to get status from Lambda function: no status");
    return false;
  }
  const auto& status = reply["status"];
  if (!status.is_string()) {
    logger.error("Failed to get status from Lambda function: status not string");
    return false;
  }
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
  logger.error("Failed to get message from Lambda function: {}", message.get<std::string>());
  return false;
}

} // namespace

std::string throttling_id(std::string_view instance_id, uint64_t selection_hash) {
  return fmt::format("{}-{}", instance_id, selection_hash);
}

std::string throttle_check_payload(std::string_view id, double download_rate) {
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
        return std::string(text.substr(start, text.find('/', start) - start));
      }
    }
    if (text[p] != '/') return std::string(text.substr(p, text.find('/', p) - p));
  }
  return "";
}

bool throttle_reply_allows(std::string_view payload, spdlog::logger& logger) {
  return reply_allows(nlohmann::json::parse(payload, nullptr, false), logger);
}
