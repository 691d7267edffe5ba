/*
 * Builds the derived address and the URL of one HTTP server's settings.
 */
#include "common/http_backend_config.h"

#include "common/utilities.h"

#include <fmt/format.h>

std::string http_backend_address(const std::string& host, int32_t port) { return fmt::format("{}:{}", host, port); }

HttpBackendConfig::HttpBackendConfig() : address(http_backend_address(host, port)) {}

HttpBackendConfig::HttpBackendConfig(bool ssl_enable, std::string host, int32_t port, std::string cacert,
                                     bool check_data_hash, int64_t timeout_ms)
    : port(port), host(std::move(host)), check_data_hash(check_data_hash), timeout_ms(timeout_ms) {
  // The members are named through this-> because the parameter host has already been moved from.
  // Later changes to host or port do not update address.
  address = http_backend_address(this->host, this->port);
  ssl.enable = ssl_enable;
  ssl.cacert = std::move(cacert);
}

std::string HttpBackendConfig::url() const { return make_url(ssl.enable, host, port); }
