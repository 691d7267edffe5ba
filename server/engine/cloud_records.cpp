#include "server/engine/engine.h"

#include "common/atomic_file.h"
#include "common/hash.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "server/engine/checkpoint_stages.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

void Engine::gen_and_save_encryption_key(std::shared_ptr<SDCMetadata>& d) {
  logger->debug("Engine::gen_and_save_encryption_key()");
  const std::string prep = progress.prep_dir;
  if (d->basename != progress.collection_id_copy()) throw std::runtime_error("Collection ID mismatch: job vs new");
  if (!generate_key_and_iv(d->encryptionKey.data(), d->encryptionIv.data())) {
    d->encryptionKey.fill(0);
    d->encryptionIv.fill(0);
    throw std::runtime_error("Failed to generate an encryption key for the collection");
  }
  save_collection_record(d);
  write_collection_details(prep, d, logger, true);  // the writer logs a failure
  // The uuid leads to the key: readable by the owner only, replaced whole, and
  // never written through a link planted in the data directory.
  const std::string path = uuid_file_path(prep, d->basename);
  std::string reason;
  AtomicWriteStep step = AtomicWriteStep::None;
  if (!write_file_atomic(path, d->uuid.data(), d->uuid.size(), &reason, &step, AtomicFileAccess::Private)) {
    if (step == AtomicWriteStep::Open) {
      logger->error("Failed to open uuid file for writing: {}", path);
    } else {
      logger->error("Failed to write uuid file: {}", reason);
    }
    throw std::runtime_error("Failed to save uuid to disk");
  }
  save_simple_checkpoint(prep, d, -2, logger);
  logger->debug("Engine::gen_and_save_encryption_key() complete");
}

bool Engine::load_existing_encryption_key(std::string& uuid, std::array<uint8_t, 32>& key,
                                          std::array<uint8_t, 16>& iv, const std::string& directory,
                                          const std::string& collection_id) {
  logger->debug("Engine::load_existing_encryption_key()");
  const std::string path = uuid_file_path(directory, collection_id);
  if (!fs::exists(path)) {
    logger->info("UUID file does not exist: {}", path);
    return false;
  }
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      logger->error("Failed to open uuid file for reading: {}", path);
      throw std::runtime_error("Failed to load uuid from disk");
    }
    std::getline(in, uuid);
  }
  // False, as for a missing uuid file, tells the caller that no key was loaded.
  return lookup_collection_key(uuid, key, iv, collection_id);
}
