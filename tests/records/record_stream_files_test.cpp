// RollingDataFile and MetaFileAppender: the data-file and metadata-file halves
// every stage's record writer is built from.
#include "records/meta_file_appender.h"
#include "records/rolling_data_file.h"
#include "store_test_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Throws when the file does not open, so a test stops here with the path instead of passing a null
// stream on.
UniqueFile open_file(const fs::path& path, const char* mode) {
  UniqueFile file(std::fopen(path.c_str(), mode));
  if (!file) throw std::runtime_error("cannot open " + path.string());
  return file;
}

// No text for a failed write is set here, so the write test further down sees the class's own
// default wording.
const RollingDataFile::Texts kTexts{.positionFailed = "no position in file {index} for {size} bytes at {path}",
                                    .nextOpenFailed = "file {index} did not open at {path}"};

}  // namespace

// With the limit of 10, sizes 4 and 6 fill file 0 to exactly 10, 1 would reach 11 and so opens
// file 1, 9 fills that to 10, and 12 goes to file 2. The last record is empty but still moves to
// file 3, because file 2 already stands at 12.
TEST(RollingDataFile, PlacesRecordsAndRollsOverPastTheLimit) {
  TempDir dir;
  const auto pathFor = [&](uint64_t n) { return (dir / ("d-" + std::to_string(n))).string(); };
  std::vector<uint64_t> full;
  // The callback gets the index of a file when writing moves past it; file 3, ended by close, is
  // not reported.
  RollingDataFile data(pathFor, 10, kTexts, [&](uint64_t n) { full.push_back(n); });
  data.attach(0, pathFor(0), open_file(pathFor(0), "wb"));
  struct Case {
    uint64_t size;
    uint64_t index;   // data file the record lands in
    uint64_t offset;  // where it starts there
  };
  // Limit 10: a file may end exactly at it; a record bigger than the limit
  // still goes to the start of a file of its own.
  const Case cases[] = {
      {.size = 4, .index = 0, .offset = 0},  {.size = 6, .index = 0, .offset = 4},
      {.size = 1, .index = 1, .offset = 0},  {.size = 9, .index = 1, .offset = 1},
      {.size = 12, .index = 2, .offset = 0}, {.size = 0, .index = 3, .offset = 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data.beginRecord(c.size), c.offset) << c.size;
    EXPECT_EQ(data.index(), c.index) << c.size;
    EXPECT_EQ(data.path(), pathFor(c.index)) << c.size;
    const std::vector<uint8_t> bytes(c.size, static_cast<uint8_t>(c.size));
    data.write(bytes.data(), bytes.size());
    EXPECT_EQ(data.position(), static_cast<int64_t>(c.offset + c.size)) << c.size;
  }
  data.close();
  EXPECT_EQ(full, (std::vector<uint64_t>{0, 1, 2}));
  const uint64_t sizes[] = {10, 10, 12, 0};
  for (uint64_t n = 0; n < 4; ++n) EXPECT_EQ(fs::file_size(pathFor(n)), sizes[n]) << n;
  EXPECT_EQ(data.position(), -1);
  data.close();  // a second close does nothing
}

TEST(RollingDataFile, FailuresThrowTheOwnersTexts) {
  TempDir dir;
  const auto good = (dir / "d-0").string();
  const auto missing = (dir / "missing" / "d-1").string();
  {
    // Five bytes exceed the limit of 4 even in the empty file 0, so the record asks for file 1,
    // whose directory does not exist.
    RollingDataFile data([&](uint64_t) { return missing; }, 4, kTexts);
    data.attach(0, good, open_file(good, "wb"));
    EXPECT_EQ(thrown_by([&] { data.beginRecord(5); }), "file 1 did not open at " + missing);
  }
  {
    // Nothing is attached, so the index is 0 and the path is empty, which leaves the text ending
    // after "at ".
    RollingDataFile data([&](uint64_t) { return good; }, 4, kTexts);
    EXPECT_EQ(thrown_by([&] { data.beginRecord(3); }), "no position in file 0 for 3 bytes at ");
  }
  {
    // A read-only stream takes no bytes.
    RollingDataFile data([&](uint64_t) { return good; }, 4, kTexts);
    data.attach(7, good, open_file(good, "rb"));
    EXPECT_EQ(thrown_by([&] { data.write("abc", 3); }), "Failed to write 3 bytes to " + good);
  }
}

TEST(MetaFileAppender, AppendsAtItsPositionAndDigestsWhatItAppended) {
  TempDir dir;
  const auto path = (dir / "m").string();
  {
    UniqueFile seed = open_file(path, "wb");
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, seed.get()), 10u);
  }
  // Read through first, as a resuming stage does; the append seeks back.
  UniqueFile file = open_file(path, "rb+");
  // Digest state of the four bytes kept, "0123". It is used again for the restart below, so attach
  // and append must leave it unchanged.
  Blake3Stream prefix;
  ASSERT_EQ(prefix.update_from(file.get(), 4), 4u);
  ASSERT_TRUE(truncate_stream(file.get(), 4));
  MetaFileAppender meta;
  meta.attach(path, std::move(file), 4, prefix);
  meta.append("abcd", 4);
  meta.append("efgh", 4);
  EXPECT_EQ(meta.position(), 12u);
  EXPECT_EQ(meta.hex(), blake3_string_hex("0123abcdefgh"));
  // The file is read while the appender is still open, so the appended bytes must have reached it
  // by then.
  EXPECT_EQ(meta.hex(), blake3_file_hex(path));
  EXPECT_EQ(meta.hex(), b3sum(path));

  // "ABCD" overwrites "abcd" at offset 4 and "efgh" stays behind it, so the file holds 12 bytes
  // while the digest covers 8.
  meta.restart(4, prefix);
  meta.append("ABCD", 4);
  meta.close();
  EXPECT_EQ(fs::file_size(path), 12u);  // restart moves the position; cutting is the caller's
  EXPECT_EQ(meta.hex(), blake3_string_hex("0123ABCD"));
  EXPECT_EQ(thrown_by([&] { meta.append("x", 1); }), "Failed to write 1 bytes to " + path);
}

TEST(MetaFileAppender, AFailedWriteThrowsTheGivenText) {
  TempDir dir;
  const auto path = (dir / "m").string();
  // Creates the file, since "rb" cannot open a missing one.
  open_file(path, "wb");
  MetaFileAppender meta("record of {size} bytes lost in {path}");
  meta.attach(path, open_file(path, "rb"), 0);
  EXPECT_EQ(thrown_by([&] { meta.append("abc", 3); }), "record of 3 bytes lost in " + path);
  // A failed append moves neither the position nor the digest, so both still describe zero bytes.
  EXPECT_EQ(meta.position(), 0u);
  EXPECT_EQ(meta.hex(), blake3_string_hex(""));
}
