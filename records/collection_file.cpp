/*
 * Writes a collection's descriptor to disk and reads it back. Writing serialises the SDCMetadata,
 * encrypts the bytes on request under the key the descriptor carries, and replaces the file;
 * loading runs those steps in reverse and wraps the result in a SkyCollection. The two sides have
 * to agree: a file written with encrypt set needs the same key and IV at loading, and one written
 * without it needs neither.
 */
#include "records/collection_file.h"

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "common/atomic_file.h"
#include "common/hash.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "records/store_file.h"

namespace {

bool all_zero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

}  // namespace

bool write_collection_details(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc,
                              const std::shared_ptr<spdlog::logger>& logger, bool encrypt) {
  spdlog::logger& log = logger ? *logger : *spdlog::default_logger();
  // A base name that is not a valid collection id throws here instead of returning false.
  const std::string path = sdc_file_path_create(directory, sdc->basename);
  const flatbuffers::FlatBufferBuilder fbb = sdc->toFlatBuffer();
  // Copied out of the builder so that the clear and the encrypted case end up in the same vector
  // and share the write below.
  std::vector<uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  if (encrypt) {
    if (!sdc->hasEncryptionKey()) {
      log.error(no_key_message(path));
      return false;
    }
    std::vector<uint8_t> encrypted;
    if (!encrypt_aes256_cbc(bytes, sdc->encryptionKey.data(), sdc->encryptionIv.data(), encrypted, logger)) {
      return false;
    }
    bytes.swap(encrypted);
  }
  log.info("Writing collection details to {}", path);
  std::string reason;
  if (!write_file_atomic(path, bytes.data(), bytes.size(), &reason)) {
    log.error(reason);
    return false;
  }
  return true;
}

std::shared_ptr<SkyCollection> loadSDC(const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
                                       const uint8_t* key, const uint8_t* iv) {
  spdlog::logger& log = logger ? *logger : *spdlog::default_logger();
  log.debug("This is loading a SDCMetadata file and filling in the blanks");
  const bool decrypt = key != nullptr || iv != nullptr;
  // Half a key, or the zero bytes an unparsed key leaves, must not quietly
  // turn into a clear-text read or a zero-key decryption.
  if (decrypt && (key == nullptr || iv == nullptr || all_zero(key, kAesKeySize) || all_zero(iv, kAesIvSize))) {
    log.warn(no_key_message(path));
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  if (!read_store_file(path, bytes, log, ShortReadText::ReadThenSize)) return nullptr;
  if (decrypt) {
    std::vector<uint8_t> plain;
    if (!decrypt_aes256_cbc(bytes, key, iv, plain, logger)) {
      log.warn("Failed to parse SDCMetadata from {}", path);
      return nullptr;
    }
    bytes.swap(plain);
  }
  auto sdc = SDCMetadata::fromFlatBuffer(bytes, logger);
  if (!sdc) {
    log.warn("Failed to parse SDCMetadata from {}", path);
    return nullptr;
  }
  // Puts the pair that opened the file into the descriptor, which is where
  // write_collection_details and the checkpoint functions look for it.
  if (decrypt) {
    std::copy_n(key, kAesKeySize, sdc->encryptionKey.begin());
    std::copy_n(iv, kAesIvSize, sdc->encryptionIv.begin());
  }
  return std::make_shared<SkyCollection>(sdc);
}
