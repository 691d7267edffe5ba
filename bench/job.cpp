// One whole job, headless, from a small YAML job file: downloads, PREP,
// stages ONE to THREE and FINALIZE, as the GUI's start button runs it. Prints
// each stage's time, the end state, the collection id and peak memory.
//
//   job JOB.yml
//   job --serve DIR --data D [--bin HZ] [--memory-gb X]
//
// With --serve every "*.raw" file in DIR is served by a local nginx on
// 127.0.0.1 (throw-away CA, files hard-linked, not copied) and the job is made
// of them: MD5, size and the first header's sample time of each file, object
// "BENCH", frequency resolution HZ (default 10); --memory-gb sets the memory
// limit to X GB used (method 2) instead of the configuration's.
//
// JOB.yml:
//   data_directory: /path        # the local backend (downloads, prep, public)
//   deployment: /path/dep.yml    # optional: log in with these settings
//   options: {desired_bin_size: 10, enable_iq: false, swap_iq: false,
//             inv_chan_order: false, limit_num_ffts: 0, force_clean: false,
//             download_only: false}
//   kill_at: "a log line"        # optional: SIGKILL itself right after the
//                                # first Engine line that begins with it
//   memory_gb: 0.15              # optional: as --memory-gb (the configuration
//                                # refuses limits under 1 GB)
//   min_disk_gb: 0               # optional: the free disk a running job
//                                # keeps (the configuration's, 5 GB, else)
//   files:                       # one per archive file, in any order
//     - {url: https://..., md5: ..., size: N, tbin: 1e-6,
//        center_frequency: MHz, start_utc: s, object: NAME}
//
// Exit code 0 when the job ends COMPLETED, 1 for any other end state, 2 for
// a job file that cannot be used. The tests run it as a child process.

#include "bench/bench_common.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/deployment_settings.h"
#include "common/loggers.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/engine.h"
#include "server/level_0/guppi_reader.h"
#include "common/hash.h"
#include "support/cloud_fake.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct JobFile {
  std::string data_directory;
  std::string deployment;
  std::string kill_at;
  float memory_gb = 0.0f;  // 0: the configuration's limit
  std::optional<float> min_disk_gb;
  JobParams params;
  ODAFileSet files;
};

JobFile read_job_file(const std::string& path) {
  const YAML::Node root = YAML::LoadFile(path);
  JobFile job;
  job.data_directory = root["data_directory"].as<std::string>();
  if (root["deployment"]) job.deployment = root["deployment"].as<std::string>();
  if (root["kill_at"]) job.kill_at = root["kill_at"].as<std::string>();
  if (root["memory_gb"]) job.memory_gb = root["memory_gb"].as<float>();
  if (root["min_disk_gb"]) job.min_disk_gb = root["min_disk_gb"].as<float>();
  if (const YAML::Node o = root["options"]) {
    job.params.desired_bin_size = o["desired_bin_size"].as<float>(job.params.desired_bin_size);
    job.params.enable_iq = o["enable_iq"].as<bool>(false);
    job.params.swap_iq = o["swap_iq"].as<bool>(false);
    job.params.inv_chan_order = o["inv_chan_order"].as<bool>(false);
    job.params.limit_num_ffts = o["limit_num_ffts"].as<int64_t>(0);
    job.params.force_clean = o["force_clean"].as<bool>(false);
    job.params.download_only = o["download_only"].as<bool>(false);
  }
  for (const YAML::Node& f : root["files"]) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->downlink_link = f["url"].as<std::string>();
    file->md5_sum = f["md5"].as<std::string>();
    file->size_bytes = f["size"].as<uint64_t>();
    file->tbin = f["tbin"].as<double>();
    file->center_frequency = f["center_frequency"].as<double>(0.0);
    file->start_utc = f["start_utc"].as<double>(0.0);
    file->object = f["object"].as<std::string>("");
    job.files.insert(file);
  }
  if (job.files.empty()) throw std::runtime_error("the job file lists no files");
  return job;
}

// Ends the process the way a crash or a power cut does, at an exact step of
// the job: the line is logged on the thread that is about to take the next step.
class KillOnLine : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit KillOnLine(std::string line) : text(std::move(line)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with(text)) std::raise(SIGKILL);
  }
  void flush_() override {}

 private:
  std::string text;
};

std::shared_ptr<AnonAwsAuthenticator> log_in(const std::string& deployment_file) {
  const DeploymentLoad load = load_deployment_settings_file(deployment_file);
  if (!load.settings) throw std::runtime_error(fmt::format("deployment settings {}: {}", deployment_file, load.error));
  auto auth = std::make_shared<AnonAwsAuthenticator>("job", load.settings);
  auth->login(AnonAwsCredentials("bench"), YAML::Node());
  while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (auth->get_state() != LOGGED_IN) throw std::runtime_error("login failed");
  return auth;
}

