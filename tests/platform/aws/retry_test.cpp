// Retries, back-off and time-outs, against a scripted local server.
#include "platform/aws/dynamodb_client.h"
#include "platform/aws/s3_client.h"

#include "common/hash.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Reply = ScriptedHttpServer::Reply;

// Both services share one scripted server, and the 1 ms base delay keeps the waits between
// attempts short. Fields not set here keep CloudConfig's defaults, so a test that depends on a
// time-out or an attempt count sets it on the returned copy.
CloudConfig local_config(const std::string& url) {
  CloudConfig config;
  config.endpoint_overrides = {{"dynamodb", url}, {"s3", url}};
  config.retry_base_delay_ms = 1;
  return config;
}

// The first test looks for this key id in the authorization header of every request, so the two
// strings must change together.
std::shared_ptr<CredentialsProvider> keys() {
  return std::make_shared<StaticCredentialsProvider>(AwsCredentials{"AKIDLOCAL", "secretlocal", ""});
}

// Builds an error body whose type has a namespace in front of the '#'. The tests expect
// error_type() to give the bare name: "...#ValidationException" must come back as
// "ValidationException".
Reply error(long status, const std::string& type) {
  return {status, R"({"__type": "com.amazonaws.dynamodb.v20120810#)" + type + R"(", "message": "scripted"})", {},
          false, false};
}

TEST(CloudRetries, RetriesServerErrorsAndThrottlingUpToThreeAttempts) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    bool ok;
    // Counts the first attempt as well as the retries. Four scripted 500s with 3 expected requests
    // show the cap: the fourth reply stays unused.
    size_t requests;
    std::string type;
  } cases[] = {
      {"500, 500, 200 succeeds on attempt 3", {error(500, "InternalServerError"), error(500, "InternalServerError"),
                                               {200, "{}", {}, false, false}}, true, 3, ""},
      {"four 500s fail after three attempts", {error(500, "InternalServerError"), error(500, "InternalServerError"),
                                               error(500, "InternalServerError"), error(500, "InternalServerError")},
       false, 3, "InternalServerError"},
      {"throttling is retried", {error(400, "ThrottlingException"), {200, "{}", {}, false, false}}, true, 2, ""},
      {"503 without a body is retried", {{503, "", {}, false, false}, {200, "{}", {}, false, false}}, true, 2, ""},
      {"a failed condition is final", {error(400, "ConditionalCheckFailedException")}, false, 1,
       "ConditionalCheckFailedException"},
      {"a validation error is final", {error(400, "ValidationException")}, false, 1, "ValidationException"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so neither unused replies nor recorded requests carry over into
    // the next one.
    ScriptedHttpServer server;
    for (const auto& r : c.replies) server.push(r);
    DynamoDbClient db(local_config(server.url()), keys());
    auto outcome = db.put_item({.table = "T", .item = {{"k", AttributeValue::make_s("v")}}});
    EXPECT_EQ(outcome.ok(), c.ok) << c.what << ": " << outcome.message();
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
    // A successful outcome has no error type to compare, so the column counts for the failing
    // cases alone.
    if (!c.ok) {
      EXPECT_EQ(outcome.error_type(), c.type) << c.what;
    }
    // Every attempt is signed afresh and carries the same body.
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.body, server.requests().front().body) << c.what;
      // The loop ORs over all headers, so one match anywhere is enough. The name is compared in
      // lower case, and only the start of the value is checked, because the rest depends on when
      // the request was signed.
      bool signed_request = false;
      for (const auto& [name, value] : request.headers)
        signed_request |= name == "authorization" && value.starts_with("AWS4-HMAC-SHA256 Credential=AKIDLOCAL/");
      EXPECT_TRUE(signed_request) << c.what;
    }
  }
}

