/*
 * Exercises the load, correction and rewrite of the YAML settings file by running real loads
 * against a throwaway share directory. The usual cycle is: one start writes the defaults, the test
 * edits a copy of that document, writes it back, starts again, then compares the error text, the
 * rewritten file and the in-memory settings. Config keeps its state in statics, so a reset has to
 * come between two loads for the second one to read the file afresh. Tables of cases drive the
 * larger tests, each row pairing an edit with the exact message it must produce. The closing tests
 * cover the write path, access after a reset and the paths of shareable tags.
 */
#include "common/config.h"
#include "common/config_struct.h"
#include "common/env_vars.h"
#include "common/fonts.h"
#include "common/hash.h"

#include "config_test_env.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The text is copied into the returned string before the emitter, which owns the buffer behind
// c_str(), goes out of scope.
std::string emit(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

// Gives each test its own home and share directory and an emptied Config. The helpers split the
// cycle into steps: start() loads, write_document() replaces the file, written() parses what is on
// disk now, and digest() tells whether its bytes changed.
class ConfigLoad : public ::testing::Test {
 protected:
  // Config's instance and its error text are static and outlive a test, so both are emptied here
  // as well as in TearDown. Without that, messages or settings from an earlier test in the same
  // process could leak into this one.
  void SetUp() override {
    ensure_loggers();
    Config::reset();
    Config::config_errors.clear();
  }
  void TearDown() override {
    Config::reset();
    Config::config_errors.clear();
  }

  // The name is joined to the directory that SKYVANE_SHARE points at during the test. TestShare
  // creates the home directory but not this one, so a first start also has to make the share
  // directory itself.
  fs::path config_path() const { return env_.share / "skyvane_config.yml"; }

  // One load, as main does it; returns the configuration-error text.
  std::string start() {
    // Clearing first makes the returned text belong to this load alone. An empty result means that
    // the load had nothing to report. The instance is not reset here, so callers that want a fresh
    // read of the file call Config::reset() beforehand.
    Config::config_errors.clear();
    Config::create_instance();
    return Config::config_errors;
  }

  // The file a first start writes, parsed.
  YAML::Node default_document() {
    // A non-fatal check is used because the fatal ASSERT macros cannot be used in a function that
    // returns a value. The reset that follows leaves the file in place but drops the instance, so
    // the caller's next start() loads whatever it has written by then.
    EXPECT_EQ(start(), "");
    Config::reset();
    return YAML::LoadFile(config_path().string());
  }

  void write_document(const YAML::Node& document) { write_file(config_path(), emit(document)); }
  YAML::Node written() const { return YAML::LoadFile(config_path().string()); }
  // Comparing two digests detects a change of content. A rewrite with identical bytes would go
  // unnoticed, which is why the test that relies on it alters a setting before asking for a write.
  std::string digest() const { return blake3_file_hex(config_path()); }

  // A missing file reads as an empty string, so it fails at the size check instead of throwing.
  // The size is a fatal check to avoid dumping a byte comparison of unequal lengths; in a helper
  // it ends the helper, not the calling test.
  void expect_fonts_in(const fs::path& dir) {
    for (const BuiltinFont& font : builtin_fonts()) {
      std::string bytes = read_file(dir / std::string(font.file_name));
      ASSERT_EQ(bytes.size(), font.size) << font.file_name;
      EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(font.data), font.size)) << font.file_name;
    }
  }

  // Being a member, it is constructed before SetUp runs and destroyed after TearDown, so the
  // environment variables and the directory are in force during both resets.
  TestShare env_;
};

}  // namespace

