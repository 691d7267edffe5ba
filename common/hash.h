#pragma once
// MD5 and BLAKE3 digests, random AES keys and AES-256-CBC (PKCS#7) helpers.
// Digests, keys and IVs travel as lower-case hex text, two digits per byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog { class logger; }

inline constexpr size_t kMd5DigestSize = 16;
inline constexpr size_t kBlake3DigestSize = 32;
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesIvSize = 16;
inline constexpr size_t kAesBlockSize = 16;

// MD5 (output buffers are kMd5DigestSize bytes).
std::string md5_hex(const std::string& data);
void md5_digest(const void* data, size_t size, uint8_t* digest);
std::string md5_to_hex(const uint8_t* digest);
std::string md5_bytes_hex(const void* data, size_t size);
int md5_compare(const uint8_t* a, const uint8_t* b); // 0 equal, 1 different

// BLAKE3, default 32-byte output (buffers are kBlake3DigestSize bytes).
void blake3_digest(const void* data, size_t size, uint8_t* digest);
std::string blake3_to_hex(const uint8_t* digest);
std::string blake3_hex(const void* data, size_t size);
std::string blake3_string_hex(const std::string& data);
int blake3_compare(const uint8_t* a, const uint8_t* b); // 0 equal, 1 different

// Digest of the first max_bytes bytes of a file (0 = whole file), read in 1 MiB
// blocks. "" when the file cannot be opened or a read fails. progress, when
// given, receives percent of the file read after each block; the MD5 variant
// sets it to 100.0 at the end, the BLAKE3 variant leaves the last block's value.
std::string md5_file_hex(const std::filesystem::path& path, double* progress = nullptr,
                         uint64_t max_bytes = 0);
std::string blake3_file_hex(const std::filesystem::path& path, double* progress = nullptr,
                            uint64_t max_bytes = 0);

// Fills a kAesKeySize key, then a kAesIvSize IV, from the random generator.
[[nodiscard]] bool generate_key_and_iv(uint8_t* key, uint8_t* iv);
std::string key_to_hex(const uint8_t* key);
std::string iv_to_hex(const uint8_t* iv);
// Strict: exactly 64 (32) hex digits, either case. On any other text returns
// false and leaves the output untouched; callers must fail on false.
[[nodiscard]] bool hex_to_key(std::string_view hex, uint8_t* key);
[[nodiscard]] bool hex_to_iv(std::string_view hex, uint8_t* iv);

// AES-256-CBC with PKCS#7 padding. On success output holds exactly the result;
// on failure it is cleared, the step is logged on `logger` (error level for
// encryption, debug for decryption; the default logger when null) and false is
// returned. Inputs must be shorter than 2^31 bytes. Keys and IVs are never logged.
bool encrypt_aes256_cbc(const std::vector<uint8_t>& input, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger);
bool encrypt_aes256_cbc(const void* input, size_t size, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger);
bool decrypt_aes256_cbc(const std::vector<uint8_t>& input, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger);
bool decrypt_aes256_cbc(const void* input, size_t size, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger);

// Every error queued in the crypto library on this thread, oldest first; empties the queue.
std::string openssl_error_string();

// Frees what OpenSSL keeps for the calling thread (its error queue, its random
// generators), which it would free at the thread's exit. A pool thread that is
// never joined exits during the process's exit, and freeing its state then
// races OpenSSL's own cleanup.
void release_thread_crypto_state();

// Incremental MD5 whose digest can be read while the stream goes on.
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(DigestStream&&) noexcept;
  DigestStream& operator=(DigestStream&&) noexcept;
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  bool start();
  bool update(const void* data, size_t size);
  bool current_digest(uint8_t* digest); // kMd5DigestSize bytes; the stream continues
  void release();

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

// Running BLAKE3 whose digest can be read while the stream goes on. A copy
// goes on independently from the same bytes.
class Blake3Stream {
 public:
  Blake3Stream();
  ~Blake3Stream();
  Blake3Stream(const Blake3Stream& other);
  Blake3Stream& operator=(const Blake3Stream& other);

  void update(const void* data, size_t size);
  // Feeds up to `bytes` bytes read from the stream's current position in 1 MiB
  // blocks; returns how many were fed (fewer at the end of the file or on a
  // read error).
  uint64_t update_from(FILE* file, uint64_t bytes);
  // 64 lower-case hex digits of everything fed so far.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
