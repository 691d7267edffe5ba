/*
 * Runs the start-up checks on copies of the settings with temporary data directories, and splits
 * Markdown guide text into headed sections. The directory tests call validate_local_backends and
 * compare the settings and backend messages it returns, then look at the disk for what it created.
 * Config::config_errors is global and feeds into that result, so those tests clear it before a
 * call that expects other messages. The guide tests compare the YAML sequence from
 * build_usage_info entry by entry, in document order.
 */
#include "app/startup_checks.h"

#include "app/documents.h"
#include "app_env.h"
#include "common/loggers.h"
#include "support/log_capture.h"
#include "unwritable_directory.h"

#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(ValidateLocalBackends, DuplicateNamesCreateOnlyTheDataDirectories) {
  AppEnv env;
  Config::config_errors.clear();
  ConfigStruct settings = *env.settings();
  TempDir dir;
  settings.server.local_backends = {LocalBackendConfig("x", (dir / "one").string(), true),
                                    LocalBackendConfig("x", (dir / "two" / "deep").string(), true)};
  // Built on missing directories, they came out disabled (no free space to read).
  for (auto& b : settings.server.local_backends) b.enable = true;
  auto log = named_logger("Server");
  // The message names the later of the two equal entries, counting from zero.
  EXPECT_EQ(validate_local_backends(settings, *log).backends, "server.local_backends[1].name = x is not unique\n");
  EXPECT_TRUE(fs::is_directory(dir / "one"));
  EXPECT_TRUE(fs::is_directory(dir / "two" / "deep"));
  // The data directories exist by now but their sub-directories do not: a duplicate name stops the
  // set-up between these two steps.
  EXPECT_FALSE(fs::exists(dir / "one" / "downloads"));

  // With the names now distinct, the second call starts from the directories the first one left
  // and goes on to fill them.
  settings.server.local_backends[1].name = "y";
  LocalBackendConfig disabled("z", (dir / "off").string(), true);
  disabled.enable = false;
  settings.server.local_backends.push_back(disabled);
  // Capturing starts after the first call, so the message looked for below can only come from the
  // second.
  LogCapture capture({"Server"});
  EXPECT_EQ(validate_local_backends(settings, *log).text(), "");
  for (const char* sub : {"downloads", "public", "prep"}) {
    EXPECT_TRUE(fs::is_directory(dir / "one" / sub)) << sub;
    EXPECT_TRUE(fs::is_directory(dir / "two" / "deep" / sub)) << sub;
  }
  // A disabled backend gets no directory at all, and adds no problem to the text.
  EXPECT_FALSE(fs::exists(dir / "off"));
  EXPECT_TRUE(capture.has(1, "Creating prep directory: " + (dir / "one" / "prep").string())) << capture.dump();
}

TEST(ValidateLocalBackends, PolicyFilesAndEarlierConfigurationErrors) {
  AppEnv env;
  ConfigStruct settings = *env.settings();
  TempDir dir;
  // A regular file stands where the data directory should be, so the path exists but cannot hold
  // sub-directories.
  std::ofstream(dir / "file") << "x";
  settings.server.local_backends = {LocalBackendConfig("a", (dir / "file").string(), true)};
  settings.server.local_backends[0].enable = true;
  settings.server.skyvane_public.local = "sometimes";
  auto log = named_logger("Server");
  Config::config_errors.clear();
  // The policy is the file's problem; the directory is one backend's.
  StartupProblems problems = validate_local_backends(settings, *log);
  EXPECT_EQ(problems.settings, "server.local must be one of: require, allow, prevent\n");
  EXPECT_EQ(problems.backends,
            "server.local_backends[0].data_directory = " + (dir / "file").string() + " is not a directory\n");
  // Unusable backends are keyed by their data directory, not by their name.
  EXPECT_EQ(problems.unusable.count((dir / "file").string()), 1u);
  // Earlier configuration errors take precedence: the bad policy and the bad directory are both
  // still in the settings, yet only this text comes back.
  Config::config_errors = "* bad\n";
  problems = validate_local_backends(settings, *log);
  EXPECT_EQ(problems.settings, "* bad\n");
  EXPECT_EQ(problems.backends, "");
  // Left set, the text would carry over into later tests in the same process.
  Config::config_errors.clear();
}

