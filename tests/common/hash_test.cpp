/*
 * Checks the digest, key-text and AES-256-CBC helpers against answers obtained elsewhere: fixed
 * vectors, and md5sum, b3sum and openssl run on the same bytes. Seeded pseudo-random bytes are
 * written to a temporary directory, then digested or encrypted both in process and by the tool,
 * and the two results are compared as lower-case hex. Round trips cover keys and ciphertext, and
 * rejected inputs are checked for what they leave in the output and in the log. The tests share
 * only constants and stateless helpers, so they need no order among themselves.
 */
#include "common/hash.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Digests of empty input and of "abc". They are compared as text, so the helpers must write
// lower-case hex.
const std::string kBlake3Empty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kBlake3Abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
const std::string kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";

// Each pair of characters becomes one byte: "6bc1" gives 0x6b, 0xc1. The size is halved with
// rounding down, so an odd last digit would be dropped; the vectors here have even length. It does
// not use hex_to_key, which is itself under test.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// High half of the byte first: 0x6b gives digits[6] and digits[11], "6b". Lower case matches both
// the constants and the output of od.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The standard fixes the sequence of mt19937, so a size and seed give the same bytes on every run
// and a failure can be repeated. Each byte is the low eight bits of one draw; size 0 gives an
// empty vector.
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The stream is closed on return, so the bytes have left its buffer before a tool or a file helper
// opens the path. An existing file is replaced.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// First word of a checksum tool's output line.
std::string tool_digest(const std::string& tool, const std::filesystem::path& path) {
  // The quotes keep a path with spaces as one argument; the path itself must hold no single quote.
  const std::string out = run_command(tool + " '" + path.string() + "'");
  // With no space in the output, find returns npos and substr keeps the whole text, which then
  // shows up in the failed comparison.
  return out.substr(0, out.find(' '));
}

// A logger writing into a string, to check what the cipher helpers log.
struct CapturedLogger {
  // The sink keeps a reference to this stream, so it is declared before the logger: members are
  // destroyed in reverse order and the logger goes first.
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger;
  CapturedLogger() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    // Level and message only, no time or logger name, so a test can compare the start of a line.
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("hash_test_capture", sink);
    // A new spdlog logger drops what is below info. Without this, debug messages would vanish and
    // a check for an empty log would prove nothing.
    logger->set_level(spdlog::level::trace);
  }
};

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt.
const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kNistIv = "000102030405060708090a0b0c0d0e0f";
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// Four blocks, the same length as the plaintext: the vector has no padding block.
const std::string kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

}  // namespace

TEST(Digests, KnownVectors) {
  EXPECT_EQ(blake3_hex("", 0), kBlake3Empty);
  EXPECT_EQ(blake3_string_hex(""), kBlake3Empty);
  EXPECT_EQ(blake3_hex("abc", 3), kBlake3Abc);
  EXPECT_EQ(blake3_string_hex("abc"), kBlake3Abc);
  EXPECT_EQ(md5_hex("abc"), kMd5Abc);
  EXPECT_EQ(md5_bytes_hex("abc", 3), kMd5Abc);
  EXPECT_EQ(md5_hex(""), kMd5Empty);
  uint8_t digest[kMd5DigestSize];
  // A null pointer is valid input when the length is 0.
  md5_digest(nullptr, 0, digest);
  EXPECT_EQ(md5_to_hex(digest), kMd5Empty);
}

// The result must be exactly 1 on a difference, where memcmp may give any nonzero value. One flip
// is in the last byte and the other in the first, so a comparison that skips either end is caught.
TEST(Digests, CompareReportsDifferenceAsOne) {
  uint8_t a[kBlake3DigestSize];
  uint8_t b[kBlake3DigestSize];
  blake3_digest("abc", 3, a);
  std::memcpy(b, a, sizeof a);
  EXPECT_EQ(blake3_compare(a, b), 0);
  b[31] ^= 1;
  EXPECT_EQ(blake3_compare(a, b), 1);
  uint8_t m1[kMd5DigestSize];
  uint8_t m2[kMd5DigestSize];
  md5_digest("abc", 3, m1);
  std::memcpy(m2, m1, sizeof m1);
  EXPECT_EQ(md5_compare(m1, m2), 0);
  m2[0] ^= 0x80;
  EXPECT_EQ(md5_compare(m1, m2), 1);
}

