/*
 * Loads a descriptor or checkpoint into memory in one pass: open, size, then read, stopping at the
 * first step that fails. It also words the message for a descriptor without a key.
 */
#include "records/store_file.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "records/data_files.h"

bool read_store_file(const std::string& path, std::vector<uint8_t>& bytes, spdlog::logger& logger,
                     ShortReadText order) {
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    logger.warn("Failed to open {} for reading", path);
    return false;
  }
  const int64_t size = regular_file_size(file.get());
  if (size < 0) {
    logger.warn("Failed to get size of {}", path);
    return false;
  }
  if (size == 0) {
    logger.warn("File {} is empty", path);
    return false;
  }
  // From here on a failure leaves bytes resized and possibly part-filled, so go by the return
  // value.
  bytes.assign(static_cast<size_t>(size), 0);
  size_t read = 0;
  // A failed seek leaves read at 0, which cannot equal the nonzero size, so the short-read warning
  // covers it too.
  if (file_seek(file.get(), 0, SEEK_SET) == 0) read = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (read != bytes.size()) {
    const auto got = static_cast<int64_t>(read);
    logger.warn("Failed to read entire file {}: {} vs {} bytes", path, order == ShortReadText::ReadThenSize ? got : size,
                order == ShortReadText::ReadThenSize ? size : got);
    return false;
  }
  return true;
}

std::string no_key_message(const std::string& path) {
  return fmt::format("No usable collection key or IV for {}", path);
}
