#pragma once
// Shared steps of the descriptor and checkpoint files.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

// The two numbers of "Failed to read entire file {}: {} vs {} bytes", in the
// order each file's readers have always printed them.
enum class ShortReadText {
  ReadThenSize,  // the descriptor
  SizeThenRead,  // the checkpoint
};

// Reads a whole file into `bytes`; false after one warning: "Failed to open {}
// for reading", "Failed to get size of {}", "File {} is empty" or "Failed to
// read entire file {}: {} vs {} bytes".
bool read_store_file(const std::string& path, std::vector<uint8_t>& bytes, spdlog::logger& logger,
                     ShortReadText order);

// The one wording for a descriptor without a usable key (never the key itself).
std::string no_key_message(const std::string& path);
