// Function invocation against the function fake.
#include "platform/aws/lambda_client.h"

#include "support/cloud_fake.h"

#include <gtest/gtest.h>

namespace {

// The members depend on one another in the order of declaration: lambda takes its configuration
// from cloud and d, so it has to come last.
class LambdaClientTest : public ::testing::Test {
 protected:
  CloudFake& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  LambdaClient lambda{cloud.cloud_config(d), cloud.credentials()};
};

TEST_F(LambdaClientTest, InvokesWithTailAndJsonAndRecordsThePayload) {
  auto result = lambda.invoke(d.throttle_function, R"({"id": "x", "type": "active"})");
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result.value().status_code, 200);
  EXPECT_EQ(result.value().payload, R"({"status": "success"})");
  auto calls = cloud.function_calls(d.throttle_function);
  // Must hold before calls[0] is read, and shows that one invoke sends one request.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].payload, R"({"id": "x", "type": "active"})");
  EXPECT_EQ(calls[0].headers.at("x-amz-log-type"), "Tail");
  EXPECT_EQ(calls[0].headers.at("content-type"), "application/json");
  // Without this header Lambda runs the function synchronously, which is why the payload can be
  // returned by the same call.
  EXPECT_EQ(calls[0].headers.count("x-amz-invocation-type"), 0u);
  // The credential scope must name the region and the lambda service, since both go into the
  // signing key.
  EXPECT_NE(calls[0].headers.at("authorization").find("/us-east-1/lambda/aws4_request"), std::string::npos);
  cloud.clear_function_calls(d.throttle_function);
  EXPECT_TRUE(cloud.function_calls(d.throttle_function).empty());
}

TEST_F(LambdaClientTest, ConfiguredRepliesAndFunctionErrors) {
  cloud.set_function_reply(d.throttle_function, R"({"status": "no", "message": "busy"})");
  auto busy = lambda.invoke(d.throttle_function, "{}");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.value().payload, R"({"status": "no", "message": "busy"})");

  // An error inside the function still arrives with HTTP status 200. The client has to take the
  // failure from the separate error marker, here "Unhandled", and not from the status.
  cloud.set_function_reply(d.throttle_function, R"({"errorMessage": "boom"})", 200, "Unhandled");
  auto failed = lambda.invoke(d.throttle_function, "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_type(), kErrorFunction);
  EXPECT_NE(failed.message().find("Unhandled"), std::string::npos);

  // This time the service itself refuses the call, so type and message come from the reply's body.
  cloud.set_function_reply(d.throttle_function, R"({"__type": "ResourceNotFoundException", "message": "gone"})", 404);
  auto missing = lambda.invoke(d.throttle_function, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_type(), "ResourceNotFoundException");
  EXPECT_EQ(missing.message(), "gone");
  // All three calls were recorded, the two failed ones included, and none was sent twice.
  EXPECT_EQ(cloud.function_calls(d.throttle_function).size(), 3u);
}

}  // namespace
