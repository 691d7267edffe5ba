/*
 * Pins down how the settings for storage and data sources behave: the default share path, the
 * inventory of a local data directory, the address of an HTTP backend and the conversion of hex
 * colours. The inventory tests write files of known sizes below a TestShare directory, run
 * populate() and compare the name lists, relative paths and byte totals. Results are a snapshot: a
 * change to the files or to the enable flag shows only after another populate().
 */
#include "common/color_hex.h"
#include "common/http_backend_config.h"
#include "common/local_backend_config.h"
#include "common/share_path.h"

#include "config_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

namespace fs = std::filesystem;

TEST(SharePath, DefaultFromEnvironment) {
  struct Case {
    // nullopt stands for a variable that is not set, which the cases keep apart from one set to an
    // empty string.
    std::optional<std::string> home;
    std::optional<std::string> share;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u", std::nullopt, "/home/u/.local/share/skyvane"},
      {"/home/u", "/tmp/s", "/tmp/s"},
      {std::nullopt, "/tmp/s", "/tmp/s"},
      {"/home/u", "", ""},  // set but empty still replaces
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv share("SKYVANE_SHARE", c.share);
    EXPECT_EQ(default_share_path(), fs::path(c.expected))
        << "HOME=" << c.home.value_or("(unset)") << " SKYVANE_SHARE=" << c.share.value_or("(unset)");
  }
}

namespace {

// 32 lowercase hex digits name a collection; kUuid has the same digits in dashed 8-4-4-4-12 form
// and names the tag files inside a collection's directory.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kUuid = "01234567-89ab-cdef-0123-456789abcdef";

using Entries = std::set<std::pair<std::string, std::string>>;  // (name, relative path)

// Joins the two parallel lists by index. The set makes the comparison independent of the order in
// which the file system lists a directory. A length mismatch is reported, and the loop then stops
// at the shorter list so that it never reads past an end.
Entries entries(const std::vector<std::string>& names, const std::vector<std::string>& paths) {
  EXPECT_EQ(names.size(), paths.size());
  Entries out;
  for (size_t i = 0; i < std::min(names.size(), paths.size()); ++i) out.emplace(names[i], paths[i]);
  return out;
}

// Only the name and the directory are filled in; the tests call populate() themselves once their
// files are in place.
LocalBackendConfig backend_at(const fs::path& root) {
  LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
  backend.name = "test";
  backend.data_directory = root.string();
  return backend;
}

}  // namespace

TEST(LocalBackendInventory, CountsOnlyTheNamedFiles) {
  TestShare env;
  fs::path d = env.dir / "data";
  const std::string raw = "blc00_guppi_58000_12345_HIP0001_0001.0000.raw";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct File {
    std::string path;
    size_t size;
  };
  // The files of size 1 are near misses that must be left out: a wrong extension, an uppercase id,
  // a wrong folder or an incomplete name. The counted files have larger sizes, so a wrongly
  // included one shows as an extra byte in its group's total.
  const File files[] = {
      {"downloads/" + raw, 100},
      {"downloads/" + raw + ".partial", 10},
      {"downloads/notes.txt", 1},
      {"downloads/guppi_58000.raw", 1},
      {"public/" + kId + ".sdc", 20},
      {"public/" + kId + ".sdm", 30},
      {"public/" + kId + "-0.sds", 40},
      {"public/" + kId + ".chk", 1},  // checkpoints are counted in prep only
      {"public/" + upper + ".sdc", 1},
      {"public/" + kId + ".iqm", 1},
      {"prep/" + kId + ".chk", 5},
      {"prep/" + kId + ".sdm", 6},
      {"prep/" + upper + ".chk", 1},
      {"prep/" + kId + ".iqm", 1},
      {"prep/" + kId + "-0.iqs", 1},
      {"prep/" + kId + ".uuid", 1},
      {"prep/" + kId + ".sdc.tmp", 1},
      {"prep/fragmented/" + kId + ".sdm", 7},
      {"prep/fragmented/" + kId + "-12.sds", 8},
      {kId + "/" + kUuid + ".sdt", 9},
      {kId + "/" + kUuid + ".png", 1},
      {upper + "/" + kUuid + ".sdt", 1},
      {"notanid/" + kUuid + ".sdt", 1},
  };
  for (const File& f : files) write_file(d / f.path, std::string(f.size, 'x'));

  LocalBackendConfig backend = backend_at(d);
  backend.populate();

  EXPECT_TRUE(backend.enable);
  EXPECT_GT(backend.available_bytes, 0u);
  EXPECT_EQ(entries(backend.download_files, backend.download_file_paths),
            (Entries{{raw, "downloads/" + raw}, {raw + ".partial", "downloads/" + raw + ".partial"}}));
  // The finished file and its partial download both count: 100 + 10.
  EXPECT_EQ(backend.download_bytes, 110);
  EXPECT_EQ(entries(backend.public_files, backend.public_file_paths),
            (Entries{{kId + ".sdc", "public/" + kId + ".sdc"},
                     {kId + ".sdm", "public/" + kId + ".sdm"},
                     {kId + "-0.sds", "public/" + kId + "-0.sds"}}));
  // 20 + 30 + 40 for the .sdc, .sdm and .sds files; the .chk beside them is not added.
  EXPECT_EQ(backend.public_bytes, 90);
  // The same name in prep and prep/fragmented: told apart by the path.
  EXPECT_EQ(entries(backend.prep_files, backend.prep_file_paths),
            (Entries{{kId + ".chk", "prep/" + kId + ".chk"},
                     {kId + ".sdm", "prep/" + kId + ".sdm"},
                     {kId + ".sdm", "prep/fragmented/" + kId + ".sdm"},
                     {kId + "-12.sds", "prep/fragmented/" + kId + "-12.sds"}}));
  // Both levels are summed: 5 + 6 from prep and 7 + 8 from prep/fragmented.
  EXPECT_EQ(backend.prep_bytes, 26);
  EXPECT_EQ(entries(backend.tag_files, backend.tag_file_paths),
            (Entries{{kUuid + ".sdt", kId + "/" + kUuid + ".sdt"}}));
  EXPECT_EQ(backend.tag_bytes, 9);
  EXPECT_EQ(backend.used_bytes, 110 + 90 + 26 + 9);
  // prep first, then fragmented
  ASSERT_EQ(backend.prep_file_paths.size(), 4u);
  // The set comparison above discards order, so the vector is checked directly. rfind with
  // position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(backend.prep_file_paths[2].rfind("prep/fragmented/", 0), 0u);
  EXPECT_EQ(backend.prep_file_paths[3].rfind("prep/fragmented/", 0), 0u);
}

