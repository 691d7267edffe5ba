/*
 * Holds the settings schema as YAML text and walks a parsed document against it. validate_schema
 * refuses anything but a map or an empty document, then check_map and check_key recurse through
 * the schema rather than the document, so settings the schema does not know pass unreported. Node
 * handles share their data, so defaults written through the by-value "document" parameters reach
 * the caller's document. Problems collect in "errors" while the walk goes on, so one run can
 * report several.
 */
#include "common/config_schema.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <optional>

namespace {

const std::string kSchema =
    "{language: int, loglevel: int, "
    "imgui: {enable_viewports: bool, enable_dark_mode: bool, font: string, font_bold: string, font_size: float}, "
    "share_path: string, "
    "client: {imgui: {display_size: {width: int, height: int}}, "
    "portal: {colormap: int, default_size: {width: int, height: int}, time_direction: int, "
    "audible_range: {min: float, max: float}}}, "
    "server: {imgui: {display_size: {width: int, height: int}}, "
    "engine: {memory_limit_method: int, memory_limit: float, iq_default: bool, min_disk_space_GB: float}, "
    "skyvane_public: {local: string}, current_local_backend: int, "
    "local_backends: [{authentication: {method: none}, name: string, data_directory: string, "
    "enable: bool_true, check_data_hash: bool_true}], "
    "http_backends: [{enable: bool, port: int, host: string, "
    "ssl: {enable: bool, cacert: string, cert: string, key: string}, "
    "check_data_hash: bool_true, timeout_ms: long_30000}]}}";

template <typename T>
bool converts(const YAML::Node& value) {
  try {
    value.as<T>();
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// Unknown type names give nullopt.
std::optional<bool> type_matches(const std::string& type, const YAML::Node& value) {
  if (type == "string") return converts<std::string>(value);
  if (type == "int") return converts<int>(value);
  if (type == "float") return converts<float>(value);
  if (type == "double") return converts<double>(value);
  if (type == "bool") return converts<bool>(value);
  if (type == "long") return converts<int64_t>(value);
  // Accepts whatever value is present; check_key reports a missing key without a default before
  // this is asked.
  if (type == "none") return true;
  return std::nullopt;
}

void check_map(YAML::Node document, const YAML::Node& schema, const std::string& prefix, std::string& errors);

void check_key(YAML::Node document, const std::string& key, const YAML::Node& expected, const std::string& prefix,
               std::string& errors) {
  // Const lookups: a non-const operator[] would turn a null node into a map.
  const YAML::Node& lookup = document;
  YAML::Node value = lookup[key];

  if (expected.IsMap()) {
    // A key that is present but null, as in a bare "client:", is defined and not a map, so it gets
    // the "must be a map" line instead of "is missing", and its nested keys are not visited.
    if (!value.IsDefined()) {
      errors += fmt::format("* {}.{} is missing\n", prefix, key);
    } else if (value.IsMap()) {
      check_map(value, expected, prefix + "." + key, errors);
    } else {
      errors += fmt::format("* {}.{} must be a map\n", prefix, key);
    }
    return;
  }
  if (expected.IsSequence()) {
    if (!value.IsDefined()) {
      errors += fmt::format("* {}.{} is missing\n", prefix, key);
    } else if (value.IsSequence()) {
      // The first schema element describes every element of the document's sequence. An empty
      // schema sequence gives an empty map, which asks for no keys; an empty document sequence has
      // nothing to check and passes.
      const YAML::Node element_schema = expected.size() > 0 ? expected[0] : YAML::Node(YAML::NodeType::Map);
      for (YAML::Node element : value) {
        // A null element is an empty map: each key is reported missing.
        if (element.IsMap() || element.IsNull()) {
          check_map(element, element_schema, prefix + "." + key, errors);
        } else {
          errors += fmt::format("* {}.{} element must be a map\n", prefix, key);
        }
      }
    } else {
      errors += fmt::format("* {}.{} must be a sequence\n", prefix, key);
    }
    return;
  }
  if (!expected.IsScalar() && !expected.IsNull()) {
    errors += fmt::format("* schema {}.{} must be either Map or Scalar\n", prefix, key);
    return;
  }

  std::string spec = expected.IsScalar() ? expected.Scalar() : std::string();
  std::string type = spec;
  std::string fallback;
  // Splits at the first underscore: "long_30000" gives type "long" and fallback "30000", while
  // "int" has no fallback and so makes the key mandatory.
  if (auto underscore = spec.find('_'); underscore != std::string::npos) {
    type = spec.substr(0, underscore);
    fallback = spec.substr(underscore + 1);
  }
  if (!value.IsDefined()) {
    if (fallback.empty()) {
      errors += fmt::format("* {}.{} is missing\n", prefix, key);
      return;
    }
    // Stores the default as text, "30000" for timeout_ms, which the type check below converts like
    // a value from the file. On a null document this assignment turns it into a map.
    document[key] = fallback;
  }
  // A fresh handle: assigning to `value` would rebind the document's node.
  std::optional<bool> matches = type_matches(type, lookup[key]);
  if (!matches) {
    errors += fmt::format("* schema {}.{} has unsupported type\n", prefix, key);
  } else if (!*matches) {
    errors += fmt::format("* {}.{} is not type {}\n", prefix, key, type);
  }
}

void check_map(YAML::Node document, const YAML::Node& schema, const std::string& prefix, std::string& errors) {
  for (const auto& entry : schema) check_key(document, entry.first.as<std::string>(), entry.second, prefix, errors);
}

}  // namespace

const std::string& config_schema_text() { return kSchema; }

// Parses anew at each call, so callers do not share nodes.
YAML::Node config_schema() { return YAML::Load(kSchema); }

void validate_schema(YAML::Node document, const YAML::Node& schema, const std::string& prefix,
                     std::string& errors) {
  // An empty file is a null document and reports every key missing.
  if (!document.IsMap() && !document.IsNull()) {
    errors += "* The config file must hold a map of settings\n";
    return;
  }
  check_map(document, schema, prefix, errors);
}
