/*
 * Reads, checks and writes the deployment settings, a YAML map of text values plus an "endpoints"
 * map from service to URL. load_deployment_settings picks the file, reads it and hands the text to
 * parse_deployment_settings, which throws on the first problem; the file loader turns that
 * exception into DeploymentLoad::error. One table of keys and members drives both parsing and
 * writing, so the two stay in step.
 */
#include "common/deployment_settings.h"

#include "common/url_parts.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

struct TextField {
  const char* key;
  std::string DeploymentSettings::*member;
};

// A text setting needs just one row here to be both read and written; row order is the order in
// the written file. The table is built on first use and then shared.
const std::vector<TextField>& text_fields() {
  static const std::vector<TextField> fields = {
      {"account_id", &DeploymentSettings::account_id},
      {"identity_pool_id", &DeploymentSettings::identity_pool_id},
      {"archive_list_bucket", &DeploymentSettings::archive_list_bucket},
      {"switch_object_key", &DeploymentSettings::switch_object_key},
      {"switch_text", &DeploymentSettings::switch_text},
      {"log_bucket", &DeploymentSettings::log_bucket},
      {"open_data_archive_table", &DeploymentSettings::open_data_archive_table},
      {"collections_table", &DeploymentSettings::collections_table},
      {"key_table", &DeploymentSettings::key_table},
      {"progress_table", &DeploymentSettings::progress_table},
      {"download_slots_table", &DeploymentSettings::download_slots_table},
      {"throttle_function", &DeploymentSettings::throttle_function},
      {"archive_host_suffix", &DeploymentSettings::archive_host_suffix},
      {"chat_invite_link", &DeploymentSettings::chat_invite_link},
      {"archive_search_link", &DeploymentSettings::archive_search_link},
      {"ca_file", &DeploymentSettings::ca_file},
  };
  return fields;
}

const char* kServices[] = {"s3", "dynamodb", "lambda", "cognito-identity"};

}  // namespace

std::string check_endpoint_url(const std::string& url) {
  UrlParts parts;
  if (!split_url(url, parts) || (parts.scheme != "http" && parts.scheme != "https"))
    return fmt::format("Endpoint {} is not an http or https URL", url);
  if (parts.scheme == "http" && !is_loopback_host(parts.host))
    return fmt::format("Endpoint {} uses plain http away from this machine; use https", url);
  if (!parts.query.empty() || parts.path != "/")
    return fmt::format("Endpoint {} must not carry a path or query", url);
  return "";
}

