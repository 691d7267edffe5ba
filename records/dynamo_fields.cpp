/*
 * Converts tag bounds and numbers between C++ values and the attribute forms of the database.
 * Reading walks the nested maps and parses each N text with stod. Writing formats the value as
 * text first, and every dynamo_number overload then passes through checked_number, which throws
 * before an attribute is made from a number that cannot be stored.
 */
#include "records/dynamo_fields.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace {

// The text is what gets stored; the value serves the finiteness test and the short form in the
// second message. Finiteness is tested first, so an infinity or NaN is reported as such and not as
// badly formed text.
AttributeValue checked_number(const std::string& attribute, std::string text, double value) {
  if (!std::isfinite(value)) {
    throw std::runtime_error(fmt::format("Cannot store {} = {} as a database number: not finite",
                                         attribute, text));
  }
  if (const auto problem = number_text_problem(text)) {
    // The text of a huge double runs to hundreds of digits: show the value.
    throw std::runtime_error(fmt::format("Cannot store {} = {:g} as a database number: {}",
                                         attribute, value, *problem));
  }
  return AttributeValue::make_n(std::move(text));
}

double min_max(const AttributeMap& range, const char* which) {
  return std::stod(range.at(which).get_n());
}

} // namespace

TagBounds tagBoundsFromDynamo(const AttributeMap& map) {
  TagBounds bounds;
  const AttributeMap& time = map.at("time").get_m();
  bounds.time_min = min_max(time, "min");
  bounds.time_max = min_max(time, "max");
  const AttributeMap& freq = map.at("freq").get_m();
  bounds.freq_min = min_max(freq, "min");
  bounds.freq_max = min_max(freq, "max");
  const AttributeMap& power = map.at("power").get_m();
  bounds.power_min = min_max(power, "min");
  bounds.power_max = min_max(power, "max");
  return bounds;
}

AttributeValue dynamo_number(const std::string& attribute, uint64_t value) {
  // Rounding in the cast does not reach the database: 9007199254740993 becomes 9007199254740992 as
  // a double, but the stored text keeps every digit.
  return checked_number(attribute, std::to_string(value), static_cast<double>(value));
}

AttributeValue dynamo_number(const std::string& attribute, int64_t value) {
  return checked_number(attribute, std::to_string(value), static_cast<double>(value));
}

AttributeValue dynamo_number(const std::string& attribute, int32_t value) {
  return checked_number(attribute, std::to_string(value), static_cast<double>(value));
}

AttributeValue dynamo_number(const std::string& attribute, double value) {
  // The first call only measures: 1.5 becomes "1.500000", length 8. The second is given one byte
  // more for the terminator, which lands on the string's own. Six decimals are kept, so 0.0000001
  // is stored as "0.000000".
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return checked_number(attribute, std::move(text), value);
}
