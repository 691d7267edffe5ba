#pragma once
// The collection checkpoint "{}.chk": one CheckpointTable buffer, always
// AES-256-CBC encrypted under the collection's key and IV, replaced whole and
// atomically by every save.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SDCMetadata;
struct CheckpointTable;
namespace flatbuffers {
class FlatBufferBuilder;
}
namespace spdlog {
class logger;
}

// `fbb` holds a finished CheckpointTable. Throws "Failed to encrypt checkpoint",
// "Failed to open checkpoint file {} for writing", "Failed to write checkpoint
// file {}" or "Failed to rename checkpoint file {} to {}" (each after an error
// log with the cause); the previous checkpoint then stays as it was.
void save_checkpoint_file(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc,
                          const flatbuffers::FlatBufferBuilder& fbb, const std::shared_ptr<spdlog::logger>& logger);

// The verified root inside `buffer` (valid while the buffer is unchanged), or
// null after a warning when the file is missing, unreadable, empty or does not
// verify. A file that does not decrypt, or a descriptor without a usable key,
// throws "Failed to decrypt checkpoint file".
const CheckpointTable* load_checkpoint_file(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc,
                                            std::vector<uint8_t>& buffer,
                                            const std::shared_ptr<spdlog::logger>& logger);
