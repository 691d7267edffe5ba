// The anonymous login: its state table, the client hand-out and the login
// that really reaches the identity pool (moto, or scripted local servers).
#include "server/engine/anon_aws_authenticator.h"

#include "common/loggers.h"
#include "server/engine/alpha_sink.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>
#include <typeinfo>

namespace {

// These equal spdlog's own level numbers, where trace is 0, and are what LogCapture::has() takes
// as its first argument.
constexpr int kWarn = 3, kInfo = 2, kError = 4, kDebug = 1;

// Polls every 2 ms until the state is no longer LOGGING_IN, then returns it. Call it after
// login(): a LOGGED_OUT authenticator comes back at once. There is no time limit here, so a login
// that never settles hangs the test.
int32_t wait_for_outcome(AnonAwsAuthenticator& auth) {
  while (auth.get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return auth.get_state();
}

// A deployment whose identity service is a scripted server.
DeploymentSettings scripted_deployment(const std::string& identity_url) {
  DeploymentSettings d;
  d.account_id = "000000000000";
  d.identity_pool_id = "us-east-1:11111111-2222-4333-8444-555555555555";
  // All four services share one address, so the single scripted server also receives whatever the
  // S3, DynamoDB or Lambda clients send after the login.
  d.endpoints = {{"cognito-identity", identity_url}, {"s3", identity_url}, {"dynamodb", identity_url},
                 {"lambda", identity_url}};
  return d;
}

// Queues the two replies of one login in the order the worker asks for them: GetId, then
// GetCredentialsForIdentity. With hold_first the first reply waits for release(), which keeps the
// authenticator in LOGGING_IN for as long as a test needs.
void script_identity(ScriptedHttpServer& server, bool hold_first) {
  server.push({200, R"({"IdentityId": "us-east-1:abc"})", {}, hold_first, false});
  server.push({200,
               R"({"IdentityId": "us-east-1:abc", "Credentials": {"AccessKeyId": "AKIDSCRIPTED",
                   "SecretKey": "SECRETSCRIPTED", "SessionToken": "TOKENSCRIPTED", "Expiration": 4102444800}})",
               {}, false, false});
}

class AnonAwsAuthenticatorTest : public ::testing::Test {
 protected:
  // The test's name becomes the authenticator's name, so each test reads a logger of its own. That
  // logger and its capture are set up before any authenticator is constructed, so the lines of the
  // constructor and the first login are seen as well.
  void SetUp() override {
    ensure_loggers();
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    get_child_logger("AnonAwsAuth", name);
    capture = std::make_unique<LogCapture>(std::vector<std::string>{"AnonAwsAuth_" + name});
  }
  std::string name;
  std::unique_ptr<LogCapture> capture;
  AnonAwsCredentials creds;
};

TEST_F(AnonAwsAuthenticatorTest, LogsInAgainstTheIdentityPoolAndHandsOutWorkingClients) {
  auto& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  AnonAwsAuthenticator auth(name, d);
  EXPECT_EQ(auth.get_state(), LOGGED_OUT);
  auth.login(AnonAwsCredentials("tester"), YAML::Node());
  ASSERT_EQ(wait_for_outcome(auth), LOGGED_IN) << capture->dump();
  EXPECT_TRUE(capture->has(kInfo, "Login from logged out state"));
  EXPECT_TRUE(capture->has(kDebug, "Using creds  tester"));
  EXPECT_TRUE(capture->has(kDebug, "login complete!"));
  // The name comes from the credentials given to login(); default ones yield "anonymous", as the
  // next test shows.
  EXPECT_EQ(auth.get_username(), "tester");

  auto s3 = auth.get_s3_client();
  auto db = auth.get_dynamodb_client();
  ASSERT_TRUE(s3 && db);
  auto sw = s3->get_object(d.archive_list_bucket, d.switch_object_key);
  ASSERT_TRUE(sw) << sw.message();
  EXPECT_EQ(sw.value().body, kTestSwitchText);
  // Only the success of the call is checked. Whether an item was found is a separate flag in the
  // result, so an unknown uuid is no failure here.
  EXPECT_TRUE(db->get_item({.table = d.progress_table, .key = {{"uuid", AttributeValue::make_s("x")}}}));
  auto lambda = auth.get_lambda_client();
  ASSERT_TRUE(lambda);
  // Both calls must return the same object: the Lambda client is kept and shared, not built anew
  // for each caller.
  EXPECT_EQ(auth.get_lambda_client(), lambda);
  ASSERT_TRUE(lambda->invoke(d.throttle_function, "{}"));
  auto calls = cloud.function_calls(d.throttle_function);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.count("x-amz-security-token"), 1u);  // signed with the pool's session credentials

  // From LOGGED_IN neither a further login nor a logout moves the state; both only log a line.
  auth.login(creds, YAML::Node());
  EXPECT_TRUE(capture->has(kWarn, "Already logged in!"));
  auth.logout();
  EXPECT_TRUE(capture->has(kInfo, "Can't log out of anonymous credentials!"));
  EXPECT_EQ(auth.get_state(), LOGGED_IN);
}

