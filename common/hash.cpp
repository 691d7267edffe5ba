/*
 * Computes MD5 digests through OpenSSL and BLAKE3 digests through the BLAKE3 C library, over
 * memory, files or running streams, and encrypts or decrypts buffers with AES-256-CBC. The
 * in-memory helpers narrow down to md5_digest and blake3_digest; both file digests share the read
 * loop in digest_file and hand it a callback that feeds their own hasher. A failing MD5 library
 * call throws from the one-shot and file functions, whereas unreadable files, the MD5 stream and
 * the ciphers report failure through the return value. Each path into BLAKE3 runs blake3_once
 * before it sets up its hasher.
 */
#include "common/hash.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <blake3.h>
}

namespace {

constexpr size_t kFileBlockSize = 1048576;  // 1 MiB read buffer of the file digests
// Sets the piece size of md5_digest; the last call there may carry one byte more.
constexpr size_t kMd5Piece = 1048576;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// fclose must not be given null; unique_ptr skips its deleter for a null pointer, so a failed
// fopen needs no test here.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// Owner of one cipher context; reset before every initialisation so no setting
// (padding in particular) carries over from an earlier use.
class CipherContext {
 public:
  // Allocation failure does not throw: it leaves the pointer null, as does being moved from. Test
  // the object before calling reset() or handing get() to the library.
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
  CipherContext(CipherContext&&) noexcept = default;
  CipherContext& operator=(CipherContext&&) noexcept = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  explicit operator bool() const { return ctx_ != nullptr; }
  EVP_CIPHER_CTX* get() const { return ctx_.get(); }
  void reset() { EVP_CIPHER_CTX_reset(ctx_.get()); }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// Writes the high nibble first, so the byte 0x3f becomes "3f". A size of 0 gives an empty string.
std::string bytes_to_hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// Returns 0 to 15, or -1 for any other character; 'c' gives 2 + 10 = 12.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All-or-nothing: `out` is written only when every pair is a hex byte.
bool hex_to_bytes(std::string_view hex, uint8_t* out, size_t size) {
  // The exact length is required, so a "0x" prefix, a space or a missing digit is refused before
  // anything is parsed.
  if (hex.size() != size * 2) return false;
  // Sized for the larger of the two uses, a 32-byte key; `size` must not exceed kAesKeySize.
  uint8_t parsed[kAesKeySize];
  for (size_t i = 0; i < size; ++i) {
    const int hi = hex_digit_value(hex[2 * i]);
    const int lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The buffer may hold part of a key, so it is wiped on both ways out. OPENSSL_cleanse is
      // used because a plain memset of a dying local may be optimised away.
      OPENSSL_cleanse(parsed, sizeof parsed);
      return false;
    }
    // "a7" gives 10 << 4 | 7 = 167; the shift binds tighter than the or.
    parsed[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, parsed, size);
  OPENSSL_cleanse(parsed, sizeof parsed);
  return true;
}

// The reference stays valid only while the caller's shared_ptr, or the library's default logger,
// keeps the object alive.
spdlog::logger& logger_or_default(const std::shared_ptr<spdlog::logger>& logger) {
  return logger ? *logger : *spdlog::default_logger();
}

// Feeds the first max_bytes (0 = all) bytes of a file to `update` in 1 MiB blocks.
// False when the file cannot be opened or a read fails (never a short digest).
template <typename Update>
bool digest_file(const std::filesystem::path& path, double* progress, uint64_t max_bytes,
                 Update&& update) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::error_code ec;
  // The size serves only the progress figure. If it cannot be read, file_size is 0, progress is
  // left alone and hashing goes on.
  const auto size_on_disk = std::filesystem::file_size(path, ec);
  const double file_size = ec ? 0.0 : static_cast<double>(size_on_disk);

