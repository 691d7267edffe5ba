/*
 * Tests the conversion between database attributes and numbers in both directions.
 * tagBoundsFromDynamo reads three nested min/max maps into a TagBounds and throws on a missing or
 * unreadable part; dynamo_number writes a number as decimal text and refuses what the database
 * could not hold. The tests compare exact texts, for the numbers as well as for the errors.
 */
#include "records/dynamo_fields.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// Takes text because an N attribute carries its number as a string, which also lets a test pass
// something that is not a number.
AttributeValue range(const char* min, const char* max) {
  return AttributeValue::make_m(
      {{"min", AttributeValue::make_n(min)}, {"max", AttributeValue::make_n(max)}});
}

TEST(TagBoundsFromDynamo, ReadsTheThreeRanges) {
  const AttributeMap map{{"time", range("1", "2")},
                         {"freq", range("3", "4")},
                         {"power", range("-5", "6")}};
  const TagBounds b = tagBoundsFromDynamo(map);
  EXPECT_EQ(b.time_min, 1);
  EXPECT_EQ(b.time_max, 2);
  EXPECT_EQ(b.freq_min, 3);
  EXPECT_EQ(b.freq_max, 4);
  EXPECT_EQ(b.power_min, -5);
  EXPECT_EQ(b.power_max, 6);
}

TEST(TagBoundsFromDynamo, Failures) {
  struct Case {
    const char* name;
    AttributeMap map;
    const char* error;
  };
  // The expected strings are the what() texts that libstdc++ gives for a failed map::at and stod,
  // so another standard library may word them differently. A value of the wrong kind fails the
  // same way as a missing key or an unreadable number.
  const Case cases[] = {
      {"no power", {{"time", range("1", "2")}, {"freq", range("3", "4")}}, "map::at"},
      {"no max",
       {{"time", range("1", "2")},
        {"freq", AttributeValue::make_m({{"min", AttributeValue::make_n("3")}})},
        {"power", range("-5", "6")}},
       "map::at"},
      {"range stored as S",
       {{"time", AttributeValue::make_s("1-2")}, {"freq", range("3", "4")},
        {"power", range("-5", "6")}},
       "map::at"},
      {"bad number",
       {{"time", range("1", "later")}, {"freq", range("3", "4")}, {"power", range("-5", "6")}},
       "stod"},
      {"number stored as S",
       {{"time", range("1", "2")},
        {"freq", AttributeValue::make_m({{"min", AttributeValue::make_s("3")},
                                         {"max", AttributeValue::make_n("4")}})},
        {"power", range("-5", "6")}},
       "stod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)tagBoundsFromDynamo(c.map);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(DynamoNumber, Texts) {
  struct Case {
    const char* name;
    AttributeValue value;
    const char* text;
  };
  // %f keeps six decimals, so 4e-7 becomes zero, and the negative one keeps its sign. 1e38 prints
  // 38 digits before the point, which still fits the limit. The 64-bit extremes must stay exact,
  // which a detour through double would not give: it would turn the u64 maximum into
  // 18446744073709551616.
  const Case cases[] = {
      {"double %f", dynamo_number("x", 1.5), "1.500000"},
      {"zero double", dynamo_number("x", 0.0), "0.000000"},
      {"tiny double", dynamo_number("x", 4e-7), "0.000000"},
      {"negative tiny double", dynamo_number("x", -4e-7), "-0.000000"},
      {"smallest positive double", dynamo_number("x", std::numeric_limits<double>::denorm_min()),
       "0.000000"},
      {"1e38", dynamo_number("x", 1e38), "99999999999999997748809823456034029568.000000"},
      {"u64 max", dynamo_number("x", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"i64 min", dynamo_number("x", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"i32", dynamo_number("x", int32_t{-1}), "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), AttributeKind::N);
    EXPECT_EQ(c.value.get_n(), c.text);
  }
}

TEST(DynamoNumber, RefusesWhatTheDatabaseCannotStore) {
  struct Case {
    double value;
    const char* message;
  };
  // 1e39 is the near miss: it needs 39 digits, one over the limit. The message shows the value in
  // short form, so the largest double appears as 1.79769e+308.
  const Case cases[] = {
      {std::numeric_limits<double>::max(),
       "Cannot store bounds.power.min = 1.79769e+308 as a database number: more than 38 "
       "significant digits"},
      {1e39, "Cannot store bounds.power.min = 1e+39 as a database number: more than 38 significant digits"},
      {-std::numeric_limits<double>::max(),
       "Cannot store bounds.power.min = -1.79769e+308 as a database number: more than 38 "
       "significant digits"},
      {std::numeric_limits<double>::infinity(),
       "Cannot store bounds.power.min = inf as a database number: not finite"},
      {std::numeric_limits<double>::quiet_NaN(),
       "Cannot store bounds.power.min = nan as a database number: not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      (void)dynamo_number("bounds.power.min", c.value);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

} // namespace
