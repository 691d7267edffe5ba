#pragma once
// The database's JSON wire form of attribute values and items:
// {"S":"text"}, {"N":"12.5"}, {"BOOL":true}, {"NULL":true}, {"M":{...}}, {"L":[...]};
// an item is an object of attribute name to such a value.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/aws/attribute_value.h"

// The database nests documents at most this many levels deep; deeper values
// are refused before they can exhaust the stack.
inline constexpr size_t kMaxAttributeDepth = 32;

// Throws std::runtime_error for a value that holds no kind.
nlohmann::json attribute_value_to_json(const AttributeValue& value);
nlohmann::json attribute_map_to_json(const AttributeMap& item);

// Throws std::runtime_error naming the problem (and the attribute, when inside
// an item) for anything but one of the six forms above.
AttributeValue attribute_value_from_json(const nlohmann::json& json);
AttributeMap attribute_map_from_json(const nlohmann::json& json);

// Compact text forms of the same; the parser also rejects malformed JSON.
std::string attribute_map_to_json_text(const AttributeMap& item);
AttributeMap attribute_map_from_json_text(std::string_view text);
