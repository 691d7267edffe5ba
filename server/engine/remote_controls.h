#pragma once
// The throttling function's three payloads and the one rule for its replies;
// the Engine's heartbeat, switch and throttling checks use them.

#include <cstdint>
#include <string>
#include <string_view>

namespace spdlog { class logger; }

// "{instance id}-{selection hash}": names the running instance and the files.
std::string throttling_id(std::string_view instance_id, uint64_t selection_hash);

// JSON texts (members in this order, tab-indented): id, "active", restart
// false, download_rate (bytes per second).
std::string throttle_check_payload(std::string_view id, double download_rate);
// id, "inactive", download_rate.
std::string closing_heartbeat_payload(std::string_view id, double download_rate);
// id, "summary", host, url, curl_code, http_code, bytes_delta (size on disk
// minus expected size, negative when short), md5 ("" when the sums agree).
std::string download_summary_payload(std::string_view id, std::string_view link, int32_t curl_code,
                                     uint64_t http_code, uint64_t size_on_disk, uint64_t expected_size,
                                     std::string_view computed_md5, std::string_view expected_md5);

// The host (with its port) of a link with or without scheme; "" when none.
std::string link_host(const std::string& link);

// True only for a reply whose "status" is the string "success"; any other
// reply, a payload that is no JSON object included, logs why at error level.
bool throttle_reply_allows(std::string_view payload, spdlog::logger& logger);
