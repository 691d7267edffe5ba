#pragma once
// The collection descriptor file "{}.sdc": one SDCMetadataTable buffer, in
// clear or AES-256-CBC encrypted under the descriptor's own key and IV. Nothing
// in the file says which; the caller knows.

#include <cstdint>
#include <memory>
#include <string>

class SDCMetadata;
class SkyCollection;
namespace spdlog {
class logger;
}

// Replaces "{}.sdc" in `directory` (created when missing) atomically. False,
// after an error log, when the key is missing or encryption, writing or the
// rename fails; any earlier file is then untouched.
bool write_collection_details(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc,
                              const std::shared_ptr<spdlog::logger>& logger, bool encrypt);

// With key (32 bytes) and IV (16 bytes) the file is decrypted first and both
// are copied into the loaded descriptor; with neither it is read in clear.
// Null after a warning for a file that is missing, empty, unreadable, does not
// decrypt or does not verify, and for a key without IV (or the reverse) or an
// all-zero key or IV.
std::shared_ptr<SkyCollection> loadSDC(const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
                                       const uint8_t* key, const uint8_t* iv);
