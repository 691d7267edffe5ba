// Cloud replies from a hostile or broken server: too long, endless, trickling
// or nested without end. Each ends as a clear error, soon, with the client
// holding no more than its limit.
#include "platform/aws/cognito_client.h"
#include "platform/aws/dynamodb_client.h"
#include "platform/aws/lambda_client.h"
#include "platform/aws/s3_client.h"

#include "support/scripted_http_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/resource.h>

namespace {

using Reply = ScriptedHttpServer::Reply;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEndless = UINT64_MAX;
// Small limits keep the test quick; the defaults are larger.
constexpr uint64_t kObjectLimit = 4u << 20;
constexpr uint64_t kReplyLimit = 1u << 20;
// Loopback socket buffers take up to this much that the client never reads.
constexpr uint64_t kInFlight = 40u << 20;

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// {"M":{"x":{"M":{"x": ... {"S":"deep"} ... }}}}, `levels` maps deep.
std::string nested_value(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"M":{"x":)";
  text += R"({"S":"deep"})";
  for (int i = 0; i < levels; ++i) text += "}}";
  return text;
}

struct Clients {
  explicit Clients(const std::string& url, uint64_t reply_limit = kReplyLimit) {
    CloudConfig config;
    config.endpoint_overrides = {{"dynamodb", url}, {"s3", url}, {"lambda", url}, {"cognito-identity", url}};
    config.retry_base_delay_ms = 1;
    config.request_timeout_ms = 1000;
    config.request_deadline_ms = 2000;
    config.max_object_bytes = kObjectLimit;
    config.max_reply_bytes = reply_limit;
    auto keys = std::make_shared<StaticCredentialsProvider>(AwsCredentials{"AKIDLOCAL", "secretlocal", ""});
    db = std::make_unique<DynamoDbClient>(config, keys);
    s3 = std::make_unique<S3Client>(config, keys);
    lambda = std::make_unique<LambdaClient>(config, keys);
    identity = std::make_unique<CognitoIdentityClient>(config);
  }
  std::unique_ptr<DynamoDbClient> db;
  std::unique_ptr<S3Client> s3;
  std::unique_ptr<LambdaClient> lambda;
  std::unique_ptr<CognitoIdentityClient> identity;
};

// One call of a client; the error it ended with (type, then message).
using Call = std::function<CloudError(const Clients&, const std::filesystem::path& scratch)>;

template <class T>
CloudError error_of(const Outcome<T>& outcome) {
  return outcome ? CloudError{"ok", "", 0} : outcome.error();
}

const Call get_item = [](const Clients& c, const std::filesystem::path&) {
  return error_of(c.db->get_item({.table = "T", .key = {{"k", AttributeValue::make_s("v")}}}));
};
const Call scan = [](const Clients& c, const std::filesystem::path&) { return error_of(c.db->scan({.table = "T"})); };
const Call get_id = [](const Clients& c, const std::filesystem::path&) {
  return error_of(c.identity->get_id("000000000000", "us-east-1:11111111-2222-4333-8444-555555555555"));
};
const Call invoke = [](const Clients& c, const std::filesystem::path&) { return error_of(c.lambda->invoke("f", "{}")); };
const Call get_object = [](const Clients& c, const std::filesystem::path&) {
  return error_of(c.s3->get_object("b", "list.fb"));
};
const Call head_object = [](const Clients& c, const std::filesystem::path&) {
  auto info = c.s3->head_object("b", "list.fb");
  if (info && info.value().content_length != 700'000'000) return CloudError{"wrong length", "", 0};
  return error_of(info);
};
const Call get_object_to_file = [](const Clients& c, const std::filesystem::path& scratch) {
  return error_of(c.s3->get_object_to_file("b", "list.fb", scratch / "list.fb"));
};

TEST(HostileReplies, EndAsClearErrorsWithinTheirLimits) {
  const std::string too_long = "Reply body longer than " + std::to_string(kReplyLimit) + " bytes";
  const std::string object_too_long = "Reply body longer than " + std::to_string(kObjectLimit) + " bytes";
  const std::string deadline = "The request's deadline passed before its reply was complete";
  const std::string deep_item = R"({"Item":{"a":)" + nested_value(10000) + "}}";  // about 140 kB
  std::string deep_path = "a";  // of the first value past 32 levels
  for (int i = 0; i < 32; ++i) deep_path += ".x";
  struct Case {
    const char* what;
    Reply reply;
    Call call;
    std::string type, message;
    size_t requests;  // attempts made: a reply past its limit is not retried
    long max_ms;
  } cases[] = {
      {"an identity reply announcing 700 MB",
       {.status = 200, .body = R"({"IdentityId":")", .stream_bytes = 700'000'000, .announced_length = 700'000'015},
       get_id, kErrorBadResponse, too_long, 1, 1000},
      {"an endless identity reply",
       {.status = 200, .body = R"({"IdentityId":")", .stream_bytes = kEndless}, get_id, kErrorBadResponse, too_long,
       1, 2000},
      {"an endless error reply", {.status = 500, .body = R"({"__type":")", .stream_bytes = kEndless}, scan,
       kErrorBadResponse, too_long, 1, 2000},
      {"an endless function reply", {.status = 200, .body = "[", .stream_bytes = kEndless}, invoke, kErrorBadResponse,
       too_long, 1, 2000},
      {"a trickling database reply", {.status = 200, .body = "{", .stream_bytes = kEndless, .piece_bytes = 1,
                                       .pause_ms = 100},
       get_item, kErrorTimeout, deadline, 1, 3000},
      {"an item nested 10000 maps deep", {.status = 200, .body = deep_item}, get_item, kErrorBadResponse,
       "GetItem returned a malformed Item: Attribute value at " + deep_path + " is nested more than 32 levels deep",
       1, 2000},
      {"a scan item nested 10000 maps deep",
       {.status = 200, .body = R"({"Items":[{"a":)" + nested_value(10000) + "}]}"}, scan, kErrorBadResponse,
       "nested more than 32 levels deep", 1, 2000},
      {"an object announced past the limit",
       {.status = 200, .stream_bytes = kObjectLimit + 1, .announced_length = kObjectLimit + 1}, get_object,
       kErrorBadResponse, object_too_long, 1, 1000},
      {"an endless object", {.status = 200, .stream_bytes = kEndless}, get_object, kErrorBadResponse,
       object_too_long, 1, 2000},
      {"an endless object to a file", {.status = 200, .stream_bytes = kEndless}, get_object_to_file,
       kErrorBadResponse, object_too_long, 1, 2000},
      // Only a body counts: the head of a large object says how large it is.
      {"the head of an object of 700 MB", {.status = 200, .announced_length = 700'000'000}, head_object, "ok", "", 1,
       1000},
      {"a trickling object", {.status = 200, .stream_bytes = kEndless, .piece_bytes = 1, .pause_ms = 100}, get_object,
       kErrorTimeout, deadline, 1, 3000},
  };
  const long rss_before = peak_rss_kb();
  for (const auto& c : cases) {
    ScriptedHttpServer server;
    server.set_default(c.reply);
    Clients clients(server.url());
    TempDir scratch;
    const auto start = Clock::now();
    const CloudError error = c.call(clients, scratch.path());
    const long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(error.type, c.type) << c.what << ": " << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.what << ": " << error.message;
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
    EXPECT_LT(took, c.max_ms) << c.what;
    EXPECT_LT(server.body_bytes_sent(), std::max(kReplyLimit, kObjectLimit) + kInFlight) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << c.what << ": a refused object leaves no file";
  }
  // Unlimited, the first reply alone would have taken 700 MB. (About 20 MB
  // are taken, 80 MB under AddressSanitizer, which keeps freed buffers.)
  EXPECT_LT(peak_rss_kb() - rss_before, 160 * 1024) << "kB";
}

// Four million nested arrays fit in a reply of the default limit (8 MiB), and
// took 336 MB once parsed. A reply of the identity service, or an error reply,
// is refused where it nests past its depth; a database reply keeps what its
// attribute values may hold, and the client refuses it as before.
TEST(HostileReplies, NestingPastTheirDepthTakesNoMemoryPerLevel) {
  const auto deep = [](const std::string& before, const std::string& after) {
    return before + std::string(4'000'000, '[') + std::string(4'000'000, ']') + after;
  };
  struct Case {
    const char* what;
    long status;
    std::string before, after;
    Call call;
    std::string type, message;
  } cases[] = {
      {"an identity reply", 200, R"({"IdentityId":"us-east-1:x","x":)", "}", get_id, kErrorBadResponse,
       "GetId returned no IdentityId"},
      {"an error reply", 400, R"({"__type":"com.amazonaws.dynamodb#ValidationException","message":"No","x":)", "}",
       scan, "BadRequest", "HTTP 400"},
      {"a database item", 200, R"({"Item":{"a":)", "}}", get_item, kErrorBadResponse,
       "GetItem returned a malformed Item: Attribute value at a must be an object with exactly one type key"},
  };
  const long rss_before = peak_rss_kb();
  for (const auto& c : cases) {
    ScriptedHttpServer server;
    server.set_default({.status = c.status, .body = deep(c.before, c.after)});
    Clients clients(server.url(), CloudConfig{}.max_reply_bytes);
    const CloudError error = c.call(clients, {});
    EXPECT_EQ(error.type, c.type) << c.what << ": " << error.message;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
  // The replies' bytes and the parser's levels take about 100 MB, 300 MB
  // under AddressSanitizer, which keeps freed buffers; with every level kept
  // the three took 350 MB (860 MB).
#ifdef __SANITIZE_ADDRESS__
  constexpr long kBoundMb = 500;
#else
  constexpr long kBoundMb = 200;
#endif
  EXPECT_LT(peak_rss_kb() - rss_before, kBoundMb * 1024) << "kB";
}

// A million sibling objects fit in a reply of the default limit. Each is read
// once: a parse that looked through its parent at the end of every object took
// quadratic time (8 s for 160000 of them, hours for a million).
TEST(HostileReplies, WideRepliesAreReadInOnePass) {
  std::string objects = "{}";
  for (int i = 1; i < 1'000'000; ++i) objects += ",{}";
  struct Case {
    const char* what;
    long status;
    std::string body;
    Call call;
    std::string type, message;
  } cases[] = {
      {"an identity reply", 200, R"({"IdentityId":"us-east-1:x","x":[)" + objects + "]}", get_id, "ok", ""},
      {"an error reply", 400, R"({"__type":"com.amazonaws.dynamodb#ValidationException","message":"No","x":[)" +
                                  objects + "]}",
       scan, "ValidationException", "No"},
      {"a database reply of a million empty items", 200, R"({"Items":[)" + objects + "]}", scan, "ok", ""},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server;
    server.set_default({.status = c.status, .body = c.body});
    Clients clients(server.url(), CloudConfig{}.max_reply_bytes);
    const CloudError error = c.call(clients, {});
    EXPECT_EQ(error.type, c.type) << c.what << ": " << error.message;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
}

}  // namespace