TEST_F(AnonAwsAuthenticatorTest, WhileLoggingInGettersAreEmptyAndASecondLoginStartsNothing) {
  ScriptedHttpServer identity;
  script_identity(identity, true);
  AnonAwsAuthenticator auth(name, scripted_deployment(identity.url()));
  auth.login(creds, YAML::Node());
  // Once the first request has arrived and its reply is being held, the worker is surely in the
  // middle of the login, so the checks up to release() do not race with it.
  identity.wait_for_requests(1);
  EXPECT_EQ(auth.get_state(), LOGGING_IN);
  EXPECT_FALSE(auth.get_s3_client());
  EXPECT_FALSE(auth.get_dynamodb_client());
  EXPECT_FALSE(auth.get_lambda_client());
  EXPECT_TRUE(capture->has(kWarn, "Not logged in!"));
  auth.login(creds, YAML::Node());
  EXPECT_TRUE(capture->has(kWarn, "Already trying to login!"));
  auth.logout();
  EXPECT_TRUE(capture->has(kInfo, "Can't log out of anonymous credentials!"));
  identity.release();
  EXPECT_EQ(wait_for_outcome(auth), LOGGED_IN) << capture->dump();
  // Two requests are exactly one login's worth. Had the second login() started a worker, its
  // requests would show up here too.
  EXPECT_EQ(identity.requests().size(), 2u);  // GetId, GetCredentialsForIdentity
  EXPECT_EQ(auth.get_username(), "anonymous");
}

TEST_F(AnonAwsAuthenticatorTest, NothingListeningEndsInLoginFailedAndARetryRunsAgain) {
  RefusingPort closed;
  AnonAwsAuthenticator auth(name, scripted_deployment(closed.url()));
  auth.login(creds, YAML::Node());
  ASSERT_EQ(wait_for_outcome(auth), LOGIN_FAILED);
  EXPECT_TRUE(capture->mentions("Login failed: ")) << capture->dump();
  EXPECT_FALSE(auth.get_s3_client());
  // A logout does not turn LOGIN_FAILED back into LOGGED_OUT.
  auth.logout();
  EXPECT_EQ(auth.get_state(), LOGIN_FAILED);

  // Emptied so that the checks below see only the lines of the second attempt.
  capture->clear();
  auth.login(creds, YAML::Node());
  EXPECT_TRUE(capture->has(kInfo, "Retry login"));
  EXPECT_EQ(wait_for_outcome(auth), LOGIN_FAILED);
}

TEST_F(AnonAwsAuthenticatorTest, IdentityPoolErrorsEndInLoginFailedWithTheServiceError) {
  ScriptedHttpServer identity;
  identity.push({400, R"({"__type": "ResourceNotFoundException", "message": "IdentityPool not found"})", {}, false,
                 false});
  AnonAwsAuthenticator auth(name, scripted_deployment(identity.url()));
  auth.login(creds, YAML::Node());
  ASSERT_EQ(wait_for_outcome(auth), LOGIN_FAILED);
  // The text is built from the reply as message, then type and HTTP status in brackets.
  EXPECT_TRUE(capture->has(kError, "Login failed: IdentityPool not found (ResourceNotFoundException, HTTP 400)"))
      << capture->dump();
}