TEST(Digests, LargeBuffersMatchTheTools) {
  TempDir dir;
  // One byte over 1 MiB, exactly 2 MiB, and one byte over that.
  for (size_t size : {size_t{1048577}, size_t{2097152}, size_t{2097153}}) {
    const auto data = pattern_bytes(size, static_cast<uint32_t>(size));
    const auto path = dir / std::to_string(size);
    write_file(path, data);
    EXPECT_EQ(md5_bytes_hex(data.data(), data.size()), tool_digest("md5sum", path)) << size;
    EXPECT_EQ(blake3_hex(data.data(), data.size()), tool_digest("b3sum", path)) << size;
  }
}

// Reading the digest must not finish the stream: "a" is read, "bc" follows, and the result is that
// of "abc". After release an update reports failure.
TEST(Digests, StreamReadsDigestSoFarAndContinues) {
  DigestStream stream;
  ASSERT_TRUE(stream.start());
  ASSERT_TRUE(stream.update("a", 1));
  uint8_t digest[kMd5DigestSize];
  ASSERT_TRUE(stream.current_digest(digest));
  EXPECT_EQ(md5_to_hex(digest), md5_hex("a"));
  ASSERT_TRUE(stream.update("bc", 2));
  ASSERT_TRUE(stream.current_digest(digest));
  EXPECT_EQ(md5_to_hex(digest), kMd5Abc);
  stream.release();
  EXPECT_FALSE(stream.update("x", 1));
}

TEST(Digests, Blake3StreamReadsDigestSoFarAndForksOnCopy) {
  Blake3Stream stream;
  EXPECT_EQ(stream.hex(), kBlake3Empty);
  stream.update("a", 1);
  // The copy takes the state after "a" and from then on is independent: feeding one stream must
  // not change the other.
  Blake3Stream fork = stream;
  stream.update("bc", 2);
  EXPECT_EQ(stream.hex(), kBlake3Abc);
  EXPECT_EQ(stream.hex(), kBlake3Abc);  // reading does not end the stream
  EXPECT_EQ(fork.hex(), blake3_string_hex("a"));
  fork.update("bc", 2);
  EXPECT_EQ(fork.hex(), kBlake3Abc);
  // Assigning a fresh stream discards what was fed before, which is how a stream is reset.
  fork = Blake3Stream();
  EXPECT_EQ(fork.hex(), kBlake3Empty);
}

TEST(FileDigests, Blake3StreamFeedsAFilePrefixAroundTheReadBuffer) {
  TempDir dir;
  const auto data = pattern_bytes(2097153, 11);
  const auto path = dir / "prefix";
  write_file(path, data);
  struct Case {
    uint64_t skip;     // bytes read past before feeding
    uint64_t request;
    uint64_t fed;      // what the file holds of the request
  };
  // The file holds 2097153 bytes. Skipping 5 and asking for 2097148 ends exactly at its end;
  // skipping 1048576 leaves 1048577, less than the request.
  const Case cases[] = {
      {.skip = 0, .request = 0, .fed = 0},
      {.skip = 0, .request = 1048576, .fed = 1048576},
      {.skip = 0, .request = 1048577, .fed = 1048577},
      {.skip = 5, .request = 2097148, .fed = 2097148},
      {.skip = 0, .request = 2097153, .fed = 2097153},
      {.skip = 1048576, .request = 2097153, .fed = 1048577},  // past the end: stops there
  };
  for (const auto& c : cases) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, static_cast<long>(c.skip), SEEK_SET), 0);
    Blake3Stream stream;
    // Feeding starts at the file's current position, and the return value counts the bytes really
    // fed, so a short file shows as a smaller count.
    EXPECT_EQ(stream.update_from(file, c.request), c.fed) << c.skip << " " << c.request;
    std::fclose(file);
    EXPECT_EQ(stream.hex(), blake3_hex(data.data() + c.skip, c.fed)) << c.skip << " " << c.request;
  }
}

