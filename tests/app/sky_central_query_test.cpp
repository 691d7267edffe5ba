/*
 * Runs the browser's archive query on list files on disk, without a login, and checks what it
 * publishes. A typical test writes a list to list_path(), adjusts the shared config, calls
 * run_query(), then looks at browser().objects() and the captured SkyCentral log. The browser
 * keeps its objects from one query to the next, so tests that loop over cases reset central to
 * start blank. A null object list means that nothing was published, while an empty one is a valid
 * result. Disk figures and leftover job descriptors are checked with the same fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Creates the missing parent directories too. The single byte is filler: for a download the name
// decides, and as a descriptor it is unreadable.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

}  // namespace

using SkyCentralQuery = BrowserFixture;

TEST_F(SkyCentralQuery, LocalListGroupsObjectsAndFlagsDownloads) {
  write_list(kThreeFileList);
  touch(data / "downloads" / "x.raw");
  touch(data / "downloads" / "a1.raw.partial");  // not finished: not a download
  // Every configured backend counts, enabled or not.
  const fs::path other = env.dir / "other";
  fs::create_directories(other);
  LocalBackendConfig second("other", other.string(), true);
  second.create_directories();
  // Disabled only after its directories exist; b0.raw lies in this backend alone, so its flag
  // proves that disabled backends are searched.
  second.enable = false;
  config->server.local_backends.push_back(second);
  touch(other / "downloads" / "b0.raw");

  run_query();
  const auto objects = browser().objects();
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);

  // Worked through for B, a single file: it starts at 1000 and lasts 300, hence 1300, and its band
  // of 187.5 around 1400 gives 1400 - 93.75 = 1306.25 and 1400 + 93.75 = 1493.75. A joins two
  // files, so its extents are the lowest start and the highest end of both, and its size is their
  // sum.
  struct Expected {
    const char* name;
    uint64_t num_files, total_size_bytes;
    double time_start, time_end, freq_low, freq_high;
  };
  // In name order; extents from start, start + duration and centre -+ bandwidth / 2.
  const Expected expected[] = {
      {"A", 2, 500, 1900.0, 2300.0, 906.25, 1281.25},
      {"B", 1, 100, 1000.0, 1300.0, 1306.25, 1493.75},
  };
  // Indexing is sound here because the size of 2 was asserted above.
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const ODAObject& o = *(*objects)[i];
    EXPECT_EQ(o.name, e.name);
    EXPECT_EQ(o.num_files, e.num_files) << e.name;
    EXPECT_EQ(o.total_size_bytes, e.total_size_bytes) << e.name;
    EXPECT_EQ(o.description, "") << e.name;
    EXPECT_DOUBLE_EQ(o.time_start, e.time_start) << e.name;
    EXPECT_DOUBLE_EQ(o.time_end, e.time_end) << e.name;
    EXPECT_DOUBLE_EQ(o.freq_low, e.freq_low) << e.name;
    EXPECT_DOUBLE_EQ(o.freq_high, e.freq_high) << e.name;
    EXPECT_EQ(o.files->size(), e.num_files) << e.name;
  }
  // Files in centre-frequency order, ids their list positions; only the
  // links whose names lie in a downloads directory are flagged.
  const auto a1 = *(*objects)[0]->files->begin();
  const auto x = *std::next((*objects)[0]->files->begin());
  const auto b0 = *(*objects)[1]->files->begin();
  // An id counts through the whole list, not within an object: B's file stands first in the list
  // and has id 0, although B sorts after A.
  EXPECT_EQ(a1->id, 1u);
  EXPECT_EQ(x->id, 2u);
  EXPECT_EQ(b0->id, 0u);
  // Only a1.raw.partial exists for this one, and a name has to match in full.
  EXPECT_FALSE(a1->downloaded);
  EXPECT_TRUE(x->downloaded);
  EXPECT_TRUE(b0->downloaded);

  // Local-only mode: no key can be found again, so nothing is an earlier job's.
  for (const auto& object : *objects)
    for (const auto& file : *object->files) EXPECT_FALSE(file->previous_job) << file->id;
}

TEST_F(SkyCentralQuery, PolicyChoosesTheQuery) {
  struct Case {
    const char* policy;
    bool published;
    std::string line;  // logged by SkyCentral
  };
  write_list(kThreeFileList);
  const Case cases[] = {
      {"require", true, "query_open_data_archive_local_fbs_worker complete."},
      {"allow", true, "query_open_data_archive_local_fbs_worker complete."},
      // Only "prevent" contacts object storage; without a login nothing can be
      // fetched and the local list differs from the empty remote digest.
      {"prevent", false, list_path().string() + " download failed. Cannot perform query"},
      {"sometimes", false, "Invalid value for server.local. Must be one of require, allow, prevent"},
  };
  for (const auto& c : cases) {
    config->server.skyvane_public.local = c.policy;
    LogCapture log({"SkyCentral"});
    // A failed query leaves earlier objects in place, so without a new browser the "prevent" case
    // would still show what "allow" published.
    central.reset();
    run_query();
    EXPECT_EQ(browser().objects() != nullptr, c.published) << c.policy;
    EXPECT_TRUE(log.has(c.line)) << c.policy << "\n" << log.dump();
    central.reset();
  }
}

TEST_F(SkyCentralQuery, DamagedListPublishesNothing) {
  write_list(kThreeFileList);
  std::string good;
  {
    std::ifstream in(list_path(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Makes sure the damaged variants are what their names say: half of more than 64 bytes is still
  // well over 12, so the truncated case does not turn into the too-short one.
  ASSERT_GT(good.size(), 64u);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The root offset is the first four bytes, lowest byte first: fc ff ff ff is -4 as a signed
  // number, and 05 00 00 00 is 5. The explicit lengths matter because a plain literal would end at
  // its first zero byte.
  const Case cases[] = {
      {"truncated to half", good.substr(0, good.size() / 2)},
      {"empty file", ""},
      {"shorter than 12 bytes", std::string("\x04\x00\x00\x00\x04\x00\x00\x00", 8)},
      {"negative root offset", std::string("\xfc\xff\xff\xff", 4) + good.substr(4)},
      {"root offset not a multiple of 4", std::string("\x05\x00\x00\x00", 4) + good.substr(4)},
  };
  for (const auto& c : cases) {
    write_file(list_path(), c.bytes);
    LogCapture log({"SkyCentral"});
    central.reset();
    run_query();
    EXPECT_EQ(browser().objects(), nullptr) << c.name;
    // Every kind of damage must be caught by the same verification step, before any entry of the
    // list is read.
    EXPECT_TRUE(log.has("Could not verify " + list_path().string())) << c.name << "\n" << log.dump();
    central.reset();
  }
}

TEST_F(SkyCentralQuery, MissingListAndEmptyList) {
  {
    LogCapture log({"SkyCentral"});
    run_query();
    EXPECT_EQ(browser().objects(), nullptr);
    EXPECT_TRUE(log.has(list_path().string() + " doesn't exist. Cannot perform query")) << log.dump();
  }
  // A list of no files is a result: an empty object list, not the failure text.
  write_list(R"({"oda_files": []})");
  // The same browser that has just failed is asked again, so a missing list must not block later
  // queries.
  run_query();
  const auto objects = browser().objects();
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty());
}

TEST_F(SkyCentralQuery, FailedQueryKeepsTheEarlierObjects) {
  write_list(kThreeFileList);
  run_query();
  const auto first = browser().objects();
  ASSERT_TRUE(first);
  write_file(list_path(), "garbage");
  run_query();
  // Compares the pointers, not the contents: the earlier list itself must still be published, not
  // an equal copy.
  EXPECT_EQ(browser().objects(), first);
}

TEST_F(SkyCentralQuery, DiskFiguresFollowTheActiveBackend) {
  // No query is run in this test; the figures are already there once the browser exists.
  SkyCentral& sky = browser();
  EXPECT_GT(sky.capacity_gb, 0.0);
  EXPECT_GT(sky.free_space_gb, 0.0);
  EXPECT_LE(sky.free_space_gb, sky.capacity_gb);
  EXPECT_EQ(sky.data_directory_text, data.string());
  EXPECT_TRUE(sky.local_backend.enable);

  struct Case {
    const char* name;
    std::string directory;
    int32_t index;
    std::string line;
  };
  const std::string missing = (env.dir / "missing").string();
  const Case cases[] = {
      {"missing data directory", missing, 0, "update_disk_space: path " + missing + " does not exist"},
      {"index past the list", data.string(), 3,
       "update_directories: server.current_local_backend 3 is not a configured backend"},
  };
  // Both cases use one browser and set directory and index together, so the second puts the valid
  // directory back and only its index is wrong.
  for (const auto& c : cases) {
    config->server.local_backends[0].data_directory = c.directory;
    config->server.current_local_backend = c.index;
    LogCapture log({"SkyCentral"});
    // The changed config takes effect through this call, which reads the active backend again; on
    // failure both figures must be 0 rather than keep their old values.
    sky.update_directories();
    EXPECT_EQ(sky.free_space_gb, 0.0) << c.name;
    EXPECT_EQ(sky.capacity_gb, 0.0) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
  }
  // Without a usable backend the job cannot start.
  EXPECT_FALSE(sky.local_backend.enable);
}

// Descriptors whose key cannot be loaded are skipped, each on its own; the
// list is published regardless.
TEST_F(SkyCentralQuery, UnreadablePrepDescriptorsAreSkipped) {
  write_list(kThreeFileList);
  const fs::path prep = data / "prep";
  // The name is well formed, 32 hex digits, but no uuid file goes with it, so the way to its key
  // ends there.
  const fs::path no_uuid = prep / "0123456789abcdef0123456789abcdef.sdc";
  const fs::path bad_name = prep / "not-a-collection.sdc";  // its id cannot name a uuid file
  touch(no_uuid);
  touch(bad_name);
  LogCapture log({"SkyCentral"});
  run_query();
  const auto objects = browser().objects();
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->size(), 2u);
  // One line for each descriptor shows that the first failure did not end the scan.
  EXPECT_TRUE(log.has("Failed to load encryption key for " + no_uuid.string())) << log.dump();
  EXPECT_TRUE(log.has("Failed to load encryption key for " + bad_name.string())) << log.dump();
}