  std::vector<uint8_t> buffer(kFileBlockSize, 0);
  uint64_t consumed = 0;
  for (;;) {
    size_t want = kFileBlockSize;
    // With max_bytes 2500000 the reads ask for 1048576, 1048576 and then 402848 bytes. The
    // difference cannot wrap, since the loop ends once consumed reaches max_bytes.
    if (max_bytes != 0 && max_bytes - consumed < want) want = static_cast<size_t>(max_bytes - consumed);
    const size_t got = std::fread(buffer.data(), 1, want, file.get());
    // Zero bytes means end of file or an error; ferror after the loop tells them apart.
    if (got == 0) break;
    // The percentage is of the whole file, not of max_bytes: a 2500000-byte limit on a
    // 5000000-byte file ends at 50.
    if (progress && file_size > 0) {
      *progress = static_cast<double>(consumed + got) * 100.0 / file_size;
    }
    update(buffer.data(), got);
    consumed += got;
    if (max_bytes != 0 && consumed >= max_bytes) break;
  }
  // A partly read block has already been fed by now, so the caller must discard its hasher state
  // when this returns false.
  if (std::ferror(file.get())) {
    spdlog::warn("Read error while hashing {}", path.string());
    return false;
  }
  return true;
}

// Empties the thread's error queue before throwing, so that a later openssl_error_string does not
// report this failure as its own.
[[noreturn]] void md5_failure() {
  ERR_clear_error();
  throw std::runtime_error("MD5 digest unavailable in the crypto library");
}

MdCtx new_md5_context() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) md5_failure();
  return ctx;
}

// Ends the context: no more data may be added without a new init. `digest` must have room for
// kMd5DigestSize bytes.
void md5_final(EVP_MD_CTX* ctx, uint8_t* digest) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != kMd5DigestSize) md5_failure();
}

}  // namespace

std::string md5_hex(const std::string& data) { return md5_bytes_hex(data.data(), data.size()); }

void md5_digest(const void* data, size_t size, uint8_t* digest) {
  MdCtx ctx = new_md5_context();
  const auto* p = static_cast<const uint8_t*>(data);
  size_t remaining = size;
  // Whole pieces while more than one piece and a byte remain, then the rest at once.
  while (remaining > kMd5Piece + 1) {
    // For 2097153 bytes one piece goes out here, leaving 1048577, which is not above the limit and
    // is fed in the single call below.
    if (EVP_DigestUpdate(ctx.get(), p, kMd5Piece) != 1) md5_failure();
    p += kMd5Piece;
    remaining -= kMd5Piece;
  }
  // Empty input skips the update and yields the MD5 of the empty message.
  if (remaining > 0 && EVP_DigestUpdate(ctx.get(), p, remaining) != 1) md5_failure();
  md5_final(ctx.get(), digest);
}

std::string md5_to_hex(const uint8_t* digest) { return bytes_to_hex(digest, kMd5DigestSize); }

std::string md5_bytes_hex(const void* data, size_t size) {
  uint8_t digest[kMd5DigestSize];
  md5_digest(data, size, digest);
  return md5_to_hex(digest);
}

// Folds memcmp's sign into 0 or 1, so the result tells equality only and cannot be used for
// sorting.
int md5_compare(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kMd5DigestSize) == 0 ? 0 : 1;
}

namespace {

// The BLAKE3 sources detect the CPU's features on first use into a plain
// global, so threads whose first hashes run at once raced on it; that first
// use is made once, here, before any other.
void blake3_once() {
  // Initialisation of a function-local static runs once, and threads arriving meanwhile wait for
  // it to finish. Later calls only test that it is done.
  static const bool ready = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    // More than one chunk, so that the multi-chunk path's dispatch runs too.
    const std::vector<uint8_t> block(2 * BLAKE3_CHUNK_LEN);
    blake3_hasher_update(&hasher, block.data(), block.size());
    uint8_t digest[kBlake3DigestSize];
    blake3_hasher_finalize(&hasher, digest, kBlake3DigestSize);
    return true;
  }();
  (void)ready;
}

}  // namespace

void blake3_digest(const void* data, size_t size, uint8_t* digest) {
  blake3_once();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // With size 0 `data` is not touched and may be null; the digest is then that of the empty
  // message.
  if (size > 0) blake3_hasher_update(&hasher, data, size);
  blake3_hasher_finalize(&hasher, digest, kBlake3DigestSize);
}

