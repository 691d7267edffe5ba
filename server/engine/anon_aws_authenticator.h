#pragma once
// The anonymous cloud login: identity-pool credentials and the object-storage,
// database and function clients built on them, handed out only while logged in.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "common/deployment_settings.h"
#include "platform/aws/cloud_config.h"
#include "platform/aws/cognito_client.h"
#include "platform/aws/curl_handle.h"
#include "platform/aws/dynamodb_client.h"
#include "platform/aws/lambda_client.h"
#include "platform/aws/s3_client.h"
#include "server/engine/base_authenticator.h"

namespace spdlog { class logger; }

class AnonAwsAuthenticator : public BaseAuthenticator {
 public:
  // Uses the deployment settings of the share directory in use (or of
  // $SKYVANE_DEPLOYMENT); without them every login fails at once.
  explicit AnonAwsAuthenticator(const std::string& name);
  AnonAwsAuthenticator(const std::string& name, std::optional<DeploymentSettings> deployment);
  ~AnonAwsAuthenticator() override;
  AnonAwsAuthenticator(const AnonAwsAuthenticator&) = delete;
  AnonAwsAuthenticator& operator=(const AnonAwsAuthenticator&) = delete;

  // credentials must be AnonAwsCredentials (std::bad_cast otherwise); the
  // configuration node is handed to the worker and not read.
  void login(const BaseCredentials& credentials, const YAML::Node& config) override;
  void logout() override;
  int32_t get_state() override;

  // Each logs "Not logged in!" and returns an empty handle unless LOGGED_IN.
  std::shared_ptr<S3Client> get_s3_client();
  std::shared_ptr<DynamoDbClient> get_dynamodb_client();
  std::shared_ptr<LambdaClient> get_lambda_client();  // made on the first call while logged in

  std::string get_username();

  // Waits until no authenticator is left, or `limit` passes; true when none
  // is. Each one's threads (start-up, login) and clients end with it, and a
  // log upload holds it while it runs: none of them may still use libcurl or
  // OpenSSL once the process's static destruction begins.
  static bool wait_until_none_alive(std::chrono::milliseconds limit);
  // The deployment the clients talk to (bucket, table and function names).
  const std::optional<DeploymentSettings>& deployment() const { return deployment_; }

 private:
  void init_sdk();
  void login_worker(YAML::Node config);
  void fail_login();

  // Counts this authenticator alive from before its first member to after its
  // last: declared first, so destroyed last.
  struct AliveToken {
    AliveToken();
    ~AliveToken();
    AliveToken(const AliveToken&) = delete;
    AliveToken& operator=(const AliveToken&) = delete;
  };
  AliveToken alive_;
  std::shared_ptr<spdlog::logger> logger;
  LoginState login_state = LOGGED_OUT;
  std::mutex state_mutex;
  AnonAwsCredentials creds;
  std::string username;
  std::shared_ptr<std::thread> worker_thread;
  std::mutex sdk_mutex;
  std::atomic<int32_t> sdk_ready{1};  // 1 busy, 2 ready
  std::optional<CurlGlobal> sdk;      // held from initialisation to destruction
  std::optional<DeploymentSettings> deployment_;
  // Set by the destructor: every request of this login's clients ends soon
  // (a window closed during a login must not wait for the identity server).
  std::shared_ptr<std::atomic<bool>> stop_requests = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CloudConfig> client_config;
  std::shared_ptr<CognitoIdentityClient> identity_client;
  std::shared_ptr<CognitoCachingCredentialsProvider> cred_provider;
  std::shared_ptr<S3Client> s3_client;
  std::shared_ptr<DynamoDbClient> dynamodb_client;
  std::shared_ptr<LambdaClient> lambda_client;
};