TEST(LocalBackendInventory, DisabledBackendReportsNothing) {
  TestShare env;
  fs::path d = env.dir / "data";
  write_file(d / "public" / (kId + ".sdc"), "abc");
  LocalBackendConfig backend = backend_at(d);
  backend.populate();
  // A nonzero total first, so that the zeros below prove the second populate() cleared the earlier
  // results.
  ASSERT_EQ(backend.public_bytes, 3);
  backend.enable = false;
  backend.populate();
  EXPECT_EQ(backend.available_bytes, 0u);
  EXPECT_EQ(backend.used_bytes, 0);
  EXPECT_EQ(backend.public_bytes, 0);
  EXPECT_TRUE(backend.public_files.empty());
  EXPECT_TRUE(backend.public_file_paths.empty());
}

TEST(LocalBackendInventory, MissingDataDirectoryDisablesTheBackend) {
  TestShare env;
  // Nothing creates this directory. populate() has to report that by switching enable off and
  // leaving the totals at zero.
  LocalBackendConfig backend = backend_at(env.dir / "absent");
  backend.populate();
  EXPECT_FALSE(backend.enable);
  EXPECT_EQ(backend.available_bytes, 0u);
  EXPECT_EQ(backend.used_bytes, 0);
  EXPECT_TRUE(backend.download_files.empty());
}

TEST(LocalBackendInventory, FileNamedLikeACollectionEndsOnlyTheTagScan) {
  TestShare env;
  fs::path d = env.dir / "data";
  // The name is 32 hex digits and so looks like a collection, but it cannot be listed as a
  // directory. That error may cost the tag list only: the 5 bytes in public must still be counted.
  write_file(d / "ffffffffffffffffffffffffffffffff", "not a directory");
  write_file(d / "public" / (kId + ".sdm"), "12345");
  LocalBackendConfig backend = backend_at(d);
  EXPECT_NO_THROW(backend.populate());
  EXPECT_TRUE(backend.enable);
  EXPECT_TRUE(backend.tag_files.empty());
  EXPECT_EQ(backend.public_bytes, 5);
  EXPECT_EQ(backend.used_bytes, 5);
}