TEST(FileDigests, MatchToolsAroundTheReadBuffer) {
  TempDir dir;
  const size_t sizes[] = {0, 1, 1048575, 1048576, 1048577, 2097152, 2097153, 3145728 + 7};
  for (size_t size : sizes) {
    const auto path = dir / std::to_string(size);
    write_file(path, pattern_bytes(size, 7));
    double progress = -1.0;
    EXPECT_EQ(blake3_file_hex(path, &progress), tool_digest("b3sum", path)) << size;
    // An empty file leaves the BLAKE3 progress untouched, while the MD5 helper below reports 100
    // even then.
    EXPECT_EQ(progress, size == 0 ? -1.0 : 100.0) << size;
    progress = -1.0;
    EXPECT_EQ(md5_file_hex(path, &progress), tool_digest("md5sum", path)) << size;
    EXPECT_EQ(progress, 100.0) << size;
    EXPECT_EQ(blake3_file_hex(path), tool_digest("b3sum", path)) << size;
  }
}

TEST(FileDigests, MaximumByteCount) {
  TempDir dir;
  const auto data = pattern_bytes(1000, 3);
  const auto path = dir / "thousand";
  write_file(path, data);
  struct Case {
    uint64_t max;
    size_t digested;
    double blake3_progress;
  };
  // A maximum of 0 means no limit, and one beyond the file's size changes nothing. BLAKE3 progress
  // is measured against the whole file, so 10 of 1000 bytes gives 1.0; MD5 ends at 100 in each
  // case.
  const Case cases[] = {
      {.max = 0, .digested = 1000, .blake3_progress = 100.0},
      {.max = 5000, .digested = 1000, .blake3_progress = 100.0},
      {.max = 1000, .digested = 1000, .blake3_progress = 100.0},
      {.max = 10, .digested = 10, .blake3_progress = 1.0},
  };
  for (const auto& c : cases) {
    double progress = -1.0;
    EXPECT_EQ(blake3_file_hex(path, &progress, c.max), blake3_hex(data.data(), c.digested)) << c.max;
    EXPECT_DOUBLE_EQ(progress, c.blake3_progress) << c.max;
    progress = -1.0;
    EXPECT_EQ(md5_file_hex(path, &progress, c.max), md5_bytes_hex(data.data(), c.digested)) << c.max;
    EXPECT_DOUBLE_EQ(progress, 100.0) << c.max;
  }
  // A maximum past the read buffer still stops exactly.
  const auto big = pattern_bytes(3000000, 4);
  const auto big_path = dir / "big";
  write_file(big_path, big);
  EXPECT_EQ(blake3_file_hex(big_path, nullptr, 1048576 + 3), blake3_hex(big.data(), 1048576 + 3));
}

// Failure is told by empty text, which no digest can be, and progress keeps the caller's value.
TEST(FileDigests, MissingOrUnreadableGivesEmptyText) {
  TempDir dir;
  double progress = -1.0;
  EXPECT_EQ(md5_file_hex(dir / "missing", &progress), "");
  EXPECT_EQ(blake3_file_hex(dir / "missing", &progress), "");
  EXPECT_EQ(progress, -1.0);
  // A directory opens but every read fails: a read error, not an empty file.
  EXPECT_EQ(md5_file_hex(dir.path(), &progress), "");
  EXPECT_EQ(blake3_file_hex(dir.path(), &progress), "");
  EXPECT_EQ(progress, -1.0);
}

