/*
 * Checks that the path builders accept only an exact collection id or tag uuid, and that a refusal
 * carries the right message. Each input runs through eight builders, so a builder that skips the
 * check is noticed.
 */
#include "records/data_files.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const char* const kBadId = "Collection id is not 32 lower-case hexadecimal characters";
const char* const kBadUuid = "Tag uuid is not a lower-case 8-4-4-4-12 hexadecimal uuid";

TEST(DataFileNames, OnlyExactIdsAndUuidsBecomePaths) {
  struct Case {
    const char* name;
    std::string id;
    std::string uuid;
    const char* error; // nullptr: accepted
  };
  const Case cases[] = {
      {"both exact", kId, kUuid, nullptr},
      {"upper-case id", "0123456789ABCDEF0123456789abcdef", kUuid, kBadId},
      {"31 characters", kId.substr(1), kUuid, kBadId},
      {"33 characters", kId + "0", kUuid, kBadId},
      {"not hex", "0123456789abcdefg123456789abcdef", kUuid, kBadId},
      {"traversal in the id", "../23456789abcdef0123456789abcdef", kUuid, kBadId},
      {"empty id", "", kUuid, kBadId},
      {"upper-case uuid", kId, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", kBadUuid},
      {"uuid without dashes", kId, "1b4e28ba2fa111d2883f0016d3cca427", kBadUuid},
      {"dash misplaced", kId, "1b4e28b-a2fa1-11d2-883f-0016d3cca427", kBadUuid},
      {"braced uuid", kId, "{1b4e28ba-2fa1-11d2-883f-0016d3cca42}", kBadUuid},
      {"traversal in the uuid", kId, "../e28ba-2fa1-11d2-883f-0016d3cca427", kBadUuid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares pointers, not text, which works because the rows use the shared constants; a row
    // with a literal message would break it. Rows with a bad uuid still hold a valid id.
    EXPECT_EQ(is_collection_id(c.id), c.error != kBadId);
    const std::function<std::string()> builders[] = {
        [&] { return sdc_file_path("d", c.id); },
        [&] { return uuid_file_path("d", c.id); },
        [&] { return chk_file_path("d", c.id); },
        [&] { return sdm_file_path("d", c.id, true); },
        [&] { return iqm_file_path("d", c.id, false); },
        [&] { return sds_file_path("d", c.id, 1, false); },
        [&] { return iqs_file_path("d", c.id, 1, true); },
        [&] { return tag_file_path("base", c.id, c.uuid); },
    };
    for (size_t b = 0; b < std::size(builders); ++b) {
      SCOPED_TRACE(b);
      // The tag builder must stay last in the array, as it is recognised by position and is the
      // only one that takes the uuid.
      const bool tag_builder = b == std::size(builders) - 1;
      // A bad uuid is an error for the tag builder alone; the other seven are expected to return a
      // path.
      const char* want = c.error == kBadUuid && !tag_builder ? nullptr : c.error;
      try {
        (void)builders[b]();
        EXPECT_EQ(want, nullptr) << "accepted";
      } catch (const std::runtime_error& e) {
        ASSERT_NE(want, nullptr) << e.what();
        EXPECT_EQ(std::string(e.what()), want);
      }
    }
  }
  EXPECT_TRUE(is_tag_uuid(kUuid));
  // 35 characters, one short of the full form.
  EXPECT_FALSE(is_tag_uuid(kUuid.substr(0, 35)));
}

} // namespace
