/*
 * Converts attribute values to and from JSON in which each value is an object with a single type
 * key, such as {"S": "abc"}. Both directions recurse through maps and lists, with a value function
 * and a map function calling each other. Reading also passes a Path down, which bounds the nesting
 * and tells an error message where the bad value sits. Malformed input ends in a
 * std::runtime_error, never in a partial result.
 */
#include "platform/aws/attribute_json.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

// Where a value sits inside the item: a chain of steps on the caller's stack.
// Its text ("Info.tags[0]") is built only for an error message.
struct Path {
  // Both pointers borrow: the parent Path and the name must outlive this one. They do as long as a
  // Path is only passed down into calls, never stored or returned.
  const Path* parent = nullptr;
  const std::string* name = nullptr;  // a map member, or null for a list element
  size_t index = 0;
  size_t depth = 0;  // steps from the top

  Path member(const std::string& member_name) const { return {this, &member_name, 0, depth + 1}; }
  Path element(size_t i) const { return {this, nullptr, i, depth + 1}; }
};

std::string path_text(const Path& path) {
  // The top has no parent, so this test must come before the dereference below.
  if (path.depth == 0) return "";
  std::string text = path_text(*path.parent);
  if (!path.name) return fmt::format("{}[{}]", text, path.index);
  // The first member gets no leading dot: "Info", then "Info.tags", then "Info.tags[0]" for a Path
  // of depth 3.
  return text.empty() ? *path.name : text + "." + *path.name;
}

// " at Info.tags[0]", or "" at the top.
std::string at_path(const Path& path) { return path.depth == 0 ? "" : " at " + path_text(path); }

AttributeValue value_from_json(const nlohmann::json& json, const Path& path);

AttributeMap map_from_json(const nlohmann::json& json, const Path& path) {
  if (!json.is_object()) {
    throw std::runtime_error(fmt::format("Attribute map{} is not a JSON object", at_path(path)));
  }
  AttributeMap map;
  for (auto it = json.begin(); it != json.end(); ++it) {
    map.emplace(it.key(), value_from_json(it.value(), path.member(it.key())));
  }
  return map;
}

AttributeValue value_from_json(const nlohmann::json& json, const Path& path) {
  // Checked before descending, so hostile or broken nesting cannot exhaust the stack; path_text's
  // recursion is bounded by the same limit.
  if (path.depth > kMaxAttributeDepth) {
    throw std::runtime_error(
        fmt::format("Attribute value{} is nested more than {} levels deep", at_path(path), kMaxAttributeDepth));
  }
  // An empty object fails here too, which makes the begin() below valid to dereference.
  if (!json.is_object() || json.size() != 1) {
    throw std::runtime_error(fmt::format(
        "Attribute value{} must be an object with exactly one type key", at_path(path)));
  }
  // The key and value live in `json`; items() would hand out references into
  // a temporary iterator.
  const auto only = json.begin();
  const std::string& type = only.key();
  const nlohmann::json& content = only.value();
  auto wrong = [&](const char* expected) {
    return std::runtime_error(
        fmt::format("Attribute value{} of type {} must hold {}", at_path(path), type, expected));
  };
  if (type == "S") {
    if (!content.is_string()) throw wrong("a string");
    return AttributeValue::make_s(content.get<std::string>());
  }
  if (type == "N") {
    // The number travels as text, so no digits are lost in a double: {"N": "5"} passes, {"N": 5}
    // throws.
    if (!content.is_string()) throw wrong("its number as a string");
    return AttributeValue::make_n(content.get<std::string>());
  }
  if (type == "BOOL") {
    if (!content.is_boolean()) throw wrong("true or false");
    return AttributeValue::make_bool(content.get<bool>());
  }
  if (type == "NULL") {
    // {"NULL": false} has no meaning as a value and is refused.
    if (!content.is_boolean() || !content.get<bool>()) throw wrong("true");
    return AttributeValue::make_null();
  }
  if (type == "M") {
    if (!content.is_object()) throw wrong("an object");
    // The path is passed on unchanged: the type key "M" is no step, so it adds neither depth nor
    // text. Only member names and list indices count.
    return AttributeValue::make_m(map_from_json(content, path));
  }
  if (type == "L") {
    if (!content.is_array()) throw wrong("an array");
    AttributeList list;
    list.reserve(content.size());
    for (size_t i = 0; i < content.size(); ++i) list.push_back(value_from_json(content[i], path.element(i)));
    return AttributeValue::make_l(std::move(list));
  }
  throw std::runtime_error(fmt::format("Unsupported attribute type {}{}", type, at_path(path)));
}

} // namespace

nlohmann::json attribute_value_to_json(const AttributeValue& value) {
  switch (value.kind()) {
    // nlohmann turns a braced list of [string, value] pairs into an object, so the double braces
    // give {"S": ...} and not an array.
    case AttributeKind::S: return nlohmann::json{{"S", value.get_s()}};
    case AttributeKind::N: return nlohmann::json{{"N", value.get_n()}};
    case AttributeKind::BOOL: return nlohmann::json{{"BOOL", value.get_bool()}};
    case AttributeKind::NUL: return nlohmann::json{{"NULL", true}};
    case AttributeKind::M: return nlohmann::json{{"M", attribute_map_to_json(value.get_m())}};
    case AttributeKind::L: {
      // Explicitly an array, so that an empty list is written as [] and not as null, which
      // value_from_json would refuse.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& element : value.get_l()) list.push_back(attribute_value_to_json(element));
      return nlohmann::json{{"L", std::move(list)}};
    }
    // Leaves the switch for the throw below: a value without a type has no JSON form.
    case AttributeKind::NotSet: break;
  }
  throw std::runtime_error("DEVELOPER ERROR: attribute value without a type");
}

nlohmann::json attribute_map_to_json(const AttributeMap& item) {
  // Starts as an object for the same reason: an empty map must give {}, since map_from_json
  // rejects null.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, value] : item) json[name] = attribute_value_to_json(value);
  return json;
}

AttributeValue attribute_value_from_json(const nlohmann::json& json) {
  return value_from_json(json, Path{});
}

AttributeMap attribute_map_from_json(const nlohmann::json& json) {
  return map_from_json(json, Path{});
}

std::string attribute_map_to_json_text(const AttributeMap& item) {
  // dump() throws nlohmann's own type_error when a string is not valid UTF-8.
  return attribute_map_to_json(item).dump();
}

AttributeMap attribute_map_from_json_text(std::string_view text) {
  // With exceptions switched off, a syntax error yields a discarded value, which becomes this
  // module's own message. Empty text counts as a syntax error.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw std::runtime_error("Attribute map text is not valid JSON");
  return attribute_map_from_json(json);
}
