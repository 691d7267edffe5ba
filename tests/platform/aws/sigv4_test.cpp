// The signer against botocore's SigV4 signer as the oracle.
#include "platform/aws/sigv4.h"

#include "support/cloud_fake.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

// One request as it is before signing. An empty token stands for long-term keys without a session
// token.
struct SignCase {
  const char* what;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string service;
  std::string token;
};

// The time is part of what is signed, so both signers must use the same fixed second for their
// results to match.
std::chrono::system_clock::time_point at_20260324_101530() {
  return std::chrono::system_clock::from_time_t(1774347330);  // 2026-03-24 10:15:30 UTC
}

TEST(SigV4, MatchesBotocoreForATableOfRequests) {
  const std::string s3 = "https://s3.us-east-1.amazonaws.com";
  // The rows cover the parts of the canonical request that are easy to get wrong. The query is not
  // in sorted order, the port belongs to the signed host, and padded header values must be trimmed
  // and "a    b   c" reduced to single spaces. S3 paths are encoded once, but for other services
  // the path is encoded again, so the %3A in the Lambda name is signed as %253A.
  const SignCase cases[] = {
      {"S3 GET with a query", "GET", s3 + "/bucket/?list-type=2&prefix=a%2Fb&max-keys=5",
       {{"X-Amz-Content-SHA256", kUnsignedPayload}}, "", "s3", ""},
      {"S3 PUT with a body, type and metadata", "PUT", s3 + "/logs/logs/skyvane/2.4.0/x.txt",
       {{"Content-Type", "binary/octet-stream"}, {"X-Amz-Content-SHA256", kUnsignedPayload},
        {"x-amz-meta-md5", "0123456789abcdef0123456789abcdef"}},
       "line one\nline two\n", "s3", ""},
      {"S3 with a session token", "GET", s3 + "/bucket/ALLOW_DAV_DOWNLOADS",
       {{"X-Amz-Content-SHA256", kUnsignedPayload}}, "", "s3", "FwoGZXIvYXdzEJr//////////wEaDL+token=="},
      {"S3 key with unusual characters", "GET",
       s3 + "/bucket/" + uri_encode("with space/and+plus=eq/\xc3\xa9t\xc3\xa9~(1)*!'", true),
       {{"X-Amz-Content-SHA256", kUnsignedPayload}}, "", "s3", ""},
      {"S3 HEAD on a non-default port", "HEAD", "https://127.0.0.1:4567/b/k",
       {{"X-Amz-Content-SHA256", kUnsignedPayload}}, "", "s3", "tok"},
      {"DynamoDB POST with a body", "POST", "https://dynamodb.us-east-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "DynamoDB_20120810.PutItem"}},
       R"({"TableName":"T","Item":{"k":{"S":"v"}}})", "dynamodb", "session"},
      {"DynamoDB over http with padded header values", "POST", "http://127.0.0.1:5000/",
       {{"Content-Type", "  application/x-amz-json-1.0  "}, {"X-Amz-Target", "DynamoDB_20120810.Scan"},
        {"X-Custom", "a    b   c"}},
       R"({"TableName":"T","Limit":3})", "dynamodb", ""},
      {"Lambda invoke, a name needing encoding", "POST",
       "https://lambda.us-east-1.amazonaws.com/2015-03-31/functions/" + uri_encode("fn:prod", false) + "/invocations",
       {{"Content-Type", "application/json"}, {"X-Amz-Log-Type", "Tail"}}, R"({"id": "x"})", "lambda", "t"},
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    request.body = c.body;
    AwsCredentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    // For S3 the unsigned-payload marker replaces the body's hash and must agree with the
    // X-Amz-Content-SHA256 header in the row. The other services sign the SHA-256 of the body.
    sign_request_v4(request, credentials, "us-east-1", c.service,
                    c.service == "s3" ? std::string(kUnsignedPayload) : sha256_hex(c.body), at_20260324_101530());
    ours.push_back(*request.header("Authorization"));
    EXPECT_EQ(*request.header("X-Amz-Date"), "20260324T101530Z") << c.what;
    // The token header must be present exactly when the credentials have a token.
    EXPECT_EQ(request.header("X-Amz-Security-Token") != nullptr, !c.token.empty()) << c.what;
    // The oracle gets the row's own headers and not request.headers, which by now also hold those
    // added by signing.
    input.push_back({{"method", c.method}, {"url", c.url}, {"headers", c.headers}, {"body", c.body},
                     {"service", c.service}, {"region", "us-east-1"}, {"access", credentials.access_key_id},
                     {"secret", credentials.secret_access_key}, {"token", c.token}, {"timestamp", "20260324T101530Z"}});
  }
  TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the Python process reads it.
  std::ofstream(dir / "cases.json") << input.dump();
  auto oracle = nlohmann::json::parse(run_command("python3 " + support_file("sigv4_oracle.py").string() + " < " +
                                                  (dir / "cases.json").string()));
  // Guards the indexing below in case the oracle returns fewer results than there are rows.
  ASSERT_EQ(oracle.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ours[i], oracle[i].get<std::string>()) << cases[i].what;
}

TEST(SigV4, EmptyPayloadHashAndCredentialExpiry) {
  // The SHA-256 of nothing, as every signed GET without a body carries.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Credentials without an expiration do not count as expiring, whatever the margin.
  AwsCredentials c{"a", "b", ""};
  EXPECT_FALSE(c.expires_within(std::chrono::seconds(60)));
  // With 30 seconds left the credentials fall inside a margin of 60 seconds but outside one of 10.
  // The wide gaps keep the result stable on a slow machine.
  c.expiration = std::chrono::system_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(c.expires_within(std::chrono::seconds(60)));
  EXPECT_FALSE(c.expires_within(std::chrono::seconds(10)));
}

}  // namespace
