#pragma once
// What a download test needs around an Engine: a real nginx with its
// throw-away CA, deployment settings that trust only that CA (through
// SKYVANE_DEPLOYMENT, for the test's lifetime), a downloads directory and
// served files of random bytes with their MD5 sums.

#include "common/config_test_env.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Engine;
class AnonAwsAuthenticator;

// 17 characters beginning with '.': links whose host ends with it are on the
// archive's server. libcurl resolves names under "localhost" to the loopback.
inline constexpr const char* kTestArchiveHostSuffix = ".archiv.localhost";
inline constexpr const char* kTestArchiveHost = "dl.archiv.localhost";

std::string read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

class DownloadEnvironment {
 public:
  struct File {
    std::string name;  // the link's last component
    std::string link;
    std::string uri;   // the path nginx logs
    std::string bytes; // what the server holds
  };

  explicit DownloadEnvironment(const std::filesystem::path& dir);
  ~DownloadEnvironment();

  // Serves `size` random bytes (seeded by the name) as `name`; with `archive`
  // the link's host is kTestArchiveHost.
  File serve(const std::string& name, uint64_t size, bool archive);
  // The job's file set, in the given order (start times increase).
  void set_files(Engine& engine, const std::vector<File>& files) const;
  // Rewrites the deployment settings; `endpoints` maps services to URLs.
  void write_deployment(bool with_ca = true, const std::map<std::string, std::string>& endpoints = {}) const;
  // An Engine on the loaded configuration whose downloads go to `downloads`.
  std::unique_ptr<Engine> make_engine(std::shared_ptr<AnonAwsAuthenticator> authenticator = nullptr) const;

  std::filesystem::path dir;
  std::filesystem::path downloads;
  std::filesystem::path deployment_file;
  std::unique_ptr<NginxServer> server;

 private:
  ScopedEnv deployment_env_;
};