// A data directory in which no file can be made is found at start-up, both
// when its sub-directories cannot be made and when they exist but take no file.
TEST(ValidateLocalBackends, UnwritableDirectoriesAreUnusable) {
  AppEnv env;
  Config::config_errors.clear();
  ConfigStruct settings = *env.settings();
  TempDir dir;
  // Declared after dir and so destroyed before it, which lifts the write protection while the tree
  // still exists.
  UnwritableDirectory bare(dir / "bare");
  // Two of the three sub-directories are ready and made itself stays writable, so only creating a
  // file in prep can reveal the problem.
  fs::create_directories(dir / "made" / "downloads");
  fs::create_directories(dir / "made" / "public");
  UnwritableDirectory prep(dir / "made" / "prep");
  if (!bare.ready() || !prep.ready()) GTEST_SKIP() << "cannot make an unwritable directory here";
  settings.server.local_backends = {LocalBackendConfig("bare", bare.string(), true),
                                    LocalBackendConfig("made", (dir / "made").string(), true),
                                    LocalBackendConfig("fine", (dir / "fine").string(), true)};
  for (auto& b : settings.server.local_backends) b.enable = true;
  auto log = named_logger("Server");
  const StartupProblems problems = validate_local_backends(settings, *log);
  EXPECT_EQ(problems.settings, "");
  // Only the start of each message is compared; the reason after the colon is left open.
  for (const std::string& line : {"Failed to create " + (bare.path() / "downloads").string() + ": ",
                                  "Cannot write to " + prep.string() + ": "}) {
    EXPECT_NE(problems.backends.find(line), std::string::npos) << line << "\n" << problems.backends;
  }
  EXPECT_EQ(problems.unusable.size(), 2u);
  EXPECT_EQ(problems.unusable.count(bare.string()), 1u);
  // The failure was in prep, but the entry is the data directory above it.
  EXPECT_EQ(problems.unusable.count((dir / "made").string()), 1u);
  // The two failing backends come first in the list and do not keep the third from being set up.
  EXPECT_TRUE(fs::is_directory(dir / "fine" / "prep"));
}

// Headings are indented two spaces for each level below the first, so level 3 gives "
// Three##howto", and bodies lose their surrounding white space. Going from level 1 to level 3 ends
// the parse: the sections before it are kept, and "# Four" is dropped although its own level is
// valid. Going back up is no error.
TEST(BuildUsageInfo, SplitsSectionsAndStopsAtADepthJump) {
  ensure_loggers();
  auto log = named_logger("Server");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> sections;
    bool depth_error;
  } cases[] = {
      {"levels", " \n# One\nbody one\n\n## Two\n  body two  \n### Three\n", {
           {"One##howto", "body one"}, {"  Two##howto", "body two"}, {"    Three##howto", ""}}, false},
      {"jump", "# One\na\n### Three\nb\n# Four\nc", {{"One##howto", "a"}}, true},
      {"no heading", "just text", {}, false},
      {"back up", "# A\n## B\n# C\nc", {{"A##howto", ""}, {"  B##howto", ""}, {"C##howto", "c"}}, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the error logged by "jump" from counting for the cases
    // after it.
    LogCapture capture({"Server"});
    YAML::Node info = build_usage_info(c.text, *log);
    // The size must match before the loop indexes info; a mismatch ends the whole test, not just
    // this case.
    ASSERT_EQ(info.size(), c.sections.size()) << c.name;
    for (size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ(info[i]["heading"].as<std::string>(), c.sections[i].first) << c.name;
      EXPECT_EQ(info[i]["body"].as<std::string>(), c.sections[i].second) << c.name;
    }
    // Comparing with depth_error also checks that the message is absent where no jump occurs.
    EXPECT_EQ(capture.has(4, "Invalid usage info section depth: 3"), c.depth_error) << c.name << capture.dump();
  }
}

TEST(BuildUsageInfo, TheBuiltInGuideHasItsNineteenHeadingsInOrder) {
  ensure_loggers();
  auto log = named_logger("Server");
  YAML::Node info = build_usage_info(usage_markdown(), *log);
  // The leading spaces are part of the expected value and encode the level: six spaces mean a
  // level 4 heading.
  const std::vector<std::string> expected = {
      "Quick Start", "Skyvane Engine", "  ODA Targets", "  Configuration", "  Creating Collections",
      "    Configuration Options", "      Frequency Resolution", "      Download Only",
      "      Enable Raw Data processing", "      Swap I/Q Input", "      Invert Channel Order",
      "      Limit Number of FFTs", "      Force Clean", "    System Info", "    Status", "      Abort",
      "    Power Considerations", "      for Windows", "      for Ubuntu"};
  // A skipped level in the guide would cut the list short and fail here.
  ASSERT_EQ(info.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(info[i]["heading"].as<std::string>(), expected[i] + "##howto");
    // Each heading needs text of its own, even one that is followed by sub-headings.
    EXPECT_FALSE(info[i]["body"].as<std::string>().empty()) << expected[i];
  }
}

}  // namespace
