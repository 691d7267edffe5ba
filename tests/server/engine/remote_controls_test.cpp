/*
 * Checks the payloads sent to the throttling function, the host cut from a download link, and the
 * rules by which the function's reply allows or stops a download. Payloads are built as strings
 * and parsed back, so the tests see what would go over the wire. Reply cases run from a table:
 * each goes through throttle_reply_allows with a real logger, and both the returned bool and the
 * captured log lines are compared. The tests share no state of their own apart from the registered
 * loggers.
 */
#include "server/engine/remote_controls.h"

#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// ordered_json keeps the members as they stand in the text. The plain nlohmann::json type sorts
// its keys, so a payload with its members in the wrong order would go unnoticed.
std::vector<std::string> member_names(const std::string& payload) {
  std::vector<std::string> names;
  const auto json = nlohmann::ordered_json::parse(payload);
  for (const auto& item : json.items()) names.push_back(item.key());
  return names;
}

// {"status":"success","x":[[...]]} with `levels` levels in all.
std::string success_nested(size_t levels) {
  // The outer object counts as one level, so levels - 1 arrays go inside it: 32 gives 31 brackets
  // each way. levels must be at least 1, as size_t would wrap at 0.
  return R"({"status":"success","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

} // namespace

TEST(RemoteControls, PayloadsKeepTheirMemberOrderAndTypes) {
  const std::string id = throttling_id("6f1c", 42);
  EXPECT_EQ(id, "6f1c-42");

  const auto check = throttle_check_payload(id, 1500.5);
  EXPECT_EQ(member_names(check), (std::vector<std::string>{"id", "type", "restart", "download_rate"}));
  auto j = nlohmann::json::parse(check);
  EXPECT_EQ(j["id"], "6f1c-42");
  EXPECT_EQ(j["type"], "active");
  EXPECT_EQ(j["restart"], false);
  EXPECT_DOUBLE_EQ(j["download_rate"].get<double>(), 1500.5);

  const auto closing = closing_heartbeat_payload(id, 0.0);
  EXPECT_EQ(member_names(closing), (std::vector<std::string>{"id", "type", "download_rate"}));
  j = nlohmann::json::parse(closing);
  EXPECT_EQ(j["type"], "inactive");
  EXPECT_TRUE(j["download_rate"].is_number());

  // 100 bytes on disk against 100 expected gives a delta of 0, and the equal sums "ab" give an
  // empty md5 member rather than a missing one.
  const auto summary = download_summary_payload(id, "https://h.example:8443/d/a.raw", 0, 206, 100, 100, "ab", "ab");
  EXPECT_EQ(member_names(summary), (std::vector<std::string>{"id", "type", "host", "url", "curl_code", "http_code",
                                                             "bytes_delta", "md5"}));
  j = nlohmann::json::parse(summary);
  EXPECT_EQ(j["type"], "summary");
  EXPECT_EQ(j["host"], "h.example:8443");
  EXPECT_EQ(j["url"], "https://h.example:8443/d/a.raw");
  EXPECT_EQ(j["curl_code"], 0);
  EXPECT_EQ(j["http_code"], 206);
  EXPECT_EQ(j["bytes_delta"], 0);
  EXPECT_EQ(j["md5"], "");
}

TEST(RemoteControls, SummaryDeltaIsSignedAndMd5OnlyWhenItDiffers) {
  struct Case {
    uint64_t on_disk, expected;
    std::string computed;
    // The delta is on_disk minus expected: 5000 - 10000 must come out as -5000, where unsigned
    // arithmetic alone would give a huge positive number. The 2^40 row would expose a result
    // squeezed into 32 bits.
    int64_t delta;
  };
  const Case cases[] = {
      {5000, 10000, "aa", -5000}, // short file: negative, no wrap-around
      {10001, 10000, "bb", 1},
      {0, 0, "", 0},
      {0, UINT64_C(1) << 40, "", -(INT64_C(1) << 40)},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(download_summary_payload("i", "https://h/a", 0, 200, c.on_disk, c.expected,
                                                            c.computed, "aa"));
    EXPECT_EQ(j["bytes_delta"].get<int64_t>(), c.delta) << c.on_disk << " vs " << c.expected;
    // The expected sum is "aa" in every row. An equal computed sum is reported as "", "bb" is
    // reported as itself, and an empty computed sum stays empty.
    EXPECT_EQ(j["md5"], c.computed == "aa" ? "" : c.computed) << c.computed;
  }
}