std::string blake3_to_hex(const uint8_t* digest) { return bytes_to_hex(digest, kBlake3DigestSize); }

std::string blake3_hex(const void* data, size_t size) {
  uint8_t digest[kBlake3DigestSize];
  blake3_digest(data, size, digest);
  return blake3_to_hex(digest);
}

std::string blake3_string_hex(const std::string& data) { return blake3_hex(data.data(), data.size()); }

int blake3_compare(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < kBlake3DigestSize; ++i) {
    if (a[i] != b[i]) return 1;
  }
  return 0;
}

// The context is made before the file is opened, so missing MD5 support throws even for a path
// that does not exist.
std::string md5_file_hex(const std::filesystem::path& path, double* progress, uint64_t max_bytes) {
  MdCtx ctx = new_md5_context();
  bool update_ok = true;
  const bool read_ok = digest_file(path, progress, max_bytes, [&](const uint8_t* p, size_t n) {
    // After one failed update the remaining blocks are still read but no longer fed; the failure
    // is raised once the loop is over.
    update_ok = update_ok && EVP_DigestUpdate(ctx.get(), p, n) == 1;
  });
  // Tested before update_ok, so a read failure gives "" even if an update failed as well.
  if (!read_ok) return "";
  if (!update_ok) md5_failure();
  uint8_t digest[kMd5DigestSize];
  md5_final(ctx.get(), digest);
  if (progress) *progress = 100.0;
  return md5_to_hex(digest);
}

std::string blake3_file_hex(const std::filesystem::path& path, double* progress, uint64_t max_bytes) {
  blake3_once();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const bool read_ok = digest_file(path, progress, max_bytes, [&](const uint8_t* p, size_t n) {
    blake3_hasher_update(&hasher, p, n);
  });
  // The hasher may have taken some blocks before the read failed; returning here keeps a digest of
  // partial data from getting out.
  if (!read_ok) return "";
  uint8_t digest[kBlake3DigestSize];
  blake3_hasher_finalize(&hasher, digest, kBlake3DigestSize);
  return blake3_to_hex(digest);
}

// The two draws are separate. If the second fails the key buffer is already overwritten, so on
// false neither buffer may be used.
bool generate_key_and_iv(uint8_t* key, uint8_t* iv) {
  if (RAND_bytes(key, static_cast<int>(kAesKeySize)) != 1) {
    std::cerr << "Error generating key" << std::endl;
    return false;
  }
  if (RAND_bytes(iv, static_cast<int>(kAesIvSize)) != 1) {
    std::cerr << "Error generating IV" << std::endl;
    return false;
  }
  return true;
}

std::string key_to_hex(const uint8_t* key) { return bytes_to_hex(key, kAesKeySize); }
std::string iv_to_hex(const uint8_t* iv) { return bytes_to_hex(iv, kAesIvSize); }

bool hex_to_key(std::string_view hex, uint8_t* key) { return hex_to_bytes(hex, key, kAesKeySize); }
bool hex_to_iv(std::string_view hex, uint8_t* iv) { return hex_to_bytes(hex, iv, kAesIvSize); }

bool encrypt_aes256_cbc(const std::vector<uint8_t>& input, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger) {
  return encrypt_aes256_cbc(input.data(), input.size(), key, iv, output, logger);
}

