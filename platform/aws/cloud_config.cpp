/*
 * Resolves a service name to its base URL, where an override wins over the regional host name, and
 * builds client settings from a deployment.
 */
#include "platform/aws/cloud_config.h"

#include "common/deployment_settings.h"

#include <fmt/format.h>

std::string CloudConfig::endpoint(const std::string& service) const {
  if (auto it = endpoint_overrides.find(service); it != endpoint_overrides.end()) {
    // Trims a copy, so the stored override keeps its trailing slashes.
    std::string url = it->second;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  return fmt::format("{}://{}.{}.amazonaws.com", scheme, service, region);
}

CloudConfig make_cloud_config(const DeploymentSettings& deployment) {
  CloudConfig config;
  config.endpoint_overrides = deployment.endpoints;
  config.ca_file = deployment.ca_file;
  return config;
}
