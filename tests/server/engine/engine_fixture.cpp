/*
 * Builds the directories, configuration and job records that engine tests share, and drives an
 * engine through its steps on the calling thread. The constructor points the process-wide
 * configuration at scratch directories, attach hands that backend and the job to an engine, and
 * run_to_stage_three picks the job up again from the engine's progress. The order is therefore
 * fixture, attach, run_to_stage_three. As the configuration is shared, a newer fixture replaces
 * the backend that an earlier one set.
 */
#include "engine_fixture.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "common/loggers.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/engine.h"
#include "support/archive_record.h"

#include <gtest/gtest.h>
#include <thread>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

EngineFixture::EngineFixture(const GuppiFileParams& guppi, bool in_downloads, const std::string& base_url) {
  ensure_loggers();
  try {
    Config::config_struct();
  } catch (const std::runtime_error&) {
    Config::create_instance();
  }
  auto config = Config::config_struct();
  data = dir / "data";
  LocalBackendConfig backend("test", data.string(), true);
  // The whole list is replaced, so index 0 is the only valid choice for the current backend, and
  // attach relies on it.
  config->server.local_backends = {backend};
  config->server.current_local_backend = 0;
  config->server.engine.min_disk_space_GB = 0.0f;
  backend.create_directories();
  downloads = backend.downloads_path();
  prep = backend.prep_path();
  pub = backend.public_path();
  raw = dir / "raw";
  fs::create_directories(raw);
  const auto paths = write_guppi_files(raw, "job", guppi);
  // Start times of 0, 1, 2 and so on keep the record set, which sorts by start time, in the order
  // the files were written.
  double start = 0;
  for (const auto& p : paths) {
    if (in_downloads) fs::copy_file(p, downloads / p.filename());
    files.insert(archive_record_of(p, guppi, base_url + "/" + p.filename().string(), start));
    start += 1.0;
  }
  params.desired_bin_size = 25000.0f;
  params.enable_iq = false;
}

EngineFixture::~EngineFixture() = default;

std::map<std::string, std::string> regular_files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Subdirectories are not entered, so the bare file name is a unique key.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = file_text(e.path());
  }
  return out;
}

std::map<std::string, std::string> EngineFixture::public_files() const { return regular_files_in(pub); }

void EngineFixture::attach(Engine& engine) const {
  engine.local_backend = Config::config_struct()->server.local_backends.at(0);
  engine.downloads_dir = downloads;
  engine.job_settings = Config::config_struct()->server.engine;
  engine.progress.reset();
  engine.set_job_params(files, params);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<SDCMetadata> run_to_stage_three(Engine& engine) {
  std::shared_ptr<SDCMetadata> d;
  JobParams params;
  {
    // The lock covers only fetching the descriptor, naming the collection after it and copying the
    // options; the steps below run without it.
    std::lock_guard lock(engine.progress.mutex);
    d = engine.progress.job_params.sdc_metadata();
    engine.progress.collection_id = d->basename;
    params = engine.progress.job_params;
  }
  engine.gen_and_save_encryption_key(d);
  Engine::initialize_sdc_metadata(params, engine.downloads_dir, engine.progress.prep_progress, d, engine.logger);
  engine.process_level_0(d);
  engine.process_level_0_merge(d);
  engine.process_level_N(d);
  return d;
}

std::shared_ptr<AnonAwsAuthenticator> logged_in(const DeploymentSettings& deployment) {
  ensure_loggers();
  auto auth = std::make_shared<AnonAwsAuthenticator>("engine-test", deployment);
  auth->login(AnonAwsCredentials("tester"), YAML::Node());
  while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above ends on any state but LOGGING_IN, so a failed login has to be told apart here.
  if (auth->get_state() != LOGGED_IN) throw std::runtime_error("test login against moto failed");
  return auth;
}

void expect_public_collection(const EngineFixture& f, const std::string& id) {
  const std::string sdm = file_text(f.pub / (id + ".sdm"));
  // Needed before the size check, since 0 % 88 is 0 and an empty file would pass it.
  ASSERT_FALSE(sdm.empty());
  EXPECT_EQ(sdm.size() % 88, 0u);
  uint8_t digest[32];
  blake3_digest(sdm.data(), sdm.size(), digest);
  auto loaded = loadSDC(sdc_file_path(f.pub.string(), id), named_logger("Engine"), nullptr, nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->descriptor->sdmHash, blake3_to_hex(digest));
  EXPECT_LE(loaded->descriptor->bounds.power_min, loaded->descriptor->bounds.power_max);
  const std::string uuid = file_text(f.pub / (id + ".uuid"));
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid, loaded->descriptor->uuid);
  EXPECT_TRUE(fs::exists(f.pub / (id + "-0.sds")));
  for (const auto& entry : fs::directory_iterator(f.prep / "fragmented")) {
    EXPECT_EQ(entry.path().filename().string().find(id), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(f.prep / (id + ".uuid")));
}