TEST(CloudRetries, ASilentServerFailsAfterTheRequestTimeOut) {
  ScriptedHttpServer server;
  // The last flag makes the server take the request and stay silent. Set as the default reply, it
  // covers each attempt without one push per attempt.
  server.set_default({200, "", {}, false, true});
  CloudConfig config = local_config(server.url());
  // Two attempts of one second each bound this test to a little over two seconds.
  config.request_timeout_ms = 1000;
  config.max_attempts = 2;
  DynamoDbClient db(config, keys());
  auto outcome = db.get_item({.table = "T", .key = {{"k", AttributeValue::make_s("v")}}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error_type(), kErrorTimeout) << outcome.message();
  // No response ever arrived, so there is no HTTP status to report.
  EXPECT_EQ(outcome.http_status(), 0);
  EXPECT_EQ(server.requests().size(), 2u);  // a time-out is retried like any transport failure
}

// A stop set by the requests' owner ends the one under way within about a
// second, long before its time-out, and starts no retry; once set, no
// request starts at all.
TEST(CloudRetries, AStopEndsTheRequestUnderWayAndStartsNoOther) {
  struct Case {
    const char* what;
    bool stopped_before;
    size_t requests;
  };
  const Case cases[] = {
      {"stopped while the server is silent", false, 1},
      {"stopped before the request", true, 0},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server;
    server.set_default({200, "", {}, false, true});
    CloudConfig config = local_config(server.url());
    // Ten seconds is well above the three-second bound checked below, so a request that ended by
    // its time-out could not pass for one ended by the stop.
    config.request_timeout_ms = 10000;
    // The config and the stopper thread share this flag; it is atomic because one thread stores it
    // while the request runs on another.
    auto stop = std::make_shared<std::atomic<bool>>(c.stopped_before);
    config.stop = stop;
    DynamoDbClient db(config, keys());
    std::thread stopper([&] {
      // With the flag set beforehand no request reaches the server, so there would be nothing to
      // wait for.
      if (c.stopped_before) return;
      // Waiting until the server has seen the request puts the stop in the middle of it; an
      // earlier store would test the other case instead.
      server.wait_for_requests(1);
      stop->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = db.get_item({.table = "T", .key = {{"k", AttributeValue::make_s("v")}}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    // Join before the ASSERT below, which returns from the test when it fails: destroying a thread
    // that is still joinable calls std::terminate.
    stopper.join();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error_type(), kErrorStopped) << c.what << ": " << outcome.message();
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
  }
}

TEST(CloudRetries, NothingListeningIsANetworkError) {
  RefusingPort closed;
  DynamoDbClient db(local_config(closed.url()), keys());
  auto outcome = db.get_item({.table = "T", .key = {{"k", AttributeValue::make_s("v")}}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error_type(), kErrorNetwork);
}

// The first attempt answers with an error document and the second with the object. Any byte of the
// error left in the file would change the hash of what is on disk.
TEST(CloudRetries, AStreamedObjectHoldsOnlyTheSuccessfulBody) {
  ScriptedHttpServer server;
  server.push({500, "<Error><Code>InternalError</Code><Message>try again</Message></Error>", {}, false, false});
  // The header's "x-amz-meta-" prefix is gone in the result: the value is looked up as "md5".
  server.push({200, "the object", {{"x-amz-meta-md5", md5_hex("the object")}}, false, false});
  S3Client s3(local_config(server.url()), keys());
  TempDir dir;
  auto info = s3.get_object_to_file("b", "k", dir / "k");
  ASSERT_TRUE(info) << info.message();
  EXPECT_EQ(info.value().metadata.at("md5"), md5_hex("the object"));
  EXPECT_EQ(md5_file_hex(dir / "k"), md5_hex("the object"));
  EXPECT_EQ(server.requests().size(), 2u);
}

// The endpoint is a non-loopback address from a range reserved for documentation, set without
// local_config, whose server is local. The refusal comes back as the outcome of the call, not as
// an exception from the constructor.
TEST(CloudRetries, PlainHttpOnlyToLoopback) {
  CloudConfig config;
  config.endpoint_overrides = {{"dynamodb", "http://192.0.2.1:8000"}};
  DynamoDbClient db(config, keys());
  auto outcome = db.get_item({.table = "T", .key = {{"k", AttributeValue::make_s("v")}}});
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.message().find("only loopback endpoints may skip TLS"), std::string::npos) << outcome.message();
}

}  // namespace