bool encrypt_aes256_cbc(const void* input, size_t size, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger) {
  auto& log = logger_or_default(logger);
  // Starts with an empty queue, because OpenSSL keeps errors per thread and older ones would
  // otherwise linger beside those of this call.
  ERR_clear_error();
  // The library counts in int; leave room for the padding block.
  if (size > static_cast<size_t>(INT_MAX) - kAesBlockSize) {
    log.error("Error during encryption: input of {} bytes is too large", size);
    output.clear();
    return false;
  }
  // Shared exit for the failures below. When `output` is also the input vector, clearing it
  // discards the input too.
  auto fail = [&]() {
    ERR_clear_error();
    output.clear();
    return false;
  };
  // Built apart from `output`, which may be the input vector itself.
  std::vector<uint8_t> result(size + kAesBlockSize, 0);
  CipherContext ctx;
  if (!ctx) {
    log.error("Error creating encryption context");
    return fail();
  }
  ctx.reset();
  int rc = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv);
  if (rc != 1) {
    log.error("Error initializing encryption: {}", rc);
    return fail();
  }
  int written = 0;
  rc = EVP_EncryptUpdate(ctx.get(), result.data(), &written, static_cast<const uint8_t*>(input),
                         static_cast<int>(size));
  if (rc != 1) {
    log.error("Error during encryption: {}", rc);
    return fail();
  }
  int final_written = 0;
  // Writes the last, padded block right behind what the update produced; for 20 input bytes, 16
  // came from the update and 16 come from here.
  rc = EVP_EncryptFinal_ex(ctx.get(), result.data() + written, &final_written);
  if (rc != 1) {
    log.error("Error finalizing encryption: {}", rc);
    return fail();
  }
  // Cuts the buffer to the bytes really written, as the cipher text is usually shorter than size +
  // 16.
  result.resize(static_cast<size_t>(written) + static_cast<size_t>(final_written));
  output = std::move(result);
  return true;
}

bool decrypt_aes256_cbc(const std::vector<uint8_t>& input, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger) {
  return decrypt_aes256_cbc(input.data(), input.size(), key, iv, output, logger);
}

bool decrypt_aes256_cbc(const void* input, size_t size, const uint8_t* key, const uint8_t* iv,
                        std::vector<uint8_t>& output, const std::shared_ptr<spdlog::logger>& logger) {
  auto& log = logger_or_default(logger);
  // Errors left from earlier calls would otherwise appear in the texts logged below.
  ERR_clear_error();
  // Built apart from `output`, which may be the input vector itself.
  std::vector<uint8_t> result;
  // No partial plaintext of a rejected input stays behind.
  auto fail = [&]() {
    ERR_clear_error();
    if (!result.empty()) OPENSSL_cleanse(result.data(), result.size());
    output.clear();
    return false;
  };
  if (size > static_cast<size_t>(INT_MAX) - kAesBlockSize) {
    log.debug("Error during decryption: {} - input of {} bytes is too large", -1, size);
    return fail();
  }
  // The update may write up to one block more than it is given.
  result.assign(size + kAesBlockSize, 0);
  CipherContext ctx;
  if (!ctx) {
    log.debug("Error creating encryption context: {}", openssl_error_string());
    return fail();
  }
  ctx.reset();
  int rc = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv);
  if (rc != 1) {
    // The text is collected before fail(), which empties the queue it is read from.
    const std::string err = openssl_error_string();
    log.debug("Error initializing decryption: {}: {}", rc, err);
    return fail();
  }
  int written = 0;
  rc = EVP_DecryptUpdate(ctx.get(), result.data(), &written, static_cast<const uint8_t*>(input),
                         static_cast<int>(size));
  if (rc != 1) {
    const std::string err = openssl_error_string();
    log.debug("Error during decryption: {} - {}", rc, err);
    return fail();
  }
  int final_written = 0;
  // The update holds back the last block until its padding can be checked here. A wrong key,
  // damaged data or a length that is not a multiple of 16 normally shows up at this step.
  rc = EVP_DecryptFinal_ex(ctx.get(), result.data() + written, &final_written);
  if (rc != 1) {
    const std::string err = openssl_error_string();
    log.debug("Error finalizing decryption: {} - {}", rc, err);
    return fail();
  }
  // For 32 input bytes holding 20 of plaintext, the update writes 16 and the final step 4, so
  // plain is 20 of the 48 bytes allocated.
  const size_t plain = static_cast<size_t>(written) + static_cast<size_t>(final_written);
  // resize only shortens the vector and leaves the old bytes in its memory, so the tail is wiped
  // while it is still in range.
  OPENSSL_cleanse(result.data() + plain, result.size() - plain);
  result.resize(plain);
  output = std::move(result);
  return true;
}

