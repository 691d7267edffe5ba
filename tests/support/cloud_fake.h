#pragma once
// Cloud services for tests: the moto server (object storage, database,
// identity pools) and a fake of function invocation, both on 127.0.0.1.
//
// One pair of servers per test process, started by the first call of
// CloudFake::instance() (about two seconds) and stopped when the process
// ends. ctest runs each test in its own process; running an executable by
// hand shares the servers between its tests. Tests never share names:
// make_deployment() creates a fresh identity pool, buckets, tables and
// function name and returns the deployment settings that point at them.
//
//   auto& cloud = CloudFake::instance();
//   DeploymentSettings d = cloud.make_deployment();      // seeded, see CloudSeed
//   AnonAwsAuthenticator auth("test", d);                  // logs in against moto
//   DynamoDbClient db = cloud.dynamodb(d);                 // direct reads and writes
//   cloud.set_function_reply(d.throttle_function, R"({"status":"no","message":"busy"})");
//   auto calls = cloud.function_calls(d.throttle_function);  // payloads received, in order
//
// A child process (a job tool) reads the same deployment from a file:
// write_deployment_file(d, path) and SKYVANE_DEPLOYMENT=path.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/deployment_settings.h"
#include "platform/aws/cloud_config.h"
#include "platform/aws/credentials_provider.h"
#include "platform/aws/dynamodb_client.h"
#include "platform/aws/s3_client.h"
#include "support/log_capture.h"

inline constexpr const char* kArchiveListKey = "oda_file_lists/oda_files_valid.fb";
inline constexpr const char* kTestSwitchText = "ALLOWED\n";

struct CloudSeed {
  // Body of the archive list object, stored with user metadata "md5" = its
  // MD5; nullopt stores none. The default is an empty but valid list.
  std::optional<std::string> archive_list = std::string("default");
  // Body of the remote download switch object; nullopt stores none.
  std::optional<std::string> switch_body = std::string(kTestSwitchText);
  bool identity_pool = true;
};

struct FunctionCall {
  std::string payload;
  std::map<std::string, std::string> headers;  // lower-case names
};

class CloudFake {
 public:
  // Throws std::runtime_error (with how to install what is missing) when the
  // servers cannot start.
  static CloudFake& instance();

  const std::string& moto_url() const { return moto_url_; }
  const std::string& functions_url() const { return functions_url_; }

  DeploymentSettings make_deployment(const CloudSeed& seed = {});

  // Client settings for the deployment's endpoints (the authenticator makes
  // the same from the settings); short time-outs keep failing tests quick.
  CloudConfig cloud_config(const DeploymentSettings& deployment) const;
  // Static test credentials; moto accepts any.
  std::shared_ptr<CredentialsProvider> credentials() const;
  S3Client s3(const DeploymentSettings& deployment) const;
  DynamoDbClient dynamodb(const DeploymentSettings& deployment) const;

  void set_function_reply(const std::string& function, const std::string& body, long status = 200,
                          const std::string& function_error = "");
  std::vector<FunctionCall> function_calls(const std::string& function);
  void clear_function_calls(const std::string& function);

  // Keys of every object in the bucket, in key order.
  std::vector<std::string> object_keys(const std::string& bucket);

  // Copies every item of the collection table into the key table, as the
  // maker's back end does after a collection record is written.
  void mirror_collection_records(const DeploymentSettings& deployment);

  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

 private:
  CloudFake();
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  int pid_ = -1;
  int owner_ = -1;
  int stdin_fd_ = -1;
  std::string moto_url_;
  std::string functions_url_;
  int deployments_ = 0;
};

void write_deployment_file(const DeploymentSettings& deployment, const std::filesystem::path& path);

// Every credential text the fixtures hand out (moto's identity-pool keys,
// the static test keys): none may ever reach a log line.
std::vector<std::string> handed_out_secrets();
// Lines of the capture holding any of the secrets.
std::vector<std::string> secret_leaks(const LogCapture& capture, const std::vector<std::string>& secrets);
// A capture of every registered logger, children included, at every level.
std::unique_ptr<LogCapture> capture_every_logger();

// A file of tests/support (the Python helpers: cloud_fake.py, sigv4_oracle.py).
std::filesystem::path support_file(const std::string& name);

// A FlatBuffers buffer whose root table has no fields: an empty archive list.
std::string empty_archive_list();
