#pragma once
// Where signed requests take their credentials from.

#include <memory>
#include <mutex>

#include "platform/aws/cloud_config.h"
#include "platform/aws/sigv4.h"

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Credentials valid for at least the next request, or why there are none.
  virtual Outcome<AwsCredentials> get_credentials() = 0;
};

class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(AwsCredentials credentials) : credentials_(std::move(credentials)) {}
  Outcome<AwsCredentials> get_credentials() override { return credentials_; }

 private:
  AwsCredentials credentials_;
};
