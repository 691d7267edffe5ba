/*
 * Exercises adding and removing local backends on a fresh ConfigStruct, and the memory limit
 * slider's range for each method. The fixture resets Config around each test and empties the
 * backend list, so a test starts from the backends it adds itself. The add and check functions
 * answer with text, where an empty string means accepted; the tests compare that text, then look
 * at the list, the active index, the written YAML or the files on disk. Removal takes two calls:
 * check_remove_local_backend gives the refusal, remove_local_backend makes the change.
 */
#include "app/local_backend_edits.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "support/test_support.h"
#include "unwritable_directory.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Parents are created first because an ofstream doesn't create directories. The temporary stream
// closes at the end of its statement, so the file has its full size once this returns.
void touch(const fs::path& path, std::size_t bytes = 10) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The settings of a fresh start in the test's share directory, with the
// backends given by (name, directory) in place of the default one.
class LocalBackendEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    // Config and its error list are static and outlive a test, so both are cleared before the new
    // instance is made.
    Config::reset();
    Config::config_errors.clear();
    Config::create_instance();
    // Shared with Config, not a copy: edits made through settings_ are what
    // Config::write_instance() saves.
    settings_ = Config::config_struct();
    settings_->server.local_backends.clear();
    settings_->server.current_local_backend = 0;
  }
  void TearDown() override { Config::reset(); }

  void add_backend(const std::string& name, bool enable = true) {
    LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
    backend.name = name;
    backend.data_directory = (dir_ / name).string();
    backend.enable = enable;
    // The directories have to exist before populate() takes its inventory of them.
    backend.create_directories();
    backend.populate();
    // Set again so that the requested value holds whatever populate() leaves in the field.
    backend.enable = enable;
    settings_->server.local_backends.push_back(std::move(backend));
  }

  // GoogleTest builds a new fixture object for each test, so each has its own directory. A
  // backend's name is also its subdirectory here.
  TempDir dir_;
  std::shared_ptr<ConfigStruct> settings_;
};

// Methods 0 and 1 are percentages, 2 and 3 gigabytes; 7 and -1 show that an unknown method falls
// back to 0 to 100 percent. The limits are whole numbers, which floats hold exactly, so EXPECT_EQ
// is enough.
TEST_F(LocalBackendEdits, MemoryLimitSliderByMethod) {
  struct Case {
    int32_t method;
    float min, max;
    std::string format;
  };
  const Case cases[] = {
      {.method = 0, .min = 10, .max = 80, .format = "%.1f %%"},
      {.method = 1, .min = 20, .max = 90, .format = "%.1f %%"},
      {.method = 2, .min = 1, .max = 64, .format = "%.1f GB"},
      {.method = 3, .min = 1, .max = 64, .format = "%.1f GB"},
      {.method = 7, .min = 0, .max = 100, .format = "%.1f %%"},
      {.method = -1, .min = 0, .max = 100, .format = "%.1f %%"},
  };
  for (const auto& c : cases) {
    MemoryLimitSlider slider = memory_limit_slider(c.method);
    EXPECT_EQ(slider.min, c.min) << c.method;
    EXPECT_EQ(slider.max, c.max) << c.method;
    EXPECT_EQ(slider.format, c.format) << c.method;
  }
}

