/*
 * Checks the setup of the engine's loggers: which sinks they share, how a selector picks the sink
 * whose level changes, and how a child logger is made from its parent. Each test calls
 * ensure_loggers() first, because spdlog's registry, the sinks and logger_names belong to the
 * whole process. For the same reason a test puts back the levels and the unregistered name it set,
 * and touches logger_names only under logger_names_mutex.
 */
#include "common/loggers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

namespace {

const std::vector<std::string> kEngineNames = {
    "AnonAwsAuth", "AwsLogin", "Config",  "Eula",          "PluginFactories", "Engine",  "EngineProgress",
    "Stage1Plane", "Stage1",   "Stage1Writer", "IQPlane",  "IQWriter",        "GupHead", "GupRead",
    "main",        "SkyCentral", "Server", "Stage2",       "Stage3",          "Stage3Writer"};

size_t count_name(const std::string& name) {
  std::lock_guard lock(logger_names_mutex);
  return static_cast<size_t>(std::count(logger_names.begin(), logger_names.end(), name));
}

}  // namespace

TEST(Loggers, EveryEngineNameSharesOneConsoleSinkAndTheSharedSink) {
  ensure_loggers();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> first;
  for (const auto& name : kEngineNames) {
    auto logger = spdlog::get(name);
    ASSERT_TRUE(logger) << name;
    ASSERT_EQ(logger->sinks().size(), 2u) << name;
    EXPECT_EQ(logger->level(), spdlog::level::trace) << name;
    // The sinks are compared as pointers: each logger must hold the same two objects as the first,
    // not just two with equal settings.
    if (first.empty()) first = logger->sinks();
    EXPECT_EQ(logger->sinks(), first) << name;
  }
  EXPECT_EQ(first[0]->level(), spdlog::level::info);
  // Nothing added to the shared sink yet: it takes no line, and trace stays unformatted.
  EXPECT_EQ(first[1]->level(), spdlog::level::off);
  std::lock_guard lock(logger_names_mutex);
  // Names of child loggers may follow the engine's, so only the front of the list is compared, in
  // the order of kEngineNames.
  ASSERT_GE(logger_names.size(), kEngineNames.size());
  EXPECT_TRUE(std::equal(kEngineNames.begin(), kEngineNames.end(), logger_names.begin()));
}

TEST(Loggers, LevelSelectsSinkAndKeepsLoggerAtTrace) {
  ensure_loggers();
  auto sink = named_logger("Stage1")->sinks()[0];
  set_logger_levels(0, spdlog::level::debug);
  EXPECT_EQ(sink->level(), spdlog::level::debug);
  EXPECT_EQ(named_logger("Stage1")->level(), spdlog::level::trace);
  auto shared = named_logger("Stage1")->sinks()[1];
  const auto shared_level = shared->level();
  set_logger_levels(1, spdlog::level::err);  // the shared sink
  EXPECT_EQ(shared->level(), spdlog::level::err);
  // The shared sink outlives this test, and another test expects to find it off.
  set_logger_levels(1, shared_level);
  set_logger_levels(2, spdlog::level::err);  // unknown selector: nothing changes
  EXPECT_EQ(sink->level(), spdlog::level::debug);
  set_logger_levels(0, spdlog::level::info);
  EXPECT_EQ(sink->level(), spdlog::level::info);
}

TEST(Loggers, MissingNameThrowsFromLevelSetter) {
  ensure_loggers();
  {
    std::lock_guard lock(logger_names_mutex);
    logger_names.push_back("NotRegistered");
  }
  try {
    // Selector 2 picks no sink, yet the throw is expected: a name without a logger is reported
    // even then.
    set_logger_levels(2, 0);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Logger NotRegistered not found");
  }
  std::lock_guard lock(logger_names_mutex);
  // Left in the list, the name would make later level changes in this process throw.
  logger_names.pop_back();
}

TEST(Loggers, ChildLoggers) {
  ensure_loggers();
  size_t before;
  {
    std::lock_guard lock(logger_names_mutex);
    before = logger_names.size();
  }
  // A fresh suffix per run: the registry outlives a repeated test in one process.
  static int run = 0;
  const std::string suffix = "inst" + std::to_string(run++);
  EXPECT_EQ(get_child_logger("AnonAwsAuth", ""), spdlog::get("AnonAwsAuth"));
  auto a = get_child_logger("AnonAwsAuth", suffix);
  auto b = get_child_logger("AnonAwsAuth", suffix);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->name(), "AnonAwsAuth_" + suffix);
  EXPECT_EQ(count_name("AnonAwsAuth_" + suffix), 1u);
  EXPECT_EQ(a->sinks(), spdlog::get("AnonAwsAuth")->sinks());
  {
    std::lock_guard lock(logger_names_mutex);
    // Three calls succeeded but one name was added: the empty suffix gave the parent itself, and
    // the second call with the suffix returned the first one's child.
    EXPECT_EQ(logger_names.size(), before + 1);
  }
  try {
    get_child_logger("NoSuchParent", "x");
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parent logger NoSuchParent not found");
  }
  // The failed call must leave neither a logger nor a name behind.
  EXPECT_FALSE(spdlog::get("NoSuchParent_x"));
  EXPECT_EQ(count_name("NoSuchParent_x"), 0u);
}

TEST(Loggers, NamedLoggerLookup) {
  ensure_loggers();
  EXPECT_EQ(named_logger("GupRead")->name(), "GupRead");
  EXPECT_THROW(named_logger("Nope"), std::runtime_error);
}
