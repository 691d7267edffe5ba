#include "server/engine/engine.h"

#include "common/hash.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/sdc_metadata.h"
#include "server/engine/checkpoint_stages.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Each text is a run-time format string and needs one placeholder, which receives the data file
// index.
struct MoveTexts {
  const char* overwrite;
  const char* move;
  const char* skip;
};
constexpr MoveTexts kSdsMove{"public and prep {} exists. Overwrite", "prep {} exists. Move to public",
                             "pub {} exists and prep does not exist. Skip"};
constexpr MoveTexts kIqsMove{"iq public and prep {} exists. Overwrite", "iq prep {} exists. Move to public",
                             "iq pub {} exists and prep does not exist. Skip"};

// Moves one data file and tolerates a repeated run: a file found only in public counts as done. If
// both copies exist, the prep copy replaces the public one. A rename does not copy data, so both
// directories must be on the same file system.
void move_to_public(const std::string& prep, const std::string& pub, uint64_t k, const MoveTexts& texts,
                    spdlog::logger& logger) {
  const bool p = fs::exists(prep);
  const bool q = fs::exists(pub);
  if (p && q) {
    logger.debug(fmt::runtime(texts.overwrite), k);
  } else if (p) {
    logger.debug(fmt::runtime(texts.move), k);
  } else if (q) {
    logger.debug(fmt::runtime(texts.skip), k);
    return;
  }
  fs::rename(prep, pub);  // neither there: the rename's error says so
}

// One walk for both record kinds. A data file is read from prep while it is
// there, else from public, where an earlier finalize attempt moved it.
template <class Set, class PathOf>
bool validate_records(const Set& records, PathOf path_of, const char* what, spdlog::logger& logger) {
  // Handles are kept by file index, so a data file shared by many records is opened once. They
  // stay open until the function returns.
  std::map<uint64_t, UniqueFile> open;
  std::vector<uint8_t> bytes;
  for (const auto& m : records) {
    auto it = open.find(m->fileIndex);
    if (it == open.end()) {
      const std::string path = path_of(m->fileIndex);
      UniqueFile f(std::fopen(path.c_str(), "rb"));
      if (!f) {
        // Formatted twice: the inner call inserts the label and turns the doubled braces into a
        // single pair, which the logger then fills with the path. For "validate sds" the logger
        // receives "Failed to open file in validate sds: {}".
        logger.error(fmt::runtime(fmt::format("Failed to open file in {}: {{}}", what)), path);
        return false;
      }
      it = open.emplace(m->fileIndex, std::move(f)).first;
    }
    FILE* f = it->second.get();
    // The two record kinds name their offset field differently; the requires test picks the one
    // that exists at compile time.
    const uint64_t start = [&] {
      if constexpr (requires { m->startBytes; }) return m->startBytes;
      else return m->startByte;
    }();
    const int status = file_seek(f, static_cast<int64_t>(start), SEEK_SET);
    if (status != 0) {
      logger.error(fmt::runtime(fmt::format("Failed to seek in file in {}: status {{}}", what)), status);
      return false;
    }
    if (std::ferror(f)) {
      logger.error(fmt::runtime(fmt::format("Failed to seek in file in {}: ferror {{}}", what)), std::ferror(f));
      return false;
    }
    // One buffer serves all records, so its size must be set again for each, since the read length
    // and the hash both use bytes.size().
    bytes.resize(m->sizeBytes);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    if (got != bytes.size()) {
      logger.error(fmt::runtime(fmt::format("Failed to read file in {}: bytes_read {{}} vs {{}}", what)), got,
                   bytes.size());
      return false;
    }
    uint8_t digest[32];
    blake3_digest(bytes.data(), bytes.size(), digest);
    if (std::memcmp(digest, m->hash.data(), sizeof digest) != 0) {
      logger.error("Hash mismatch in {}", what);
      return false;
    }
  }
  return true;
}

}  // namespace

// The place is chosen per file index, not once for the set, because an interrupted run can leave
// some files in prep and others already in public.
bool Engine::validate_sds(const std::shared_ptr<SkyMetadataSet>& records) {
  const std::string prep = progress.prep_dir, pub = progress.public_dir, id = progress.collection_id;
  return validate_records(
      *records,
      [&](uint64_t k) {
        const std::string p = sds_file_path(prep, id, k, false);
        return fs::exists(p) ? p : sds_file_path(pub, id, k, false);
      },
      "validate sds", *logger);
}

bool Engine::validate_iqs(const std::shared_ptr<IQMetadataSet>& records) {
  const std::string prep = progress.prep_dir, pub = progress.public_dir, id = progress.collection_id;
  return validate_records(
      *records,
      [&](uint64_t k) {
        const std::string p = iqs_file_path(prep, id, k, false);
        return fs::exists(p) ? p : iqs_file_path(pub, id, k, false);
      },
      "validate iqs", *logger);
}

