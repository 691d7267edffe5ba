/*
 * Checks that write_file_atomic puts complete new contents at a path, or on failure leaves what
 * stood there and says which step failed. The tests work in a fresh TempDir, call the writer and
 * read the result back through plain streams. The failure tests arrange the file system so that
 * one chosen stage cannot succeed.
 */
#include "common/atomic_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_plain(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(AtomicFile, CreatesAndReplacesWithoutLeavingTmp) {
  TempDir dir;
  const auto path = dir / "a.bin";
  const std::string first = "first contents";
  // The explicit length keeps the zero byte; from the literal alone the string would end after
  // "x".
  const std::string second("x\0y", 3);
  std::string error;
  ASSERT_TRUE(write_file_atomic(path, first.data(), first.size(), &error)) << error;
  EXPECT_EQ(read_all(path), first);
  ASSERT_TRUE(write_file_atomic(path, second.data(), second.size(), &error)) << error;
  EXPECT_EQ(read_all(path), second);
  // A null pointer with size 0 is a valid request: it must replace the three bytes with an empty
  // file.
  ASSERT_TRUE(write_file_atomic(path, nullptr, 0, &error)) << error;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.bin.tmp"));
}

TEST(AtomicFile, FailedWriteKeepsEarlierFile) {
  TempDir dir;
  const auto path = dir / "meta.sdm";
  write_plain(path, "earlier");
  // The temporary name leads to a device that is always full.
  std::filesystem::create_symlink("/dev/full", dir / "meta.sdm.tmp");
  const std::string data(100000, 'z');
  std::string error;
  AtomicWriteStep step = AtomicWriteStep::None;
  EXPECT_FALSE(write_file_atomic(path, data.data(), data.size(), &error, &step));
  // Buffering decides whether the full device is noticed while writing or at the flush, so both
  // steps are accepted.
  EXPECT_TRUE(step == AtomicWriteStep::Write || step == AtomicWriteStep::Flush) << static_cast<int>(step);
  EXPECT_NE(error.find("meta.sdm.tmp"), std::string::npos) << error;
  EXPECT_EQ(read_all(path), "earlier");
  // symlink_status does not follow links, so this asks about the name itself and not about the
  // device behind it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "meta.sdm.tmp")));
}

TEST(AtomicFile, FailedRenameKeepsDirectoryAndRemovesTmp) {
  TempDir dir;
  const auto path = dir / "busy";
  // A file cannot be renamed over a directory, so opening and writing busy.tmp succeed and the
  // last step fails.
  std::filesystem::create_directory(path);
  write_plain(path / "inside", "keep");
  const std::string data = "new";
  std::string error;
  AtomicWriteStep step = AtomicWriteStep::None;
  EXPECT_FALSE(write_file_atomic(path, data.data(), data.size(), &error, &step));
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_NE(error.find("Failed to rename"), std::string::npos) << error;
  EXPECT_EQ(read_all(path / "inside"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
  TempDir dir;
  const std::string data = "x";
  std::string error;
  AtomicWriteStep step = AtomicWriteStep::None;
  EXPECT_FALSE(write_file_atomic(dir / "no" / "such.bin", data.data(), data.size(), &error, &step));
  EXPECT_EQ(step, AtomicWriteStep::Open);
  EXPECT_NE(error.find("Failed to open"), std::string::npos) << error;
  // The error and step outputs are optional; the failure must still come back as false.
  EXPECT_FALSE(write_file_atomic(dir / "no" / "such.bin", data.data(), data.size()));
}
