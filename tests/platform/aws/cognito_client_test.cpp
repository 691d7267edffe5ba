// Anonymous identities and the caching credentials provider.
#include "platform/aws/cognito_client.h"

#include "support/cloud_fake.h"
#include "support/scripted_http_server.h"

#include <gtest/gtest.h>

namespace {

TEST(CognitoIdentity, GetsAnIdentityAndCredentialsFromThePool) {
  auto& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  auto client = std::make_shared<CognitoIdentityClient>(cloud.cloud_config(d));
  auto id = client->get_id(d.account_id, d.identity_pool_id);
  ASSERT_TRUE(id) << id.message();
  // Identity ids begin with their region and a colon.
  EXPECT_TRUE(id.value().starts_with("us-east-1:")) << id.value();
  auto credentials = client->get_credentials_for_identity(id.value());
  ASSERT_TRUE(credentials) << credentials.message();
  EXPECT_FALSE(credentials.value().empty());
  EXPECT_FALSE(credentials.value().session_token.empty());
  // Pool credentials are temporary, so they must carry a real end time. The maximum time point
  // would mean that they never run out.
  EXPECT_NE(credentials.value().expiration, std::chrono::system_clock::time_point::max());
}

TEST(CognitoIdentity, CachedCredentialsAreRefreshedBeforeTheyExpire) {
  ScriptedHttpServer server;
  const long expiry = 4102444800;  // 2100-01-01
  auto credentials_reply = [&](const std::string& key) {
    return ScriptedHttpServer::Reply{
        200, R"({"Credentials": {"AccessKeyId": ")" + key + R"(", "SecretKey": "s", "SessionToken": "t", "Expiration": )" +
                 std::to_string(expiry) + "}}",
        {}, false, false};
  };
  // Replies are queued in the order in which the provider has to ask: the identity first, then two
  // sets of credentials.
  server.push({200, R"({"IdentityId": "us-east-1:id"})", {}, false, false});
  server.push(credentials_reply("FIRST"));
  server.push(credentials_reply("SECOND"));
  CloudConfig config;
  config.endpoint_overrides = {{"cognito-identity", server.url()}};
  CognitoCachingCredentialsProvider provider("000000000000", "us-east-1:pool",
                                             std::make_shared<CognitoIdentityClient>(config));
  auto end = std::chrono::system_clock::from_time_t(expiry);
  using std::chrono::seconds;
  // The current time is an argument, so the test can move towards the expiry without waiting.
  EXPECT_EQ(provider.get_credentials(end - seconds(3600)).value().access_key_id, "FIRST");
  // The refresh margin lies between 61 and 59 seconds. With 61 seconds left the cached FIRST is
  // still returned; with 59 left a new fetch brings SECOND. Both replies carry the same expiry, so
  // the key id alone tells them apart.
  EXPECT_EQ(provider.get_credentials(end - seconds(61)).value().access_key_id, "FIRST");
  EXPECT_EQ(provider.get_credentials(end - seconds(59)).value().access_key_id, "SECOND");
  EXPECT_EQ(provider.credential_fetches(), 2);
  EXPECT_EQ(provider.identity_id(), "us-east-1:id");
  ASSERT_EQ(server.requests().size(), 3u);  // the identity is asked for once
  // These calls are how a caller first gets keys, so they must work without a signature.
  for (const auto& request : server.requests())
    for (const auto& [name, value] : request.headers) EXPECT_NE(name, "authorization");  // unsigned service
}

TEST(CognitoIdentity, MalformedRepliesAreErrors) {
  ScriptedHttpServer server;
  server.push({200, R"({"IdentityId": 5})", {}, false, false});
  server.push({200, R"({"Credentials": {"AccessKeyId": "A"}})", {}, false, false});
  CloudConfig config;
  config.endpoint_overrides = {{"cognito-identity", server.url()}};
  CognitoIdentityClient client(config);
  // Both replies have status 200, so the fault shows only in the body: first an id that is a
  // number, then credentials without secret, token and expiry. Each must become an error outcome,
  // not a half-filled value.
  EXPECT_EQ(client.get_id("a", "p").error_type(), kErrorBadResponse);
  EXPECT_EQ(client.get_credentials_for_identity("i").error_type(), kErrorBadResponse);
}

}  // namespace
