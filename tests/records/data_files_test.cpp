/*
 * Checks the helpers that name, open, read and seek in the record files. The path tests cover pure
 * string building, the refusal of ids that could leave the directory, and the creating twins,
 * which also make the parent directory. The other tests work on real files in temporary
 * directories: offsets past 2 GiB, whole-file reads, and an open for writing that refuses links
 * and special files. Refusals arrive as exceptions, while a missing file opened for update gives
 * an empty handle with errno set.
 */
#include "records/data_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "store_test_helpers.h"

namespace fs = std::filesystem;

TEST(DataFiles, PathBuildersJoinDirectoryFragmentedAndName) {
  const std::string kId = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string got;
    std::string want;
  };
  // The large numbers guard the width of the sequence number: 4294967297 is 2^32 + 1 and would
  // turn into 1 if cut to 32 bits, and 18446744073709551615 is the largest 64-bit value. A
  // directory given as "d/" must not produce a double slash, and a tag file uses the id as a
  // directory, not as part of its name.
  const Case cases[] = {
      {sdc_file_path("d", kId), "d/" + kId + ".sdc"},
      {uuid_file_path("d", kId), "d/" + kId + ".uuid"},
      {chk_file_path("/x/prep", kId), "/x/prep/" + kId + ".chk"},
      {sdm_file_path("d", kId, false), "d/" + kId + ".sdm"},
      {sdm_file_path("d", kId, true), "d/fragmented/" + kId + ".sdm"},
      {iqm_file_path("d", kId, false), "d/" + kId + ".iqm"},
      {iqm_file_path("d", kId, true), "d/fragmented/" + kId + ".iqm"},
      {sds_file_path("d", kId, 7, true), "d/fragmented/" + kId + "-7.sds"},
      {sds_file_path("d", kId, 7, false), "d/" + kId + "-7.sds"},
      {sds_file_path("d", kId, 0, false), "d/" + kId + "-0.sds"},
      {sds_file_path("d", kId, 4294967297ull, false), "d/" + kId + "-4294967297.sds"},
      {iqs_file_path("d/", kId, 3, true), "d/fragmented/" + kId + "-3.iqs"},
      {iqs_file_path("d", kId, 18446744073709551615ull, false), "d/" + kId + "-18446744073709551615.iqs"},
      {tag_file_path("base", kId, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"),
       "base/" + kId + "/1b4e28ba-2fa1-11d2-883f-0016d3cca427.sdt"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// An id becomes part of a path, so "..", a slash, a blank or an absolute path must throw before
// any path is returned. The tag builder takes two such parts, and each is tried with a bad value.
TEST(DataFiles, IdsThatAreNotPlainNamesAreRefused) {
  const std::function<std::string()> calls[] = {
      [] { return sdc_file_path("d", "../x"); },
      [] { return chk_file_path("d", "a/b"); },
      [] { return sds_file_path("d", "a b", 0, false); },
      [] { return tag_file_path("base", "..", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"); },
      [] { return tag_file_path("base", "0123456789abcdef0123456789abcdef", "../../u"); },
      [] { return sdm_file_path_create("d", "/abs", true); },
  };
  for (const auto& call : calls) EXPECT_THROW(call(), std::runtime_error);
}

TEST(DataFiles, CreatingTwinsMakeOnlyMissingParents) {
  const std::string kId = "0123456789abcdef0123456789abcdef";
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the first case has to make two levels. The later cases add
  // their own c1 to c6, so each one still has a directory to create.
  const std::string top = (dir / "a" / "b").string();
  const struct {
    std::function<std::string()> create;
    fs::path parent;
  } cases[] = {
      {[&] { return sdc_file_path_create(top, kId); }, dir / "a" / "b"},
      {[&] { return chk_file_path_create(top + "/c1", kId); }, dir / "a" / "b" / "c1"},
      {[&] { return sdm_file_path_create(top + "/c2", kId, true); }, dir / "a" / "b" / "c2" / "fragmented"},
      {[&] { return iqm_file_path_create(top + "/c3", kId, false); }, dir / "a" / "b" / "c3"},
      {[&] { return sds_file_path_create(top + "/c4", kId, 2, true); }, dir / "a" / "b" / "c4" / "fragmented"},
      {[&] { return iqs_file_path_create(top + "/c5", kId, 2, false); }, dir / "a" / "b" / "c5"},
      {[&] { return tag_file_path_create(top + "/c6", kId, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"); }, dir / "a" / "b" / "c6" / kId},
  };
  for (const auto& c : cases) {
    // The directory is made by this call, not when the table is built.
    const std::string path = c.create();
    EXPECT_EQ(fs::path(path).parent_path(), c.parent);
    EXPECT_TRUE(fs::is_directory(c.parent)) << c.parent;
    // The twins prepare the parent alone; creating the file is left to whoever opens the path.
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // An existing directory is left alone, its contents too.
  write_bytes(dir / "a" / "b" / "keep", {1, 2, 3});
  EXPECT_EQ(chk_file_path_create(top, kId), (dir / "a" / "b" / (kId + ".chk")).string());
  EXPECT_EQ(read_bytes(dir / "a" / "b" / "keep"), (std::vector<uint8_t>{1, 2, 3}));
  // A file where the parent should be is not replaced; the open that follows fails.
  write_bytes(dir / "plain", {9});
  // The twin reports no error here and returns the path it would have returned anyway, so callers
  // must still check their open.
  EXPECT_EQ(sdc_file_path_create((dir / "plain").string(), kId), (dir / "plain" / (kId + ".sdc")).string());
  EXPECT_TRUE(fs::is_regular_file(dir / "plain"));
}

TEST(DataFiles, SeekAndTellPassTwoGibibytes) {
  TempDir dir;
  const auto path = dir / "sparse.bin";
  UniqueFile file(std::fopen(path.c_str(), "wb+"));
  ASSERT_TRUE(file);
  // 3 * 2^30 + 5 = 3221225477, above the signed 32-bit limit of 2147483647. The cast comes before
  // the shift because shifting a plain int this far would overflow.
  const int64_t far = (int64_t{3} << 30) + 5;
  ASSERT_EQ(file_seek(file.get(), far, SEEK_SET), 0);
  EXPECT_EQ(file_tell(file.get()), far);
  // One byte written at that offset makes the file far + 1 long. The gap before it is never
  // written, so file systems with sparse files store almost nothing.
  ASSERT_EQ(std::fputc('x', file.get()), 'x');
  ASSERT_EQ(file_seek(file.get(), 0, SEEK_END), 0);
  EXPECT_EQ(file_tell(file.get()), far + 1);
  ASSERT_EQ(file_seek(file.get(), -1, SEEK_CUR), 0);
  EXPECT_EQ(file_tell(file.get()), far);
  // The position is far, so this would lead to -10; a seek before the start must fail.
  EXPECT_NE(file_seek(file.get(), -far - 10, SEEK_CUR), 0);
}

TEST(DataFiles, ReadFileBytesReadsWholeFileOrThrows) {
  TempDir dir;
  // Zero bytes at the start and in the middle show that the length comes from the file and not
  // from a terminator.
  const std::vector<uint8_t> bytes = {0, 1, 2, 255, 0, 7};
  write_bytes(dir / "f", bytes);
  EXPECT_EQ(read_file_bytes((dir / "f").string()), bytes);
  write_bytes(dir / "empty", {});
  EXPECT_TRUE(read_file_bytes((dir / "empty").string()).empty());
  const std::string missing = (dir / "missing").string();
  // Caught by hand because the message is compared too, which EXPECT_THROW cannot do.
  try {
    read_file_bytes(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open " + missing);
  }
  // On Linux a directory can be opened for reading and fails at the first read, so a check of the
  // open alone would not catch it.
  EXPECT_THROW(read_file_bytes(dir.path().string()), std::runtime_error);  // a directory
}

TEST(DataFiles, WritingOpensRefuseLinksAndWhatIsNotARegularFile) {
  const std::vector<uint8_t> outside = {9, 8, 7};
  const std::vector<uint8_t> kept = {1, 2, 3, 4};
  struct Case {
    const char* mode;
    // Starting from {1, 2, 3, 4}: append modes add the 5 at the end, "rb+" overwrites the first
    // byte, and the "w" modes empty the file first.
    std::vector<uint8_t> after;  // a regular file of `kept` after writing {5}
  };
  const Case cases[] = {
      {"ab", {1, 2, 3, 4, 5}}, {"ab+", {1, 2, 3, 4, 5}}, {"rb+", {5, 2, 3, 4}}, {"wb", {5}}, {"wb+", {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    write_bytes(dir / "target", outside);
    const std::string link = (dir / "link").string();
    fs::create_symlink(dir / "target", link);
    const std::string dangling = (dir / "dangling").string();
    // An ordinary open in an append or "w" mode would follow this link and create "nowhere"; the
    // check after the loops makes sure that did not happen.
    fs::create_symlink(dir / "nowhere", dangling);
    const std::string fifo = (dir / "fifo").string();
    // A normal write-only open of a FIFO waits until a reader comes, so an implementation that
    // blocks would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {link, dangling}) {
      try {
        open_for_writing(path, c.mode);
        ADD_FAILURE() << path << " opened";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Refusing to write " + path + ": it is not a regular file");
      }
    }
    // These fail to open for writing (a FIFO without reader for a write-only
    // mode, a directory) or open and are refused.
    for (const std::string& path : {fifo, dir.path().string()}) {
      try {
        // Both results are accepted, an empty handle or the exception, since which one comes
        // depends on the mode and the kind of file.
        EXPECT_FALSE(open_for_writing(path, c.mode)) << path;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Refusing to write " + path + ": it is not a regular file");
      }
    }
    EXPECT_EQ(read_bytes(dir / "target"), outside);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    write_bytes(dir / "plain", kept);
    {
      // The inner block closes the file before its bytes are read back; until then the written
      // byte may still sit in the stream's buffer.
      UniqueFile file = open_for_writing((dir / "plain").string(), c.mode);
      ASSERT_TRUE(file);
      const uint8_t five = 5;
      ASSERT_TRUE(write_checked(file.get(), &five, 1));
    }
    EXPECT_EQ(read_bytes(dir / "plain"), c.after);
  }
  TempDir dir;
  // Cleared first, so the ENOENT below must come from this open.
  errno = 0;
  EXPECT_FALSE(open_for_writing((dir / "missing").string(), "rb+"));
  EXPECT_EQ(errno, ENOENT);
  // A reading mode is a caller's mistake, reported as std::invalid_argument and not as the
  // std::runtime_error used for refused files.
  EXPECT_THROW(open_for_writing((dir / "f").string(), "rb"), std::invalid_argument);
}