TEST(Keys, HexRoundTripAndStrictParsing) {
  uint8_t key[kAesKeySize];
  uint8_t iv[kAesIvSize];
  ASSERT_TRUE(generate_key_and_iv(key, iv));
  uint8_t key2[kAesKeySize];
  uint8_t iv2[kAesIvSize];
  ASSERT_TRUE(generate_key_and_iv(key2, iv2));
  // Two calls must not repeat a key; equal random 256-bit keys are too unlikely to matter.
  EXPECT_NE(std::memcmp(key, key2, sizeof key), 0);

  const std::string key_hex = key_to_hex(key);
  const std::string iv_hex = iv_to_hex(iv);
  ASSERT_EQ(key_hex.size(), 64u);
  ASSERT_EQ(iv_hex.size(), 32u);
  uint8_t back_key[kAesKeySize] = {};
  uint8_t back_iv[kAesIvSize] = {};
  ASSERT_TRUE(hex_to_key(key_hex, back_key));
  ASSERT_TRUE(hex_to_iv(iv_hex, back_iv));
  EXPECT_EQ(std::memcmp(key, back_key, sizeof key), 0);
  EXPECT_EQ(std::memcmp(iv, back_iv, sizeof iv), 0);

  uint8_t upper[kAesKeySize] = {};
  // Upper-case digits are accepted, but the text written back is lower case.
  ASSERT_TRUE(hex_to_key("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", upper));
  EXPECT_EQ(key_to_hex(upper), kNistKey);

  const std::string good = kNistKey;
  // Apart from the empty, 63- and 65-character texts, each entry has 64 characters, so only the
  // check of the digits can refuse it. A space, a sign or "0x" would pass a parser built on strtol
  // or stoi. The last entry is wrong only in its final pair, after 31 valid bytes.
  const std::string bad_keys[] = {
      "",
      good.substr(0, 63),
      good + "0",
      "zz" + good.substr(2),
      " 3" + good.substr(2),
      "+3" + good.substr(2),
      "0x" + good.substr(2),
      good.substr(0, 62) + "g4",
  };
  for (const auto& text : bad_keys) {
    uint8_t out[kAesKeySize];
    // The fill shows whether a refused text wrote anything, even when the fault comes in the last
    // pair.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(hex_to_key(text, out)) << "'" << text << "'";
    for (uint8_t b : out) ASSERT_EQ(b, 0xAA) << "'" << text << "' touched the key";
  }
  uint8_t out_iv[kAesIvSize];
  std::memset(out_iv, 0xAA, sizeof out_iv);
  EXPECT_FALSE(hex_to_iv(kNistIv.substr(0, 31), out_iv));
  // A key's text is twice the length of an IV's and must be refused, not cut short.
  EXPECT_FALSE(hex_to_iv(kNistKey, out_iv));
  EXPECT_FALSE(hex_to_iv(kNistIv.substr(0, 30) + "-1", out_iv));
  for (uint8_t b : out_iv) ASSERT_EQ(b, 0xAA);
}

TEST(Cipher, NistVectorAndOpensslTool) {
  uint8_t key[kAesKeySize];
  uint8_t iv[kAesIvSize];
  ASSERT_TRUE(hex_to_key(kNistKey, key));
  ASSERT_TRUE(hex_to_iv(kNistIv, iv));
  const auto plain = from_hex(kNistPlain);
  CapturedLogger log;
  std::vector<uint8_t> cipher;
  ASSERT_TRUE(encrypt_aes256_cbc(plain, key, iv, cipher, log.logger));
  // 64 bytes of input gain one full padding block.
  ASSERT_EQ(cipher.size(), 80u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 64)), kNistCipher);

  TempDir dir;
  write_file(dir / "plain", plain);
  // With -K and -iv the tool takes the raw key and writes no salt header, so its output is the
  // bare ciphertext. The -v option stops od from folding repeated lines. This comparison also
  // covers the padding block, which the vector lacks.
  const std::string tool = run_command("openssl enc -aes-256-cbc -K " + kNistKey + " -iv " + kNistIv +
                                       " -in '" + (dir / "plain").string() + "' | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(tool, to_hex(cipher));

  std::vector<uint8_t> back;
  ASSERT_TRUE(decrypt_aes256_cbc(cipher, key, iv, back, log.logger));
  EXPECT_EQ(back, plain);
  // Success logs nothing, even at trace level.
  EXPECT_EQ(log.text.str(), "");
}

