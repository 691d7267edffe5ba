#include "server/engine/download_environment.h"

#include "common/config.h"
#include "common/deployment_settings.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "common/utilities.h"
#include "server/engine/engine.h"

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The explicit flush makes a failed write show up here; left to the stream's destructor, it
  // would pass unnoticed.
  if (!out.flush()) throw std::runtime_error("Unable to write " + path.string());
}

DownloadEnvironment::DownloadEnvironment(const std::filesystem::path& d)
    : dir(d),
      downloads(d / "downloads"),
      deployment_file(d / "deployment.yml"),
      deployment_env_(kDeploymentEnvVar, deployment_file.string()) {
  ensure_loggers();
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(dir / "nginx");
  server = std::make_unique<NginxServer>(dir / "nginx");
  write_deployment();
}

DownloadEnvironment::~DownloadEnvironment() = default;

DownloadEnvironment::File DownloadEnvironment::serve(const std::string& name, uint64_t size, bool archive) {
  std::mt19937_64 random(std::hash<std::string>{}(name));
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  server->put_file(name, bytes);
  const std::string uri = "/files/" + name;
  return File{name, archive ? server->url_on(kTestArchiveHost, uri) : server->url(uri), uri, std::move(bytes)};
}

void DownloadEnvironment::set_files(Engine& engine, const std::vector<File>& files) const {
  JobParams params;
  params.uuid = generate_uuid();
  double start = 0.0;
  for (const auto& f : files) {
    auto record = std::make_shared<OpenDataArchiveFile>();
    record->downlink_link = f.link;
    // Size and sum come from f.bytes and not from the server, so a test can list something other
    // than what is served by changing that field.
    record->size_bytes = f.bytes.size();
    record->md5_sum = md5_hex(f.bytes);
    record->object = "TEST";
    record->start_utc = start;
    record->tbin = 1e-6;
    start += 10.0;
    params.files.insert(record);
  }
  std::lock_guard lock(engine.progress.mutex);
  engine.progress.job_params = params;
}

void DownloadEnvironment::write_deployment(bool with_ca, const std::map<std::string, std::string>& endpoints) const {
  DeploymentSettings s;
  s.account_id = "000000000000";
  s.identity_pool_id = "us-east-1:00000000-0000-4000-8000-000000000000";
  s.archive_list_bucket = "skyvane-test-archive";
  s.switch_text = "ALLOWED\n";
  s.log_bucket = "skyvane-test-logs";
  s.archive_host_suffix = kTestArchiveHostSuffix;
  s.chat_invite_link = "https://chat.example/invite";
  s.archive_search_link = "https://search.example/find";
  s.endpoints = endpoints;
  if (with_ca) s.ca_file = server->ca_file().string();
  write_file_bytes(deployment_file, deployment_settings_to_yaml(s));
}

std::unique_ptr<Engine> DownloadEnvironment::make_engine(std::shared_ptr<AnonAwsAuthenticator> authenticator) const {
  try {
    // config_struct throws while no configuration exists; one that is already there is reused.
    Config::config_struct();
  } catch (const std::runtime_error&) {
    Config::create_instance();
  }
  auto engine = std::make_unique<Engine>(std::move(authenticator));
  engine->downloads_dir = downloads;
  return engine;
}