TEST(LocalBackendConfig, DefaultsPathsAndDirectories) {
  TestShare env;
  LocalBackendConfig backend;
  EXPECT_EQ(backend.name, "default");
  EXPECT_EQ(backend.data_directory, (env.share / "engine_data").string());
  EXPECT_TRUE(backend.authentication_method.empty());
  EXPECT_TRUE(backend.check_data_hash);
  EXPECT_FALSE(backend.enable);  // its directory does not exist yet

  // The variable is expanded when a path is asked for, so data_directory can hold the ${...} text
  // and prep_path() still lands below the expanded directory.
  ScopedEnv var("SKYVANE_TEST_DATA", (env.dir / "expanded").string());
  backend.data_directory = "${SKYVANE_TEST_DATA}/d";
  EXPECT_EQ(backend.data_directory_path(), env.dir / "expanded" / "d");
  EXPECT_EQ(backend.prep_path(), env.dir / "expanded" / "d" / "prep");
  backend.create_directories();
  for (const char* sub : {"downloads", "public", "prep"}) EXPECT_TRUE(fs::is_directory(env.dir / "expanded" / "d" / sub));
  // Construction left the backend disabled because its directory was missing, and a disabled
  // backend reports nothing, so the flag is set by hand before the new directory is scanned.
  backend.enable = true;
  backend.populate();
  EXPECT_TRUE(backend.enable);

  // A variable that is not set stays in the path as literal text instead of becoming an empty
  // string.
  backend.data_directory = "${SKYVANE_UNSET_VARIABLE}/d";
  EXPECT_EQ(backend.data_directory_path(), fs::path("${SKYVANE_UNSET_VARIABLE}/d"));
}

TEST(LocalBackendConfig, MoveLeavesTheSourceEmpty) {
  TestShare env;
  fs::path d = env.dir / "data";
  write_file(d / "public" / (kId + ".sdc"), "abc");
  // This constructor scans the directory at once, so the file has to exist before it; the total of
  // 3 is there without a populate() call.
  LocalBackendConfig source("mine", d.string(), false);
  source.authentication_method = "none";
  // Taken before the move, as the reference for what the moved object must hold.
  LocalBackendConfig copy = source;
  LocalBackendConfig moved(std::move(source));
  EXPECT_EQ(moved.name, "mine");
  EXPECT_EQ(moved.public_files, copy.public_files);
  EXPECT_EQ(moved.public_bytes, 3);
  EXPECT_FALSE(moved.check_data_hash);
  // The language leaves a moved-from string valid but with unspecified contents, so being empty is
  // a promise of this class that the test holds it to.
  EXPECT_TRUE(source.name.empty());
  EXPECT_TRUE(source.data_directory.empty());
  EXPECT_TRUE(source.authentication_method.empty());
  EXPECT_TRUE(source.public_files.empty());
  EXPECT_TRUE(source.public_file_paths.empty());
  // Flags and totals are copied, not cleared.
  EXPECT_EQ(source.public_bytes, 3);
  EXPECT_FALSE(source.check_data_hash);
}

TEST(HttpBackendConfig, DefaultsAddressAndUrl) {
  HttpBackendConfig defaults;
  EXPECT_TRUE(defaults.enable);
  EXPECT_EQ(defaults.address, "localhost:7398");
  EXPECT_EQ(defaults.url(), "http://localhost:7398");
  EXPECT_FALSE(defaults.ssl.enable);
  EXPECT_EQ(defaults.timeout_ms, 30000);

  HttpBackendConfig secure(true, "data.example", 443, "/ca.pem", false, 5000);
  EXPECT_TRUE(secure.enable);
  EXPECT_EQ(secure.address, "data.example:443");
  // The URL leaves out 443, the standard HTTPS port, while address keeps it.
  EXPECT_EQ(secure.url(), "https://data.example");
  EXPECT_EQ(secure.ssl.cacert, "/ca.pem");
  EXPECT_TRUE(secure.ssl.cert.empty());
  EXPECT_FALSE(secure.check_data_hash);
  EXPECT_EQ(secure.timeout_ms, 5000);
}

TEST(ColorHex, ParsesAndFormats) {
  struct Case {
    std::string text;
    cv::Scalar bgra;
  };
  // The text is in RGB order and the scalar in BGRA: "#FF8000" has red 255, green 128 and blue 0,
  // giving {0, 128, 255}, with alpha 255 when the text has none. A missing # or a wrong length
  // gives opaque black.
  const Case cases[] = {
      {"#FF8000", {0, 128, 255, 255}},
      {"#FF800080", {0, 128, 255, 128}},
      {"FF8000", {0, 0, 0, 255}},
      {"#FF80001", {0, 0, 0, 255}},  // 8 characters
      {"", {0, 0, 0, 255}},
      {"#zz8000", {0, 128, 0, 255}},  // unreadable pair reads as 0
  };
  for (const Case& c : cases) EXPECT_EQ(hex_to_color(c.text), c.bgra) << c.text;
  // Reading stops at the first character that is not a hex digit, so the 7 before it counts.
  EXPECT_EQ(hex_pair_to_int("7g"), 7);
  EXPECT_EQ(color_to_hex({255, 128, 0, 255}), "#0080FFFF");
  // Fractions are cut off, not rounded: 127.99 becomes 7F and 0.9 becomes 00.
  EXPECT_EQ(color_to_hex({0.9, 127.99, 255, 0}), "#FF7F0000");
}
