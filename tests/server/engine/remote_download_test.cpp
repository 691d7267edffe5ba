// The remote download controls on real downloads: the switch object in moto,
// the throttling function through the function fake, nginx for the files.

#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/engine.h"

#include "server/engine/download_environment.h"
#include "support/cloud_fake.h"
#include "common/hash.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <thread>

namespace {

std::vector<nlohmann::json> payloads_of_type(const std::vector<FunctionCall>& calls, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& call : calls) {
    // With exceptions switched off a payload that isn't JSON parses to a discarded value, which
    // is_object() rejects, so it is skipped instead of ending the test.
    auto j = nlohmann::json::parse(call.payload, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

// Holds one deployment in the cloud fake, a logged-in authenticator and an engine using both.
// Set-up sits in start() rather than SetUp() so that a test can pass its own seed and start afresh
// for each table row, while the directory and file server stay. Members are destroyed in reverse
// order, so the engine goes before the authenticator and the environment it was made from.
class RemoteDownloadTest : public ::testing::Test {
 protected:
  // The assertion in here returns from this helper alone. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, or they would go on to use an engine that was never made.
  void start(const CloudSeed& seed = {}) {
    auto& cloud = CloudFake::instance();
    deployment = cloud.make_deployment(seed);
    deployment.ca_file = env.server->ca_file().string();
    deployment.archive_host_suffix = kTestArchiveHostSuffix;
    deployment.chat_invite_link = "https://chat.example/invite";
    deployment.archive_search_link = "https://search.example/find";
    auth = std::make_shared<AnonAwsAuthenticator>("download", deployment);
    auth->login(AnonAwsCredentials("tester"), YAML::Node());
    while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above ends on any state other than LOGGING_IN, a failed login included, so the
    // outcome still has to be checked.
    ASSERT_EQ(auth->get_state(), LOGGED_IN);
    engine = env.make_engine(auth);
    // Set by hand because the tests call the engine's download steps directly. The later check
    // that is_running() has turned false needs it to start as true.
    engine->running = true;
  }
  std::vector<FunctionCall> calls() { return CloudFake::instance().function_calls(deployment.throttle_function); }

  TempDir dir;
  DownloadEnvironment env{dir.path()};
  DeploymentSettings deployment;
  std::shared_ptr<AnonAwsAuthenticator> auth;
  std::unique_ptr<Engine> engine;
  LogCapture capture{{"Engine"}};
};

} // namespace

TEST_F(RemoteDownloadTest, AllowedDownloadChecksOnceAndSummarisesEachVerifiedFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto a = env.serve("a.raw", 30000, true);
  const auto b = env.serve("b.raw", 12000, false);
  env.set_files(*engine, {a, b});

  EXPECT_EQ(engine->download_files(), 1) << capture.dump();
  const auto all = calls();
  // Same form as throttling_id gives, the instance and the selection hash joined by a dash. All
  // three kinds of payload must carry it, so that they can be matched to one job.
  const auto id = fmt::format("{}-{}", engine->config->instance_uuid, engine->progress.selection_hash.load());
  const auto checks = payloads_of_type(all, "active");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["id"], id);
  EXPECT_EQ(checks[0]["restart"], false);
  const auto summaries = payloads_of_type(all, "summary");
  ASSERT_EQ(summaries.size(), 2u);
  // In the order the results arose: the probed file's rest queues behind b.
  for (size_t i = 0; i < 2; ++i) {
    const auto& file = i == 0 ? b : a;
    EXPECT_EQ(summaries[i]["url"], file.link);
    EXPECT_EQ(summaries[i]["host"], fmt::format("{}:{}", i == 0 ? "127.0.0.1" : kTestArchiveHost, env.server->port()));
    EXPECT_EQ(summaries[i]["bytes_delta"], 0);
    EXPECT_EQ(summaries[i]["md5"], "");
    EXPECT_EQ(summaries[i]["curl_code"], 0);
    // The archive file ends with its ranged rest, the other with one whole reply.
    EXPECT_EQ(summaries[i]["http_code"], i == 0 ? 200 : 206) << file.link;
    EXPECT_EQ(summaries[i]["id"], id);
  }
  const auto closing = payloads_of_type(all, "inactive");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["id"], id);
  // The rate depends on timing, so only its type is checked.
  EXPECT_TRUE(closing[0]["download_rate"].is_number());
  // The closing heartbeat comes after the check; summaries after the heartbeat is joined.
  EXPECT_EQ(payloads_of_type({all.front()}, "active").size(), 1u);
  // The count is taken over a list holding just the last call, so 1 means that this call is a
  // summary.
  EXPECT_EQ(payloads_of_type({all.back()}, "summary").size(), 1u);
}

TEST_F(RemoteDownloadTest, SwitchMissingOrWrongStopsBeforeTheFileArrives) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"no switch object", std::nullopt},
      {"no final line feed", std::string(kTestSwitchText).substr(0, 7)},
      {"one byte differs", "ALLOWEd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSeed seed;
    // The body's length also names the served file: p0.raw, p7.raw and p8.raw. The rows share one
    // downloads directory, and distinct names keep a partial file of one row out of the next.
    seed.switch_body = c.body;
    ASSERT_NO_FATAL_FAILURE(start(seed));
    // Slow enough that the switch is read long before the file is complete.
    auto file = env.serve(fmt::format("p{}.raw", c.body ? c.body->size() : 0), 8 * env.server->slow_rate(), false);
    file.link = env.server->url("/slow/" + file.name);
    env.set_files(*engine, {file});

    // 8 goes with PREVENT_SWITCH, while a stop by the throttling function returns 9 in the tests
    // below.
    EXPECT_EQ(engine->download_files(), 8);
    EXPECT_EQ(engine->stop_reason.load(), StopReason::PREVENT_SWITCH);
    EXPECT_FALSE(engine->is_running());
    const auto all = calls();
    EXPECT_EQ(payloads_of_type(all, "inactive").size(), 1u);
    // The switch stops the job before the throttling check is sent, and no file gets as far as a
    // summary. The closing heartbeat is still sent.
    EXPECT_TRUE(payloads_of_type(all, "active").empty());
    EXPECT_TRUE(payloads_of_type(all, "summary").empty());
    EXPECT_LT(read_file_bytes(env.downloads / file.name).size(), file.bytes.size());
  }
}

