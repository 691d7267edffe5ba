/*
 * Checks the table of interface texts and the two-level label tree inside it, where a primary id
 * leads to a map of secondary ids. The tests fix exact texts, the valid id pairs and the size of
 * each branch, so adding or removing a label means updating several of them. The last test checks
 * that the settings object receives a new table, not an edited one.
 */
#include "common/config_struct.h"
#include "common/strings.h"

#include "config_test_env.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Strings, KeepsTheProgramsOwnSpelling) {
  Strings s;
  EXPECT_EQ(s.explorer_title, "Skyvane Explorer");
  EXPECT_EQ(s.engine_title, "Skyvane Engine");
  EXPECT_EQ(s.enable_viewports, "Enable Viewports (experimental)");
  EXPECT_EQ(s.lets_get_started, "Let's get started!");
  EXPECT_EQ(s.min_disk_space, "Minimum Disk Space (GB)");
  EXPECT_EQ(s.enable_iq_default, "Enable Raw Data Processing By Default");
  EXPECT_EQ(s.eula_prompt, "To continue, please accept the EULA detailed below.");
  EXPECT_EQ(s.secondary_label, "Secondary Label");
  EXPECT_EQ(s.listen_to_audio, "Lisen to Audio");
  EXPECT_EQ(s.tag_bandwidth_format, "Bandwidth: %0.6f MHz");
  EXPECT_EQ(s.tag_center_time_format, "Center Time: %Y-%m-%d %H:%M:%S");
  EXPECT_EQ(s.tag_max_power_format, "Max Power: %0.2f dB");
}

TEST(Strings, LabelPairsFollowTheTaxonomy) {
  struct Case {
    int64_t primary;
    int64_t secondary;
    bool valid;
  };
  // Primaries 1 to 4 have secondaries from -1 upwards, while -1 and 0 accept only 0. Primary 2
  // ends at secondary 1, so (2, 1) is valid and (2, 2) is not.
  const Case cases[] = {
      {1, -1, true}, {1, 0, true},   {1, 4, true},   {2, 1, true},  {3, 2, true},  {4, 4, true},
      {0, 0, true},  {-1, 0, true},  {0, -1, false}, {-1, -1, false}, {2, 2, false}, {3, 3, false},
      {5, 0, false}, {-2, 0, false},
  };
  Strings s;
  for (const Case& c : cases) {
    auto primary = s.tag_labels.find(c.primary);
    // Unknown primaries such as 5 must give false, so the end check comes first and stops the
    // iterator from being dereferenced.
    bool valid = primary != s.tag_labels.end() && primary->second.secondary_labels.count(c.secondary) == 1;
    EXPECT_EQ(valid, c.valid) << "(" << c.primary << ", " << c.secondary << ")";
  }
}

TEST(Strings, TaxonomyShape) {
  Strings s;
  // Fatal on purpose: a longer map would make the loop below read past the end of sizes.
  ASSERT_EQ(s.tag_labels.size(), 6u);
  // Secondary map sizes of primaries -1 to 4.
  const size_t sizes[] = {1, 1, 6, 3, 4, 6};
  int64_t id = -1;
  for (const auto& [primary, info] : s.tag_labels) {
    EXPECT_EQ(primary, id);
    EXPECT_EQ(info.secondary_labels.size(), sizes[id + 1]) << "primary " << id;
    ++id;
  }
  EXPECT_EQ(s.tag_labels.at(-1).name, "Other");
  EXPECT_EQ(s.tag_labels.at(0).help, "If you're not sure what this is, choose this option.");
  EXPECT_EQ(s.tag_labels.at(0).secondary_labels.at(0).name, "---");
  EXPECT_EQ(s.tag_labels.at(-1).secondary_labels.at(0).help, "Not applicable");
  EXPECT_EQ(s.tag_labels.at(4).secondary_labels.at(1).help,
            "A beacon is an intentionally transmitted signal that is meant to be very easy to detect. The Arecibo "
            "message could be thought of as a beacon.");

  std::vector<std::string> names;
  for (const auto& [secondary, info] : s.tag_labels.at(3).secondary_labels) names.push_back(info.name);
  // The order follows the ids -1, 0, 1 and 2.
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "I don't know", "Pulsar", "Fast Radio Burst"}));

  // Catch-alls under a specific primary repeat the primary catch-alls.
  for (int64_t p = 1; p <= 4; ++p) {
    const auto& secondaries = s.tag_labels.at(p).secondary_labels;
    EXPECT_EQ(secondaries.at(-1).help, s.tag_labels.at(-1).help) << p;
    EXPECT_EQ(secondaries.at(0).name, s.tag_labels.at(0).name) << p;
  }
}

TEST(Strings, MakeStringsInstallsANewTable) {
  // Declared first so that it outlives the settings.
  TestShare env;
  ConfigStruct settings;
  ASSERT_TRUE(settings.strings);
  // Holding the old table keeps its memory in use, so the new one cannot land at the same address
  // and spoil the comparison.
  std::shared_ptr<Strings> before = settings.strings;
  make_strings(settings);
  ASSERT_TRUE(settings.strings);
  EXPECT_NE(settings.strings, before);
  EXPECT_EQ(settings.strings->engine_title, "Skyvane Engine");
}