// Call it as the thread's last use of the library; a later call on the same thread sets such state
// up again.
void release_thread_crypto_state() { OPENSSL_thread_stop(); }

std::string openssl_error_string() {
  std::string out;
  char buf[256];
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, so a second
  // call in a row returns "".
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    out += buf;
  }
  return out;
}

// `running` takes the data; `scratch` is overwritten by each current_digest, which saves an
// allocation per reading.
struct DigestStream::Contexts {
  MdCtx running;
  MdCtx scratch;
};

// These are defaulted here and not in the header because unique_ptr needs the complete Contexts
// type to destroy it.
DigestStream::DigestStream() = default;
DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

// Must succeed before update or current_digest can. A further call begins a new digest, while a
// failed one leaves an earlier stream as it was.
bool DigestStream::start() {
  auto contexts = std::make_unique<Contexts>();
  contexts->running.reset(EVP_MD_CTX_new());
  contexts->scratch.reset(EVP_MD_CTX_new());
  if (!contexts->running || !contexts->scratch ||
      EVP_DigestInit_ex(contexts->running.get(), EVP_md5(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  contexts_ = std::move(contexts);
  return true;
}

// Returns false before start(), after release() and on a moved-from stream, since all of these
// leave contexts_ null.
bool DigestStream::update(const void* data, size_t size) {
  return contexts_ && EVP_DigestUpdate(contexts_->running.get(), data, size) == 1;
}

bool DigestStream::current_digest(uint8_t* digest) {
  if (!contexts_) return false;
  // Finalise a copy so the running context keeps taking data.
  unsigned int len = 0;
  // The && chain stops at the first failure, so `digest` may be relied on only when true is
  // returned.
  return EVP_MD_CTX_copy_ex(contexts_->scratch.get(), contexts_->running.get()) == 1 &&
         EVP_DigestFinal_ex(contexts_->scratch.get(), digest, &len) == 1 && len == kMd5DigestSize;
}

void DigestStream::release() { contexts_.reset(); }

struct Blake3Stream::State {
  blake3_hasher hasher;
};

// The class declares its own copy operations and so has no implicit move; moving copies instead,
// and state_ is never null.
Blake3Stream::Blake3Stream() : state_(std::make_unique<State>()) {
  blake3_once();
  blake3_hasher_init(&state_->hasher);
}
Blake3Stream::~Blake3Stream() = default;
Blake3Stream::Blake3Stream(const Blake3Stream& other) : state_(std::make_unique<State>(*other.state_)) {}

Blake3Stream& Blake3Stream::operator=(const Blake3Stream& other) {
  // Copies the hasher's contents into the state already owned, so no allocation is needed and the
  // two streams stay separate.
  if (this != &other) *state_ = *other.state_;
  return *this;
}

void Blake3Stream::update(const void* data, size_t size) {
  if (size > 0) blake3_hasher_update(&state_->hasher, data, size);
}

uint64_t Blake3Stream::update_from(FILE* file, uint64_t bytes) {
  // The block is no larger than the request, so small reads do not allocate a full MiB. For 0
  // bytes it is empty and the loop does not run.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(bytes, kFileBlockSize)));
  uint64_t fed = 0;
  while (fed < bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - fed, block.size()));
    const size_t got = std::fread(block.data(), 1, want, file);
    update(block.data(), got);
    fed += got;
    // A short fread means end of file or an error. What did arrive is already hashed, so a caller
    // needing all the bytes must compare the result with `bytes`.
    if (got != want) break;
  }
  return fed;
}

// Finalising leaves the hasher unchanged, so this can be called repeatedly and between updates.
std::string Blake3Stream::hex() const {
  uint8_t digest[kBlake3DigestSize];
  blake3_hasher_finalize(&state_->hasher, digest, kBlake3DigestSize);
  return blake3_to_hex(digest);
}
