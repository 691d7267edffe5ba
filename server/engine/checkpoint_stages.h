#pragma once
// The engine's own two checkpoints of a collection: the stage byte alone (the
// key step), and the finalisation's stage 3 with its step.

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog { class logger; }
class SDCMetadata;

// Throws as save_checkpoint_file does; the previous checkpoint then stays.
void save_simple_checkpoint(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc, int8_t stage,
                            const std::shared_ptr<spdlog::logger>& logger);
void save_finalize_checkpoint(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc, int8_t step,
                              const std::shared_ptr<spdlog::logger>& logger);