TEST_F(ConfigLoad, FirstStartWritesDefaultsAndFonts) {
  EXPECT_EQ(start(), "");
  ASSERT_TRUE(fs::is_regular_file(config_path()));
  EXPECT_EQ(Config::config_file_path, config_path().string());
  EXPECT_EQ(Config::share_path(), env_.share);
  // A leftover file with this suffix would mean that the write stopped before its last step.
  EXPECT_FALSE(fs::exists(config_path().string() + ".tmp"));

  std::string text = read_file(config_path());
  // The instance uuid exists in memory but must not reach the file. The later check that a second
  // start gets a different value depends on this.
  EXPECT_EQ(text.find("uuid"), std::string::npos);
  YAML::Node file = YAML::Load(text);
  std::vector<std::string> keys;
  for (const auto& entry : file) keys.push_back(entry.first.as<std::string>());
  // yaml-cpp iterates a map in the order of the document, so this pins the order of the sections
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "loglevel", "imgui", "share_path", "client", "server"}));
  EXPECT_EQ(file["loglevel"].as<int>(), 2);
  EXPECT_EQ(file["imgui"]["font"].as<std::string>(), "Cousine-Regular.ttf");
  EXPECT_EQ(file["imgui"]["font_size"].as<float>(), 13.0f);
  EXPECT_EQ(file["share_path"].as<std::string>(), env_.share.string());
  EXPECT_EQ(file["client"]["portal"]["colormap"].as<int>(), 21);
  EXPECT_EQ(file["client"]["portal"]["audible_range"]["max"].as<float>(), 10000.0f);
  EXPECT_EQ(file["server"]["imgui"]["display_size"]["width"].as<int>(), 1200);
  EXPECT_EQ(file["server"]["engine"]["memory_limit"].as<float>(), 80.0f);
  EXPECT_EQ(file["server"]["engine"]["min_disk_space_GB"].as<float>(), 5.0f);
  EXPECT_EQ(file["server"]["skyvane_public"]["local"].as<std::string>(), "prevent");
  EXPECT_TRUE(file["server"]["http_backends"].IsSequence());
  EXPECT_EQ(file["server"]["http_backends"].size(), 0u);

  // The default backend was checked (and its directory made) before writing.
  YAML::Node backend = file["server"]["local_backends"][0];
  EXPECT_EQ(backend["name"].as<std::string>(), "default");
  EXPECT_EQ(backend["data_directory"].as<std::string>(), (env_.share / "engine_data").string());
  EXPECT_TRUE(backend["enable"].as<bool>());
  EXPECT_TRUE(fs::is_directory(env_.share / "engine_data"));
  auto settings = Config::config_struct();
  ASSERT_EQ(settings->server.local_backends.size(), 1u);
  EXPECT_TRUE(settings->server.local_backends[0].enable);
  EXPECT_GT(settings->server.local_backends[0].available_bytes, 0u);
  // A uuid in its text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(settings->instance_uuid.size(), 36u);

  expect_fonts_in(env_.share);

  // A second start reads it without messages (making the font paths
  // absolute); from then on the file is stable.
  std::string first = settings->instance_uuid;
  Config::reset();
  EXPECT_EQ(start(), "");
  EXPECT_NE(Config::config_struct()->instance_uuid, first);
  // The first start wrote the bare name Cousine-Regular.ttf; this load resolved it against the
  // share directory and wrote the full path back. Because of that one-time change, the stability
  // check compares the second and third files, not the first and second.
  EXPECT_EQ(written()["imgui"]["font"].as<std::string>(), (env_.share / "Cousine-Regular.ttf").string());
  std::string second = read_file(config_path());
  Config::reset();
  EXPECT_EQ(start(), "");
  EXPECT_EQ(read_file(config_path()), second);
}

// Needs the croscore fonts installed on the machine that runs the test. The loop relies on the
// first two entries of builtin_fonts() being the ones taken from that directory, so reordering the
// table breaks it.
TEST_F(ConfigLoad, EmbeddedTextFontsAreTheSystemCousine) {
  const fs::path croscore = "/usr/share/fonts/truetype/croscore";
  const BuiltinFont* fonts = builtin_fonts().data();
  for (int i = 0; i < 2; ++i) {
    std::string source = read_file(croscore / std::string(fonts[i].file_name));
    // read_file gives an empty string for a missing file, so this stops with the file name when
    // the system font is absent.
    ASSERT_FALSE(source.empty()) << fonts[i].file_name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fonts[i].data), fonts[i].size), source) << fonts[i].file_name;
  }
  // Every font is a TrueType file: sfnt version 1.0.
  for (const BuiltinFont& font : builtin_fonts()) {
    ASSERT_GT(font.size, 4u);
    // The explicit length 4 is needed because the first byte is zero: built from the plain
    // literal, the string would end there and be empty. The size check above keeps the four-byte
    // read inside the font data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(font.data), 4), std::string("\0\1\0\0", 4)) << font.file_name;
  }
}