// Some cases break two rules at once to pin which one is reported: an empty name with an empty
// directory gives the name error, and a reserved name with an empty directory gives "Name is
// reserved".
TEST_F(LocalBackendEdits, AddChecksInOrder) {
  add_backend("default");
  HttpBackendConfig http;
  // A new name may match neither the host alone nor host:port, in any letter case, so both
  // "archive.local" and "ARCHIVE.local:8443" are refused below.
  http.host = "Archive.Local";
  http.port = 8443;
  settings_->server.http_backends.push_back(http);
  touch(dir_ / "plain_file");
  fs::create_directories(dir_ / "free");
  UnwritableDirectory locked(dir_ / "locked");

  struct Case {
    const char* name;
    std::string directory;
    std::string error;
  };
  std::vector<Case> cases = {
      {.name = "", .directory = "", .error = "Must specify a name"},
      {.name = "SKYVANE public", .directory = (dir_ / "free").string(), .error = "Name is reserved"},
      {.name = "Skyvane Public", .directory = "", .error = "Name is reserved"},
      {.name = "DEFAULT", .directory = (dir_ / "free").string(), .error = "Name is not unique"},
      {.name = "archive.local", .directory = (dir_ / "free").string(), .error = "Name is not unique"},
      {.name = "ARCHIVE.local:8443", .directory = (dir_ / "free").string(), .error = "Name is not unique"},
      {.name = "mine", .directory = "", .error = "Must specify a directory"},
      {.name = "mine", .directory = (dir_ / "absent").string(), .error = "Directory doesn't exist"},
      {.name = "mine", .directory = (dir_ / "plain_file").string(), .error = "This isn't a directory"},
  };
  // Root may write anywhere the file system lets it: its directory is immutable instead.
  if (locked.ready()) {
    // The message ends with the system's error text, which differs by user: an immutable directory
    // gives root EPERM, while missing permissions give others EACCES.
    cases.push_back({.name = "mine", .directory = locked.string(),
                     .error = std::string("Can't write to this directory: ") +
                              (::geteuid() == 0 ? "Operation not permitted" : "Permission denied")});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(add_local_backend(*settings_, c.name, c.directory), c.error) << '"' << c.name << "\" " << c.directory;
  }
  EXPECT_EQ(settings_->server.local_backends.size(), 1u) << "a refused entry was added";

  EXPECT_EQ(add_local_backend(*settings_, "Mine", (dir_ / "free").string()), "");
  ASSERT_EQ(settings_->server.local_backends.size(), 2u);
  // A reference into the vector, valid only until the vector grows, so it is read before the next
  // add.
  const LocalBackendConfig& added = settings_->server.local_backends[1];
  EXPECT_EQ(added.name, "Mine");
  EXPECT_EQ(added.data_directory, (dir_ / "free").string());
  EXPECT_TRUE(added.enable);
  EXPECT_TRUE(added.check_data_hash);
  EXPECT_GT(added.available_bytes, 0u) << "inventory not filled";
  // Differs from "Mine" only in case, and the directory is the one already in use; the name is
  // what gets reported.
  EXPECT_EQ(add_local_backend(*settings_, "mine", (dir_ / "free").string()), "Name is not unique");
}

// The text is checked and stored as the next load will read it: expanded and
// absolute, not relative to wherever the loader resolves it.
TEST_F(LocalBackendEdits, AddStoresTheResolvedDirectory) {
  fs::create_directories(dir_ / "work" / "data");
  fs::create_directories(dir_ / "env" / "store");
  // The working directory and the environment belong to the whole process, so both are put back
  // before the results are checked. The calls in between use EXPECT, because a failing ASSERT
  // would return early and leave them changed for later tests.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ / "work");
  setenv("SKYVANE_TEST_STORE", (dir_ / "env").c_str(), 1);
  EXPECT_EQ(add_local_backend(*settings_, "relative", "data"), "");
  EXPECT_EQ(add_local_backend(*settings_, "dotted", "./data/../data/"), "");
  EXPECT_EQ(add_local_backend(*settings_, "variable", "${SKYVANE_TEST_STORE}/store"), "");
  // Refused, so four calls leave three backends.
  EXPECT_EQ(add_local_backend(*settings_, "missing", "${SKYVANE_TEST_UNSET_VAR}/store"), "Directory doesn't exist");
  fs::current_path(cwd);
  unsetenv("SKYVANE_TEST_STORE");

  const auto& backends = settings_->server.local_backends;
  ASSERT_EQ(backends.size(), 3u);
  EXPECT_EQ(backends[0].data_directory, (dir_ / "work" / "data").string());
  // The stored text may still hold the dots, so both sides are normalized. Normalizing keeps a
  // trailing slash: "work/./data/../data/" becomes "work/data/", hence the slash added to the
  // expected path.
  EXPECT_EQ(fs::path(backends[1].data_directory).lexically_normal(),
            fs::path((dir_ / "work" / "data").string() + "/").lexically_normal());
  EXPECT_EQ(backends[2].data_directory, (dir_ / "env" / "store").string());
}

// The active backend is held as an index, so removing an earlier entry must lower it. With zero,
// one, two and index 2, removing entry 0 leaves one, two and index 1, which is still "two".
TEST_F(LocalBackendEdits, RemoveKeepsTheActiveBackendAndRewritesTheFile) {
  add_backend("zero");
  add_backend("one");
  add_backend("two");
  settings_->server.current_local_backend = 2;

  EXPECT_EQ(check_remove_local_backend(*settings_, 2, {}, std::nullopt),
            "Sorry, you can't remove the currently selected local backend.");
  ASSERT_EQ(check_remove_local_backend(*settings_, 0, {}, std::nullopt), "");
  remove_local_backend(*settings_, 0, {});
  EXPECT_EQ(settings_->server.current_local_backend, 1);
  ASSERT_EQ(settings_->server.local_backends.size(), 2u);
  EXPECT_EQ(settings_->server.local_backends[1].name, "two");

  Config::write_instance();
  // Parsed straight from disk, without Config, to see that the list and the index were saved
  // together.
  YAML::Node file = YAML::LoadFile(Config::config_file_path);
  EXPECT_EQ(file["server"]["current_local_backend"].as<int>(), 1);
  ASSERT_EQ(file["server"]["local_backends"].size(), 2u);
  EXPECT_EQ(file["server"]["local_backends"][0]["name"].as<std::string>(), "one");
  EXPECT_EQ(file["server"]["local_backends"][1]["name"].as<std::string>(), "two");

  // Removing an entry after the active one leaves the index alone.
  settings_->server.current_local_backend = 0;
  remove_local_backend(*settings_, 1, {});
  EXPECT_EQ(settings_->server.current_local_backend, 0);
  // One backend is left, so only index 0 exists; a negative index is refused like one past the
  // end.
  EXPECT_EQ(check_remove_local_backend(*settings_, 5, {}, std::nullopt), "No such backend");
  EXPECT_EQ(check_remove_local_backend(*settings_, -1, {}, std::nullopt), "No such backend");
}

