/*
 * Checks the value type that database items are made of, the map that holds such values by name,
 * and the check on number text. A value has one kind at a time: a getter for another kind gives an
 * empty result, and a setter replaces both kind and content. The map must treat missing and
 * duplicate names as std::map does. number_text_problem returns no value for text the database can
 * store, and a reason otherwise.
 */
#include "platform/aws/attribute_value.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AttributeValue, GettersOfAnotherKindAreEmpty) {
  struct Case {
    const char* name;
    AttributeValue value;
    AttributeKind kind;
  };
  const Case cases[] = {
      {.name = "S", .value = AttributeValue::make_s("text"), .kind = AttributeKind::S},
      {.name = "N", .value = AttributeValue::make_n("12"), .kind = AttributeKind::N},
      {.name = "BOOL", .value = AttributeValue::make_bool(true), .kind = AttributeKind::BOOL},
      {.name = "M",
       .value = AttributeValue::make_m({{"a", AttributeValue::make_s("x")}}),
       .kind = AttributeKind::M},
      {.name = "L",
       .value = AttributeValue::make_l({AttributeValue::make_n("1")}),
       .kind = AttributeKind::L},
      {.name = "NULL", .value = AttributeValue::make_null(), .kind = AttributeKind::NUL},
      {.name = "unset", .value = AttributeValue(), .kind = AttributeKind::NotSet},
  };
  // All rows go through the same getters, so every mismatch of kind and getter is covered. For the
  // N row, get_n() gives "12" while get_s() gives an empty string, get_bool() gives false and both
  // containers have size 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.get_s(), c.kind == AttributeKind::S ? "text" : "");
    EXPECT_EQ(c.value.get_n(), c.kind == AttributeKind::N ? "12" : "");
    EXPECT_EQ(c.value.get_bool(), c.kind == AttributeKind::BOOL);
    EXPECT_EQ(c.value.get_m().size(), c.kind == AttributeKind::M ? 1u : 0u);
    EXPECT_EQ(c.value.get_l().size(), c.kind == AttributeKind::L ? 1u : 0u);
    EXPECT_EQ(c.value.is_null(), c.kind == AttributeKind::NUL);
    // The enumerator is spelled NUL, but its name must be "NULL", the type key used in the JSON
    // form. The unset kind has an empty name.
    EXPECT_EQ(std::string(attribute_kind_name(c.kind)), c.kind == AttributeKind::NotSet ? "" : c.name);
  }
}

TEST(AttributeValue, SettersReplaceTheKind) {
  AttributeValue v = AttributeValue::make_s("old");
  v.set_n("5");
  EXPECT_EQ(v.kind(), AttributeKind::N);
  EXPECT_EQ(v.get_s(), "");
  EXPECT_EQ(v.get_n(), "5");
  v.set_bool(false);
  // The kind must change even though the new value is false, because get_bool() alone cannot tell
  // a stored false from a value of another kind.
  EXPECT_EQ(v.kind(), AttributeKind::BOOL);
  EXPECT_EQ(v.get_n(), "");
}

TEST(AttributeValue, MapValuesAreDeepCopies) {
  AttributeMap inner{{"x", AttributeValue::make_n("1")}};
  AttributeValue a = AttributeValue::make_m(inner);
  AttributeValue b = a;
  // The nested map is copied into a local, edited there and put back, so b changes only through
  // set_m.
  AttributeMap changed = b.get_m();
  changed["x"] = AttributeValue::make_n("2");
  b.set_m(changed);
  // If a and b shared one nested map that set_m wrote into, this would read "2" as well.
  EXPECT_EQ(a.get_m().at("x").get_n(), "1");
  EXPECT_EQ(b.get_m().at("x").get_n(), "2");
  EXPECT_NE(a, b);
  // A value set from its own nested map keeps the content.
  AttributeValue nested = AttributeValue::make_m({{"m", a}});
  // The new content comes from inside the map that is being replaced, so it must survive the
  // release of the old one. Afterwards x sits at the top level, where m was before.
  nested.set_m(nested.get_m().at("m").get_m());
  EXPECT_EQ(nested.get_m().at("x").get_n(), "1");
}

TEST(AttributeMap, MissingNameThrowsMapAt) {
  const AttributeMap item{{"present", AttributeValue::make_s("yes")}};
  EXPECT_EQ(item.at("present").get_s(), "yes");
  try {
    (void)item.at("absent");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // This is the text that libstdc++ gives for std::map::at, so the assertion depends on that
    // standard library's wording.
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST(AttributeMap, EmplaceKeepsAnExistingEntry) {
  AttributeMap item;
  EXPECT_TRUE(item.emplace("a", AttributeValue::make_s("first")).second);
  // The second part of the result is false when the name is taken. The stored value stays, so code
  // that wants to overwrite has to assign instead.
  EXPECT_FALSE(item.emplace("a", AttributeValue::make_s("second")).second);
  EXPECT_EQ(item.at("a").get_s(), "first");
}

TEST(NumberText, DatabaseLimits) {
  struct Case {
    const char* text;
    const char* problem; // nullptr: storable
  };
  const std::string digits38(38, '9');
  const std::string digits39(39, '9');
  // 126 characters but a single significant digit, since trailing zeros do not count. It shows
  // that the digit limit and the magnitude limit are checked apart.
  const std::string ten_to_125 = "1" + std::string(125, '0');
  const std::string ten_to_126 = "1" + std::string(126, '0');
  const std::string digits38_point = digits38 + ".000000";
  // 37 ones and then "12" make 39 significant digits. The zero before the point does not count.
  const std::string long_fraction = "0." + std::string(37, '1') + "12";
  // The lower magnitude bound is inclusive and the upper one is not: 1E-130 passes, while 1E+126
  // fails just above 9.99...E+125. Zero is storable although it lies below the lower bound. The
  // long plain decimal shows that magnitude is judged by value and not only by a written exponent.
  const Case cases[] = {
      {"0", nullptr},
      {"-0.000000", nullptr},
      {"1.500000", nullptr},
      {"18446744073709551615", nullptr},
      {"-9223372036854775808", nullptr},
      {digits38.c_str(), nullptr},
      {digits38_point.c_str(), nullptr},       // trailing zeros are not significant
      {ten_to_125.c_str(), nullptr},           // one digit, magnitude 1e125
      {"9.9999999999999999999999999999999999999E+125", nullptr},
      {"1E-130", nullptr},
      {"-1e-130", nullptr},
      {digits39.c_str(), "more than 38 significant digits"},
      {long_fraction.c_str(), "more than 38 significant digits"},
      {ten_to_126.c_str(), "magnitude outside 1e-130 to 1e126"},
      {"1E+126", "magnitude outside 1e-130 to 1e126"},
      {"1E-131", "magnitude outside 1e-130 to 1e126"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000001",
       "magnitude outside 1e-130 to 1e126"},
      {"inf", "not a decimal number"},
      {"-nan", "not a decimal number"},
      {"", "not a decimal number"},
      {"1.2.3", "not a decimal number"},
      {"12abc", "not a decimal number"},
      {"1e", "not a decimal number"},
      {"+1", "not a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto problem = number_text_problem(c.text);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      // Stops the test here when no problem was reported, because the next line dereferences the
      // optional.
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(*problem, c.problem);
    }
  }
}

} // namespace