TEST(Cipher, RoundTripsAcrossBlockBoundaries) {
  uint8_t key[kAesKeySize];
  uint8_t iv[kAesIvSize];
  ASSERT_TRUE(generate_key_and_iv(key, iv));
  struct Case {
    size_t plain;
    size_t cipher;
  };
  // Padding adds 1 to 16 bytes, so the size is (n / 16 + 1) * 16: 15 gives 16, 16 gives 32, and
  // 100003 gives 6251 * 16 = 100016.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {4096, 4112}, {100003, 100016}};
  for (const auto& c : cases) {
    const auto plain = pattern_bytes(c.plain, static_cast<uint32_t>(c.plain) + 11);
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(encrypt_aes256_cbc(plain, key, iv, cipher, nullptr)) << c.plain;
    EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
    // Stale content must be replaced, not appended to; for the empty plaintext the result must be
    // empty.
    std::vector<uint8_t> back = {1, 2, 3};
    ASSERT_TRUE(decrypt_aes256_cbc(cipher, key, iv, back, nullptr)) << c.plain;
    EXPECT_EQ(back, plain) << c.plain;
  }
  // The pointer form gives the same bytes as the vector form.
  const auto plain = pattern_bytes(40, 1);
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  ASSERT_TRUE(encrypt_aes256_cbc(plain, key, iv, a, nullptr));
  ASSERT_TRUE(encrypt_aes256_cbc(plain.data(), plain.size(), key, iv, b, nullptr));
  EXPECT_EQ(a, b);
  // Input and output may be one vector.
  std::vector<uint8_t> in_place = plain;
  // The 40 bytes grow to 48 here, so the output is resized while it is also the input.
  ASSERT_TRUE(encrypt_aes256_cbc(in_place, key, iv, in_place, nullptr));
  EXPECT_EQ(in_place, a);
  ASSERT_TRUE(decrypt_aes256_cbc(in_place, key, iv, in_place, nullptr));
  EXPECT_EQ(in_place, plain);
}

TEST(Cipher, RejectedInputsFailAtDebugLevelWithoutSecrets) {
  uint8_t key[kAesKeySize];
  uint8_t iv[kAesIvSize];
  ASSERT_TRUE(hex_to_key(kNistKey, key));
  ASSERT_TRUE(hex_to_iv(kNistIv, iv));
  std::vector<uint8_t> good;
  // 20 bytes become two blocks. Cutting one leaves a whole block whose plaintext does not end in
  // valid padding. The fixed seed matters, since random data can end in valid padding by chance.
  ASSERT_TRUE(encrypt_aes256_cbc(pattern_bytes(20, 5), key, iv, good, nullptr));
  uint8_t wrong_key[kAesKeySize];
  std::memcpy(wrong_key, key, sizeof key);
  wrong_key[0] ^= 1;

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const uint8_t* key;
  };
  const Case cases[] = {
      {.name = "15-byte ciphertext", .input = pattern_bytes(15, 9), .key = key},
      {.name = "empty ciphertext", .input = {}, .key = key},
      {.name = "truncated by one block", .input = std::vector<uint8_t>(good.begin(), good.end() - 16), .key = key},
      {.name = "wrong key", .input = good, .key = wrong_key},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    std::vector<uint8_t> out = {9, 9};
    EXPECT_FALSE(decrypt_aes256_cbc(c.input, c.key, iv, out, log.logger)) << c.name;
    // The two old bytes must be gone as well: after a failure the output holds neither stale nor
    // partly decrypted data.
    EXPECT_TRUE(out.empty()) << c.name;
    const std::string text = log.text.str();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // Even the empty and 15-byte inputs fail at the finalizing step.
    EXPECT_EQ(text.rfind("debug Error finalizing decryption: 0 - ", 0), 0u) << c.name << ": " << text;
    EXPECT_EQ(text.find(kNistKey), std::string::npos) << c.name;
    EXPECT_EQ(text.find(kNistIv), std::string::npos) << c.name;
    // The error queue was drained into the message.
    EXPECT_EQ(openssl_error_string(), "") << c.name;
  }
}

// The process's first hashes, on many threads released at once: each digest is
// the one b3sum gives (under ThreadSanitizer, the library's first use raced).
TEST(Digests, FirstHashesOnManyThreadsAtOnceMatchTheTool) {
  TempDir dir;
  const auto data = pattern_bytes(size_t{1} << 20, 7);
  const auto path = dir / "data";
  write_file(path, data);
  // The expected value comes from the tool, because calling blake3_hex here would make the first
  // use happen on one thread, before the others start.
  const std::string expected = tool_digest("b3sum", path);
  constexpr int kThreads = 8;
  std::vector<std::string> digests(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until the count is 0, so none hashes before all
      // eight have arrived.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      // Each thread writes its own element of a vector that is never resized, so no lock is
      // needed; the joins come before the reads.
      digests[static_cast<size_t>(t)] = blake3_hex(data.data(), data.size());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& digest : digests) EXPECT_EQ(digest, expected);
}