// Returns the first problem found, or "" when there is none. Empty switch_text and
// archive_host_suffix count as not set and pass; account_id and identity_pool_id are mandatory, as
// an empty text matches neither pattern.
std::string check_deployment_settings(const DeploymentSettings& s) {
  static const std::regex account("^[0-9]{12}$");
  static const std::regex pool("^[a-z]{2}(-[a-z]+)+-[0-9]:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (!std::regex_match(s.account_id, account)) return "account_id must be 12 decimal digits";
  // The GUID takes 36 characters and the colon one, so 46 leaves nine for the region: "us-east-1"
  // fits, while "eu-central-1" makes 49 and is refused.
  if (s.identity_pool_id.size() != 46 || !std::regex_match(s.identity_pool_id, pool))
    return "identity_pool_id must be a region, a colon and a lower-case GUID (46 characters)";
  if (!s.switch_text.empty() && (s.switch_text.size() != 8 || s.switch_text.back() != '\n'))
    return "switch_text must be 8 bytes ending in a line feed";
  if (!s.archive_host_suffix.empty() && (s.archive_host_suffix.size() != 17 || s.archive_host_suffix[0] != '.'))
    return "archive_host_suffix must be 17 characters beginning with '.'";
  for (const auto& [service, url] : s.endpoints) {
    if (std::find(std::begin(kServices), std::end(kServices), service) == std::end(kServices))
      return fmt::format("Unknown endpoint service {}", service);
    if (auto problem = check_endpoint_url(url); !problem.empty()) return problem;
  }
  return "";
}

DeploymentSettings parse_deployment_settings(const std::string& yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("Cannot parse the deployment settings: {}", e.what()));
  }
  if (!root.IsMap()) throw std::runtime_error("The deployment settings must be a map of settings");
  DeploymentSettings s;
  for (const auto& entry : root) {
    std::string key = entry.first.as<std::string>();
    const YAML::Node& value = entry.second;
    auto field = std::find_if(text_fields().begin(), text_fields().end(),
                              [&](const TextField& f) { return key == f.key; });
    if (field != text_fields().end()) {
      // A key with nothing after it is null, not a scalar, and is refused. as<std::string>() keeps
      // the text as written, so an unquoted account id keeps its leading zeros.
      if (!value.IsScalar()) throw std::runtime_error(fmt::format("Deployment setting {} must be a text", key));
      s.*(field->member) = value.as<std::string>();
    } else if (key == "endpoints") {
      if (!value.IsMap()) throw std::runtime_error("Deployment setting endpoints must be a map");
      for (const auto& e : value) {
        if (!e.second.IsScalar()) throw std::runtime_error("Every endpoint must be a URL text");
        // Trailing slashes are cut before storing, so a URL ending in "//" loses both. The size
        // test leaves at least one character, so a lone "/" stays.
        std::string url = e.second.as<std::string>();
        while (url.size() > 1 && url.back() == '/') url.pop_back();
        s.endpoints[e.first.as<std::string>()] = url;
      }
    } else {
      // Refusing unknown keys makes a misspelt setting fail instead of going unnoticed.
      throw std::runtime_error(fmt::format("Unknown deployment setting {}", key));
    }
  }
  if (auto problem = check_deployment_settings(s); !problem.empty())
    throw std::runtime_error(fmt::format("Invalid deployment settings: {}", problem));
  return s;
}

std::string deployment_settings_to_yaml(const DeploymentSettings& s) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  // Double quotes let the line feed in switch_text be written as an escape and mark an all-digit
  // account_id as text.
  for (const auto& f : text_fields()) out << YAML::Key << f.key << YAML::Value << YAML::DoubleQuoted << s.*(f.member);
  out << YAML::Key << "endpoints" << YAML::Value << YAML::BeginMap;
  for (const auto& [service, url] : s.endpoints) out << YAML::Key << service << YAML::Value << url;
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::filesystem::path deployment_settings_path(const std::filesystem::path& share_dir) {
  const char* env = std::getenv(kDeploymentEnvVar);
  // A variable that is set but empty counts as unset. Otherwise its value is the whole path and
  // share_dir plays no part.
  if (env && *env) return env;
  return share_dir / kDeploymentFileName;
}

DeploymentLoad load_deployment_settings_file(const std::filesystem::path& file) {
  DeploymentLoad load;
  load.path = file;
  std::error_code ec;
  // A missing file is not an error: the load returns with just its path filled in. When existence
  // cannot be determined, ec is set and the next test reports the problem.
  if (!std::filesystem::exists(file, ec) && !ec) return load;
  if (!std::filesystem::is_regular_file(file, ec)) {
    load.error = fmt::format("Deployment settings {} is not a readable file", file.string());
    return load;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened. An empty file gets past this and is refused by the
  // parser, since it holds no map.
  if (!in && !in.eof()) {
    load.error = fmt::format("Cannot read deployment settings {}", file.string());
    return load;
  }
  try {
    // Assigned only when parsing returns, so a failure leaves settings untouched and sets error
    // instead.
    load.settings = parse_deployment_settings(text.str());
  } catch (const std::exception& e) {
    load.error = fmt::format("{}: {}", file.string(), e.what());
  }
  return load;
}

DeploymentLoad load_deployment_settings(const std::filesystem::path& share_dir) {
  return load_deployment_settings_file(deployment_settings_path(share_dir));
}