void Engine::finalize_and_cleanup(std::shared_ptr<SDCMetadata>& d) {
  logger->debug("Engine::finalize_and_cleanup()");
  progress.finalize_progress.start_time.store(unix_now_seconds());
  const std::string prep = progress.prep_dir;
  const std::string id = d->basename;
  // Resumed past step 1: the collection was published with the descriptor in
  // hand (its sdmHash is the public file's, not prep's), only the fragments
  // may be left.
  if (finalize_step < 1) {
    publish_collection(d);
  } else {
    // The panel counts the data files the earlier run published.
    uint64_t count = 0;
    while (fs::exists(sds_file_path(progress.public_dir, id, count, false))) ++count;
    progress.finalize_progress.file_count.store(count);
    progress.finalize_progress.file_index.store(count > 0 ? count - 1 : 0);
  }
  const fs::path fragmented = fs::path(prep) / "fragmented";
  for (const auto& entry : fs::directory_iterator(fragmented)) {
    if (entry.is_regular_file() && entry.path().filename().string().find(id) != std::string::npos) {
      logger->debug("deleting {}", entry.path().string());
      fs::remove(entry.path());
    }
  }
  save_finalize_checkpoint(prep, d, 2, logger);
}

void Engine::publish_collection(std::shared_ptr<SDCMetadata>& d) {
  const std::string prep = progress.prep_dir;
  const std::string pub = progress.public_dir;
  const std::string id = d->basename;
  save_finalize_checkpoint(prep, d, 0, logger);

  const std::string sdm = sdm_file_path(prep, id, false);
  logger->debug("finalize_and_cleanup loading {}", sdm);
  const auto S = loadSDM(sdm, false, logger, 0, d->sdmHash);
  logger->debug("finalize_and_cleanup validating sds hashes");
  if (!validate_sds(S)) throw std::runtime_error(".sds hashes failed validation");

  std::string digest;
  const std::string public_sdm = sdm_file_path(pub, id, false);
  if (!writeSDM(public_sdm, *S, logger, &digest)) {
    // Going on would publish a collection without its tile index.
    throw std::runtime_error(fmt::format("Failed to write {}", public_sdm));
  }
  d->sdmHash = digest;

  uint64_t last_file = 0;
  if (!S->empty()) {
    const auto& L = *S->rbegin();
    d->maxTimeZoom = L->tz;
    d->maxFreqZoom = L->fz;
  }
  // The largest index, not the last record's: a trailing data file may hold
  // only lower-zoom tiles.
  for (const auto& m : *S) last_file = std::max(last_file, m->fileIndex);
  progress.finalize_progress.file_count.store(S->empty() ? 0 : last_file + 1);
  for (uint64_t k = 0; !S->empty() && k <= last_file; ++k) {
    progress.finalize_progress.file_index.store(k);
    move_to_public(sds_file_path(prep, id, k, false), sds_file_path(pub, id, k, false), k, kSdsMove, *logger);
  }

  if (progress.job_params.enable_iq) {
    const std::string P = iqm_file_path(prep, id, false);
    const std::string Q = iqm_file_path(pub, id, false);
    std::string from;
    if (fs::exists(P)) {
      from = P;
    } else if (fs::exists(Q)) {
      from = Q;
    } else {
      logger->error("IQ metadata does not exist: {}", P);
      throw std::runtime_error("IQ metadata does not exist");
    }
    const auto T = loadIQM(from, false, logger, 0, d->iqmHash);
    if (!validate_iqs(T)) throw std::runtime_error(".iqs hashes failed validation");
    uint64_t M = 0;
    for (const auto& m : *T) M = std::max(M, m->fileIndex);
    std::string iq_digest;
    if (!writeIQM(Q, *T, logger, &iq_digest)) throw std::runtime_error(fmt::format("Failed to write {}", Q));
    d->iqmHash = iq_digest;
    for (uint64_t k = 0; !T->empty() && k <= M; ++k) {
      move_to_public(iqs_file_path(prep, id, k, false), iqs_file_path(pub, id, k, false), k, kIqsMove, *logger);
    }
  }

  finalize_cloud_record(d);

  if (!write_collection_details(pub, d, logger, false)) {
    throw std::runtime_error(fmt::format("Failed to write the public descriptor of {}", id));
  }
  const std::string uuid_prep = uuid_file_path(prep, id);
  const std::string uuid_pub = uuid_file_path(pub, id);
  if (fs::exists(uuid_prep)) {
    fs::rename(uuid_prep, uuid_pub);
  } else if (!fs::exists(uuid_pub)) {
    logger->error("UUID file does not exist: {}", uuid_prep);
    throw std::runtime_error("UUID file does not exist");
  }
  save_finalize_checkpoint(prep, d, 1, logger);
}

// Removes regular files whose names contain the collection id, directly in the prep directory and
// in its "fragmented" subdirectory, without going deeper. An empty id would match every name, so
// callers must pass a real one.
void Engine::force_clean(const std::string& prep_directory, const std::string& collection_id,
                         const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("Engine::force_clean()");
  const auto clean = [&](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().filename().string().find(collection_id) != std::string::npos) {
        logger->info("Removing {}", entry.path().string());
        fs::remove(entry.path());
      }
    }
  };
  clean(prep_directory);
  const fs::path fragmented = fs::path(prep_directory) / "fragmented";
  // Iterating over a missing directory throws, so the subdirectory is tested first. The prep
  // directory itself has to exist.
  if (fs::exists(fragmented)) clean(fragmented);
  logger->debug("Engine::force_clean() complete");
}
