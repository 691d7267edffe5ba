#pragma once
// Fixtures shared by the store tests: a logger that keeps its lines, a fixed
// collection key, small byte-file helpers and the oracles' command lines.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/store_bytes.h"
#include "support/test_support.h"

// An unregistered logger at trace level whose lines the test can read.
class CapturingLogger {
 public:
  CapturingLogger() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>("store_test", sink);
    logger_->set_level(spdlog::level::trace);
  }
  const std::shared_ptr<spdlog::logger>& get() const { return logger_; }
  std::string text() const { return stream_.str(); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  void clear() { stream_.str(""); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Fixed so that results of tampering are reproducible.
inline constexpr std::array<uint8_t, 32> kTestKey = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                                     0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                                     0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
inline constexpr std::array<uint8_t, 16> kTestIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
inline const std::string kTestKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
inline const std::string kTestIvHex = "000102030405060708090a0b0c0d0e0f";

// The message of the runtime error `call` throws; "(nothing thrown)" when it returns.
inline std::string thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

inline std::string quoted(const std::filesystem::path& path) {
  std::string out(1, '\'');
  out.append(path.string());
  out.push_back('\'');
  return out;
}

// b3sum of a file: 64 hex digits.
inline std::string b3sum(const std::filesystem::path& path) {
  return run_command("b3sum --no-names " + quoted(path)).substr(0, 64);
}

// The test key's openssl decryption of a file.
inline std::vector<uint8_t> openssl_decrypt(const std::filesystem::path& in, const std::filesystem::path& out) {
  run_command("openssl enc -d -aes-256-cbc -K " + kTestKeyHex + " -iv " + kTestIvHex + " -in " + quoted(in) + " -out " +
              quoted(out));
  return read_bytes(out);
}

inline std::filesystem::path schema_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "records" / "schemas";
}

// flatc's JSON of a plain buffer under one of our schemas (strict JSON, defaults left out).
inline std::string flatc_json(const TempDir& dir, const std::string& schema, const std::vector<uint8_t>& buffer) {
  const auto bin = dir / "buffer.bin";
  write_bytes(bin, buffer);
  const auto root = schema_dir().parent_path().parent_path();
  run_command("flatc --json --strict-json --raw-binary -I " + quoted(root) + " -o " + quoted(dir.path()) + " " +
              quoted(schema_dir() / schema) + " -- " + quoted(bin) + " 2>&1");
  std::ifstream in(dir / "buffer.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}
