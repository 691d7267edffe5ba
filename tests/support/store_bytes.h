#pragma once
// Byte-level readers of the fragment store for tests: whole files, the data and
// metadata file names, and the 88-byte metadata records read from their offsets.

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// "<dir>/fragmented/<id>-<n><ext>": data file n of a fragment store.
inline std::filesystem::path fragment_data_path(const TempDir& dir, const std::string& id, int n,
                                                const std::string& ext) {
  return dir.path() / "fragmented" / (id + "-" + std::to_string(n) + ext);
}

// "<dir>/fragmented/<id><ext>": the metadata file of a fragment store.
inline std::filesystem::path fragment_meta_path(const TempDir& dir, const std::string& id, const std::string& ext) {
  return dir.path() / "fragmented" / (id + ext);
}

// The 88-byte records of a metadata file: seven 64-bit fields at offsets 0, 8,
// ..., 48, then the 32-byte hash of the data record at 56. `Record` names the
// seven fields in that order, followed by `uint8_t hash[32]`.
template <class Record>
std::vector<Record> parse_meta_records(const std::vector<uint8_t>& bytes) {
  static_assert(std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record>);
  static_assert(sizeof(Record) == 88 && offsetof(Record, hash) == 56 && sizeof(Record::hash) == 32);
  std::vector<Record> out;
  for (size_t at = 0; at + 88 <= bytes.size(); at += 88) {
    Record r{};
    std::memcpy(&r, bytes.data() + at, 88);
    out.push_back(r);
  }
  return out;
}

// What a writer's checkpoint records, and a writer's current one.
struct WriterCheckpoint {
  std::string metaName, dataName;
  int64_t metaPos, dataPos;
  uint64_t index;
  std::string hash;
};

template <class Writer>
WriterCheckpoint checkpoint_of(const Writer& w) {
  return {w.getMetaFilePath(), w.getDataFilePath(), w.getMetaFilePos(), w.getDataFilePos(),
          w.getDataFileIndex(), w.getMetaHash()};
}

// Calls `call` while files may grow to at most `limit` bytes (SIGXFSZ ignored,
// so a write past it fails instead of ending the process) and keeps the message
// of the runtime error it throws in `message`. Wrap in ASSERT_NO_FATAL_FAILURE.
inline void call_under_file_size_limit(rlim_t limit, const std::function<void()>& call, std::string& message) {
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  try {
    call();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
}

// A full disk under a file the process has open: every descriptor open on
// `path` is pointed at /dev/full, so the writer's next writes to it fail with
// ENOSPC while it goes on believing it writes that file. Returns how many
// descriptors were moved.
inline int fill_disk_under(const std::filesystem::path& path) {
  const auto target = std::filesystem::weakly_canonical(path);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) throw std::runtime_error("cannot open /dev/full");
  int moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto linked = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || linked != target) continue;
    const int fd = std::stoi(entry.path().filename().string());
    if (fd != full && ::dup2(full, fd) == fd) ++moved;
  }
  ::close(full);
  return moved;
}
