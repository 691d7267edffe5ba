/*
 * Implements a tagged value whose kind_ decides which of the content members counts. Setters reset
 * the whole object before storing the new kind and content, so nothing of the former kind remains,
 * and the make functions go through those setters. Getters check the kind and fall back to shared
 * empty objects. The number check at the end works on text alone and is not called by the setters,
 * so set_n stores whatever it is given.
 */
#include "platform/aws/attribute_value.h"

#include <cctype>

namespace {

// The static object lets a getter return a reference that stays valid after the call, even when
// the kind does not match.
const std::string& empty_text() {
  static const std::string text;
  return text;
}

const AttributeMap& empty_map() {
  static const AttributeMap map;
  return map;
}

const AttributeList& empty_list() {
  static const AttributeList list;
  return list;
}

} // namespace

// The map sits behind a unique_ptr and needs a deep copy; the pointer stays null when the source
// has no map.
AttributeValue::AttributeValue(const AttributeValue& other)
    : kind_(other.kind_),
      text_(other.text_),
      flag_(other.flag_),
      map_(other.map_ ? std::make_unique<AttributeMap>(*other.map_) : nullptr),
      list_(other.list_) {}

AttributeValue::AttributeValue(AttributeValue&& other) noexcept = default;

AttributeValue& AttributeValue::operator=(const AttributeValue& other) {
  if (this != &other) {
    // Copying first matters when other lives inside this value's own map or list, since
    // overwriting this value would destroy it. It also leaves this value unchanged if the copy
    // throws.
    AttributeValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

AttributeValue& AttributeValue::operator=(AttributeValue&& other) noexcept = default;

AttributeValue::~AttributeValue() = default;

AttributeValue AttributeValue::make_s(std::string text) {
  AttributeValue v;
  v.set_s(std::move(text));
  return v;
}

AttributeValue AttributeValue::make_n(std::string decimal_text) {
  AttributeValue v;
  v.set_n(std::move(decimal_text));
  return v;
}

AttributeValue AttributeValue::make_bool(bool value) {
  AttributeValue v;
  v.set_bool(value);
  return v;
}

AttributeValue AttributeValue::make_m(AttributeMap map) {
  AttributeValue v;
  v.set_m(std::move(map));
  return v;
}

AttributeValue AttributeValue::make_l(AttributeList list) {
  AttributeValue v;
  v.set_l(std::move(list));
  return v;
}

AttributeValue AttributeValue::make_null() {
  AttributeValue v;
  v.set_null();
  return v;
}

// The text arrives by value, so passing this value's own get_s() works: the copy is made before
// the reset.
AttributeValue& AttributeValue::set_s(std::string text) {
  *this = AttributeValue();
  kind_ = AttributeKind::S;
  text_ = std::move(text);
  return *this;
}

AttributeValue& AttributeValue::set_n(std::string decimal_text) {
  *this = AttributeValue();
  kind_ = AttributeKind::N;
  text_ = std::move(decimal_text);
  return *this;
}

AttributeValue& AttributeValue::set_bool(bool value) {
  *this = AttributeValue();
  kind_ = AttributeKind::BOOL;
  flag_ = value;
  return *this;
}

AttributeValue& AttributeValue::set_m(AttributeMap map) {
  // The argument may live inside this value: move it out before clearing.
  auto held = std::make_unique<AttributeMap>(std::move(map));
  *this = AttributeValue();
  kind_ = AttributeKind::M;
  map_ = std::move(held);
  return *this;
}

AttributeValue& AttributeValue::set_l(AttributeList list) {
  AttributeList held = std::move(list);
  *this = AttributeValue();
  kind_ = AttributeKind::L;
  list_ = std::move(held);
  return *this;
}

AttributeValue& AttributeValue::set_null() {
  *this = AttributeValue();
  kind_ = AttributeKind::NUL;
  return *this;
}

const std::string& AttributeValue::get_s() const {
  return kind_ == AttributeKind::S ? text_ : empty_text();
}

const std::string& AttributeValue::get_n() const {
  return kind_ == AttributeKind::N ? text_ : empty_text();
}

bool AttributeValue::get_bool() const { return kind_ == AttributeKind::BOOL && flag_; }

const AttributeMap& AttributeValue::get_m() const {
  // The null test covers a moved-from value, which keeps kind M while its map pointer is gone.
  return kind_ == AttributeKind::M && map_ ? *map_ : empty_map();
}

const AttributeList& AttributeValue::get_l() const {
  return kind_ == AttributeKind::L ? list_ : empty_list();
}

bool AttributeValue::operator==(const AttributeValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case AttributeKind::S:
    // Numbers compare as text, so "1" and "1.0" are different.
    case AttributeKind::N: return text_ == other.text_;
    case AttributeKind::BOOL: return flag_ == other.flag_;
    case AttributeKind::M: return get_m() == other.get_m();
    case AttributeKind::L: return list_ == other.list_;
    case AttributeKind::NotSet:
    case AttributeKind::NUL: return true;
  }
  return false;
}

const char* attribute_kind_name(AttributeKind kind) {
  switch (kind) {
    case AttributeKind::S: return "S";
    case AttributeKind::N: return "N";
    case AttributeKind::BOOL: return "BOOL";
    case AttributeKind::M: return "M";
    case AttributeKind::L: return "L";
    case AttributeKind::NUL: return "NULL";
    case AttributeKind::NotSet: break;
  }
  return "";
}

// Scans the sign, mantissa and optional exponent by hand, then judges digit count and size without
// converting to a floating type. For "0.0125" the digits are "00125" and point is 1; the first
// non-zero digit is at index 2, so there are 3 significant digits and the magnitude is 1 - 2 - 1 +
// 0 = -2, as in 1.25e-2.
std::optional<std::string> number_text_problem(std::string_view text) {
  constexpr int kMaxDigits = 38;
  constexpr long kMinExponent = -130; // smallest magnitude 1e-130
  constexpr long kMaxExponent = 125;  // largest magnitude just below 1e126

  size_t pos = 0;
  // A leading plus is not skipped, so "+5" fails for having no digits.
  if (pos < text.size() && text[pos] == '-') ++pos;
  std::string digits;  // mantissa digits with the decimal point removed
  long point = -1;     // number of mantissa digits before the decimal point
  bool any_digit = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
      any_digit = true;
    } else if (c == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else {
      // A second point or any other character ends the mantissa; unless it starts an exponent, the
      // end-of-text check rejects it, as with "1.2.3".
      break;
    }
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, "." does not.
  if (!any_digit) return "not a decimal number";
  if (point < 0) point = static_cast<long>(digits.size());

  long exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
    }
    const size_t start = pos;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
      // Growth stops once the value reaches 100,000, so it never exceeds 999,999 and cannot
      // overflow; further digits are still consumed.
      if (exponent < 100000) exponent = exponent * 10 + (text[pos] - '0');
    }
    if (pos == start) return "not a decimal number";
    if (negative) exponent = -exponent;
  }
  if (pos != text.size()) return "not a decimal number";

  const size_t first = digits.find_first_not_of('0');
  // Zero has no significant digit and passes with any exponent, such as "0e999".
  if (first == std::string::npos) return std::nullopt; // zero
  const size_t last = digits.find_last_not_of('0');
  // Zeros at either end do not count, but inner ones do: "1200" has 2 significant digits, "1002"
  // has 4.
  if (static_cast<long>(last - first + 1) > kMaxDigits) {
    return "more than 38 significant digits";
  }
  // Decimal exponent of the first significant digit: d.ddd x 10^magnitude.
  const long magnitude = point - static_cast<long>(first) - 1 + exponent;
  // "9.9e125" has magnitude 125 and passes; "1e126" fails.
  if (magnitude < kMinExponent || magnitude > kMaxExponent) {
    return "magnitude outside 1e-130 to 1e126";
  }
  return std::nullopt;
}