// The job of every raw file in `dir`, served by `nginx`.
JobFile served_job(const std::filesystem::path& dir, const std::string& data, float bin, NginxServer& nginx,
                   const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  JobFile job;
  job.data_directory = data;
  job.params.desired_bin_size = bin;
  std::vector<fs::path> raws;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".raw") raws.push_back(e.path());
  }
  std::sort(raws.begin(), raws.end());
  double start = 0;
  for (const auto& path : raws) {
    const std::string name = path.filename().string();
    fs::create_hard_link(path, nginx.root() / name);
    GuppiReader reader(path, false, false);
    if (!reader.advance_block(false, 0, 0)) throw std::runtime_error("no block in " + name);
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->downlink_link = nginx.url("/files/" + name);
    file->md5_sum = md5_file_hex(path);
    file->size_bytes = fs::file_size(path);
    file->tbin = 1.0 / reader.get_block_ptr()->header.sample_rate;
    file->center_frequency = reader.get_block_ptr()->header.OBSFREQ;
    file->start_utc = start++;
    file->object = "BENCH";
    job.files.insert(file);
  }
  if (job.files.empty()) throw std::runtime_error("no .raw files in " + dir.string());
  // A local-only job reads the CA of its downloads from the deployment settings.
  DeploymentSettings d;
  d.account_id = "000000000000";
  d.identity_pool_id = "us-east-1:11111111-2222-4333-8444-555555555555";
  d.ca_file = nginx.ca_file().string();
  write_deployment_file(d, scratch / "deployment.yml");
  setenv("SKYVANE_DEPLOYMENT", (scratch / "deployment.yml").c_str(), 1);
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve = argc >= 5 && std::string(argv[1]) == "--serve" && std::string(argv[3]) == "--data";
  if ((argc != 2 && !serve) || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: job JOB.yml | job --serve DIR --data D [--bin HZ]\n");
    return argc == 2 ? 0 : 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  register_engine_logger_names();
  setup_loggers();
  JobFile job;
  std::shared_ptr<AnonAwsAuthenticator> auth;
  std::unique_ptr<TempDir> scratch;
  std::unique_ptr<NginxServer> nginx;
  try {
    if (serve) {
      scratch = std::make_unique<TempDir>();
      nginx = std::make_unique<NginxServer>(scratch->path());
      const float bin = argc >= 7 && std::string(argv[5]) == "--bin" ? std::stof(argv[6]) : 10.0f;
      job = served_job(argv[2], argv[4], bin, *nginx, scratch->path());
    } else {
      job = read_job_file(argv[1]);
    }
    Config::create_instance();
    auto config = Config::config_struct();
    // The job's own backend, in memory only: the configuration file stays as it is.
    LocalBackendConfig backend("job", job.data_directory, true);
    config->server.local_backends = {backend};
    config->server.current_local_backend = 0;
    if (serve && argc >= 9 && std::string(argv[7]) == "--memory-gb") job.memory_gb = std::stof(argv[8]);
    if (job.memory_gb > 0.0f) {
      config->server.engine.memory_limit_method = static_cast<int32_t>(MemoryLimitMethod::GbUsed);
      config->server.engine.memory_limit = job.memory_gb;
    }
    if (job.min_disk_gb) config->server.engine.min_disk_space_GB = *job.min_disk_gb;
    // Before any thread logs through the logger.
    if (!job.kill_at.empty()) named_logger("Engine")->sinks().push_back(std::make_shared<KillOnLine>(job.kill_at));
    if (!job.deployment.empty()) auth = log_in(job.deployment);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "job: %s\n", e.what());
    return 2;
  }

  const auto start = BenchClock::now();
  std::vector<std::pair<std::string, double>> stages;  // in the order first entered
  int exit_code = 1;
  {
    Engine engine(auth);
    try {
      if (!engine.start(job.files, job.params)) throw std::runtime_error("the engine refused the job");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "job: %s\n", e.what());
      return 2;
    }
    JobStage current = engine.progress.stage.load();
    auto entered = BenchClock::now();
    const auto account = [&](JobStage s, BenchClock::time_point until) {
      const std::string name = job_stage_name(s);
      const double t = std::chrono::duration<double>(until - entered).count();
      for (auto& [n, total] : stages) {
        if (n == name) {
          total += t;
          return;
        }
      }
      stages.emplace_back(name, t);
    };
    while (engine.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const JobStage now = engine.progress.stage.load();
      if (now != current) {
        const auto t = BenchClock::now();
        account(current, t);
        current = now;
        entered = t;
      }
    }
    // The end state follows the running flag at once.
    if (engine.job_thread && engine.job_thread->joinable()) engine.job_thread->join();
    account(engine.progress.stage.load(), BenchClock::now());
    const JobState state = engine.progress.state.load();
    for (const auto& [name, seconds] : stages) std::printf("stage %s %.3f s\n", name.c_str(), seconds);
    std::printf("state %s\n", job_state_name(state).c_str());
    std::printf("collection %s\n", engine.progress.collection_id_copy().c_str());
    const std::string error = engine.progress.error_msg_copy();
    if (!error.empty()) std::printf("error %s\n", error.c_str());
    exit_code = state == JobState::COMPLETED ? 0 : 1;
  }
  std::printf("total %.3f s\n", seconds_since(start));
  std::printf("peak %.1f MiB\n", peak_resident_mib());
  std::fflush(stdout);
  auth.reset();
  Config::reset();
  return exit_code;
}