// Checks out-of-range values one table row at a time. A correctable value must give its message,
// be replaced in the rewritten file and, in most rows, load silently the next time. Rows whose
// expected text is empty pin values that must be accepted as they are.
TEST_F(ConfigLoad, RangeCorrections) {
  YAML::Node base = default_document();
  struct Case {
    const char* what;
    std::function<void(YAML::Node&)> change;
    std::string expected;
    // key path -> value expected in the rewritten file
    std::vector<std::pair<std::vector<std::string>, double>> stored;
    // Two rows turn this off. With method 5, the limit of 500 survives the first load and is out
    // of range for method 0 on the next. With no backends, index 0 still points at nothing after
    // the correction, so the message comes back on each load.
    bool clean_after = true;  // the rewritten file loads without messages
  };
  const std::string time_direction_tail =
      " is not valid. Please edit your config to use available time_direction:\n"
      "    0 = Vertical, Time Ascending, Freq Ascending \n"
      "    1 = Horizontal, Time Ascending, Freq Ascending\n"
      "    2 = Vertical, Time Descending, Freq Ascending \n"
      "    3 = Horizontal, Time Descending, Freq Ascending\n"
      "    4 = Vertical, Time Ascending, Freq Descending \n"
      "    5 = Horizontal, Time Ascending, Freq Descending\n"
      "    6 = Vertical, Time Descending, Freq Descending \n"
      "    7 = Horizontal, Time Descending, Freq Descending\n"
      "  Defaulting to 0\n";
  const std::string backend_tail =
      " is not valid. Please edit your config to use available local_backends:\n"
      "    0 = default\n  Defaulting to 0 = default\n";
  const std::vector<std::string> min_key{"client", "portal", "audible_range", "min"};
  const std::vector<std::string> max_key{"client", "portal", "audible_range", "max"};
  const std::vector<std::string> method_key{"server", "engine", "memory_limit_method"};
  const std::vector<std::string> limit_key{"server", "engine", "memory_limit"};
  const std::vector<std::string> disk_key{"server", "engine", "min_disk_space_GB"};
  const std::vector<std::string> current_key{"server", "current_local_backend"};
  // A YAML::Node is a handle to shared data, so the node returned by value still writes into the
  // document passed in. The parameter is a non-const reference because the non-const index
  // operator can add a missing key.
  auto portal = [](YAML::Node& d) { return d["client"]["portal"]; };
  auto engine = [](YAML::Node& d) { return d["server"]["engine"]; };

  // Expected texts are complete and compared exactly, so they also pin wording, number format and
  // message order. The NaN row matters because ordered comparisons with NaN are false: a check
  // written as "value < 1" would accept it, while the row requires a correction to 1.
  const Case cases[] = {
      {"time_direction 9", [&](YAML::Node& d) { portal(d)["time_direction"] = 9; },
       "* client.portal.time_direction 9" + time_direction_tail, {{{"client", "portal", "time_direction"}, 0}}},
      {"time_direction -1", [&](YAML::Node& d) { portal(d)["time_direction"] = -1; },
       "* client.portal.time_direction -1" + time_direction_tail, {{{"client", "portal", "time_direction"}, 0}}},
      {"time_direction 7 passes", [&](YAML::Node& d) { portal(d)["time_direction"] = 7; }, "",
       {{{"client", "portal", "time_direction"}, 7}}},
      {"audible 3..30000",
       [&](YAML::Node& d) {
         // Each end is corrected on its own: 3 becomes 5 and 30000 becomes 20000. The resulting
         // span of 19995 is wide enough, so no third message about the distance follows.
         portal(d)["audible_range"]["min"] = 3;
         portal(d)["audible_range"]["max"] = 30000;
       },
       "* client.portal.audible_range.min 3 is not valid. Please edit your config to use a value greater than 5\n"
       "  Defaulting to 5\n"
       "* client.portal.audible_range.max 30000 is not valid. Please edit your config to use a value less than "
       "20000\n  Defaulting to 20000\n",
       {{min_key, 5}, {max_key, 20000}}},
      {"audible 100..500",
       [&](YAML::Node& d) {
         // Both values lie within their own bounds, but the span is 400. Neither end can be
         // singled out as wrong, so the pair goes back to the defaults 20 and 10000, not to the
         // outer bounds 5 and 20000.
         portal(d)["audible_range"]["min"] = 100;
         portal(d)["audible_range"]["max"] = 500;
       },
       "* client.portal.audible_range.min/max 100/500 is not valid. Please edit your config to ensure max - min > "
       "1000\n  Defaulting to 20, 10000\n",
       {{min_key, 20}, {max_key, 10000}}},
      {"audible span of exactly 1000 passes",
       [&](YAML::Node& d) {
         // Both numbers are exact in binary floating point, so the difference is exactly 1000 with
         // no rounding, and the row tests the boundary itself.
         portal(d)["audible_range"]["min"] = 20.5;
         portal(d)["audible_range"]["max"] = 1020.5;
       },
       "", {{min_key, 20.5}, {max_key, 1020.5}}},
      {"method 5 leaves the limit unchecked",
       [&](YAML::Node& d) {
         // An unknown method says nothing about which range the limit belongs to, so the load
         // replaces the method with 0 and leaves 500 alone. That is why one message is expected
         // and not two.
         engine(d)["memory_limit_method"] = 5;
         engine(d)["memory_limit"] = 500;
       },
       "* server.engine.memory_limit_method 5 is not valid. Please edit your config to use available "
       "memory_limit_method:\n    0 = percent used\n    1 = percent free\n    2 = GB used\n    3 = GB free\n"
       "  Defaulting to 0\n",
       {{method_key, 0}, {limit_key, 500}},
       false},
      {"method 0 limit 85", [&](YAML::Node& d) { engine(d)["memory_limit"] = 85; },
       "* server.engine.memory_limit 85 is not valid. Please edit your config to use a value between 10 and 80\n"
       "  Defaulting to 80\n",
       {{limit_key, 80}}},
      {"method 0 limit 9.5", [&](YAML::Node& d) { engine(d)["memory_limit"] = 9.5; },
       "* server.engine.memory_limit 9.5 is not valid. Please edit your config to use a value between 10 and 80\n"
       "  Defaulting to 10\n",
       {{limit_key, 10}}},
      {"method 1 limit 95",
       [&](YAML::Node& d) {
         engine(d)["memory_limit_method"] = 1;
         engine(d)["memory_limit"] = 95;
       },
       "* server.engine.memory_limit 95 is not valid. Please edit your config to use a value between 20 and 90\n"
       "  Defaulting to 90\n",
       {{method_key, 1}, {limit_key, 90}}},
      {"method 1 limit 10",
       [&](YAML::Node& d) {
         // Shows that the range follows the method: 10 is the lowest value accepted under method
         // 0, yet under method 1 it is raised to 20.
         engine(d)["memory_limit_method"] = 1;
         engine(d)["memory_limit"] = 10;
       },
       "* server.engine.memory_limit 10 is not valid. Please edit your config to use a value between 20 and 90\n"
       "  Defaulting to 20\n",
       {{limit_key, 20}}},
      {"method 3 limit 0.5 (no upper bound)",
       [&](YAML::Node& d) {
         engine(d)["memory_limit_method"] = 3;
         engine(d)["memory_limit"] = 0.5;
       },
       "* server.engine.memory_limit 0.5 is not valid. Please edit your config to use a value greater than 1\n"
       "  Defaulting to 1\n",
       {{limit_key, 1}}},
      {"method 2 limit 4000 passes",
       [&](YAML::Node& d) {
         // The percentage methods would cut 4000 down to 80 or 90. Methods 2 and 3 count
         // gigabytes, where the table expects a lower bound of 1 and no upper one.
         engine(d)["memory_limit_method"] = 2;
         engine(d)["memory_limit"] = 4000;
       },
       "", {{limit_key, 4000}}},
      {"min disk 0.5", [&](YAML::Node& d) { engine(d)["min_disk_space_GB"] = 0.5; },
       "* server.engine.min_disk_space_GB 0.5 is not valid. Please edit your config to use a value greater than 1\n"
       "  Defaulting to 1\n",
       {{disk_key, 1}}},
      {"min disk NaN", [&](YAML::Node& d) { engine(d)["min_disk_space_GB"] = ".nan"; },
       "* server.engine.min_disk_space_GB nan is not valid. Please edit your config to use a value greater than 1\n"
       "  Defaulting to 1\n",
       {{disk_key, 1}}},
      {"current backend -1", [&](YAML::Node& d) { d["server"]["current_local_backend"] = -1; },
       "* server.current_local_backend -1" + backend_tail, {{current_key, 0}}},
      {"current backend 3 of 2",
       [&](YAML::Node& d) {
         d["server"]["current_local_backend"] = 3;
         // Cloning is essential. Pushing the first entry itself would put two handles to the same
         // node into the list, so setting the name below would rename both, and the emitter would
         // write an anchor and an alias instead of two entries.
         YAML::Node second = YAML::Clone(d["server"]["local_backends"][0]);
         second["name"] = "second";
         d["server"]["local_backends"].push_back(second);
       },
       "* server.current_local_backend 3" + backend_tail, {{current_key, 0}}},
      {"current backend 1 of 2 passes",
       [&](YAML::Node& d) {
         // With two entries the valid indexes are 0 and 1, so 1 is the highest that must pass. The
         // copy keeps the name of the first entry, so equal names do not cause a message either.
         d["server"]["current_local_backend"] = 1;
         d["server"]["local_backends"].push_back(YAML::Clone(d["server"]["local_backends"][0]));
       },
       "", {{current_key, 1}}},
      {"no backends", [&](YAML::Node& d) { d["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence); },
       "* server.current_local_backend 0" + backend_tail, {{current_key, 0}}, false},
      {"language and loglevel",
       [&](YAML::Node& d) {
         d["language"] = 1;
         d["loglevel"] = 3;
       },
       "* Language 1 not supported.\n  Please edit your config to use available language:\n    0 = English\n"
       "  Defaulting to 0 = English\n"
       "* Loglevel 3 not supported.\n  Please edit your config to use available loglevel:\n    2 = info\n"
       "  Defaulting to 2 = info\n",
       {{{"language"}, 0}, {{"loglevel"}, 2}}},
      {"font size 40", [&](YAML::Node& d) { d["imgui"]["font_size"] = 40; },
       "* imgui.font_size 40 is not valid. Please edit your config to use a value between 8 and 32\n"
       "  Defaulting to 13\n",
       {{{"imgui", "font_size"}, 13}}},
      {"font size 7.5", [&](YAML::Node& d) { d["imgui"]["font_size"] = 7.5; },
       "* imgui.font_size 7.5 is not valid. Please edit your config to use a value between 8 and 32\n"
       "  Defaulting to 13\n",
       {{{"imgui", "font_size"}, 13}}},
      {"display sizes",
       [&](YAML::Node& d) {
         // The edits are made server first, but the expected text has the client message first:
         // messages follow the order of the checks, not that of the edits. Zero and a negative
         // value are both refused and replaced by the defaults 1200 and 400.
         d["server"]["imgui"]["display_size"]["width"] = 0;
         d["client"]["portal"]["default_size"]["height"] = -5;
       },
       "* client.portal.default_size.height -5 is not valid. Please edit your config to use a value greater than 0\n"
       "  Defaulting to 400\n"
       "* server.imgui.display_size.width 0 is not valid. Please edit your config to use a value greater than 0\n"
       "  Defaulting to 1200\n",
       {{{"server", "imgui", "display_size", "width"}, 1200}, {{"client", "portal", "default_size", "height"}, 400}}},
  };
  for (const Case& c : cases) {
    Config::reset();
    // Each row edits a deep copy. Copying the node plainly would share its data, and the edits of
    // one row would pile up in the next.
    YAML::Node document = YAML::Clone(base);
    c.change(document);
    write_document(document);
    EXPECT_EQ(start(), c.expected) << c.what;
    YAML::Node file = written();
    // Corrections never touch a usable backend.
    for (const YAML::Node& backend : file["server"]["local_backends"])
      EXPECT_TRUE(backend["enable"].as<bool>()) << c.what;
    for (const auto& [path, value] : c.stored) {
      YAML::Node node = file;
      // reset() points the handle at the child. Plain assignment would write the child into the
      // node it currently refers to and damage the parsed file. For client, portal, time_direction
      // the handle moves from the root down three levels and ends at the scalar.
      for (const std::string& key : path) node.reset(node[key]);
      EXPECT_EQ(node.as<double>(), value) << c.what << ": " << path.back();
    }
    if (c.clean_after) {
      Config::reset();
      EXPECT_EQ(start(), "") << c.what << " (second start)";
    }
  }
}

// A file that cannot be loaded must keep its bytes, so that the user's settings are still there to
// be repaired. Each row writes such a file, loads it, then checks the message, the defaults in
// memory, and that a later write request is refused as well.
TEST_F(ConfigLoad, FilesThatFailToLoadStayUntouched) {
  YAML::Node base = default_document();
  struct Case {
    const char* what;
    // Text and expectation are functions so that they run inside the loop: the text may first
    // prepare directories, and the expectation can look at the file after it has been written.
    std::function<std::string()> text;
    std::function<std::string()> expected;
  };
  // Wraps an edit as a text producer. The inner lambda captures by value because it outlives this
  // call and with it the parameter. It clones the base when invoked, so rows stay independent of
  // one another.
  auto with = [&](std::function<void(YAML::Node&)> change) {
    return [=]() {
      YAML::Node d = YAML::Clone(base);
      change(d);
      return emit(d);
    };
  };
  const std::string parse_text = "language: 0\nimgui: [unclosed\n";
  const Case cases[] = {
      {"syntax error", [&] { return parse_text; },
       [&] {
         // The parser's message is obtained by parsing the same file again, so the expectation
         // does not hard-code yaml-cpp's wording. It also shows that the loader passes that
         // wording on unaltered. This works because the failed load left the file as it was.
         std::string what;
         try {
           YAML::LoadFile(config_path().string());
         } catch (const std::exception& e) {
           what = e.what();
         }
         EXPECT_FALSE(what.empty());
         return "* Unable to parse config file: " + what + "\n";
       }},
      {"empty file", [] { return std::string(); },
       [] {
         // Empty text parses to a null node, which is treated as a map lacking each top-level
         // section. The scalar in the next row has a value of the wrong kind and gets a different,
         // single message.
         return std::string(
             "* .language is missing\n* .loglevel is missing\n* .imgui is missing\n* .share_path is missing\n"
             "* .client is missing\n* .server is missing\n");
       }},
      {"not a map", [] { return std::string("hello"); },
       [] { return std::string("* The config file must hold a map of settings\n"); }},
      {"wrong type", with([](YAML::Node& d) { d["loglevel"] = "abc"; }),
       [] { return std::string("* .loglevel is not type int\n"); }},
      {"scalar for a map", with([](YAML::Node& d) { d["server"]["engine"] = 4; }),
       [] { return std::string("* .server.engine must be a map\n"); }},
      {"missing font", with([](YAML::Node& d) { d["imgui"]["font"] = "Nope.ttf"; }),
       [&] { return "* imgui.font " + (env_.share / "Nope.ttf").string() + " doesn't exist"; }},
      {"font is a directory", with([](YAML::Node& d) { d["imgui"]["font_bold"] = "engine_data"; }),
       [&] { return "* imgui.font_bold " + (env_.share / "engine_data").string() + " is not a file"; }},
      {"font missing from the configured share directory",
       with([&](YAML::Node& d) {
         // The directory is made while the row's text is produced, so it exists when the load
         // checks it. The expected path then shows that a bare font name is resolved against the
         // configured share directory, not the one from the environment.
         fs::create_directories(env_.dir / "other");
         d["share_path"] = (env_.dir / "other").string();
         d["imgui"]["font"] = "Mine.ttf";
       }),
       [&] { return "* imgui.font " + (env_.dir / "other" / "Mine.ttf").string() + " doesn't exist"; }},
      {"missing share_path", with([&](YAML::Node& d) { d["share_path"] = (env_.dir / "gone").string(); }),
       [&] { return "* share_path " + (env_.dir / "gone").string() + " doesn't exist"; }},
      {"unresolved share_path", with([](YAML::Node& d) { d["share_path"] = "${SKYVANE_TEST_UNSET}/s"; }),
       [] {
         return std::string(
             "\n* Unable to resolve ${SKYVANE_TEST_UNSET}/s. SKYVANE_TEST_UNSET not found in environment variables.");
       }},
      {"cacert is a directory",
       with([&](YAML::Node& d) {
         // engine_data exists as a directory in the share because the first start in
         // default_document() created it. The relative cacert therefore resolves to something
         // present that is not a file, which is a different failure from a missing path.
         d["server"]["http_backends"].push_back(YAML::Load(
             "{enable: true, port: 1, host: h, ssl: {enable: true, cacert: engine_data, cert: '', key: ''}}"));
       }),
       [&] { return "* server.http_backends.ssl.cacert " + (env_.share / "engine_data").string() + " is not a file"; }},
      {"decoding fails after the schema passed",
       with([](YAML::Node& d) { d["server"]["local_backends"][0]["authentication"]["method"] = YAML::Load("[a, b]"); }),
       [] { return std::string("* Unable to load config file: "); }},
  };
  for (const Case& c : cases) {
    Config::reset();
    Config::config_errors.clear();
    write_file(config_path(), c.text());
    std::string before = digest();
    std::string errors = start();
    std::string expected = c.expected();
    // This row's message ends in text from the decoder, so it is compared by prefix. The newline
    // count then makes sure that the load produced a single line.
    if (std::string(c.what) == "decoding fails after the schema passed") {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with". The same idiom is used for the other prefix checks.
      EXPECT_EQ(errors.rfind(expected, 0), 0u) << c.what << ": " << errors;
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    } else {
      EXPECT_EQ(errors, expected) << c.what;
    }
    EXPECT_EQ(digest(), before) << c.what;

    // Defaults in force, and later rewrites (window resize, settings change) leave the file alone.
    auto settings = Config::config_struct();
    // The bare name is the built-in default. A path made absolute, or the font named by the row,
    // would mean that parts of the rejected file had been taken over.
    EXPECT_EQ(settings->imgui.font, "Cousine-Regular.ttf") << c.what;
    ASSERT_EQ(settings->server.local_backends.size(), 1u) << c.what;
    // Changing a setting first makes the check meaningful: if the write went through, the file
    // would hold the defaults with width 999 and the digest would differ.
    settings->server.imgui.display_size.width = 999;
    Config::write_instance();
    EXPECT_EQ(digest(), before) << c.what;
    EXPECT_EQ(Config::write_problem().rfind("Settings cannot be saved: " + config_path().string() + " failed to load", 0),
              0u)
        << c.what << ": " << Config::write_problem();
    // Also holds for the rows that name another share_path: a failed load falls back to the
    // directory from the environment, and the fonts are written there.
    EXPECT_EQ(Config::share_path(), env_.share) << c.what;
    expect_fonts_in(env_.share);
  }
}

// Puts good and bad paths into one document to show that they are judged one by one. An unusable
// data directory disables its own backend, the others stay enabled, and the file is still
// rewritten with the resolved paths.
TEST_F(ConfigLoad, PathsAreExpandedAndMadeAbsolute) {
  YAML::Node document = default_document();
  ScopedEnv var("SKYVANE_TEST_ROOT", env_.dir.path().string());
  fs::path cacert_dir = env_.dir / "certs";
  fs::create_directories(cacert_dir);
  write_file(cacert_dir / "ca.pem", "pem");
  write_file(env_.dir / "blocker", "a file");
  // This handle refers to the list inside the document, so the push_back calls below extend the
  // document itself. The default backend stays at index 0 and the four new ones take 1 to 4. They
  // leave out enable, which the load fills in from its directory check.
  YAML::Node local = document["server"]["local_backends"];
  local.push_back(YAML::Load("{authentication: {method: ''}, name: rel, data_directory: data}"));
  local.push_back(YAML::Load("{authentication: {method: ''}, name: env, data_directory: '${SKYVANE_TEST_ROOT}/env'}"));
  local.push_back(YAML::Load("{authentication: {method: ''}, name: unset, data_directory: '${SKYVANE_TEST_UNSET}/x'}"));
  local.push_back(YAML::Load("{authentication: {method: ''}, name: file, data_directory: '${SKYVANE_TEST_ROOT}/blocker'}"));
  YAML::Node http = document["server"]["http_backends"];
  http.push_back(YAML::Load(
      "{enable: true, port: 1, host: a, ssl: {enable: true, cacert: '${SKYVANE_TEST_ROOT}/certs/ca.pem', cert: c, key: k}}"));
  // The certificate file does not exist, yet no message is expected: a missing cacert is
  // tolerated, unlike a directory in its place. Its relative path is still made absolute.
  http.push_back(YAML::Load("{enable: true, port: 2, host: b, ssl: {enable: true, cacert: missing.pem, cert: '', key: ''}}"));
  http.push_back(YAML::Load("{enable: false, port: 3, host: c, ssl: {enable: true, cacert: /no/such/dir/, cert: '', key: ''}}"));
  write_document(document);

  // The two messages stand directly against each other because the unresolved-variable text begins
  // with a newline but does not end with one. The missing certificate and the disabled server add
  // nothing.
  EXPECT_EQ(start(),
            "\n* Unable to resolve ${SKYVANE_TEST_UNSET}/x. SKYVANE_TEST_UNSET not found in environment variables."
            "* server.local_backends.data_directory " + (env_.dir / "blocker").string() + " is not a directory");

  YAML::Node file = written();
  YAML::Node backends = file["server"]["local_backends"];
  ASSERT_EQ(backends.size(), 5u);
  EXPECT_EQ(backends[1]["data_directory"].as<std::string>(), (env_.share / "data").string());
  EXPECT_TRUE(backends[1]["enable"].as<bool>());
  EXPECT_TRUE(fs::is_directory(env_.share / "data"));
  EXPECT_EQ(backends[2]["data_directory"].as<std::string>(), (env_.dir / "env").string());
  EXPECT_TRUE(backends[2]["enable"].as<bool>());
  // The unresolved text is written back unexpanded, so the user's reference to the variable is not
  // lost by the rewrite.
  EXPECT_EQ(backends[3]["data_directory"].as<std::string>(), "${SKYVANE_TEST_UNSET}/x");
  EXPECT_FALSE(backends[3]["enable"].as<bool>());
  EXPECT_FALSE(backends[4]["enable"].as<bool>());
  YAML::Node servers = file["server"]["http_backends"];
  EXPECT_EQ(servers[0]["ssl"]["cacert"].as<std::string>(), (cacert_dir / "ca.pem").string());
  EXPECT_EQ(servers[0]["ssl"]["cert"].as<std::string>(), "c");  // not validated
  EXPECT_EQ(servers[1]["ssl"]["cacert"].as<std::string>(), (env_.share / "missing.pem").string());
  EXPECT_EQ(servers[2]["ssl"]["cacert"].as<std::string>(), "/no/such/dir/");  // disabled: unchecked

  auto settings = Config::config_struct();
  EXPECT_FALSE(settings->server.local_backends[3].enable);
  // The address is derived from the entry's host and port: host a and port 1 give a:1.
  EXPECT_EQ(settings->server.http_backends[0].address, "a:1");
}

// The variable's value is its own reference, so each replacement yields the same text again and
// expansion would not end without a bound. The load must give up, report it and disable the
// backend.
TEST_F(ConfigLoad, SelfReferenceEndsAtTheExpansionBound) {
  YAML::Node document = default_document();
  ScopedEnv loop("SKYVANE_TEST_LOOP", "${SKYVANE_TEST_LOOP}");
  document["server"]["local_backends"][0]["data_directory"] = "${SKYVANE_TEST_LOOP}/d";
  write_document(document);
  std::string expanded;
  // The expected text comes from the expansion function itself, so the test does not depend on the
  // bound or on the exact text. The assertion after it guards against a vacuous pass in which both
  // sides were empty.
  std::string expected = expand_env_vars("${SKYVANE_TEST_LOOP}/d", expanded);
  ASSERT_EQ(expected.rfind("\n* ", 0), 0u);
  EXPECT_EQ(start(), expected);
  EXPECT_FALSE(written()["server"]["local_backends"][0]["enable"].as<bool>());
}

TEST_F(ConfigLoad, UncreatableDataDirectoryOnlyDisablesItsBackend) {
  YAML::Node document = default_document();
  write_file(env_.dir / "plain", "x");
  // A directory cannot be created beneath a regular file, so this fails whatever the permissions
  // of the user running the test.
  document["server"]["local_backends"][0]["data_directory"] = (env_.dir / "plain" / "sub").string();
  document["client"]["portal"]["colormap"] = 3;
  write_document(document);
  EXPECT_EQ(start(), "");  // quiet: creation failures are not messages
  YAML::Node file = written();
  EXPECT_FALSE(file["server"]["local_backends"][0]["enable"].as<bool>());
  // The edited colormap must survive together with enable set to false, which shows that the rest
  // of the document was kept and not replaced by defaults.
  EXPECT_EQ(file["client"]["portal"]["colormap"].as<int>(), 3);
}

TEST_F(ConfigLoad, ValidatorsCalledDirectly) {
  EXPECT_EQ(start(), "");
  write_file(env_.dir / "plain", "x");
  const std::string blocked = (env_.dir / "plain" / "sub").string();
  std::string creation_error;
  try {
    // The same creation is attempted directly to obtain the error text of this platform, which the
    // first table row expects at the end of the message.
    fs::create_directories(blocked);
  } catch (const std::exception& e) {
    creation_error = e.what();
  }
  ASSERT_FALSE(creation_error.empty());

  struct Case {
    const char* what;
    std::function<bool(std::string&)> call;
    std::string path;
    bool result;
    std::string expected;
  };
  // The flags are captured by value because the returned lambda outlives this call. Quiet
  // suppresses the report of a failed creation, but not the message for a path that exists and is
  // not a directory; the table has a row for each.
  auto directory = [](bool create, bool quiet) {
    return [=](std::string& p) { return Config::validate_directory(p, "k", create, quiet); };
  };
  // For a missing file, the flag decides between success without a message and failure with one.
  auto file = [](bool required) { return [=](std::string& p) { return Config::validate_file_in_share(p, "k", required); }; };
  const Case cases[] = {
      {"uncreatable, reported", directory(true, false), blocked, false,
       "* k " + blocked + " doesn't exist and could not be created: " + creation_error},
      {"uncreatable, quiet", directory(true, true), blocked, false, ""},
      {"missing, no create", directory(false, false), (env_.dir / "gone").string(), false,
       "* k " + (env_.dir / "gone").string() + " doesn't exist"},
      {"a file, even quiet", directory(true, true), (env_.dir / "plain").string(), false,
       "* k " + (env_.dir / "plain").string() + " is not a directory"},
      {"created", directory(true, false), (env_.dir / "new" / "dir").string(), true, ""},
      {"optional file missing", file(false), (env_.dir / "none.pem").string(), true, ""},
      {"required file missing", file(true), (env_.dir / "none.pem").string(), false,
       "* k " + (env_.dir / "none.pem").string() + " doesn't exist"},
  };
  for (const Case& c : cases) {
    Config::config_errors.clear();
    // The validators take the path by mutable reference, so they work on a copy and the table
    // stays constant.
    std::string path = c.path;
    EXPECT_EQ(c.call(path), c.result) << c.what;
    EXPECT_EQ(Config::config_errors, c.expected) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(env_.dir / "new" / "dir"));
}

// The share directory named in the file takes over for fonts and relative names, while the
// settings file stays in the directory where it was found. The space in the directory name also
// covers paths that contain blanks.
TEST_F(ConfigLoad, ConfiguredShareDirectoryGetsTheFonts) {
  YAML::Node document = default_document();
  fs::path other = env_.dir / "other share";
  fs::create_directories(other);
  document["share_path"] = other.string();
  write_document(document);
  EXPECT_EQ(start(), "");
  EXPECT_EQ(Config::share_path(), other);
  EXPECT_EQ(Config::config_file_path, config_path().string());  // the file stays where it was found
  EXPECT_EQ(written()["imgui"]["font"].as<std::string>(), (other / "Cousine-Regular.ttf").string());
  expect_fonts_in(other);
  EXPECT_FALSE(fs::exists(other / "skyvane_config.yml"));
}

// User fonts, inside or outside the share directory, must keep their content, because the built-in
// fonts are written under their own file names. The reverse holds too: a file with a built-in name
// is overwritten, as the damaged font at the end shows.
TEST_F(ConfigLoad, FontsAreWrittenOnlyUnderTheirOwnNames) {
  YAML::Node document = default_document();
  write_file(env_.share / "Mine.ttf", "my own font");
  write_file(env_.dir / "outside.ttf", "outside");
  document["imgui"]["font"] = "Mine.ttf";
  document["imgui"]["font_bold"] = (env_.dir / "outside.ttf").string();
  write_document(document);
  EXPECT_EQ(start(), "");
  EXPECT_EQ(read_file(env_.share / "Mine.ttf"), "my own font");
  EXPECT_EQ(read_file(env_.dir / "outside.ttf"), "outside");
  expect_fonts_in(env_.share);
  auto settings = Config::config_struct();
  EXPECT_EQ(settings->imgui.font, (env_.share / "Mine.ttf").string());
  EXPECT_EQ(settings->imgui.font_bold, (env_.dir / "outside.ttf").string());

  // A damaged font is restored by the next rewrite.
  write_file(env_.share / "fa-solid-900.ttf", "damaged");
  Config::write_instance();
  expect_fonts_in(env_.share);
}

TEST_F(ConfigLoad, WriteInstanceRewritesTheCurrentSettings) {
  EXPECT_EQ(start(), "");
  // The pointer refers to the settings that Config itself holds, so changes made through it are
  // picked up by write_instance() without being handed back.
  auto settings = Config::config_struct();
  settings->server.imgui.display_size = {1600, 900};
  settings->server.engine.iq_default = true;
  Config::write_instance();
  YAML::Node file = written();
  EXPECT_EQ(file["server"]["imgui"]["display_size"]["width"].as<int>(), 1600);
  EXPECT_EQ(file["server"]["imgui"]["display_size"]["height"].as<int>(), 900);
  EXPECT_TRUE(file["server"]["engine"]["iq_default"].as<bool>());
  EXPECT_FALSE(fs::exists(config_path().string() + ".tmp"));
  EXPECT_EQ(Config::write_problem(), "");
}

// A write that fails is kept for the settings window until one succeeds.
TEST_F(ConfigLoad, FailedWriteIsReportedUntilAWriteSucceeds) {
  EXPECT_EQ(start(), "");
  // The file has to go first, since a directory cannot be created where a regular file stands. The
  // child inside matters as well: it keeps the directory from being empty.
  fs::remove(config_path());
  fs::create_directories(config_path() / "blocker");  // the rename cannot replace it
  Config::write_instance();
  EXPECT_EQ(Config::write_problem().rfind("Unable to write config file " + config_path().string() + ": ", 0), 0u)
      << Config::write_problem();
  // Removing the obstacle does not clear the stored problem by itself; the successful write after
  // it does.
  fs::remove_all(config_path());
  Config::write_instance();
  EXPECT_EQ(Config::write_problem(), "");
  EXPECT_TRUE(fs::is_regular_file(config_path()));
}

TEST_F(ConfigLoad, ResetEmptiesTheSettings) {
  EXPECT_THROW(Config::config_struct(), std::runtime_error);
  // EXPECT_THROW checks the type alone, so the call is repeated here to compare the message. SetUp
  // has already reset Config, which is why it throws before any start.
  try {
    Config::config_struct();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config::config_struct is null");
  }
  start();
  EXPECT_NO_THROW(Config::config_struct());
  Config::reset();
  EXPECT_THROW(Config::config_struct(), std::runtime_error);
  std::string before = read_file(config_path());
  Config::write_instance();  // logs and writes nothing
  EXPECT_EQ(read_file(config_path()), before);
}

// Runs without the fixture, since the path functions work on a default ConfigStruct and the
// environment, with no loaded Config. A plain name maps to a png below shareable_tags, while a
// name that climbs out of the directory must throw. The creating variant makes the parent
// directory but not the file, so file_exists stays false until something is written.
TEST(ConfigStruct, ShareableTagPath) {
  TestShare env;
  ConfigStruct settings;
  EXPECT_EQ(shareable_tag_path(settings, "abc"), env.share / "shareable_tags" / "abc.png");
  EXPECT_THROW(shareable_tag_path(settings, "../../escape"), std::runtime_error);
  fs::path created = shareable_tag_path_create(settings, "abc");
  EXPECT_TRUE(fs::is_directory(created.parent_path()));
  EXPECT_FALSE(file_exists(created));
  write_file(created, "png");
  EXPECT_TRUE(file_exists(created));
}