TEST(RemoteControls, SummaryOfALinkThatIsNotUtf8IsStillWritten) {
  // Before, the JSON dump threw on the job thread.
  std::string payload;
  // 0xff can't occur in UTF-8, and nlohmann's dump throws on such bytes in its default strict
  // mode.
  ASSERT_NO_THROW(payload = download_summary_payload("i", "https://h/\xff/x.raw", 0, 200, 1, 1, "", ""));
  EXPECT_EQ(nlohmann::json::parse(payload)["url"], "https://h/\xef\xbf\xbd/x.raw");  // U+FFFD
}

TEST(RemoteControls, HostIsTheFirstMatchOfTheLinkPattern) {
  const std::string links[] = {
      "https://archive.example/dl/a.raw",
      "http://archive.example:8080/a.raw",
      "archive.example/dl/a.raw",     // no scheme
      "archive.example:8443/a.raw",   // the port stays
      "https:///a.raw",               // no host after the scheme
      "/a/b",
      "///",
      "",
      "httpss://x/y",
      "ftp://x/y",
  };
  // The pattern itself is the oracle on these short links.
  const std::regex pattern("(https?://)?([^/]+)", std::regex::ECMAScript);
  for (const auto& link : links) {
    std::smatch m;
    const std::string want = std::regex_search(link, m, pattern) ? m[2].str() : "";
    EXPECT_EQ(link_host(link), want) << link;
  }
  EXPECT_EQ(link_host("archive.example/dl/a.raw"), "archive.example");
  EXPECT_EQ(link_host("archive.example:8443/a.raw"), "archive.example:8443");
  // A long link from outside is no danger to the stack.
  EXPECT_EQ(link_host("https://" + std::string(1 << 20, 'h')).size(), size_t{1} << 20);
}

TEST(RemoteControls, ReplyRulesFirstMatchingRow) {
  // spdlog::get returns null for a name that isn't registered, so this has to come before the
  // lookup of "Engine" below.
  ensure_loggers();
  struct Case {
    std::string reply;
    bool allows;
    std::string logged; // "" = nothing
  };
  // The status is judged before the message, and "Success" shows that case matters. Depth goes
  // before both: 33 bare arrays are reported as too deep, not as lacking a status, and a "success"
  // nested 33 levels deep is refused.
  const Case cases[] = {
      {R"({"status":"success"})", true, ""},
      {R"({"status":"success","message":"x"})", true, ""},
      {R"({"status":"no","message":"busy"})", false, "Failed to get message from Lambda function: busy"},
      {R"({"status":"Success"})", false, "Failed to get message from Lambda function: no message"},
      {R"({"status":"no","message":7})", false, "Failed to get message from Lambda function: message not string"},
      {R"({"status":1})", false, "Failed to get status from Lambda function: status not string"},
      {R"({"message":"x"})", false, "Failed to get status from Lambda function: no status"},
      {R"(not json)", false, "Failed to get status from Lambda function: no status"},
      {R"(["status"])", false, "Failed to get status from Lambda function: no status"},
      {"", false, "Failed to get status from Lambda function: no status"},
      // Nested as deep as database replies may be, and one level more.
      {success_nested(32), true, ""},
      {success_nested(33), false, "Failed to get status from Lambda function: reply nested more than 32 levels deep"},
      {std::string(33, '[') + std::string(33, ']'), false,
       "Failed to get status from Lambda function: reply nested more than 32 levels deep"},
  };
  LogCapture capture({"Engine"});
  auto logger = spdlog::get("Engine");
  ASSERT_TRUE(logger);
  for (const auto& c : cases) {
    // One capture serves all rows, so without clearing it an error from an earlier row could
    // satisfy this one or spoil a row that must log nothing.
    capture.clear();
    EXPECT_EQ(throttle_reply_allows(c.reply, *logger), c.allows) << c.reply;
    if (c.logged.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << c.reply << "\n" << capture.dump();
    } else {
      EXPECT_TRUE(capture.has(spdlog::level::err, c.logged)) << c.reply << "\n" << capture.dump();
    }
  }
}
