#pragma once
// Per-deployment values of the cloud services: account and identity pool,
// buckets, tables, the throttling function, the archive's links, and endpoint
// overrides for private or test deployments. Nothing here names a real
// account: without a settings file no cloud deployment is configured.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

inline constexpr const char* kDeploymentFileName = "skyvane_deployment.yml";
// A settings file given by path; replaces the share directory's file.
inline constexpr const char* kDeploymentEnvVar = "SKYVANE_DEPLOYMENT";

struct DeploymentSettings {
  std::string account_id;        // 12 decimal digits
  std::string identity_pool_id;  // "{region}:{8-4-4-4-12 hex}", 46 characters
  std::string archive_list_bucket;  // also holds the remote download switch object
  std::string switch_object_key = "ALLOW_DAV_DOWNLOADS";
  std::string switch_text;          // the switch object's expected body: 8 bytes ending in '\n'
  std::string log_bucket;
  std::string open_data_archive_table = "OpenDataArchive";
  std::string collections_table = "LocalCollectionsDebug";
  std::string key_table = "LocalCollections";
  std::string progress_table = "EngineProgress";
  std::string download_slots_table = "MaxConcurrentDAVDownloads";
  std::string throttle_function = "throttle_dav_download_func";
  // Empty when not set: then no link counts as being on the archive's server.
  std::string archive_host_suffix;  // 17 characters beginning with '.'
  std::string chat_invite_link;
  std::string archive_search_link;
  // Service ("s3", "dynamodb", "lambda", "cognito-identity") to base URL;
  // plain http only for loopback hosts.
  std::map<std::string, std::string> endpoints;
  std::string ca_file;  // trusted CA bundle for the endpoints; empty = the system store
};

struct DeploymentLoad {
  std::optional<DeploymentSettings> settings;  // empty: no deployment configured
  std::string error;                           // why a present file was refused; empty otherwise
  std::filesystem::path path;                  // the file looked at
};

// $SKYVANE_DEPLOYMENT when set and not empty, else share_dir/skyvane_deployment.yml.
std::filesystem::path deployment_settings_path(const std::filesystem::path& share_dir);
// A missing file gives no settings and no error; a file that cannot be read,
// parsed or validated gives no settings and the reason.
DeploymentLoad load_deployment_settings(const std::filesystem::path& share_dir);
DeploymentLoad load_deployment_settings_file(const std::filesystem::path& file);
// Throws std::runtime_error with the reason.
DeploymentSettings parse_deployment_settings(const std::string& yaml_text);
std::string deployment_settings_to_yaml(const DeploymentSettings& settings);

// "" when acceptable, else the reason.
std::string check_deployment_settings(const DeploymentSettings& settings);
std::string check_endpoint_url(const std::string& url);
