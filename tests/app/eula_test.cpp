/*
 * Checks that accepting or declining an agreement is stored in a YAML file of its own in the share
 * directory, and that the answers follow those files. Tests either go through a Eula object or
 * write the file directly, then ask for the answer. A newly constructed Eula stands for a
 * restarted program, since it can only know what is on disk.
 */
#include "app/eula.h"

#include "app_env.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;

namespace {

long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Eula, AcceptWritesEpochSecondsAndSurvivesARestart) {
  AppEnv env;
  fs::path file = Config::share_path() / "engine_eula.yml";
  {
    Eula eula;
    EXPECT_FALSE(eula.engine_accepted());
    bool yes = true;
    eula.set_engine_accepted(yes);
    EXPECT_TRUE(eula.engine_accepted());
  }
  YAML::Node doc = YAML::LoadFile(file.string());
  ASSERT_TRUE(doc["accepted"]);
  // The two clock readings happen at different moments and are cut to whole seconds, hence the
  // tolerance of 2.
  EXPECT_NEAR(static_cast<double>(doc["accepted"].as<long long>()), static_cast<double>(now_s()), 2.0);
  EXPECT_TRUE(Eula().engine_accepted());
  EXPECT_FALSE(fs::exists(Config::share_path() / "explorer_eula.yml"));
  EXPECT_FALSE(Eula().explorer_accepted());
}

TEST(Eula, DeclineWritesNull) {
  AppEnv env;
  Eula eula;
  bool yes = true, no = false;
  eula.set_engine_accepted(yes);
  eula.set_engine_accepted(no);
  EXPECT_FALSE(eula.engine_accepted());
  YAML::Node doc = YAML::LoadFile((Config::share_path() / "engine_eula.yml").string());
  // A key with a null value still counts as defined, so this tells a written null from a missing
  // key.
  ASSERT_TRUE(doc["accepted"]);
  EXPECT_TRUE(doc["accepted"].IsNull());
  EXPECT_FALSE(Eula().engine_accepted());
  EXPECT_FALSE(fs::exists(Config::share_path() / "explorer_eula.yml"));
}

TEST(Eula, ReadsWhatTheFileSays) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"accepted: 1700000000\n", true},
      {"accepted: yes please\n", true},  // any non-null scalar
      {"accepted: ~\n", false},
      {"other: 1\n", false},
      {"{}\n", false},
      {"", false},
  };
  AppEnv env;
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Eula
    // reads it.
    std::ofstream(Config::share_path() / "engine_eula.yml") << c.text;
    EXPECT_EQ(Eula().engine_accepted(), c.accepted) << c.text;
  }
}

TEST(Eula, GarbageThrowsOnEveryQueryUntilRepaired) {
  AppEnv env;
  fs::path file = Config::share_path() / "engine_eula.yml";
  std::ofstream(file) << "accepted: [unclosed\n";
  EXPECT_THROW(Eula{}, YAML::Exception);
  std::ofstream(file) << "accepted: 5\n";
  Eula eula;
  std::ofstream(file) << "{{{{\n";
  bool yes = true;
  eula.set_explorer_accepted(yes);  // any write makes the next query re-read both files
  EXPECT_THROW(eula.engine_accepted(), YAML::Exception);
  // A failed read must not count as done, or this second query would return a stale answer instead
  // of throwing.
  EXPECT_THROW(eula.engine_accepted(), YAML::Exception);
  std::ofstream(file) << "accepted: 5\n";
  // Repairing the file is enough; the same object recovers without another write.
  EXPECT_TRUE(eula.engine_accepted());
  EXPECT_TRUE(eula.explorer_accepted());
}

}  // namespace
