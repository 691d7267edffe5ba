/*
 * Converts the settings and backend entries between their structs and YAML nodes. The encoders
 * write stored settings only; the decoders read them back and renew the rest, such as the instance
 * uuid and an HTTP backend's address. decode_config_struct takes a whole document: it starts from
 * a Blank struct, and the ConfigStruct decoder runs the backend decoders entry by entry. Missing
 * or unconvertible mandatory keys surface as yaml-cpp exceptions, which may leave the struct being
 * filled partly changed.
 */
#include "common/config_yaml.h"

#include "common/utilities.h"

#include <spdlog/spdlog.h>

#include <string>

namespace {

YAML::Node encode_size(const DisplaySize& size) {
  YAML::Node node;
  node["width"] = size.width;
  node["height"] = size.height;
  return node;
}

DisplaySize decode_size(const YAML::Node& node) {
  return {node["width"].as<int32_t>(), node["height"].as<int32_t>()};
}

}  // namespace

namespace YAML {

Node convert<ConfigStruct>::encode(const ConfigStruct& s) {
  Node root;
  root["language"] = s.language;
  root["loglevel"] = s.loglevel;
  // Indexing a non-const Node creates the "imgui" map at the first assignment, and the next lines
  // add to that same map. The order of these statements sets the key order in the file.
  root["imgui"]["enable_viewports"] = s.imgui.enable_viewports;
  root["imgui"]["enable_dark_mode"] = s.imgui.enable_dark_mode;
  root["imgui"]["font"] = s.imgui.font;
  root["imgui"]["font_bold"] = s.imgui.font_bold;
  root["imgui"]["font_size"] = s.imgui.font_size;
  root["share_path"] = s.share_path;

  Node client;
  client["imgui"]["display_size"] = encode_size(s.client.imgui.display_size);
  client["portal"]["colormap"] = s.client.portal.colormap;
  client["portal"]["default_size"] = encode_size(s.client.portal.default_size);
  client["portal"]["time_direction"] = s.client.portal.time_direction;
  client["portal"]["audible_range"]["min"] = s.client.portal.audible_range.min;
  client["portal"]["audible_range"]["max"] = s.client.portal.audible_range.max;
  root["client"] = client;

  Node server;
  server["imgui"]["display_size"] = encode_size(s.server.imgui.display_size);
  server["engine"]["memory_limit_method"] = s.server.engine.memory_limit_method;
  server["engine"]["memory_limit"] = s.server.engine.memory_limit;
  server["engine"]["iq_default"] = s.server.engine.iq_default;
  server["engine"]["min_disk_space_GB"] = s.server.engine.min_disk_space_GB;
  server["skyvane_public"]["local"] = s.server.skyvane_public.local;
  server["current_local_backend"] = s.server.current_local_backend;
  // Empty vectors stay empty sequences, never nulls.
  Node local_backends(NodeType::Sequence);
  for (const LocalBackendConfig& backend : s.server.local_backends) local_backends.push_back(backend);
  server["local_backends"] = local_backends;
  Node http_backends(NodeType::Sequence);
  for (const HttpBackendConfig& backend : s.server.http_backends) http_backends.push_back(backend);
  server["http_backends"] = http_backends;
  root["server"] = server;
  return root;
}

bool convert<ConfigStruct>::decode(const Node& node, ConfigStruct& s) {
  spdlog::trace("Loading ConfigStruct from YAML");
  s.language = node["language"].as<int32_t>();
  s.loglevel = node["loglevel"].as<int32_t>();
  // Held as const so that the lookups below use the const operator[], which does not add keys to
  // the document.
  const Node imgui = node["imgui"];
  s.imgui.enable_viewports = imgui["enable_viewports"].as<bool>();
  s.imgui.enable_dark_mode = imgui["enable_dark_mode"].as<bool>();
  s.imgui.font = imgui["font"].as<std::string>();
  s.imgui.font_bold = imgui["font_bold"].as<std::string>();
  s.imgui.font_size = imgui["font_size"].as<float>();
  s.share_path = node["share_path"].as<std::string>();

  const Node client = node["client"];
  s.client.imgui.display_size = decode_size(client["imgui"]["display_size"]);
  const Node portal = client["portal"];
  s.client.portal.colormap = portal["colormap"].as<int32_t>();
  s.client.portal.default_size = decode_size(portal["default_size"]);
  s.client.portal.time_direction = portal["time_direction"].as<int32_t>();
  s.client.portal.audible_range.min = portal["audible_range"]["min"].as<float>();
  s.client.portal.audible_range.max = portal["audible_range"]["max"].as<float>();

  const Node server = node["server"];
  s.server.imgui.display_size = decode_size(server["imgui"]["display_size"]);
  // Drawn anew at each decode, so loading the same document twice gives two different ids.
  s.instance_uuid = generate_uuid();
  const Node engine = server["engine"];
  s.server.engine.memory_limit_method = engine["memory_limit_method"].as<int32_t>();
  s.server.engine.memory_limit = engine["memory_limit"].as<float>();
  s.server.engine.iq_default = engine["iq_default"].as<bool>();
  s.server.engine.min_disk_space_GB = engine["min_disk_space_GB"].as<float>();
  s.server.skyvane_public.local = server["skyvane_public"]["local"].as<std::string>();
  s.server.current_local_backend = server["current_local_backend"].as<int32_t>();

  spdlog::trace("Add LocalBackendConfigs");
  // Matters when the struct came from the default constructor, which already holds one backend:
  // without the clear, the file's entries would be appended after it.
  s.server.local_backends.clear();
  for (const Node& entry : server["local_backends"]) {
    // as<LocalBackendConfig>() would default-construct the backend first. This route starts from
    // the Unpopulated form, and the decoder calls populate() once the file's values are in.
    LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
    convert<LocalBackendConfig>::decode(entry, backend);
    s.server.local_backends.push_back(std::move(backend));
  }
  spdlog::trace("Add HttpBackendConfigs");
  s.server.http_backends.clear();
  for (const Node& entry : server["http_backends"]) s.server.http_backends.push_back(entry.as<HttpBackendConfig>());

  make_strings(s);
  return true;
}

Node convert<LocalBackendConfig>::encode(const LocalBackendConfig& b) {
  Node node;
  node["authentication"]["method"] = b.authentication_method;
  node["data_directory"] = b.data_directory;
  node["name"] = b.name;
  node["enable"] = b.enable;
  node["check_data_hash"] = b.check_data_hash;
  return node;
}

bool convert<LocalBackendConfig>::decode(const Node& node, LocalBackendConfig& b) {
  b.authentication_method = node["authentication"]["method"].as<std::string>();
  b.data_directory = node["data_directory"].as<std::string>();
  // validate_schema normally has written these defaults into the document already; the fallback
  // covers entries decoded without that check.
  b.enable = node["enable"] ? node["enable"].as<bool>() : true;
  b.check_data_hash = node["check_data_hash"] ? node["check_data_hash"].as<bool>() : true;
  b.name = node["name"].as<std::string>();
  spdlog::trace("Creating LocalBackendConfig: {}", b.name);
  // Called after the fields above are set, so it works from the file's values rather than the
  // initial ones.
  b.populate();
  return true;
}

Node convert<HttpBackendConfig>::encode(const HttpBackendConfig& b) {
  Node node;
  node["enable"] = b.enable;
  node["port"] = b.port;
  node["host"] = b.host;
  node["ssl"]["enable"] = b.ssl.enable;
  node["ssl"]["cacert"] = b.ssl.cacert;
  node["ssl"]["cert"] = b.ssl.cert;
  node["ssl"]["key"] = b.ssl.key;
  node["check_data_hash"] = b.check_data_hash;
  // Written as text and parsed back by as<int64_t>() in decode: 30000 becomes "30000" and returns
  // as 30000.
  node["timeout_ms"] = std::to_string(b.timeout_ms);
  return node;
}

bool convert<HttpBackendConfig>::decode(const Node& node, HttpBackendConfig& b) {
  // Resets first, so a reused struct keeps nothing from an earlier entry when optional keys are
  // absent: without check_data_hash and timeout_ms the result is true and 30000.
  b.enable = true;
  b.check_data_hash = true;
  b.timeout_ms = 30000;
  b.host.clear();
  b.ssl = SslConfig{};
  b.enable = node["enable"].as<bool>();
  b.port = node["port"].as<int32_t>();
  b.host = node["host"].as<std::string>();
  // Derived from host and port, so it must follow both reads; encode does not write it.
  b.address = http_backend_address(b.host, b.port);
  const Node ssl = node["ssl"];
  b.ssl.enable = ssl["enable"].as<bool>();
  b.ssl.cacert = ssl["cacert"].as<std::string>();
  b.ssl.cert = ssl["cert"].as<std::string>();
  b.ssl.key = ssl["key"].as<std::string>();
  if (node["check_data_hash"]) b.check_data_hash = node["check_data_hash"].as<bool>();
  if (node["timeout_ms"]) b.timeout_ms = node["timeout_ms"].as<int64_t>();
  return true;
}

}  // namespace YAML

ConfigStruct decode_config_struct(const YAML::Node& document) {
  // as<ConfigStruct>() would run the default constructor, which creates a missing share directory
  // and adds a default backend. Starting from Blank avoids both.
  ConfigStruct settings{ConfigStruct::Blank{}};
  YAML::convert<ConfigStruct>::decode(document, settings);
  return settings;
}
