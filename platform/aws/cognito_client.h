#pragma once
// Cognito Identity (JSON 1.1, unsigned): anonymous identities of an identity
// pool and their temporary credentials, and a provider that caches both.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/aws/credentials_provider.h"
#include "platform/aws/service_client.h"

class CognitoIdentityClient : public ServiceClient {
 public:
  explicit CognitoIdentityClient(CloudConfig config);

  // Each ends by `deadline` at the latest, besides the config's own deadline.
  Outcome<std::string> get_id(const std::string& account_id, const std::string& identity_pool_id,
                              RequestDeadline deadline = {}) const;
  Outcome<AwsCredentials> get_credentials_for_identity(const std::string& identity_id,
                                                       RequestDeadline deadline = {}) const;

 private:
  Outcome<HttpResponse> call(const std::string& operation, const std::string& body, RequestDeadline deadline) const;
};

// Fetches the identity once and credentials whenever none are held or the
// held ones end within the refresh margin. Safe to share between threads.
class CognitoCachingCredentialsProvider : public CredentialsProvider {
 public:
  static constexpr std::chrono::seconds kRefreshMargin{60};

  CognitoCachingCredentialsProvider(std::string account_id, std::string identity_pool_id,
                                    std::shared_ptr<CognitoIdentityClient> client);

  Outcome<AwsCredentials> get_credentials() override;
  // The same against a given clock, for tests of the refresh.
  Outcome<AwsCredentials> get_credentials(std::chrono::system_clock::time_point now);
  // The same, with every request it makes ended by `deadline` (a login's time limit).
  Outcome<AwsCredentials> get_credentials_by(std::chrono::steady_clock::time_point deadline);

  std::string identity_id() const;
  int credential_fetches() const;  // GetCredentialsForIdentity calls that succeeded

 private:
  std::string account_id_;
  std::string identity_pool_id_;
  std::shared_ptr<CognitoIdentityClient> client_;

  Outcome<AwsCredentials> fetch(std::chrono::system_clock::time_point now, RequestDeadline deadline);
  mutable std::mutex mutex_;
  std::string identity_id_;
  AwsCredentials credentials_;
  bool have_credentials_ = false;
  int fetches_ = 0;
};