// An identity reply that trickles in (a byte every half second, never idle
// long enough for the request time-out) ends at the login's 30 s limit.
TEST_F(AnonAwsAuthenticatorTest, TheTimeLimitEndsATricklingIdentityReply) {
  ScriptedHttpServer identity;
  identity.set_default({.status = 200, .body = R"({"IdentityId": ")", .stream_bytes = UINT64_MAX, .piece_bytes = 1,
                        .pause_ms = 500});
  AnonAwsAuthenticator auth(name, scripted_deployment(identity.url()));
  const auto start = std::chrono::steady_clock::now();
  auth.login(creds, YAML::Node());
  ASSERT_EQ(wait_for_outcome(auth), LOGIN_FAILED);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(capture->has(kError, "Timeout connecting to S3!")) << capture->dump();
  EXPECT_FALSE(auth.get_s3_client());
  EXPECT_LT(identity.body_bytes_sent(), 100u);
}

TEST_F(AnonAwsAuthenticatorTest, WithoutADeploymentTheLoginFailsAtOnce) {
  // A missing deployment is not an error for the constructor or login(); it shows up as
  // LOGIN_FAILED with the reason in the log.
  AnonAwsAuthenticator auth(name, std::nullopt);
  auth.login(creds, YAML::Node());
  ASSERT_EQ(wait_for_outcome(auth), LOGIN_FAILED);
  EXPECT_TRUE(capture->mentions("no cloud deployment is configured")) << capture->dump();
  // The default constructor finds no settings file in the scratch share directory.
  AnonAwsAuthenticator from_share(name);
  from_share.login(creds, YAML::Node());
  EXPECT_EQ(wait_for_outcome(from_share), LOGIN_FAILED);
}

TEST_F(AnonAwsAuthenticatorTest, OtherCredentialsThrowBadCastAndLeaveTheStateAlone) {
  struct OtherCredentials : BaseCredentials {
    std::string get_username() const override { return "x"; }
    std::string get_password() const override { return "y"; }
  } other;
  AnonAwsAuthenticator auth(name, std::nullopt);
  // The credentials' type is checked before the state changes, so the exception leaves LOGGED_OUT
  // behind, which the logout message below confirms.
  EXPECT_THROW(auth.login(other, YAML::Node()), std::bad_cast);
  EXPECT_EQ(auth.get_state(), LOGGED_OUT);
  auth.logout();
  EXPECT_TRUE(capture->has(kWarn, "Already logged out!"));
  auth.login(creds, YAML::Node());  // not blocked by the refused call
  EXPECT_EQ(wait_for_outcome(auth), LOGIN_FAILED);
}

// Closing the window during a login destroys its authenticator: the
// destructor stops the login's requests and waits for its worker, within a
// few seconds, not until the identity server answers or the login's time limit.
TEST_F(AnonAwsAuthenticatorTest, DestructionStopsARunningLoginAndWaitsForIt) {
  struct Case {
    const char* what;
    ScriptedHttpServer::Reply identity;
  };
  const Case cases[] = {
      {"a reply held back", {.status = 200, .body = R"({"IdentityId": "us-east-1:abc"})", .hold = true}},
      // Never idle long enough for the request time-out: only the 30 s limit would end it.
      {"a trickling reply",
       {.status = 200, .body = R"({"IdentityId": ")", .stream_bytes = UINT64_MAX, .piece_bytes = 1, .pause_ms = 200}},
  };
  for (const Case& c : cases) {
    capture->clear();
    ScriptedHttpServer identity;
    identity.set_default(c.identity);
    auto auth = std::make_unique<AnonAwsAuthenticator>(name, scripted_deployment(identity.url()));
    auth->login(creds, YAML::Node());
    identity.wait_for_requests(1);
    const auto start = std::chrono::steady_clock::now();
    auth.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    identity.release();
    auto lines = capture->lines();
    auto index = [&](const std::string& text) {
      return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text == text; }) - lines.begin();
    };
    // The worker ended inside the destructor, its login stopped.
    EXPECT_LT(index("AnonAwsAuthenticator destructor"), index("Login stopped")) << c.what << "\n" << capture->dump();
    EXPECT_LT(index("Login stopped"), index("AnonAwsAuthenticator destructor complete")) << c.what << "\n"
                                                                                        << capture->dump();
    EXPECT_FALSE(capture->mentions("login complete!")) << c.what;
  }
}