TEST_F(RemoteDownloadTest, ThrottlingReplyStopsTheJob) {
  struct Case {
    std::string reply;
    std::string logged;
  };
  const Case cases[] = {
      {R"({"status":"no","message":"busy"})", "Failed to get message from Lambda function: busy"},
      {"not json", "Failed to get status from Lambda function: no status"},
      // Four million nested arrays, under the 8 MiB reply limit: printing the
      // parsed reply recursed once per level and overflowed the stack.
      {R"({"status":"success","x":)" + std::string(4'000'000, '[') + std::string(4'000'000, ']') + "}",
       "Failed to get status from Lambda function: reply nested more than 32 levels deep"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The trace is cut to 64 characters because the nested reply is 8,000,025 bytes long, just
    // under the limit of 8,388,608.
    SCOPED_TRACE(c.reply.substr(0, 64));
    ASSERT_NO_FATAL_FAILURE(start());
    // The reply is stored under the function name of the current deployment, so it has to be set
    // after start() has made that deployment and before the download begins.
    CloudFake::instance().set_function_reply(deployment.throttle_function, c.reply);
    auto file = env.serve(fmt::format("t{}.raw", n++), 8 * env.server->slow_rate(), false);
    file.link = env.server->url("/slow/" + file.name);
    env.set_files(*engine, {file});
    capture.clear();

    EXPECT_EQ(engine->download_files(), 9);
    EXPECT_EQ(engine->stop_reason.load(), StopReason::THROTTLE_SWITCH);
    EXPECT_TRUE(capture.has(spdlog::level::err, c.logged)) << capture.dump();
    EXPECT_TRUE(capture.has(spdlog::level::warn, "Throttle DAV download triggered. Stopping download"));
    EXPECT_EQ(payloads_of_type(calls(), "inactive").size(), 1u);
  }
}

TEST_F(RemoteDownloadTest, FailedInvokeCountsAsAStop) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Lambda reports an error inside the function with HTTP status 200 and a separate error field,
  // here "Unhandled". The status alone therefore doesn't show that the call failed.
  CloudFake::instance().set_function_reply(deployment.throttle_function, R"({"errorMessage":"boom"})", 200,
                                           "Unhandled");
  auto file = env.serve("f.raw", 8 * env.server->slow_rate(), false);
  file.link = env.server->url("/slow/f.raw");
  env.set_files(*engine, {file});

  EXPECT_EQ(engine->download_files(), 9);
  EXPECT_TRUE(capture.mentions("Failed to invoke Lambda function: ")) << capture.dump();
}

TEST_F(RemoteDownloadTest, WrongSumIsReportedWithTheComputedSum) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto file = env.serve("m.raw", 12000, false);
  // The file is already on disk with the right length but the wrong content. The delta is then 0
  // and the checksum is all that gives it away.
  write_file_bytes(env.downloads / "m.raw", std::string(12000, 'm'));
  env.set_files(*engine, {file});
  engine->prepare_downloads();

  EXPECT_EQ(engine->download_many(1), 3);
  const auto summaries = payloads_of_type(calls(), "summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["md5"], md5_hex(std::string(12000, 'm')));
  EXPECT_EQ(summaries[0]["bytes_delta"], 0);
  EXPECT_EQ(summaries[0]["curl_code"], 0);
  // Both codes stay 0, since the complete file on disk left nothing to transfer.
  EXPECT_EQ(summaries[0]["http_code"], 0);
}

TEST_F(RemoteDownloadTest, DownloadSlotIsReservedWhileBelowTheMaximum) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto db = CloudFake::instance().dynamodb(deployment);
  const auto id = engine->config->instance_uuid;
  // The return value reads as "must wait": true means no slot was taken, false means one was. A
  // missing table item counts as no slot.
  EXPECT_TRUE(engine->reserve_download_slot()); // no item
  EXPECT_TRUE(capture.has(spdlog::level::err, "Failed to get number of active downloads"));

  PutItemRequest put;
  put.table = deployment.download_slots_table;
  put.item = {{"id", AttributeValue::make_s(id)},
              {"num_downloads", AttributeValue::make_n("1")},
              {"max_downloads", AttributeValue::make_n("2")}};
  ASSERT_TRUE(db.put_item(put));
  // With 1 of 2 in use the slot is granted and the stored count rises to 2. The next call finds 2
  // of 2, is refused and leaves the count alone, as the final read shows.
  EXPECT_FALSE(engine->reserve_download_slot());
  EXPECT_TRUE(capture.has(spdlog::level::debug, "Allowed to download"));
  EXPECT_TRUE(engine->reserve_download_slot());
  EXPECT_TRUE(capture.has(spdlog::level::info, "Max number of concurrent downloads (2 vs 2) reached"));

  GetItemRequest get;
  get.table = deployment.download_slots_table;
  get.key = {{"id", AttributeValue::make_s(id)}};
  auto item = db.get_item(get);
  ASSERT_TRUE(item);
  EXPECT_EQ(item.value().item.at("num_downloads").get_n(), "2");
}
