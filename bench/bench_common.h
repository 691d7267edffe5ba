#pragma once
// What the benchmarks share: timing, peak memory, the prepared collection
// named on the command line (directory and key file), and work done in a
// child process so that its memory is not counted.
//
// Header-only: every .cpp file in bench/ becomes an executable of its own.

#include "support/fragment_fixture.h"

#include <cxxopts.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hash.h"

using BenchClock = std::chrono::steady_clock;

inline double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Removes data files "{id}-{n}{ext}" numbered below `current`: a writer that
// rolled over no longer needs them, so long runs need little disk.
inline void drop_closed_data_files(const std::filesystem::path& dir, const std::string& id, const std::string& ext,
                                   uint64_t current) {
  for (uint64_t n = 0; n < current; ++n) std::filesystem::remove(dir / (id + "-" + std::to_string(n) + ext));
}

// Largest resident size of this process so far, MiB.
inline double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds this process has spent so far, user and system, on every thread.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The collection key and IV as hex on two lines, into kAesKeySize and
// kAesIvSize bytes.
inline void read_key_file(const std::string& path, uint8_t* key, uint8_t* iv) {
  std::ifstream in(path);
  std::string keyHex;
  std::string ivHex;
  if (!std::getline(in, keyHex) || !std::getline(in, ivHex))
    throw std::runtime_error(fmt::format("{}: expected the key and the IV as hex on two lines", path));
  if (!hex_to_key(keyHex, key) || !hex_to_iv(ivHex, iv))
    throw std::runtime_error(fmt::format("{}: the key needs 64 and the IV 32 hex digits", path));
}

inline FixtureKey read_key_file(const std::string& path) {
  FixtureKey key;
  read_key_file(path, key.key.data(), key.iv.data());
  return key;
}

// The id of the one collection descriptor ("{id}.sdc") in prepDir.
inline std::string find_collection_id(const std::string& prepDir) {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(prepDir))
    if (entry.is_regular_file() && entry.path().extension() == ".sdc") ids.push_back(entry.path().stem().string());
  if (ids.size() != 1)
    throw std::runtime_error(fmt::format("{} holds {} collection descriptors; expected one", prepDir, ids.size()));
  return ids.front();
}

// Runs `work` in a forked child and waits; throws "writing the fixture failed"
// unless it returned normally.
inline void run_fixture_in_child(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int rc = 0;
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fixture: %s\n", e.what());
      rc = 1;
    }
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("writing the fixture failed");
}

// A prepared collection on the command line: "--prep-dir P --key-file F".
struct PreparedCollectionArgs {
  std::string prepDir;  // absolute
  FixtureKey key;
};

// Adds --prep-dir, --key-file and --help.
inline void add_prepared_collection_options(cxxopts::Options& options) {
  options.add_options()("prep-dir", "preparation directory", cxxopts::value<std::string>())(
      "key-file", "collection key and IV, hex on two lines", cxxopts::value<std::string>())("h,help", "Print help");
}

// Empty when the run goes on; otherwise the help has been printed and this is
// the exit code: 0 when it was asked for, 2 when a collection option is missing.
inline std::optional<int> help_exit_code(const cxxopts::Options& options, const cxxopts::ParseResult& args) {
  if (!args.count("help") && args.count("prep-dir") && args.count("key-file")) return std::nullopt;
  std::printf("%s\n", options.help().c_str());
  return args.count("help") ? 0 : 2;
}

inline PreparedCollectionArgs prepared_collection_args(const cxxopts::ParseResult& args) {
  return {.prepDir = std::filesystem::absolute(args["prep-dir"].as<std::string>()).string(),
          .key = read_key_file(args["key-file"].as<std::string>())};
}