// A log upload under way holds its login, so the closed application, which
// waits (with a bound) until no login is left, never reaches the static
// destruction of libcurl and OpenSSL under a running upload.
TEST_F(AnonAwsAuthenticatorTest, AnUploadUnderWayKeepsItsLoginAliveUntilItEnds) {
  ScriptedHttpServer server;
  script_identity(server, false);
  server.push({200, "", {}, true, false});  // the upload, held
  DeploymentSettings d = scripted_deployment(server.url());
  d.log_bucket = "logs";
  auto auth = std::make_shared<AnonAwsAuthenticator>(name, d);
  enable_alpha_logging(auth);
  auth->login(creds, YAML::Node());
  ASSERT_EQ(wait_for_outcome(*auth), LOGGED_IN);
  named_logger("Server")->error("an error to upload");
  server.wait_for_requests(3);
  auth.reset();
  EXPECT_FALSE(AnonAwsAuthenticator::wait_until_none_alive(std::chrono::milliseconds(200)));
  server.release();
  EXPECT_TRUE(AnonAwsAuthenticator::wait_until_none_alive(std::chrono::seconds(10)));
  EXPECT_EQ(server.requests().back().method, "PUT");
  // As the closed application does: the upload's thread is joined, not left to the exit.
  EXPECT_TRUE(end_alpha_uploads(std::chrono::seconds(10)));
}

TEST_F(AnonAwsAuthenticatorTest, TwoAuthenticatorsShareOneCurlInit) {
  // The count belongs to the whole process and others may hold it too, so the test compares with
  // this starting value and not with zero.
  long before = CurlGlobal::holders();
  {
    AnonAwsAuthenticator a(name + "a", std::nullopt), b(name + "b", std::nullopt);
    a.login(creds, YAML::Node());
    b.login(creds, YAML::Node());
    wait_for_outcome(a);
    wait_for_outcome(b);
    // At least one holder for each authenticator; the inner scope then destroys both, after which
    // the count must be back exactly where it began.
    EXPECT_GE(CurlGlobal::holders(), before + 2);
  }
  EXPECT_EQ(CurlGlobal::holders(), before);
}

}  // namespace

namespace {

// Every credential that passes through a login and the clients, and the
// failure texts of the services, stay out of every log line at every level.
TEST(CloudSecrets, NoCredentialReachesALogLine) {
  ensure_loggers();
  auto& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  // Created ahead of the capture so that the authenticator's logger already exists when the
  // capture is attached to the loggers.
  get_child_logger("AnonAwsAuth", "secrets");
  auto capture = capture_every_logger();
  std::vector<std::string> secrets = handed_out_secrets();
  {
    AnonAwsAuthenticator auth("secrets", d);
    auth.login(AnonAwsCredentials(), YAML::Node());
    ASSERT_EQ(wait_for_outcome(auth), LOGGED_IN) << capture->dump();
    ASSERT_TRUE(auth.get_s3_client()->put_object({d.log_bucket, "k", "body"}));
    // The failing calls are deliberate: error and retry paths are where request details could slip
    // into a log line.
    EXPECT_FALSE(auth.get_s3_client()->get_object(d.log_bucket, "missing"));
    EXPECT_FALSE(auth.get_dynamodb_client()->put_item({.table = "NoSuchTable", .item = {}}));
    cloud.set_function_reply(d.throttle_function, "{}", 500);  // retried, with the retry lines logged
    EXPECT_FALSE(auth.get_lambda_client()->invoke(d.throttle_function, "{}"));
  }
  {
    ScriptedHttpServer identity;
    script_identity(identity, false);
    AnonAwsAuthenticator auth("secrets", scripted_deployment(identity.url()));
    auth.login(AnonAwsCredentials(), YAML::Node());
    ASSERT_EQ(wait_for_outcome(auth), LOGGED_IN) << capture->dump();
    EXPECT_FALSE(auth.get_s3_client()->get_object("b", "k"));  // 404 from the scripted server
    // Added before the search below, which goes through the lines of both logins for every
    // collected value.
    for (const char* s : {"AKIDSCRIPTED", "SECRETSCRIPTED", "TOKENSCRIPTED"}) secrets.push_back(s);
  }
  EXPECT_TRUE(capture->mentions("retrying")) << capture->dump();  // the capture did see the retry lines
  auto leaks = secret_leaks(*capture, secrets);
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace
