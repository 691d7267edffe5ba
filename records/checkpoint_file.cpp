/*
 * Saves and loads a collection's checkpoint as an encrypted FlatBuffer. Saving encrypts the
 * finished builder in memory and hands the result to an atomic write; loading reads the whole
 * file, decrypts it into the caller's buffer and verifies that buffer before returning a pointer
 * into it. Both take the base name, key and IV from the same SDCMetadata and fall back to the
 * default logger when none is passed.
 */
#include "records/checkpoint_file.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/hash.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/store_file.h"

void save_checkpoint_file(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc,
                          const flatbuffers::FlatBufferBuilder& fbb, const std::shared_ptr<spdlog::logger>& logger) {
  spdlog::logger& log = logger ? *logger : *spdlog::default_logger();
  // Creates the parent directory as a side effect, so a save that then stops for want of a key can
  // still leave a new directory behind.
  const std::string path = chk_file_path_create(directory, sdc->basename);
  if (!sdc->hasEncryptionKey()) {
    log.error(no_key_message(path));
    throw std::runtime_error("Failed to encrypt checkpoint");
  }
  std::vector<uint8_t> encrypted;
  if (!encrypt_aes256_cbc(fbb.GetBufferPointer(), fbb.GetSize(), sdc->encryptionKey.data(), sdc->encryptionIv.data(),
                          encrypted, logger)) {
    throw std::runtime_error("Failed to encrypt checkpoint");
  }
  std::string reason;
  AtomicWriteStep step = AtomicWriteStep::None;
  if (write_file_atomic(path, encrypted.data(), encrypted.size(), &reason, &step)) return;
  log.error(reason);
  const std::string tmp = path + ".tmp";
  // The step that failed picks the message: Open and Rename have their own, and any other value is
  // reported as a failed write.
  switch (step) {
    case AtomicWriteStep::Open:
      throw std::runtime_error(fmt::format("Failed to open checkpoint file {} for writing", tmp));
    case AtomicWriteStep::Rename:
      throw std::runtime_error(fmt::format("Failed to rename checkpoint file {} to {}", tmp, path));
    default:
      throw std::runtime_error(fmt::format("Failed to write checkpoint file {}", tmp));
  }
}

const CheckpointTable* load_checkpoint_file(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc,
                                            std::vector<uint8_t>& buffer,
                                            const std::shared_ptr<spdlog::logger>& logger) {
  spdlog::logger& log = logger ? *logger : *spdlog::default_logger();
  const std::string path = chk_file_path(directory, sdc->basename);
  if (!std::filesystem::exists(path)) {
    log.warn("Checkpoint file {} does not exist", path);
    return nullptr;
  }
  std::vector<uint8_t> encrypted;
  if (!read_store_file(path, encrypted, log, ShortReadText::SizeThenRead)) return nullptr;
  log.trace("Decrypting checkpoint file {}", path);
  if (!sdc->hasEncryptionKey()) {
    log.error(no_key_message(path));
    throw std::runtime_error("Failed to decrypt checkpoint file");
  }
  if (!decrypt_aes256_cbc(encrypted, sdc->encryptionKey.data(), sdc->encryptionIv.data(), buffer, logger)) {
    throw std::runtime_error("Failed to decrypt checkpoint file");
  }
  // Decryption only yields bytes. The verifier checks that they form a CheckpointTable whose
  // offsets stay inside the buffer, so that reading through the returned root does not run past
  // its end.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!VerifyCheckpointTableBuffer(verifier)) {
    log.warn("Failed to verify checkpoint file {}", path);
    return nullptr;
  }
  return GetCheckpointTable(buffer.data());
}
