#pragma once
// A database attribute value (S, N, BOOL, M, L, NULL) and the item type, an
// ordered map from attribute name to value. Getters of another kind than the
// one held return an empty value ("", false, empty map or list), so readers
// that expect a number stored as S fail at their conversion, not here.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AttributeValue;

// at() of a missing name throws std::out_of_range("map::at"); emplace and
// insert keep an existing entry.
using AttributeMap = std::map<std::string, AttributeValue>;
using AttributeList = std::vector<AttributeValue>;

enum class AttributeKind { NotSet, S, N, BOOL, M, L, NUL };

class AttributeValue {
 public:
  AttributeValue() = default;
  AttributeValue(const AttributeValue& other);
  AttributeValue(AttributeValue&& other) noexcept;
  AttributeValue& operator=(const AttributeValue& other);
  AttributeValue& operator=(AttributeValue&& other) noexcept;
  ~AttributeValue();

  static AttributeValue make_s(std::string text);
  static AttributeValue make_n(std::string decimal_text);
  static AttributeValue make_bool(bool value);
  static AttributeValue make_m(AttributeMap map);
  static AttributeValue make_l(AttributeList list);
  static AttributeValue make_null();

  // Each setter replaces whatever the value held.
  AttributeValue& set_s(std::string text);
  AttributeValue& set_n(std::string decimal_text);
  AttributeValue& set_bool(bool value);
  AttributeValue& set_m(AttributeMap map);
  AttributeValue& set_l(AttributeList list);
  AttributeValue& set_null();

  AttributeKind kind() const { return kind_; }
  const std::string& get_s() const;
  const std::string& get_n() const;
  bool get_bool() const;
  const AttributeMap& get_m() const;
  const AttributeList& get_l() const;
  bool is_null() const { return kind_ == AttributeKind::NUL; }

  bool operator==(const AttributeValue& other) const;
  bool operator!=(const AttributeValue& other) const { return !(*this == other); }

 private:
  AttributeKind kind_ = AttributeKind::NotSet;
  std::string text_;                 // S or N
  bool flag_ = false;                // BOOL
  std::unique_ptr<AttributeMap> map_; // M
  AttributeList list_;               // L
};

// The database keeps at most 38 significant digits and magnitudes from 1e-130
// up to below 1e126 (zero allowed). Returns why `text` cannot be stored as a
// number, or nothing when it can. Accepts [-]digits[.digits][(e|E)[+-]digits].
std::optional<std::string> number_text_problem(std::string_view text);

const char* attribute_kind_name(AttributeKind kind); // "S", "N", ..., "NULL"; "" for NotSet
