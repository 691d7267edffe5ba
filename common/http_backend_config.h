#pragma once
// Settings of one HTTP data server; nothing in this program talks to one.

#include <cstdint>
#include <string>

struct SslConfig {
  bool enable = false;
  std::string cacert;
  std::string cert;
  std::string key;  // path of a key file
};

class HttpBackendConfig {
 public:
  HttpBackendConfig();
  HttpBackendConfig(bool ssl_enable, std::string host, int32_t port, std::string cacert, bool check_data_hash,
                    int64_t timeout_ms);

  // "http[s]://host[:port]", the port left out where it is the scheme's own.
  std::string url() const;

  bool enable = true;
  int32_t port = 7398;
  std::string host = "localhost";
  std::string address;  // "{host}:{port}", derived, never written to the file
  SslConfig ssl;
  bool check_data_hash = true;
  int64_t timeout_ms = 30000;
};

std::string http_backend_address(const std::string& host, int32_t port);
