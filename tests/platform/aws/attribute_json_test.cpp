/*
 * Checks the conversion between the database's typed JSON and AttributeValue in both directions,
 * and the errors for input that does not fit. Accepted examples are parsed and written back to the
 * same text, while refused ones must end in a std::runtime_error with an exact message. Where a
 * message names the path of the bad value, the tests also fix how that path is spelled.
 */
#include "platform/aws/attribute_json.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Examples of the database's JSON form as its API reference documents them.
TEST(AttributeJson, DocumentedValueExamples) {
  // The json text is both the input and the expected output, so it has to be written as dump()
  // prints it: no spaces, and keys in sorted order. In the map case the value is built with Name
  // first, but the text has Age first.
  struct Case {
    const char* json;
    AttributeValue value;
  };
  const Case cases[] = {
      {R"({"S":"Hello"})", AttributeValue::make_s("Hello")},
      {R"({"N":"123.45"})", AttributeValue::make_n("123.45")},
      {R"({"BOOL":true})", AttributeValue::make_bool(true)},
      {R"({"NULL":true})", AttributeValue::make_null()},
      {R"({"M":{"Age":{"N":"35"},"Name":{"S":"Joe"}}})",
       AttributeValue::make_m(
           {{"Name", AttributeValue::make_s("Joe")}, {"Age", AttributeValue::make_n("35")}})},
      {R"({"L":[{"S":"Cookies"},{"S":"Coffee"},{"N":"3.14159"}]})",
       AttributeValue::make_l({AttributeValue::make_s("Cookies"), AttributeValue::make_s("Coffee"),
                               AttributeValue::make_n("3.14159")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto parsed = attribute_value_from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(parsed, c.value);
    EXPECT_EQ(attribute_value_to_json(c.value).dump(), c.json);
  }
}

TEST(AttributeJson, ItemRoundTrip) {
  // The keys are sorted at each level, since the text must come back byte for byte.
  const char* text =
      R"({"AlbumTitle":{"S":"Somewhat Famous"},"Artist":{"S":"No One You Know"},)"
      R"("Awards":{"N":"1"},"Info":{"M":{"tags":{"L":[{"S":"a"},{"BOOL":false}]}}},)"
      R"("SongTitle":{"S":"Call Me Today"}})";
  const AttributeMap item = attribute_map_from_json_text(text);
  ASSERT_EQ(item.size(), 5u);
  EXPECT_EQ(item.at("Artist").get_s(), "No One You Know");
  EXPECT_EQ(item.at("Awards").get_n(), "1");
  EXPECT_FALSE(item.at("Info").get_m().at("tags").get_l().at(1).get_bool());
  EXPECT_EQ(item.at("Info").get_m().at("tags").get_l().at(1).kind(), AttributeKind::BOOL);
  EXPECT_EQ(attribute_map_to_json_text(item), text);
}

TEST(AttributeJson, MalformedFormsAreRefused) {
  // The path in a message starts at the attribute's name; a map key adds .key and a list index
  // adds [i]. A bad second element of the list b inside the map a is thus reported at a.b[1].
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"a":{"N":5}})", "Attribute value at a of type N must hold its number as a string"},
      {R"({"a":{"S":1}})", "Attribute value at a of type S must hold a string"},
      {R"({"a":{"BOOL":"true"}})", "Attribute value at a of type BOOL must hold true or false"},
      {R"({"a":{"NULL":false}})", "Attribute value at a of type NULL must hold true"},
      {R"({"a":{"M":[]}})", "Attribute value at a of type M must hold an object"},
      {R"({"a":{"L":{}}})", "Attribute value at a of type L must hold an array"},
      {R"({"a":{"SS":["x"]}})", "Unsupported attribute type SS at a"},
      {R"({"a":{"S":"x","N":"1"}})", "Attribute value at a must be an object with exactly one type key"},
      {R"({"a":{}})", "Attribute value at a must be an object with exactly one type key"},
      {R"({"a":"plain"})", "Attribute value at a must be an object with exactly one type key"},
      {R"({"a":{"M":{"b":{"L":[{"S":"ok"},{"N":true}]}}}})",
       "Attribute value at a.b[1] of type N must hold its number as a string"},
      {R"([])", "Attribute map is not a JSON object"},
      {R"({"a":)", "Attribute map text is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Only std::runtime_error is caught. nlohmann's own parse error does not derive from it, so
    // for the truncated text it would escape here if it were not translated.
    try {
      (void)attribute_map_from_json_text(c.json);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The database nests documents at most 32 levels deep; one level more is
// refused, naming where, before the recursion can reach the stack's end.
TEST(AttributeJson, NestingEndsAt32Levels) {
  struct Case {
    const char* what;
    const char* open;   // one level
    const char* close;
    const char* step;   // its part of the path
    int levels;         // of the value at "a" and below
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"32 maps", R"({"M":{"x":)", "}}", ".x", 32, ""},
      {"33 maps", R"({"M":{"x":)", "}}", ".x", 33, " is nested more than 32 levels deep"},
      {"32 lists", R"({"L":[)", "]}", "[0]", 32, ""},
      {"33 lists", R"({"L":[)", "]}", "[0]", 33, " is nested more than 32 levels deep"},
  };
  for (const auto& c : cases) {
    std::string value = R"({"S":"deep"})", path = "a";
    // The string itself counts as one level, so the loop starts at 1: 32 levels are 31 containers
    // around the string, 33 levels are 32.
    for (int i = 1; i < c.levels; ++i) value = c.open + value + c.close;
    // The refused value is on the 33rd level, 32 steps below a, whatever the kind of container.
    for (int i = 0; i < 32; ++i) path += c.step;
    const std::string item = R"({"a":)" + value + "}";
    if (!*c.error) {
      EXPECT_NO_THROW((void)attribute_map_from_json_text(item)) << c.what;
      continue;
    }
    try {
      (void)attribute_map_from_json_text(item);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Attribute value at " + path + c.error) << c.what;
    }
  }
}

// A default-constructed value has no type to write as its key, and an object without a type key
// would be refused on reading.
TEST(AttributeJson, UnsetValueCannotBeWritten) {
  EXPECT_THROW((void)attribute_value_to_json(AttributeValue()), std::runtime_error);
}

} // namespace
