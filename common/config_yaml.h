#pragma once
// YAML forms of the settings and of the backend entries. Decoding expects a
// document that passed validate_schema; conversions raise yaml-cpp's errors.

#include "common/config_struct.h"

#include <yaml-cpp/yaml.h>

namespace YAML {

template <>
struct convert<ConfigStruct> {
  // Every file key in file order; instance_uuid and strings are not written.
  static Node encode(const ConfigStruct& settings);
  // Every key is read; a new instance_uuid, backends populated, a new Strings table.
  static bool decode(const Node& node, ConfigStruct& settings);
};

template <>
struct convert<LocalBackendConfig> {
  static Node encode(const LocalBackendConfig& backend);
  // Settings only from the entry (enable and check_data_hash default true), then populate().
  static bool decode(const Node& node, LocalBackendConfig& backend);
};

template <>
struct convert<HttpBackendConfig> {
  static Node encode(const HttpBackendConfig& backend);
  static bool decode(const Node& node, HttpBackendConfig& backend);
};

}  // namespace YAML

// Decodes into a new ConfigStruct without building defaults first.
ConfigStruct decode_config_struct(const YAML::Node& document);
