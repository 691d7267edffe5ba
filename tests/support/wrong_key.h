#pragma once
// A key for "the wrong key" cases: about one random key in 256 still decrypts
// an AES-CBC file to valid padding, which would send such a case down the
// garbled-content path instead of the refused one.

#include "common/hash.h"
#include "support/store_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

// Replaces key and IV with a fresh pair under which the file does not decrypt.
inline void replace_with_key_that_fails(const std::filesystem::path& encryptedFile, uint8_t* key, uint8_t* iv) {
  const std::vector<uint8_t> encrypted = read_bytes(encryptedFile);
  ASSERT_FALSE(encrypted.empty()) << encryptedFile;
  std::vector<uint8_t> plain;
  do {
    ASSERT_TRUE(generate_key_and_iv(key, iv));
  } while (decrypt_aes256_cbc(encrypted, key, iv, plain, nullptr));
}
