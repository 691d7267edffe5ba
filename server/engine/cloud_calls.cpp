#include "server/engine/engine.h"

#include "records/sdc_metadata.h"

#include <spdlog/spdlog.h>

void Engine::save_collection_record(std::shared_ptr<SDCMetadata>&) {
  if (!authenticator) return;  // local-only: the generated key stands
}

bool Engine::lookup_collection_key(const std::string&, std::array<uint8_t, 32>&, std::array<uint8_t, 16>&,
                                   const std::string&) {
  if (!authenticator) return false;  // the key cannot be found again without the database
  return false;
}

void Engine::finalize_cloud_record(const std::shared_ptr<SDCMetadata>&) {
  if (!authenticator) return;
}