TEST_F(LocalBackendEdits, RemoveDeletesOnlyTheTickedKinds) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Takes index 0, the current one, so that "data" at index 1 may be removed.
  add_backend("active");
  const fs::path root = dir_ / "data";
  fs::create_directories(root);
  // The checks below refer to these by position: 0 is a download, 1 a public file, 2 and 3 are
  // prep files, and 4 lies in a directory named by the id.
  const fs::path files[] = {
      root / "downloads" / "blc00_guppi_1.raw",
      root / "public" / (id + ".sdc"),
      root / "prep" / (id + ".chk"),
      root / "prep" / "fragmented" / (id + "-0.sds"),
      root / id / "01234567-89ab-cdef-0123-456789abcdef.sdt",
  };
  for (const auto& f : files) touch(f);
  touch(root / "downloads" / "notes.txt");  // not inventoried: never deleted
  LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
  backend.name = "data";
  backend.data_directory = root.string();
  // Called after the files are written, because deletion goes by the inventory taken here.
  // add_backend() would take it too early.
  backend.populate();
  // Both the .chk file and the fragment are counted; otherwise their removal below couldn't be
  // expected.
  ASSERT_EQ(backend.prep_file_paths.size(), 2u);
  // Pushed as a copy, so `backend` keeps its inventory for the second removal below.
  settings_->server.local_backends.push_back(backend);

  BackendDeletion deletion{.downloads = true, .prep = true};
  ASSERT_EQ(check_remove_local_backend(*settings_, 1, deletion, std::nullopt), "");
  remove_local_backend(*settings_, 1, deletion);
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_FALSE(fs::exists(files[2]));
  EXPECT_FALSE(fs::exists(files[3]));
  EXPECT_TRUE(fs::exists(files[4]));
  EXPECT_TRUE(fs::exists(root / "downloads" / "notes.txt"));
  // Files are deleted one by one; their directories stay.
  EXPECT_TRUE(fs::is_directory(root / "prep" / "fragmented"));
  EXPECT_EQ(settings_->server.local_backends.size(), 1u);

  // A disabled backend offers no deletion: ticks or not, its files stay.
  backend.enable = false;
  // The inventory still lists the public file and the one under the id, so only enable = false
  // keeps them from being deleted.
  settings_->server.local_backends.push_back(backend);
  remove_local_backend(*settings_, 1, {.public_files = true, .tags = true});
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_TRUE(fs::exists(files[4]));
}

// The active backend may be switched during a job; the directory the job
// writes to keeps its files.
TEST_F(LocalBackendEdits, RunningJobsDirectoryIsNotDeleted) {
  // "new" is made active so that the check for the selected backend doesn't apply to "old" at
  // index 0, and a refusal can come only from the running job.
  add_backend("old");
  add_backend("new");
  settings_->server.current_local_backend = 1;
  const fs::path job_dir = dir_ / "old";
  const std::string refused =
      "A running job uses this data directory. Untick the deletions or wait for the job to end.";
  // `running` is the data directory of the current job, or nullopt when there is none.
  struct Case {
    const char* name;
    BackendDeletion deletion;
    std::optional<fs::path> running;
    std::string error;
  };
  // Refusal needs both a ticked deletion and a job in the same directory. The second case spells
  // the path as old/../old/, which a plain text comparison would take for another directory.
  const Case cases[] = {
      {.name = "deleting prep under the job", .deletion = {.prep = true}, .running = job_dir, .error = refused},
      {.name = "same directory spelled differently", .deletion = {.downloads = true},
       .running = dir_ / "old" / ".." / "old" / "", .error = refused},
      {.name = "no deletion ticked", .deletion = {}, .running = job_dir, .error = ""},
      {.name = "no job running", .deletion = {.prep = true}, .running = std::nullopt, .error = ""},
      {.name = "the job uses another directory", .deletion = {.prep = true}, .running = dir_ / "new",
       .error = ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_remove_local_backend(*settings_, 0, c.deletion, c.running), c.error) << c.name;
  }
}

}  // namespace
