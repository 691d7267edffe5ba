#pragma once
// A job's surroundings for engine tests: a configuration whose current local
// backend lies in a scratch directory, synthetic GUPPI files in its downloads
// directory and their archive records (tbin, size, MD5, links under a base
// URL), and job options that give nfft 64 on them.

#include "records/open_data_archive_file.h"
#include "server/engine/job_records.h"
#include "support/guppi_writer.h"
#include "support/test_support.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Engine;
class SDCMetadata;

struct EngineFixture {
  // Loads a configuration (once per process) and points its local backend at
  // a new scratch data directory. `raw` holds the files' own directory; unless
  // in_downloads is false they are also written to downloads.
  explicit EngineFixture(const GuppiFileParams& guppi = stage1_params(40), bool in_downloads = true,
                         const std::string& base_url = "https://127.0.0.1:1/data");
  ~EngineFixture();

  TempDir dir;
  std::filesystem::path data;       // the local backend's data directory
  std::filesystem::path raw;        // the GUPPI files as written
  std::filesystem::path downloads, prep, pub;
  ODAFileSet files;
  JobParams params;  // desired_bin_size 25000 Hz: nfft 64 at 1 MHz

  // What Engine::start does before its threads: backend, directories, options.
  void attach(Engine& engine) const;
  // Every regular file of the public directory with its bytes.
  std::map<std::string, std::string> public_files() const;
};

// Runs the engine's job steps after the downloads (key, PREP, ONE, TWO,
// THREE) in place, as the job thread does for a new collection; returns the
// job's descriptor. The engine must have had set_job_params.
std::shared_ptr<SDCMetadata> run_to_stage_three(Engine& engine);

class AnonAwsAuthenticator;
struct DeploymentSettings;
// A logged-in authenticator against the deployment (the moto fixture's).
std::shared_ptr<AnonAwsAuthenticator> logged_in(const DeploymentSettings& deployment);

std::string file_text(const std::filesystem::path& path);
// Every regular file of a directory with its bytes, by name.
std::map<std::string, std::string> regular_files_in(const std::filesystem::path& dir);

// The public layout of a finished collection: its .sdm (88-byte records whose
// BLAKE3 is the clear descriptor's sdmHash), a first data file, the uuid file
// (36 bytes, the descriptor's uuid), a sane power range, and no fragment or
// uuid file of it left in prep.
void expect_public_collection(const EngineFixture& f, const std::string& id);
